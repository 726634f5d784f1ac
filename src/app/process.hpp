#pragma once
// Child processes: the one way the program starts outside tools. An argv vector, never a shell;
// explicit environment and working folder; pipes read on the run time; every child reaped.
//
// Every child gets, on Linux: SIGKILL when the program dies (PR_SET_PDEATHSIG, started from one
// long-lived spawner thread because the signal follows the starting thread), its own process
// group, no inherited descriptors besides its three standard streams (and `fd3`), and every signal
// at its default disposition. A Child released without having been waited for is killed (its group)
// and reaped by the spawner thread, without blocking the caller.

#include "app/async.hpp"
#include "app/error.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kavre {

enum class Stdio { Null, Pipe, Inherit };

// How a child shares the machine with the rest of the program's work when both want it.
enum class ChildPriority {
    Normal, // the program's own CPU and I/O priority
    // Media work a user waits for less than a capture (cuts, clips, finishing): CPU niceness
    // raised by 10 over the program's and I/O in the best-effort class at its lowest level
    // (os::kBackgroundNiceStep, os::kBackgroundIoLevel), so a capture on busy cores is served
    // first and the work still runs at full speed on an idle machine.
    Background,
    // Work a user waits for that still gives way to captures (finishing): in the background
    // while a capture runs (app/capture_load.hpp), lowered when one starts while it runs, and at
    // the program's own priority when nothing records.
    BesideCaptures,
};

struct Command {
    // A path, or a bare name looked up in PATH.
    std::filesystem::path program;
    std::vector<std::string> args;
    std::optional<std::filesystem::path> cwd;
    // Changes on top of the inherited environment: a value sets, nullopt removes.
    std::vector<std::pair<std::string, std::optional<std::string>>> env;
    bool clear_env = false;
    Stdio in = Stdio::Null;
    Stdio out = Stdio::Pipe;
    Stdio err = Stdio::Pipe;
    // Appends the stream to this file instead (e.g. a recording's log); wins over `out`/`err`.
    std::optional<std::filesystem::path> out_file;
    std::optional<std::filesystem::path> err_file;
    // An open descriptor that becomes the child's standard input or output instead (one end of
    // a pipe between two children); wins over `in`/`out`. The child gets a copy: the caller
    // keeps its own and closes it once the child has started.
    std::optional<int> in_fd;
    std::optional<int> out_fd;
    // Set in the child before its program starts; every thread the program makes inherits it.
    ChildPriority priority = ChildPriority::Normal;
    // An open descriptor that becomes the child's descriptor 3, which it keeps beside its
    // standard streams (a file the child writes as "/proc/self/fd/3", never by its name). The
    // child gets a copy, as with `in_fd`.
    std::optional<int> fd3;

    Command() = default;
    explicit Command(std::filesystem::path p, std::vector<std::string> a = {})
        : program(std::move(p)), args(std::move(a))
    {
    }
    Command& arg(std::string a)
    {
        args.push_back(std::move(a));
        return *this;
    }
    Command& set_env(std::string name, std::string value)
    {
        env.emplace_back(std::move(name), std::move(value));
        return *this;
    }
};

// Sets KAVRE_PARENT_PID to this process's id in decimal (replacing an inherited value).
// Returns the same command for chaining. Tool children that watch the program get it.
Command& tag_parent_pid(Command& cmd);

struct ExitStatus {
    std::optional<int> code;   // set when the child exited
    std::optional<int> signal; // set when a signal ended it
    [[nodiscard]] bool success() const { return code && *code == 0; }
    // "exit status: 1", "signal: 9 (SIGKILL)"
    [[nodiscard]] std::string describe() const;
};

// The read end of a child's pipe. One reader at a time.
class PipeReader {
public:
    PipeReader();
    ~PipeReader();
    PipeReader(PipeReader&&) noexcept;
    PipeReader& operator=(PipeReader&&) noexcept;

