#include "os/spawn.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/ioprio.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <system_error>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>

extern char** environ; // NOLINT: the C library's name

// Marks code that runs in a starting child, on the child stack and in the program's memory.
// AddressSanitizer stays out of it: before a call that doesn't return it would clean the shadow
// from this stack up to the spawner thread's, which lies elsewhere, and it keeps its fake
// frames in the spawner thread's state.
#define KAVRE_IN_CHILD [[gnu::no_sanitize_address]]

namespace kavre::os {

namespace {

// Children that were killed on release are polled this often until they are reaped; a killed
// child normally ends within a few milliseconds.
constexpr auto kReapPoll = std::chrono::milliseconds(10);

std::atomic<bool> g_pidfds_enabled{true};

// What a child leaves for the program when it can't execute its program. The child shares the
// program's memory until its exec, so it writes this straight into the starting call's frame.
struct ChildReport {
    int step = -1; // a SpawnStep; -1: no failure
    int error = 0;
};

// The prepared, plain values the child works from between its start and its exec.
struct ChildSetup {
    const char* path;
    char* const* argv;
    char* const* envp;
    const char* cwd; // null: stay in the program's folder
    std::array<int, 3> stdio;
    int fd3; // -1: none
    ChildReport* report;
    pid_t parent;
    int fd_limit;
    pid_t group; // the guard's group to join; 0: lead a group of its own
    bool background;
};

[[noreturn]] KAVRE_IN_CHILD void fail_in_child(ChildReport* report, SpawnStep step,
                                               int error) noexcept
{
    report->step = static_cast<int>(step);
    report->error = error;
    ::_exit(127);
}

// Every descriptor from `first` up becomes close-on-exec: the child keeps only those below.
KAVRE_IN_CHILD void mark_cloexec_from(int first, int fd_limit) noexcept
{
    if (::close_range(static_cast<unsigned>(first), ~0U, CLOSE_RANGE_CLOEXEC) == 0)
        return;
    if (::access("/proc/self/fd", X_OK) == 0) {
        mark_cloexec_by_listing(first);
        return;
    }
    for (int fd = first; fd < fd_limit; ++fd)
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
}

// Default dispositions for every signal and `mask` as the signal mask. Ignored signals survive
// exec (the program ignores SIGPIPE, and whoever started the program may have left any signal
// ignored), and a handler of the program must never run in a child that shares its memory: the
// dispositions are reset while every signal is still blocked. The kernel's own call resets them,
// since the C library's refuses the two signals it keeps for its threads; its action all zero is
// the default, without flags or a mask. Async-signal-safe.
KAVRE_IN_CHILD void reset_signals(const sigset_t& mask) noexcept
{
    constexpr long kKernelSigsetBytes = (NSIG - 1) / 8;
    const unsigned long dfl[4] = {};
    for (int sig = 1; sig < NSIG; ++sig)
        if (sig != SIGKILL && sig != SIGSTOP)
            ::syscall(SYS_rt_sigaction, sig, dfl, nullptr, kKernelSigsetBytes);
    ::sigprocmask(SIG_SETMASK, &mask, nullptr);
}

// Lowers the child's CPU and I/O priority below the program's (see kBackgroundNiceStep); its
// threads inherit both. Lowering one's own priority needs no privilege, so only a filter on the
// calls could refuse it, and the child then runs at the program's priority, as any child does.
// Async-signal-safe.
KAVRE_IN_CHILD void lower_priority() noexcept
{
    errno = 0;
    const int current = ::getpriority(PRIO_PROCESS, 0);
    if (errno == 0)
        ::setpriority(PRIO_PROCESS, 0, std::min(current + kBackgroundNiceStep, 19));
    ::syscall(SYS_ioprio_set, IOPRIO_WHO_PROCESS, 0,
              IOPRIO_PRIO_VALUE(IOPRIO_CLASS_BE, kBackgroundIoLevel));
}

// Runs in the child between its start and its exec, on the child stack and in the program's
// memory: async-signal-safe calls on prepared values only, no allocation, nothing that another
// thread of the program may hold (a lock, a buffer).
[[noreturn]] KAVRE_IN_CHILD void child_main(const ChildSetup& s) noexcept
{
    // The guard's process group, or its own, so one kill reaches the grandchildren too.
    if (::setpgid(0, s.group) != 0 && s.group != 0)
        fail_in_child(s.report, SpawnStep::Setup, errno);
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0)
        fail_in_child(s.report, SpawnStep::Setup, errno);
    // The program may have died before prctl took effect: the signal would never come.
    if (::getppid() != s.parent)
        ::_exit(127);

