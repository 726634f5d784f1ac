#pragma once
// Linux child starts under app/process: one long-lived spawner thread starts every child (the
// parent death signal follows the starting thread) with a vfork-style clone that shares the
// program's memory until the child's exec, so a start copies nothing of the program whatever its
// size; it learns of a failed set-up or exec from the child itself, and reaps the children that
// their owners released.

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kavre::os {

// An owned file descriptor, closed when released. Move-only.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    [[nodiscard]] int get() const { return fd_; }
    [[nodiscard]] bool valid() const { return fd_ >= 0; }
    // Gives up ownership without closing.
    [[nodiscard]] int release() { return std::exchange(fd_, -1); }
    void reset(int fd = -1);

private:
    int fd_ = -1;
};

struct Pipe {
    UniqueFd read;
    UniqueFd write;
};

// A pipe whose ends are both close-on-exec; the errno on failure.
[[nodiscard]] int make_pipe(Pipe& out);
// Opens a file for the parent or a child with O_CLOEXEC added to `flags`; the errno on failure.
[[nodiscard]] int open_file(const std::string& path, int flags, UniqueFd& out, mode_t mode = 0644);

// Everything a child needs, built before its start: until its exec the child only makes
// async-signal-safe calls on these prepared values.
struct ExecPlan {
    std::string path;              // the file to execute, already looked up in PATH
    std::vector<std::string> argv; // argv[0] included
    std::vector<std::string> envp; // "NAME=value", the child's whole environment
    std::optional<std::string> cwd;
    // Placed as the child's descriptors 0, 1 and 2; an empty one is inherited from the program.
    std::array<UniqueFd, 3> stdio;
    // The child gives way to the program's other work: see kBackgroundNiceStep.
    bool background = false;
    // Placed as the child's descriptor 3 when set; the child then keeps 0 to 3.
    UniqueFd fd3;
};

// A background child's niceness is the program's plus this (at most 19): a tenth of the weight
// of a thread at the program's own, so even an encoder's eight threads weigh less than one
// capture, while on an idle machine the child still takes every free cycle (19 would leave it
// a crumb beside any busy desktop program). Its I/O goes in the best-effort class at the lowest
// level, not in the idle class, which may wait without end while others read and, holding a
// file system's lock meanwhile, stall the captures it should give way to.
inline constexpr int kBackgroundNiceStep = 10;
inline constexpr int kBackgroundIoLevel = 7;

// Lowers the calling thread's CPU and I/O priority as a background child's are lowered (Linux
// keeps both for each thread): for a thread made for one piece of background work, which ends
// with it, since a thread can't take its priority back.
void lower_thread_priority() noexcept;
// Lowers a running child's CPU and I/O priority as a background child's are lowered, in each of
// its threads (Linux keeps them for each thread); a child that has ended is left alone.
void lower_process_priority(int pid) noexcept;

// Where starting a child failed.
enum class SpawnStep : std::uint8_t { Fork, Setup, ChangeFolder, Exec };

// A child that has not been reaped yet, and the guard that leads its process group (see
// prepare_children); without a guard the child leads its group itself. Releasing it kills the
// group (the guard and every grandchild still in it, and the child unless `forget` ran) and
// hands what is left to the spawner thread, which reaps it. Move-only.
class OwnedChild {
public:
    OwnedChild() = default;
    explicit OwnedChild(pid_t pid, pid_t guard = -1) : pid_(pid), guard_(guard) {}
    OwnedChild(OwnedChild&& other) noexcept
        : pid_(std::exchange(other.pid_, -1)), guard_(std::exchange(other.guard_, -1))
    {
    }
    OwnedChild& operator=(OwnedChild&& other) noexcept;
    OwnedChild(const OwnedChild&) = delete;
    OwnedChild& operator=(const OwnedChild&) = delete;
    ~OwnedChild();

    [[nodiscard]] pid_t pid() const { return pid_; }
    [[nodiscard]] bool valid() const { return pid_ > 0; }
    // The process group the child runs in: the guard's id, or the child's own without a guard.
    // It stays valid after the child was reaped, until release.
    [[nodiscard]] pid_t group() const { return guard_ > 0 ? guard_ : pid_; }
    // The owner reaped the child itself; release then ends only the guard's group.
    void forget() { pid_ = -1; }

private:
    pid_t pid_ = -1;
    pid_t guard_ = -1;
};

struct SpawnOutcome {
    OwnedChild child; // empty on failure
    int error = 0;    // errno on failure
    SpawnStep step = SpawnStep::Exec;
};

// Starts `plan` on the spawner thread and calls `done` there once the child has executed its
// program or failed. The child's ends in `plan.stdio` are closed in the program
// before `done` runs. Any thread.
void spawn_async(ExecPlan plan, std::function<void(SpawnOutcome)> done);
// The same, waiting for the outcome. Any thread.
[[nodiscard]] SpawnOutcome spawn_blocking(ExecPlan plan);

// Looks `name` up in the folders of `path_list` (a PATH value; empty entries are skipped) like
// execvp without a shell. The full path, or ENOENT, or EACCES when only unexecutable files match.
struct Lookup {
    std::string path;
    int error = 0;
};
[[nodiscard]] Lookup find_in_path(std::string_view name, std::string_view path_list);

// Reaps `pid` when it has ended; never blocks.
enum class ReapState : std::uint8_t { Running, Ended, Lost };
struct Reap {
    ReapState state = ReapState::Running;
    int wait_status = 0; // the waitpid status, for Ended
};
[[nodiscard]] Reap try_reap(pid_t pid);

// A descriptor that becomes readable when `pid` ends (pidfd_open); empty when the kernel lacks
// pidfds (ENOSYS) or they are turned off.
[[nodiscard]] UniqueFd open_pidfd(pid_t pid);
// Turns pidfds off or on so that tests can run the polling path too.
void set_pidfds_enabled(bool enabled);

// SIGKILL to the process group that `pid` leads (and to `pid` if the group is already gone).
void kill_group(pid_t pid);

// Marks every descriptor from `first_fd` up close-on-exec by listing /proc/self/fd; the
// fallback for kernels without close_range. Async-signal-safe.
void mark_cloexec_by_listing(int first_fd) noexcept;

// "SIGKILL" for 9; empty for numbers without a name.
[[nodiscard]] std::string signal_name(int sig);

// Whether children can be tied to the program's life.
enum class ChildGuard { Ready, NoSpawner, NoDeathSignal, NoGroupGuard };
// Starts the spawner thread and checks that the parent death signal can be set and that the
// group guard (kavre-guard) can be found: the program's counterpart of a job object that ends
// every child, and every grandchild, with the program. Any thread; once is enough, more calls
// are harmless. Without the guard children still start, each leading its own group, and only
// the direct children die with the program.
[[nodiscard]] ChildGuard prepare_children();

// The group guard's executable: beside the running program, else in ../libexec/kavre from it,
// else the installed one, else the one of this build; empty when none is executable. Found
// once.
[[nodiscard]] const std::string& group_guard_path();

// Ignores SIGPIPE for the whole process, so a write to a closed pipe fails with EPIPE.
void ignore_sigpipe();

} // namespace kavre::os