    // The next line without its "\n" (a trailing "\r" is kept: callers decide), nullopt at the
    // end of the stream. The bytes are as the child wrote them; decode with utf8_lossy.
    // A line longer than `max_line` is returned in pieces of that size.
    [[nodiscard]] Task<std::optional<std::string>> read_line(std::size_t max_line = 1 << 20);
    // Everything up to the end of the stream; bytes beyond `limit` are read and dropped.
    // A cancelled call loses the bytes it had collected.
    [[nodiscard]] Task<std::string> read_to_end(std::size_t limit = 64u << 20);
    [[nodiscard]] bool is_open() const;

private:
    friend class Child;
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The write end of a child's standard input.
class PipeWriter {
public:
    PipeWriter();
    ~PipeWriter();
    PipeWriter(PipeWriter&&) noexcept;
    PipeWriter& operator=(PipeWriter&&) noexcept;

    // Writes all bytes; a child that closed its input gives an I/O error (EPIPE), not a signal
    // (starting a command with a piped input ignores SIGPIPE process-wide for that reason).
    [[nodiscard]] Task<Status> write(std::string bytes);
    void close();
    [[nodiscard]] bool is_open() const;

private:
    friend class Child;
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

class Child {
public:
    Child();
    ~Child(); // kills and reaps a child that was never waited for
    Child(Child&&) noexcept;
    Child& operator=(Child&&) noexcept;

    [[nodiscard]] int pid() const;
    [[nodiscard]] PipeReader& stdout_pipe();
    [[nodiscard]] PipeReader& stderr_pipe();
    [[nodiscard]] PipeWriter& stdin_pipe();

    // Waits for the child's end and reaps it. Cancellable; a cancelled wait leaves the child
    // running and waitable again. Returns the same status when called after the end.
    [[nodiscard]] Task<ExitStatus> wait();
    // The status when the child has already ended (reaping it), else nullopt. Never blocks.
    [[nodiscard]] std::optional<ExitStatus> try_wait();
    // Sends a signal to the child (SIGINT to ask, SIGKILL to end). Ignored after the end.
    void signal(int sig);
    // SIGKILL to the child's whole process group.
    void kill();

private:
    friend Task<Result<Child>> spawn(Command cmd);
    friend Result<Child> spawn_on(const Executor& ex, Command cmd);
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Starts the command; its pipes belong to the caller's executor. A program that can't be
// started (not found, not executable, bad working folder) gives an I/O error with the context
// "starting <program name>"; the start itself runs on the spawner thread.
[[nodiscard]] Task<Result<Child>> spawn(Command cmd);
// The same from any thread, with pipes bound to `ex`. Blocks briefly for the start.
[[nodiscard]] Result<Child> spawn_on(const Executor& ex, Command cmd);

struct Output {
    ExitStatus status;
    std::string out;
    std::string err;
};

// Starts the command, reads stdout and stderr to their ends concurrently, then waits for it.
// Without a limit a grandchild that keeps the streams open keeps this waiting. With a limit the
// child's process group is killed when it passes and the result is the I/O error
// "<program name> timed out after N s". A non-zero exit is not an error here: read `status`.
[[nodiscard]] Task<Result<Output>>
run_output(Command cmd, std::optional<std::chrono::steady_clock::duration> limit = std::nullopt);
// The same for threads that may block (the blocking pool, tests).
[[nodiscard]] Result<Output>
run_output_blocking(Command cmd,
                    std::optional<std::chrono::steady_clock::duration> limit = std::nullopt);

// Ignores SIGPIPE for the whole process (a closed pipe becomes EPIPE); called once at start.
void ignore_sigpipe();

// The first step of start-up: ignores SIGPIPE, starts the thread that starts every child and
// checks that children can be tied to the program's life. A failure is logged at warn and the
// program goes on: "couldn't create a job object; leftover helpers are possible after a crash"
// when the spawner can't start, "couldn't join the job object" when the death signal can't be
// set.
void prepare_child_processes();

} // namespace kavre
