/*
 * Starts real programs such as sh, sleep, cat and env and checks what they receive, how they end
 * and how their pipes behave. Short runs go through run_ok or run_output_blocking, while coroutine
 * tests hand a Task to ProcessTest::run, which drives it on the fixture's Runtime. The spawn_on
 * tests use a local io_context that they never run, and watch the child from outside through
 * /proc. What settles at the kernel's or the child's own pace is polled with eventually. Order
 * matters in several tests: a grandchild's id is read before anything is killed, so there is a
 * known process whose end can be watched.
 */
#include "app/process.hpp"

#include "app/capture_load.hpp"
#include "app/timeout.hpp"
#include "os/spawn.hpp"
#include "support/run.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <fcntl.h>
#include <linux/ioprio.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <set>
#include <sstream>
#include <thread>

namespace kavre {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::ScopedEnv;
using test::TempDir;

// ---------------------------------------------------------------------------------------------
// Fixtures

// GCC 12 rejects braced argument lists inside coroutines, so commands are built out here.
Command long_sleep()
{
    // 100 seconds outlasts the limits the tests put on this child, so if it is gone earlier,
    // something ended it.
    return Command("sleep", {"100"});
}

// The whole script is one argument after -c, so the shell does all splitting and expansion. A path
// joined into the script is parsed by the shell as well.
Command sh(std::string script)
{
    return Command("sh", {"-c", std::move(script)});
}

Output run_ok(Command cmd)
{
    auto result = run_output_blocking(std::move(cmd), 30s);
    if (!result)
        throw std::runtime_error(result.error().full_text());
    return std::move(*result);
}

// Order is lost, which suits the output of env, where the order of the variables means nothing.
// Callers compare whole lines, so a match covers the name and the full value.
std::set<std::string> lines_of(const std::string& text)
{
    std::set<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        out.insert(line);
    return out;
}

// A process is over once /proc no longer shows it or shows it as a zombie (an orphan whose new
// parent does not reap).
bool process_is_over(pid_t pid)
{
    // A process that is gone has no stat file, so a failed open already answers the question.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    if (!stat)
        return true;
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The name between the parentheses may hold spaces and parentheses itself, so the search runs
    // from the end. In "12 (a) b) Z 1" the last ')' is the one after b, and the state letter Z
    // stands two characters further on.
    auto paren = text.rfind(')');
    return paren != std::string::npos && paren + 2 < text.size() &&
           (text[paren + 2] == 'Z' || text[paren + 2] == 'X');
}

// Stays true for a zombie, which keeps its entry until its parent reaps it. False therefore proves
// reaping, where process_is_over is already content with a zombie.
bool proc_entry_exists(pid_t pid)
{
    return fs::exists("/proc/" + std::to_string(pid));
}

// Polls `done` until it holds or the deadline passes.
template <class F> bool eventually(F done, std::chrono::steady_clock::duration limit = 10s)
{
    // The condition is tested before the clock, so one that holds at once succeeds under any
    // limit, and after the last sleep it gets one more try before the deadline counts.
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

class ProcessTest : public ::testing::Test {
protected:
    // With SIGPIPE at its default, writing to a pipe whose reader has gone would end the test
    // program; WritingToAClosedInputGivesEpipe needs the error instead. How a signal is handled
    // belongs to the whole process, so once per suite is enough.
    static void SetUpTestSuite() { ignore_sigpipe(); }

    // Two loop threads, as in the program: a child's streams may be read on both at once.
    template <class T> T run(Task<T> task, std::chrono::milliseconds limit = 30s)
    {
        return test::run_value(runtime_.executor(), std::move(task), limit);
    }

    // gtest builds a new fixture object for each test, so no loop thread or pending work carries
    // over from one test to the next.
    Runtime runtime_{2};
};

// ---------------------------------------------------------------------------------------------
// Starting

TEST_F(ProcessTest, PassesArgumentsAsGiven)
{
    // The "sh" after the script becomes $0, and the four arguments behind it are "$@". printf
    // repeats its format for each of them, so the empty one shows as two bars in a row: "a b|"
    // then "|". "$HOME" must come out literally, since no shell may expand the arguments on the
    // way.
    Output o =
        run_ok(Command("sh", {"-c", R"(printf '%s|' "$@")", "sh", "a b", "", "c\"d'e", "$HOME"}));
    EXPECT_EQ(o.out, "a b||c\"d'e|$HOME|");
    EXPECT_TRUE(o.status.success());
}

TEST_F(ProcessTest, AppliesEnvironmentChanges)
{
    // Both variables are in this process's environment first, so the run covers a replaced and a
    // removed variable beside a new one (SET) and an untouched one (HOME).
    ScopedEnv keep("KAVRE_TEST_KEEP", "kept");
    ScopedEnv drop("KAVRE_TEST_DROP", "dropped");
    Command cmd("env");
    cmd.set_env("KAVRE_TEST_SET", "a b=c").set_env("KAVRE_TEST_KEEP", "changed");
    // An entry without a value takes the variable away from the child, which is different from
    // setting it to an empty text.
    cmd.env.emplace_back("KAVRE_TEST_DROP", std::nullopt);
    auto vars = lines_of(run_ok(std::move(cmd)).out);
    EXPECT_TRUE(vars.contains("KAVRE_TEST_SET=a b=c"));
    EXPECT_TRUE(vars.contains("KAVRE_TEST_KEEP=changed"));
    EXPECT_FALSE(vars.contains("KAVRE_TEST_KEEP=kept"));
    EXPECT_FALSE(vars.contains("KAVRE_TEST_DROP=dropped"));
    EXPECT_TRUE(vars.contains("HOME=" + std::string(std::getenv("HOME"))));

    Command clean("env");
    // Nothing is inherited now, so the output can be compared as a whole. The child has no PATH
    // either, yet the bare name env must still be found.
    clean.clear_env = true;
    clean.set_env("ONLY", "1");
    EXPECT_EQ(run_ok(std::move(clean)).out, "ONLY=1\n");
}

TEST_F(ProcessTest, TagParentPidReplacesAnInheritedValue)
{
    ScopedEnv inherited("KAVRE_PARENT_PID", "1");
    Command cmd("env");
    cmd.set_env("KAVRE_PARENT_PID", "2");
    // The variable now comes from three sides: inherited as 1, set on the command as 2, and tagged
    // twice. The results of the calls are dropped and cmd itself is run, so the tag has to be
    // applied to cmd in place.
    tag_parent_pid(tag_parent_pid(cmd));
    std::string out = run_ok(std::move(cmd)).out;
    std::size_t count = 0;
    for (const auto& line : lines_of(out))
        count += line.starts_with("KAVRE_PARENT_PID=");
    EXPECT_EQ(count, 1u);
    EXPECT_TRUE(lines_of(out).contains("KAVRE_PARENT_PID=" + std::to_string(::getpid())));
}

TEST_F(ProcessTest, RunsInTheGivenFolder)
{
    TempDir dir;
    Command cmd("pwd");
    cmd.cwd = dir.path();
    // pwd may report the resolved folder, and the temporary folder may be reached through a
    // symbolic link, so the expected path is made canonical too.
    EXPECT_EQ(run_ok(std::move(cmd)).out, fs::canonical(dir.path()).string() + "\n");

    // A folder that can't be entered must come back as a start error that names the step and the
    // path, not as the exit code of a child that ran somewhere else.
    Command lost("pwd");
    lost.cwd = dir / "missing";
    auto result = run_output_blocking(std::move(lost));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().full_text(), "starting pwd: entering " + (dir / "missing").string() +
                                              ": No such file or directory (os error 2)");
}

TEST_F(ProcessTest, ProgramsThatCannotStartGiveAnIoError)
{
    TempDir dir;
    test::write_text(dir / "notes.txt", "not a program\n");
    test::write_text(dir / "bin" / "tool", "#!/bin/sh\n"); // found in PATH, not executable
    // The file exists and is made executable below, so the kernel gets as far as its first line.
    // ENOENT then speaks of the missing interpreter, not of the script.
    test::write_text(dir / "broken", "#!/nonexistent/interpreter\n");
    fs::permissions(dir / "broken", fs::perms::owner_all);

    struct Case {
        Command cmd;
        std::string name;
        int code;
    };
    // The private PATH is set on the command alone, so the lookup has to follow the child's
    // environment rather than this process's. A match that can't be executed gives EACCES; ENOENT
    // would claim that nothing was found.
    Command in_private_path("tool");
    in_private_path.set_env("PATH", (dir / "bin").string());
    Case cases[] = {
        {Command("kavre-no-such-program"), "kavre-no-such-program", ENOENT},
        {Command("/nonexistent/folder/prog"), "prog", ENOENT},
        {Command(dir / "notes.txt"), "notes.txt", EACCES},
        {Command(dir / "broken"), "broken", ENOENT},
        {std::move(in_private_path), "tool", EACCES},
    };
    for (auto& c : cases) {
        // The trace takes its text now because c.cmd is moved from further down. The expected name
        // is kept in its own field for the same reason.
        SCOPED_TRACE(c.cmd.program.string());
        // The head's text and the errno of the Io link under it.
        auto [text, code] = run([](Command cmd) -> Task<std::pair<std::string, int>> {
            // The Command comes in as a parameter, so the coroutine's frame owns it and nothing
            // depends on the loop variable while the start is pending.
            auto child = co_await spawn(std::move(cmd));
            if (child)
                co_return std::pair{std::string("started"), 0};
            // An error without an OS code yields 0, which none of the cases expects, so it fails
            // the comparison.
            co_return std::pair{child.error().short_text(), child.error().os_code().value_or(0)};
        }(std::move(c.cmd)));
        // The text names the last part of the path alone: "/nonexistent/folder/prog" gives
        // "starting prog".
        EXPECT_EQ(text, "starting " + c.name);
        EXPECT_EQ(code, c.code);
    }
}

TEST_F(ProcessTest, ChildKeepsOnlyItsStandardStreams)
{
    // Descriptors opened without O_CLOEXEC, as a library might.
    int leaked_file = ::open("/dev/null", O_RDONLY);
    int leaked_pipe[2];
    ASSERT_GE(leaked_file, 0);
    ASSERT_EQ(::pipe(leaked_pipe), 0);

    // Declared before the child, so it is destroyed after it: the child's handle was made with
    // this context's executor and must not outlive it.
    asio::io_context io;
    auto child = spawn_on(io.get_executor(), long_sleep());
    ASSERT_TRUE(child) << child.error().full_text();
    // A leaked descriptor stays for good; the program may hold one of its own for a moment
    // while it starts (its locale files), so the listing only has to settle on the three.
    auto fds = [pid = child->pid()] {
        // /proc/<pid>/fd holds one entry per open descriptor, named by its number, so the file
        // names are the descriptors. Each call lists them afresh, which is what makes polling
        // work.
        std::set<std::string> out;
        for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
            out.insert(entry.path().filename().string());
        return out;
    };
    EXPECT_TRUE(eventually([&] {
        // Comparing the whole set catches a missing standard stream as well as an extra
        // descriptor.
        return fds() == std::set<std::string>{"0", "1", "2"};
    })) << "open: "
        << testing::PrintToString(fds());

    ::close(leaked_file);
    ::close(leaked_pipe[0]);
    ::close(leaked_pipe[1]);
}

TEST_F(ProcessTest, AppendsStreamsToFiles)
{
    TempDir dir;
    test::write_text(dir / "rec.log", "before\n");
    // The second round shows that the file is appended to: truncating it would lose "before" and
    // the first pair of lines. Both streams also share one file, so "err" has to land behind "out"
    // and not over it.
    for (int i = 0; i < 2; ++i) {
        Command cmd = sh("echo out; echo err >&2");
        cmd.out_file = dir / "rec.log";
        cmd.err_file = dir / "rec.log";
        Output o = run_ok(std::move(cmd));
        // A stream sent to a file is not collected as well, so the Output stays empty.
        EXPECT_EQ(o.out, "");
        EXPECT_EQ(o.err, "");
    }
    EXPECT_EQ(test::read_text(dir / "rec.log"), "before\nout\nerr\nout\nerr\n");

    Command lost = sh("true");
    // A log file may be created, but its missing folder isn't: the open fails, and the error names
    // the step and the path.
    lost.err_file = dir / "no" / "rec.log";
    auto result = run_output_blocking(std::move(lost));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().full_text(), "starting sh: opening " +
                                              (dir / "no" / "rec.log").string() +
                                              ": No such file or directory (os error 2)");
}