    // The sources sit above 3 (see place_above_standard_streams), so no placement overwrites
    // another's source and dup2 always clears close-on-exec on the copy.
    for (int target = 0; target < 3; ++target)
        if (s.stdio[target] >= 0 && ::dup2(s.stdio[target], target) < 0)
            fail_in_child(s.report, SpawnStep::Setup, errno);
    if (s.fd3 >= 0 && ::dup2(s.fd3, 3) < 0)
        fail_in_child(s.report, SpawnStep::Setup, errno);
    mark_cloexec_from(s.fd3 >= 0 ? 4 : 3, s.fd_limit);

    sigset_t none;
    sigemptyset(&none);
    reset_signals(none);

    if (s.cwd != nullptr && ::chdir(s.cwd) != 0)
        fail_in_child(s.report, SpawnStep::ChangeFolder, errno);
    if (s.background)
        lower_priority();
    ::execve(s.path, s.argv, s.envp);
    fail_in_child(s.report, SpawnStep::Exec, errno);
}

KAVRE_IN_CHILD int tool_child_entry(void* setup) noexcept
{
    child_main(*static_cast<const ChildSetup*>(setup));
}

// The group guard's set-up (see kavre_guard.c): the leader of a new process group with SIGTERM
// as its death signal, blocked across the exec so that it waits for it.
struct GuardSetup {
    const char* path;
    char* const* argv;
    char* const* envp;
    ChildReport* report;
    pid_t parent;
    int fd_limit;
};

KAVRE_IN_CHILD int guard_child_entry(void* setup) noexcept
{
    const GuardSetup& s = *static_cast<const GuardSetup*>(setup);
    ::setpgid(0, 0);
    if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0)
        fail_in_child(s.report, SpawnStep::Setup, errno);
    if (::getppid() != s.parent)
        ::_exit(127);
    mark_cloexec_from(3, s.fd_limit);
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    reset_signals(term);
    ::execve(s.path, s.argv, s.envp);
    fail_in_child(s.report, SpawnStep::Exec, errno);
}

