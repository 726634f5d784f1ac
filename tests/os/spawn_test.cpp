#include "os/spawn.hpp"

#include "support/temp_dir.hpp"

#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

extern char** environ; // NOLINT: the C library's name

namespace kavre::os {
namespace {

namespace fs = std::filesystem;

TEST(FindInPath, SearchesFoldersInOrderLikeExecvp)
{
    test::TempDir dir;
    test::write_text(dir / "a" / "tool", "#!/bin/sh\n"); // not executable
    test::write_text(dir / "b" / "tool", "#!/bin/sh\n");
    fs::permissions(dir / "b" / "tool", fs::perms::owner_all);
    test::write_text(dir / "c" / "tool", "#!/bin/sh\n");
    fs::permissions(dir / "c" / "tool", fs::perms::owner_all);
    fs::create_directories(dir / "d" / "tool"); // a folder is never a match
    const std::string a = (dir / "a").string(), b = (dir / "b").string(), c = (dir / "c").string(),
                      d = (dir / "d").string();

    struct Case {
        std::string path_list;
        std::string found;
        int error;
    };
    const Case cases[] = {
        {a + ":" + b + ":" + c, b + "/tool", 0},
        {"::" + c + ":" + b, c + "/tool", 0},
        {a, "", EACCES},
        {d + ":" + a, "", EACCES},
        {d, "", ENOENT},
        {"", "", ENOENT},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.path_list);
        Lookup l = find_in_path("tool", k.path_list);
        EXPECT_EQ(l.path, k.found);
        EXPECT_EQ(l.error, k.error);
    }
}

TEST(MarkCloexecByListing, MarksEveryDescriptorFromTheFirst)
{
    int low = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(low, 0);
    int high = ::fcntl(low, F_DUPFD, low + 16);
    ASSERT_GT(high, low);
    mark_cloexec_by_listing(high);
    EXPECT_EQ(::fcntl(low, F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_NE(::fcntl(high, F_GETFD) & FD_CLOEXEC, 0);
    ::close(low);
    ::close(high);
}

TEST(PrepareChildren, ChildrenCanBeTiedToTheProgramHere)
{
    EXPECT_EQ(prepare_children(), ChildGuard::Ready);
    EXPECT_EQ(prepare_children(), ChildGuard::Ready);
}

// A plan that runs `argv` (argv[0] a full path) with the program's environment.
ExecPlan plan_of(std::vector<std::string> argv)
{
    ExecPlan plan;
    plan.path = argv.front();
    plan.argv = std::move(argv);
    for (char** e = environ; *e != nullptr; ++e)
        plan.envp.emplace_back(*e);
    return plan;
}

// Everything the pipe's read end gives until every writer is gone.
std::string read_all(const UniqueFd& fd)
{
    std::string out;
    char buffer[4096];
    for (;;) {
        ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return out;
        out.append(buffer, static_cast<std::size_t>(n));
    }
}

// Reaps the child (blocking) and answers its wait status.
int reap(OwnedChild& child)
{
    int status = 0;
    EXPECT_EQ(::waitpid(child.pid(), &status, 0), child.pid());
    child.forget();
    return status;
}

std::string status_field(const std::string& status, const std::string& name)
{
    std::istringstream lines(status);
    for (std::string line; std::getline(lines, line);)
        if (line.starts_with(name + ":"))
            return line.substr(line.find_first_not_of(" \t", name.size() + 1));
    return "?";
}

void count_signal(int) {}

TEST(SpawnBlocking, ChildStartsWithEverySignalAtItsDefaultAndNoneBlocked)
{
    // The program ignores SIGPIPE and handles other signals, and the spawner thread blocks them
    // all; none of it may reach a tool.
    ignore_sigpipe();
    struct sigaction handled = {};
    handled.sa_handler = count_signal;
    sigemptyset(&handled.sa_mask);
    struct sigaction before = {};
    ASSERT_EQ(::sigaction(SIGUSR1, &handled, &before), 0);

    // Whoever starts the program may leave the C library's own thread signals ignored, which its
    // sigaction can't change; the kernel's call can.
    constexpr long kSigsetBytes = (NSIG - 1) / 8;
    constexpr int kLibrarySignals[] = {32, 33};
    unsigned long ignored[4] = {};
    ignored[0] = reinterpret_cast<unsigned long>(SIG_IGN);
    unsigned long library_before[2][4] = {};
    for (int i = 0; i < 2; ++i)
        ASSERT_EQ(::syscall(SYS_rt_sigaction, kLibrarySignals[i], ignored, library_before[i],
                            kSigsetBytes),
                  0);

    ExecPlan plan = plan_of({"/bin/cat", "/proc/self/status"});
    Pipe out;
    ASSERT_EQ(make_pipe(out), 0);
    plan.stdio[1] = std::move(out.write);
    SpawnOutcome started = spawn_blocking(std::move(plan));
    for (int i = 0; i < 2; ++i)
        ::syscall(SYS_rt_sigaction, kLibrarySignals[i], library_before[i], nullptr, kSigsetBytes);
    ASSERT_TRUE(started.child.valid()) << started.error;
    const std::string status = read_all(out.read);
    EXPECT_EQ(reap(started.child), 0);
    ::sigaction(SIGUSR1, &before, nullptr);

    for (const char* field : {"SigBlk", "SigIgn", "SigCgt"}) {
        SCOPED_TRACE(field);
        EXPECT_EQ(status_field(status, field), "0000000000000000");
    }
}

TEST(SpawnBlocking, FailedStartsReportTheirStepAndErrorAndLeaveNoProcess)
{
    test::TempDir dir;
    test::write_text(dir / "notes.txt", "not a program\n");
    struct Case {
        const char* what;
        ExecPlan plan;
        SpawnStep step;
        int error;
    };
    ExecPlan missing = plan_of({(dir / "missing").string()});
    ExecPlan not_executable = plan_of({(dir / "notes.txt").string()});
    ExecPlan lost_folder = plan_of({"/bin/true"});
    lost_folder.cwd = (dir / "gone").string();
    ExecPlan closed_stream = plan_of({"/bin/true"});
    ASSERT_EQ(::fcntl(1000, F_GETFD), -1);
    closed_stream.stdio[1] = UniqueFd(1000); // a descriptor that isn't open
    Case cases[] = {
        {"missing program", std::move(missing), SpawnStep::Exec, ENOENT},
        {"not executable", std::move(not_executable), SpawnStep::Exec, EACCES},
        {"missing folder", std::move(lost_folder), SpawnStep::ChangeFolder, ENOENT},
        {"closed standard stream", std::move(closed_stream), SpawnStep::Setup, EBADF},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        SpawnOutcome outcome = spawn_blocking(std::move(c.plan));
        EXPECT_FALSE(outcome.child.valid());
        EXPECT_EQ(outcome.step, c.step);
        EXPECT_EQ(outcome.error, c.error);
        // The child and its group guard are both reaped before the outcome comes back.
        int status = 0;
        EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);
        EXPECT_EQ(errno, ECHILD);
    }
}

TEST(SpawnBlocking, StartsWhileOtherThreadsAllocateAndLock)
{
    // A child runs in the program's memory until its exec: anything it did with the heap or a
    // lock of the program's would show up here as a crash, a hang or a wrong answer.
    std::atomic<bool> done{false};
    std::vector<std::thread> busy;
    for (int t = 0; t < 4; ++t)
        busy.emplace_back([&done] {
            while (!done.load()) {
                auto block = std::make_unique<std::vector<int>>(1000, 7);
                std::ostringstream text;
                text << block->at(999);
            }
        });
    for (int i = 0; i < 50; ++i) {
        ExecPlan plan = plan_of({"/bin/sh", "-c", "exit $0", std::to_string(i % 7)});
        SpawnOutcome started = spawn_blocking(std::move(plan));
        ASSERT_TRUE(started.child.valid()) << started.error;
        const int status = reap(started.child);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), i % 7);
    }
    done = true;
    for (auto& t : busy)
        t.join();
}

TEST(SignalName, NamesKnownSignals)
{
    EXPECT_EQ(signal_name(SIGKILL), "SIGKILL");
    EXPECT_EQ(signal_name(SIGTERM), "SIGTERM");
    EXPECT_EQ(signal_name(0), "");
}

} // namespace
} // namespace kavre::os