TEST_F(ProcessTest, PassesAnOpenDescriptorAsTheChildsInputOrOutput)
{
    // One pipe between two children: the reader ends only when no copy of the write end is left
    // open, the spawner's included.
    os::Pipe pipe;
    ASSERT_EQ(os::make_pipe(pipe), 0);
    Command writer = sh("echo hello; echo world");
    // The command gets just the number; `pipe` still owns the descriptor and has to keep it open
    // until the child has started. The twelve bytes fit into the pipe's buffer, so the writer can
    // finish before there is a reader.
    writer.out_fd = pipe.write.get();
    Output w = run_ok(std::move(writer));
    EXPECT_EQ(w.out, "");
    // Has to happen before the reader runs. With this end still open, cat would see no end of
    // input and sit there until run_ok's limit.
    pipe.write.reset();
    Command reader = sh("cat");
    reader.in_fd = pipe.read.get();
    Output r = run_ok(std::move(reader));
    EXPECT_EQ(r.out, "hello\nworld\n");
}

// A descriptor given as `fd3` is the child's descriptor 3, beside its standard streams and
// nothing else: the child writes the open file through it, whatever stands at its name by then.
TEST_F(ProcessTest, PlacesAGivenDescriptorAtThree)
{
    TempDir dir;
    // O_CLOEXEC would close this descriptor when the child's program is loaded, so it reaches the
    // child only if it is deliberately placed at 3.
    os::UniqueFd file{::open((dir / "out").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600)};
    ASSERT_TRUE(file.valid());
    fs::rename(dir / "out", dir / "moved"); // the name is gone; the descriptor isn't
    Command writer = sh("echo through >&3");
    writer.fd3 = file.get();
    run_ok(std::move(writer));
    EXPECT_EQ(test::read_text(dir / "moved"), "through\n");
    EXPECT_FALSE(fs::exists(dir / "out"));

    // The same descriptor serves a second child, as running the first one didn't use it up. This
    // child just sleeps, so its open descriptors can be listed.
    asio::io_context io;
    Command sleeper = long_sleep();
    sleeper.fd3 = file.get();
    auto child = spawn_on(io.get_executor(), std::move(sleeper));
    ASSERT_TRUE(child) << child.error().full_text();
    auto fds = [pid = child->pid()] {
        std::set<std::string> out;
        for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
            out.insert(entry.path().filename().string());
        return out;
    };
    EXPECT_TRUE(eventually([&] {
        // The descriptor may show up at 3 alone; a further copy under the number it has in this
        // process would be an extra entry.
        return fds() == std::set<std::string>{"0", "1", "2", "3"};
    })) << "open: "
        << testing::PrintToString(fds());
}