// The stack a starting child runs on until its exec, with an inaccessible page below it. One
// serves every start: the spawner thread is suspended while a child uses it.
class ChildStack {
public:
    ChildStack()
    {
        const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
        bytes_ = kChildStackBytes + page;
        void* at = ::mmap(nullptr, bytes_, PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
        if (at == MAP_FAILED)
            throw std::system_error(errno, std::generic_category(), "mapping the child stack");
        ::mprotect(at, page, PROT_NONE);
        base_ = static_cast<char*>(at);
    }
    ChildStack(const ChildStack&) = delete;
    ChildStack& operator=(const ChildStack&) = delete;
    ~ChildStack() { ::munmap(base_, bytes_); }

    // Stacks grow down on every architecture Linux runs this program on.
    [[nodiscard]] void* top() const { return base_ + bytes_; }

private:
    // The set-up's deepest call is the descriptor listing with its 4 KiB buffer.
    static constexpr std::size_t kChildStackBytes = 128 * 1024;
    char* base_ = nullptr;
    std::size_t bytes_ = 0;
};

// Starts a child that shares the program's memory (a vfork-style clone on `stack`), so nothing
// of the program is copied whatever its size; the calling thread is suspended until the child
// has executed its program or exited, and any failure report is in place when this returns.
// The child gets its own descriptor table, folder and signal dispositions. The caller's signals
// must all be blocked (the spawner thread's always are): the child starts with the caller's
// mask, and a signal taken before its reset would run a handler of the program's there.
pid_t start_sharing_memory(const ChildStack& stack, int (*entry)(void*), void* setup)
{
    return ::clone(entry, stack.top(), CLONE_VM | CLONE_VFORK | SIGCHLD, setup);
}

// Moves sources that sit at 0 to 3 (a program started with a closed stream gets its next
// descriptors there) above 3, where no placement overwrites them. The errno on failure.
int place_above_standard_streams(ExecPlan& plan)
{
    for (UniqueFd* fd : {&plan.stdio[0], &plan.stdio[1], &plan.stdio[2], &plan.fd3}) {
        if (!fd->valid() || fd->get() > 3)
            continue;
        int moved = ::fcntl(fd->get(), F_DUPFD_CLOEXEC, 4);
        if (moved < 0)
            return errno;
        fd->reset(moved);
    }
    return 0;
}

std::vector<char*> c_strings(std::vector<std::string>& strings)
{
    std::vector<char*> out;
    out.reserve(strings.size() + 1);
    for (auto& s : strings)
        out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

int descriptor_limit()
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return 1 << 16;
    return static_cast<int>(std::min<rlim_t>(limit.rlim_cur, 1 << 20));
}

void reap_now(pid_t pid)
{
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

// Starts the group guard for the next child. Its id, or -1 when it can't be started (the child
// then leads its own group). Runs on the spawner thread.
pid_t start_guard(const ChildStack& stack)
{
    const std::string& path = group_guard_path();
    if (path.empty())
        return -1;
    std::string parent = std::to_string(::getpid());
    std::string name = "kavre-guard";
    char* argv[] = {name.data(), parent.data(), nullptr};
    char* envp[] = {nullptr};
    ChildReport report;
    GuardSetup setup{path.c_str(), argv, envp, &report, ::getpid(), descriptor_limit()};
    const pid_t pid = start_sharing_memory(stack, guard_child_entry, &setup);
    if (pid < 0)
        return -1;
    if (report.step < 0)
        return pid;
    reap_now(pid);
    return -1;
}

// Runs on the spawner thread.
SpawnOutcome start_child(ExecPlan& plan, const ChildStack& stack)
{
    SpawnOutcome outcome;
    if (int e = place_above_standard_streams(plan)) {
        outcome.error = e;
        outcome.step = SpawnStep::Setup;
        return outcome;
    }
    auto argv = c_strings(plan.argv);
    auto envp = c_strings(plan.envp);
    ChildReport report;
    ChildSetup setup{plan.path.c_str(),
                     argv.data(),
                     envp.data(),
                     plan.cwd ? plan.cwd->c_str() : nullptr,
                     {plan.stdio[0].get(), plan.stdio[1].get(), plan.stdio[2].get()},
                     plan.fd3.get(),
                     &report,
                     ::getpid(),
                     descriptor_limit(),
                     0,
                     plan.background};

    const pid_t guard = start_guard(stack);
    setup.group = guard > 0 ? guard : 0;
    // The child has joined its group, or failed, by the time this returns.
    const pid_t pid = start_sharing_memory(stack, tool_child_entry, &setup);
    const int start_error = errno;
    for (auto& fd : plan.stdio)
        fd.reset();
    plan.fd3.reset();
    if (pid > 0 && report.step < 0) {
        outcome.child = OwnedChild(pid, guard);
        return outcome;
    }
    // A child that reported has exited already; reaping it here leaves no zombie.
    if (pid > 0)
        reap_now(pid);
    if (guard > 0) {
        kill_group(guard);
        reap_now(guard);
    }
    outcome.error = pid > 0 ? report.error : start_error;
    outcome.step = pid > 0 ? static_cast<SpawnStep>(report.step) : SpawnStep::Fork;
    return outcome;
}

// The one thread that starts children. It lives as long as the program: the parent death signal
// of every child fires when this thread ends. Between starts it reaps released children.
class Spawner {
public:
    Spawner()
    {
        std::thread([this] { run(); }).detach();
    }

    void post(ExecPlan plan, std::function<void(SpawnOutcome)> done)
    {
        {
            std::lock_guard lock(mutex_);
            jobs_.push_back(Job{std::move(plan), std::move(done)});
        }
        changed_.notify_one();
    }

    void reap_later(pid_t pid)
    {
        {
            std::lock_guard lock(mutex_);
            doomed_.push_back(pid);
        }
        changed_.notify_one();
    }

private:
    struct Job {
        ExecPlan plan;
        std::function<void(SpawnOutcome)> done;
    };

    void run()
    {
        // All signals stay blocked here, so none is handled in this thread or in a child, which
        // runs in this thread's memory, before the child resets its dispositions.
        sigset_t all;
        sigfillset(&all);
        ::pthread_sigmask(SIG_BLOCK, &all, nullptr);

        std::unique_lock lock(mutex_);
        for (;;) {
            if (doomed_.empty())
                changed_.wait(lock, [this] { return !jobs_.empty() || !doomed_.empty(); });
            else
                changed_.wait_for(lock, kReapPoll, [this] { return !jobs_.empty(); });
            std::deque<Job> jobs;
            jobs.swap(jobs_);
            std::vector<pid_t> doomed;
            doomed.swap(doomed_);
            lock.unlock();

            for (auto& job : jobs) {
                SpawnOutcome outcome = start_child(job.plan, stack_);
                try {
                    job.done(std::move(outcome));
                } catch (...) {
                    // The outcome's owner released the child; the thread must live on.
                }
            }
            std::erase_if(doomed,
                          [](pid_t pid) { return try_reap(pid).state != ReapState::Running; });

            lock.lock();
            doomed_.insert(doomed_.end(), doomed.begin(), doomed.end());
        }
    }

    ChildStack stack_; // made before the thread starts
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Job> jobs_;
    std::vector<pid_t> doomed_;
};

Spawner& spawner()
{
    // Never destroyed: its thread must outlive every child.
    static Spawner* instance = new Spawner();
    return *instance;
}

} // namespace

void lower_thread_priority() noexcept
{
    lower_priority();
}

void lower_process_priority(int pid) noexcept
{
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* folder = ::opendir(tasks.c_str());
    if (folder == nullptr)
        return;
    while (const dirent* entry = ::readdir(folder)) {
        char* end = nullptr;
        const long tid = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0' || tid <= 0)
            continue;
        const auto who = static_cast<id_t>(tid);
        errno = 0;
        const int current = ::getpriority(PRIO_PROCESS, who);
        if (errno == 0)
            ::setpriority(PRIO_PROCESS, who, std::min(current + kBackgroundNiceStep, 19));
        ::syscall(SYS_ioprio_set, IOPRIO_WHO_PROCESS, static_cast<int>(tid),
                  IOPRIO_PRIO_VALUE(IOPRIO_CLASS_BE, kBackgroundIoLevel));
    }
    ::closedir(folder);
}

ChildGuard prepare_children()
{
    try {
        (void)spawner();
    } catch (const std::system_error&) {
        return ChildGuard::NoSpawner;
    }
    int sig = 0;
    if (::prctl(PR_GET_PDEATHSIG, &sig) != 0)
        return ChildGuard::NoDeathSignal;
    if (group_guard_path().empty())
        return ChildGuard::NoGroupGuard;
    return ChildGuard::Ready;
}

const std::string& group_guard_path()
{
    static const std::string path = [] {
        std::vector<std::string> candidates;
        std::error_code ec;
        const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
        if (!ec) {
            candidates.push_back((self.parent_path() / "kavre-guard").string());
            // An installed tree moved elsewhere as a whole: bin/kavre and libexec/kavre/.
            candidates.push_back(
                (self.parent_path().parent_path() / "libexec" / "kavre" / "kavre-guard").string());
        }
#ifdef KAVRE_GUARD_INSTALLED
        candidates.emplace_back(KAVRE_GUARD_INSTALLED);
#endif
#ifdef KAVRE_GUARD_BUILT
        candidates.emplace_back(KAVRE_GUARD_BUILT);
#endif
        for (auto& candidate : candidates) {
            struct stat st {};
            if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
                ::access(candidate.c_str(), X_OK) == 0)
                return candidate;
        }
        return std::string();
    }();
    return path;
}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept
{
    if (this != &other)
        reset(other.release());
    return *this;
}