// ---------------------------------------------------------------------------------------------
// Ending

TEST_F(ProcessTest, ExitStatusTellsCodesFromSignals)
{
    // In each row exactly one of code and signal is set, as a process either exits or is ended by
    // a signal.
    struct Case {
        const char* script;
        std::optional<int> code;
        std::optional<int> signal;
        const char* text;
    };
    // The SIGPIPE row also checks the child's signal set-up. A signal that is ignored stays
    // ignored in a newly loaded program, so if the child took over this process's handling, the
    // shell would survive its own kill and exit with a code.
    const Case cases[] = {
        {"exit 0", 0, std::nullopt, "exit status: 0"},
        {"exit 3", 3, std::nullopt, "exit status: 3"},
        {"kill -KILL $$", std::nullopt, SIGKILL, "signal: 9 (SIGKILL)"},
        {"kill -TERM $$", std::nullopt, SIGTERM, "signal: 15 (SIGTERM)"},
        {"kill -PIPE $$", std::nullopt, SIGPIPE, "signal: 13 (SIGPIPE)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        ExitStatus s = run_ok(sh(c.script)).status;
        EXPECT_EQ(s.code, c.code);
        EXPECT_EQ(s.signal, c.signal);
        // Comparing an empty optional with 0 gives false, so the signal rows expect no success.
        EXPECT_EQ(s.success(), c.code == 0);
        EXPECT_EQ(s.describe(), c.text);
    }
    EXPECT_EQ(run_ok(Command("false")).status.code, 1);
}

TEST_F(ProcessTest, SignalReachesTheChild)
{
    ExitStatus s = run([]() -> Task<ExitStatus> {
        auto child = co_await spawn(long_sleep());
        child->signal(SIGTERM);
        ExitStatus first = co_await child->wait();
        child->signal(SIGKILL); // after the end: ignored
        // The kernel hands out a child's status once, so the second wait has to answer from what
        // the first one kept.
        ExitStatus again = co_await child->wait();
        EXPECT_EQ(again.describe(), first.describe());
        co_return first;
    }());
    EXPECT_EQ(s.signal, SIGTERM);
}

// Runs its tests twice, with pidfds switched on and off. The switch is not part of the fixture
// object, so SetUp sets it before anything is spawned and TearDown turns it back on for the tests
// that follow.
class WaitTest : public ProcessTest, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override { os::set_pidfds_enabled(GetParam()); }
    void TearDown() override { os::set_pidfds_enabled(true); }
};

TEST_P(WaitTest, CancelledWaitLeavesTheChildWaitable)
{
    ExitStatus s = run([]() -> Task<ExitStatus> {
        // The shell blocks in read until a line arrives, so it can't end during the short wait
        // below, however slow the machine.
        Command cmd = sh("read line; exit 3");
        cmd.in = Stdio::Pipe;
        auto child = co_await spawn(std::move(cmd));
        EXPECT_TRUE(child);
        // Giving up this wait must neither end the child nor use up its status: try_wait still
        // finds it running, and the later wait gets the 3.
        auto early = co_await with_timeout(child->wait(), 100ms);
        EXPECT_FALSE(early);
        EXPECT_FALSE(child->try_wait());
        Status written = co_await child->stdin_pipe().write("go\n");
        EXPECT_TRUE(written);
        co_return co_await child->wait();
    }());
    EXPECT_EQ(s.code, 3);
}

TEST_P(WaitTest, TryWaitReapsAnEndedChild)
{
    asio::io_context io;
    auto child = spawn_on(io.get_executor(), Command("true"));
    ASSERT_TRUE(child);
    std::optional<ExitStatus> s;
    // The assignment inside the condition keeps the status from the one call that gets it, as that
    // call also reaps the child.
    EXPECT_TRUE(eventually([&] { return (s = child->try_wait()).has_value(); }));
    EXPECT_TRUE(s && s->success());
    // No polling here: once try_wait has given a status the child is reaped, so its entry must
    // already be gone.
    EXPECT_FALSE(proc_entry_exists(child->pid()));
}