void UniqueFd::reset(int fd)
{
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = fd;
}

int make_pipe(Pipe& out)
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return errno;
    out.read.reset(fds[0]);
    out.write.reset(fds[1]);
    return 0;
}

int open_file(const std::string& path, int flags, UniqueFd& out, mode_t mode)
{
    int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    if (fd < 0)
        return errno;
    out.reset(fd);
    return 0;
}

OwnedChild& OwnedChild::operator=(OwnedChild&& other) noexcept
{
    if (this != &other) {
        OwnedChild old(std::move(*this));
        pid_ = std::exchange(other.pid_, -1);
        guard_ = std::exchange(other.guard_, -1);
    }
    return *this;
}

OwnedChild::~OwnedChild()
{
    if (pid_ <= 0 && guard_ <= 0)
        return;
    kill_group(group());
    for (pid_t pid : {pid_, guard_})
        if (pid > 0 && try_reap(pid).state == ReapState::Running)
            spawner().reap_later(pid);
}

void spawn_async(ExecPlan plan, std::function<void(SpawnOutcome)> done)
{
    spawner().post(std::move(plan), std::move(done));
}

SpawnOutcome spawn_blocking(ExecPlan plan)
{
    std::promise<SpawnOutcome> promise;
    auto future = promise.get_future();
    spawn_async(std::move(plan), [&promise](SpawnOutcome o) { promise.set_value(std::move(o)); });
    return future.get();
}

Lookup find_in_path(std::string_view name, std::string_view path_list)
{
    Lookup out;
    out.error = ENOENT;
    if (name.empty())
        return out;
    while (!path_list.empty()) {
        auto colon = path_list.find(':');
        auto folder = path_list.substr(0, colon);
        path_list =
            colon == std::string_view::npos ? std::string_view{} : path_list.substr(colon + 1);
        if (folder.empty())
            continue;
        std::string candidate(folder);
        candidate += '/';
        candidate += name;
        struct stat st {};
        if (::stat(candidate.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
            continue;
        if (::access(candidate.c_str(), X_OK) == 0) {
            out.path = std::move(candidate);
            out.error = 0;
            return out;
        }
        out.error = EACCES;
    }
    return out;
}

Reap try_reap(pid_t pid)
{
    Reap out;
    for (;;) {
        int status = 0;
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) {
            out.state = ReapState::Ended;
            out.wait_status = status;
            return out;
        }
        if (r == 0)
            return out;
        if (errno == EINTR)
            continue;
        // ECHILD: someone else reaped it (SIGCHLD ignored, or a waitpid(-1) elsewhere).
        out.state = ReapState::Lost;
        return out;
    }
}

UniqueFd open_pidfd(pid_t pid)
{
    if (!g_pidfds_enabled.load())
        return {};
    // Any failure (ENOSYS on kernels before 5.3) leaves the caller polling waitpid instead.
    long fd = ::syscall(SYS_pidfd_open, pid, 0);
    return fd < 0 ? UniqueFd{} : UniqueFd(static_cast<int>(fd));
}

void set_pidfds_enabled(bool enabled)
{
    g_pidfds_enabled.store(enabled);
}

void kill_group(pid_t pid)
{
    if (pid <= 0)
        return;
    if (::kill(-pid, SIGKILL) != 0)
        ::kill(pid, SIGKILL);
}

KAVRE_IN_CHILD void mark_cloexec_by_listing(int first_fd) noexcept
{
    int dir = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0)
        return;
    alignas(dirent64) char buffer[4096];
    for (;;) {
        ssize_t n = ::getdents64(dir, buffer, sizeof buffer);
        if (n <= 0)
            break;
        for (ssize_t offset = 0; offset < n;) {
            const auto* entry = reinterpret_cast<const dirent64*>(buffer + offset);
            offset += entry->d_reclen;
            int fd = 0;
            const char* c = entry->d_name;
            if (*c < '0' || *c > '9')
                continue; // "." and ".."
            for (; *c >= '0' && *c <= '9'; ++c)
                fd = fd * 10 + (*c - '0');
            if (fd >= first_fd && fd != dir)
                ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        }
    }
    ::close(dir);
}

std::string signal_name(int sig)
{
    const char* abbrev = ::sigabbrev_np(sig);
    return abbrev == nullptr ? std::string() : std::string("SIG") + abbrev;
}

void ignore_sigpipe()
{
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGPIPE, &ignore, nullptr);
}

} // namespace kavre::os