INSTANTIATE_TEST_SUITE_P(PidfdAndPolling, WaitTest, ::testing::Bool());

// The script prints its background sleep's id, so the test can watch the grandchild.
constexpr const char* kWithGrandchild = "sleep 100 & echo $!; wait";

TEST_F(ProcessTest, KillReachesGrandchildren)
{
    auto [status, grandchild] = run([]() -> Task<std::pair<ExitStatus, pid_t>> {
        auto child = co_await spawn(sh(kWithGrandchild));
        // The line appears only after the background sleep was started, so the kill can't come
        // before there is a grandchild to reach.
        auto line = co_await child->stdout_pipe().read_line();
        child->kill();
        co_return std::pair{co_await child->wait(), static_cast<pid_t>(std::stoi(line.value()))};
    }());
    EXPECT_EQ(status.signal, SIGKILL);
    EXPECT_FALSE(status.success());
    // The grandchild isn't this process's child and can't be waited for. Whoever inherits it may
    // leave it a zombie, so its state is polled.
    EXPECT_TRUE(eventually([pid = grandchild] { return process_is_over(pid); }));
}

TEST_F(ProcessTest, ReleasedChildIsKilledAndReaped)
{
    auto [child_pid, grandchild] = run([]() -> Task<std::pair<pid_t, pid_t>> {
        auto child = co_await spawn(sh(kWithGrandchild));
        auto line = co_await child->stdout_pipe().read_line();
        co_return std::pair{child->pid(), static_cast<pid_t>(std::stoi(line.value()))};
    }()); // the Child is released here, never waited for
    // Only this process may reap its child: the entry vanishes once the reaper did.
    EXPECT_TRUE(eventually([pid = child_pid] { return !proc_entry_exists(pid); }));
    // The end of the shell alone would leave its background sleep running, so this shows that the
    // release reaches further than the direct child.
    EXPECT_TRUE(eventually([pid = grandchild] { return process_is_over(pid); }));
}

TEST_F(ProcessTest, ChildDiesWithTheProgram)
{
    // In this style gtest starts the test binary anew for the death test instead of going on in a
    // bare fork, which matters because the fixture's Runtime has threads. The new process runs the
    // test from its beginning up to the EXPECT_EXIT statement.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The death test runs in a child of this process, which finds the file through its parent id.
    auto pid_file = [](pid_t test_pid) {
        return fs::temp_directory_path() / ("kavre-pdeath-" + std::to_string(test_pid));
    };
    // Clears what an earlier process with the same id may have left. The death test's process runs
    // this line too, but with its own id in the name, so it leaves this process's file alone.
    fs::remove(pid_file(::getpid()));
    // The statement ends in _exit, which runs no destructors, so the Child is never released and
    // can't kill the sleep on its way out. Whatever ends the sleep must work from the death of the
    // program alone.
    EXPECT_EXIT(
        {
            asio::io_context io;
            Command cmd = long_sleep();
            cmd.out = Stdio::Null;
            cmd.err = Stdio::Null;
            auto child = spawn_on(io.get_executor(), std::move(cmd));
            std::ofstream(pid_file(::getppid())) << (child ? child->pid() : 0);
            ::_exit(child ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    std::ifstream in(pid_file(::getpid()));
    pid_t sleeper = 0;
    in >> sleeper;
    fs::remove(pid_file(::getpid()));
    // An unreadable file or a failed start leaves 0 here. There is no /proc/0, so
    // process_is_over(0) would be true at once and the check below would prove nothing.
    ASSERT_GT(sleeper, 0);
    EXPECT_TRUE(eventually([sleeper] { return process_is_over(sleeper); }));
}

TEST_F(ProcessTest, GrandchildrenDieWhenTheProgramIsKilled)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The killed "program" is the death test's process, a child of this one: it starts a shell
    // that leaves `sleep 1000` behind in the background, notes both ids and SIGKILLs itself.
    auto pid_file = [](pid_t test_pid) {
        return fs::temp_directory_path() / ("kavre-grandchild-" + std::to_string(test_pid));
    };
    // The death test's process builds the same name from its parent's id, which is how the ids get
    // back here.
    const fs::path pids = pid_file(::getpid());
    fs::remove(pids);
    // SIGKILL can't be caught, so no clean-up code runs. Both ids are on one line, and the closing
    // newline tells that it is complete; killing earlier could lose them. If the newline never
    // comes, the kill still happens and the ids read as 0.
    EXPECT_EXIT(
        {
            asio::io_context io;
            const fs::path out = pid_file(::getppid());
            Command cmd = sh("sleep 1000 & echo $! $$; wait");
            cmd.out_file = out;
            cmd.err = Stdio::Null;
            auto child = spawn_on(io.get_executor(), std::move(cmd));
            if (!child)
                ::_exit(1);
            eventually([&out] { return test::read_text(out).ends_with('\n'); });
            ::kill(::getpid(), SIGKILL);
        },
        ::testing::KilledBySignal(SIGKILL), "");
    std::istringstream in(test::read_text(pids));
    fs::remove(pids);
    // The script prints $! before $$, so the sleep's id comes first and the shell's second.
    pid_t sleeper = 0;
    pid_t shell = 0;
    in >> sleeper >> shell;
    ASSERT_GT(sleeper, 0);
    EXPECT_TRUE(eventually([shell] { return process_is_over(shell); }));
    EXPECT_TRUE(eventually([sleeper] { return process_is_over(sleeper); }));
}

TEST_F(ProcessTest, TheProgramIsTheParentAndAGuardLeadsTheGroup)
{
    // The checks on the group below count on a guard process, so an empty path ends the test here.
    ASSERT_FALSE(os::group_guard_path().empty());
    asio::io_context io;
    auto child = spawn_on(io.get_executor(), long_sleep());
    ASSERT_TRUE(child) << child.error().full_text();
    // /proc/<pid>/stat: "pid (comm) state ppid pgrp ..."
    std::string stat = test::read_text("/proc/" + std::to_string(child->pid()) + "/stat");
    // Cuts off everything up to the name: "812 (sleep) S 700 811 ..." becomes "S 700 811 ...",
    // which reads as state S, parent 700 and group 811.
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    char state = 0;
    pid_t parent = 0;
    pid_t group = 0;
    fields >> state >> parent >> group;
    EXPECT_EQ(parent, ::getpid());
    // A process leads its group when the group's id equals its own, so a different id means that
    // another process leads.
    EXPECT_NE(group, child->pid());
    EXPECT_EQ(test::read_text("/proc/" + std::to_string(group) + "/comm"), "kavre-guard\n");
    child->kill();
    // The guard is a process of its own beside the child, so a kill that spared it would leave one
    // behind for each program started.
    EXPECT_TRUE(eventually([group] { return process_is_over(group); }));
}

// A process's niceness: the 19th field of /proc/<pid>/stat (the 17th after the name).
int nice_of(pid_t pid)
{
    std::string stat = test::read_text("/proc/" + std::to_string(pid) + "/stat");
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    // The first read takes the state, which is field 3, so the 17th takes field 19.
    for (int i = 0; i < 17; ++i)
        fields >> field;
    return std::stoi(field);
}

int io_priority_of(pid_t pid)
{
    // glibc has no wrapper for this call. The result packs the class and the level into one
    // number, so one comparison covers both.
    return static_cast<int>(::syscall(SYS_ioprio_get, IOPRIO_WHO_PROCESS, pid));
}

TEST_F(ProcessTest, ABackgroundChildGivesWayOnTheProcessorAndTheDisk)
{
    // getpriority may return -1 as a true niceness, so a failure shows only in errno, which has to
    // be cleared first.
    errno = 0;
    const int own_nice = ::getpriority(PRIO_PROCESS, 0);
    ASSERT_EQ(errno, 0);
    asio::io_context io;
    Command background_sleep = long_sleep();
    background_sleep.priority = ChildPriority::Background;
    auto normal = spawn_on(io.get_executor(), long_sleep());
    auto background = spawn_on(io.get_executor(), std::move(background_sleep));
    ASSERT_TRUE(normal) << normal.error().full_text();
    ASSERT_TRUE(background) << background.error().full_text();

    // The values are read right after spawn_on returned, without polling, so the priority must be
    // in place by then.
    EXPECT_EQ(nice_of(normal->pid()), own_nice);
    EXPECT_EQ(io_priority_of(normal->pid()), io_priority_of(::getpid()));
    // Niceness ends at 19: a program at 0 gives a child at 10, one at 15 gives 19 and not 25.
    EXPECT_EQ(nice_of(background->pid()), std::min(own_nice + 10, 19));
    EXPECT_EQ(io_priority_of(background->pid()), IOPRIO_PRIO_VALUE(IOPRIO_CLASS_BE, 7));
    normal->kill();
    background->kill();
}

// Work beside captures (finishing) gives way only while a capture runs: its children start at
// the program's priority when nothing records and in the background while a capture runs, and a
// capture that starts lowers those already running.
TEST_F(ProcessTest, AChildBesideCapturesGivesWayOnlyWhileACaptureRuns)
{
    errno = 0;
    const int own_nice = ::getpriority(PRIO_PROCESS, 0);
    ASSERT_EQ(errno, 0);
    const int lowered = std::min(own_nice + 10, 19);
    asio::io_context io;
    // Each call starts another sleep with the same setting, so the children differ only in when
    // they start.
    const auto beside = [&io] {
        Command cmd = long_sleep();
        cmd.priority = ChildPriority::BesideCaptures;
        return spawn_on(io.get_executor(), std::move(cmd));
    };
    auto before = beside();
    ASSERT_TRUE(before) << before.error().full_text();
    EXPECT_EQ(nice_of(before->pid()), own_nice);
    EXPECT_EQ(io_priority_of(before->pid()), io_priority_of(::getpid()));
    {
        // The mark works by its lifetime. Making it must have lowered `before` by the time the
        // next line reads its niceness, and the end of the block takes it away before `after`
        // starts.
        const CaptureMark capture;
        EXPECT_EQ(nice_of(before->pid()), lowered);
        EXPECT_EQ(io_priority_of(before->pid()), IOPRIO_PRIO_VALUE(IOPRIO_CLASS_BE, 7));
        auto during = beside();
        ASSERT_TRUE(during) << during.error().full_text();
        EXPECT_EQ(nice_of(during->pid()), lowered);
        during->kill();
    }
    auto after = beside();
    ASSERT_TRUE(after) << after.error().full_text();
    EXPECT_EQ(nice_of(after->pid()), own_nice);
    before->kill();
    after->kill();
}

// ---------------------------------------------------------------------------------------------
// Pipes

TEST_F(ProcessTest, ReadsLargeOutputsOnBothStreamsAtOnce)
{
    // Each stream is far larger than a pipe's buffer, and the child alternates between them:
    // reading one stream to its end before the other would deadlock.
    Command cmd = sh("head -c 3000000 /dev/zero | tr '\\0' e >&2;"
                     "head -c 5000000 /dev/zero | tr '\\0' o;"
                     "head -c 2000000 /dev/zero | tr '\\0' e >&2");
    // The outer limit is longer than run_output's 60 s, so a stuck child is reported through
    // run_output's own error text first.
    auto result = run(
        [](Command c) -> Task<std::optional<Output>> {
            auto r = co_await run_output(std::move(c), 60s);
            if (!r)
                ADD_FAILURE() << r.error().full_text();
            co_return r ? std::optional(std::move(*r)) : std::nullopt;
        }(std::move(cmd)),
        90s);
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->status.success());
    EXPECT_EQ(result->out, std::string(5000000, 'o'));
    // The two stretches written to stderr add up: 3000000 + 2000000.
    EXPECT_EQ(result->err, std::string(5000000, 'e'));
}

TEST_F(ProcessTest, ReadLineSplitsLongLinesAndKeepsTheLastOne)
{
    struct Case {
        const char* script;
        std::size_t max_line;
        std::vector<std::string> lines;
    };
    // With a limit of 4, "abcdefgh" comes in two pieces, while "abcd" and its newline give one
    // line and no empty one after it. A '\r' stays in the line, and text after the last newline
    // still counts. In the long row 2500000 - 2 * 1048576 leaves 402848.
    const Case cases[] = {
        {"printf 'abcdefgh\\nxy\\n\\nlast'", 4, {"abcd", "efgh", "xy", "", "last"}},
        {"printf 'abcd\\nab\\r\\n'", 4, {"abcd", "ab\r"}},
        {"printf 'abcde'", 4, {"abcd", "e"}},
        {"true", 4, {}},
        {"head -c 2500000 /dev/zero | tr '\\0' a; printf '\\nshort\\nlast'",
         1 << 20,
         {std::string(1 << 20, 'a'), std::string(1 << 20, 'a'), std::string(402848, 'a'), "short",
          "last"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        auto lines = run([](Command cmd, std::size_t max) -> Task<std::vector<std::string>> {
            auto child = co_await spawn(std::move(cmd));
            std::vector<std::string> out;
            // An empty line is a value that holds an empty text, so it doesn't stop the loop; only
            // the end of the stream does.
            while (auto line = co_await child->stdout_pipe().read_line(max))
                out.push_back(std::move(*line));
            ExitStatus status = co_await child->wait();
            EXPECT_TRUE(status.success());
            co_return out;
        }(sh(c.script), c.max_line));
        EXPECT_EQ(lines, c.lines);
    }
}

TEST_F(ProcessTest, ReadToEndDropsBytesPastTheLimitButDrainsThePipe)
{
    auto [first, rest, status] =
        run([]() -> Task<std::tuple<std::string, std::string, ExitStatus>> {
            // The first read may take in more than its line. Those bytes must not be lost: the
            // next read has to begin with "second ".
            auto child = co_await spawn(sh("printf 'first\\nsecond '; head -c 3000000 /dev/zero"));
            auto first_line = co_await child->stdout_pipe().read_line();
            auto rest_of_it = co_await child->stdout_pipe().read_to_end(10);
            co_return std::tuple{first_line.value_or("?"), rest_of_it, co_await child->wait()};
        }());
    EXPECT_EQ(first, "first");
    // "second " is seven bytes, so the limit of 10 leaves room for three of the zeros.
    EXPECT_EQ(rest, std::string("second ") + std::string(3, '\0'));
    // head is the script's last command, so its status is the shell's. If reading stopped at the
    // limit, head would block on the full pipe or be ended by SIGPIPE.
    EXPECT_TRUE(status.success()) << status.describe();
}

TEST_F(ProcessTest, WritesToTheChildAndClosesItsInput)
{
    // Far more than a pipe holds: writing and reading must overlap.
    std::string text;
    // The lines are numbered so that a lost, repeated or swapped piece shows in the comparison.
    for (int i = 0; text.size() < 3'000'000; ++i)
        text += "line " + std::to_string(i) + "\n";
    auto [echoed, status] = run([](std::string bytes) -> Task<std::pair<std::string, ExitStatus>> {
        using namespace asio::experimental::awaitable_operators;
        Command cmd("cat");
        cmd.in = Stdio::Pipe;
        auto child = co_await spawn(std::move(cmd));
        // The coroutine takes all it needs as parameters and captures nothing, so it doesn't
        // depend on the lambda object. The pointer stays good because the child lives in the
        // awaiting coroutine.
        auto feed = [](PipeWriter* in, std::string b) -> Task<bool> {
            bool ok = (co_await in->write(std::move(b))).ok();
            // cat ends only when its input does. Without the close, read_to_end would never
            // finish, and neither would the pair awaited below.
            in->close();
            co_return ok;
        };
        auto [written, out] = co_await (feed(&child->stdin_pipe(), std::move(bytes)) &&
                                        child->stdout_pipe().read_to_end());
        EXPECT_TRUE(written);
        EXPECT_FALSE(child->stdin_pipe().is_open());
        co_return std::pair{out, co_await child->wait()};
    }(text));
    EXPECT_TRUE(status.success());
    EXPECT_EQ(echoed, text);
}

TEST_F(ProcessTest, WritingToAClosedInputGivesEpipe)
{
    auto result = run([]() -> Task<Status> {
        Command cmd("true");
        cmd.in = Stdio::Pipe;
        auto child = co_await spawn(std::move(cmd));
        // Waiting first makes sure that the pipe's reader is gone. Earlier, the write could still
        // succeed by landing in the pipe's buffer.
        ExitStatus status = co_await child->wait();
        EXPECT_TRUE(status.success());
        co_return co_await child->stdin_pipe().write("too late\n");
    }());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().os_code(), EPIPE);
}

// ---------------------------------------------------------------------------------------------
// run_output

TEST_F(ProcessTest, RunOutputCollectsBothStreamsAndTheStatus)
{
    Output o = run_ok(sh("echo out; echo err >&2; exit 4"));
    EXPECT_EQ(o.out, "out\n");
    EXPECT_EQ(o.err, "err\n");
    EXPECT_EQ(o.status.code, 4);
}

TEST_F(ProcessTest, RunOutputKillsTheGroupWhenTheLimitPasses)
{
    // The shell ends at once; its background sleep holds both pipes open until the group kill.
    TempDir dir;
    // The id goes through a file because a run that times out returns an error and no collected
    // output.
    auto result = run_output_blocking(sh("sleep 100 & echo $! > " + (dir / "pid").string()), 1s);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().full_text(), "sh timed out after 1 s");
    EXPECT_EQ(result.error().head().kind, ErrorKind::Io);
    pid_t grandchild = std::stoi(test::read_text(dir / "pid"));
    EXPECT_TRUE(eventually([grandchild] { return process_is_over(grandchild); }));
}

} // namespace
} // namespace kavre
