/*
 * Starts child processes, reads and writes their pipes from coroutines, and collects their exit. A
 * Command is first checked and turned into a Prepared, whose plan goes to the spawner while the
 * program's pipe ends stay behind; Child::Impl::build then binds those ends to the caller's
 * executor. Every path to an exit status goes through Child::Impl::reap, which stores it, and
 * signal and kill look at that stored status before they touch the pid or group. Ordinary failures
 * come back as error values, while a cancelled wait is thrown. The run_output functions combine
 * these steps into one call with an optional time limit.
 */
#include "app/process.hpp"

#include "app/capture_load.hpp"

#include "app/log.hpp"
#include "app/timeout.hpp"
#include "os/spawn.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/write.hpp>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <exception>
#include <mutex>
#include <tuple>

extern char** environ; // NOLINT: the C library's name

namespace kavre {

namespace {

namespace fs = std::filesystem;
using Descriptor = asio::posix::stream_descriptor;
using ErrorCode = boost::system::error_code;

// Also the least number of used-up bytes worth removing from the front of a PipeReader's buffer.
constexpr std::size_t kReadChunk = 64 * 1024;
// Without pidfds a running child is polled this often.
constexpr auto kWaitPoll = std::chrono::milliseconds(20);
// How long run_output waits for a child it killed before leaving it to the reaper.
constexpr auto kWaitAfterKill = std::chrono::seconds(5);
constexpr std::string_view kParentPidVariable = "KAVRE_PARENT_PID";
// Used when the child's environment has no PATH.
constexpr std::string_view kDefaultPath = "/usr/local/bin:/usr/bin:/bin";

// The short name for error texts: "/usr/bin/git" gives "git". A path that ends in a slash has an
// empty file name, so the whole path is kept.
std::string program_name(const fs::path& program)
{
    std::string name = program.filename().string();
    return name.empty() ? program.string() : name;
}

[[noreturn]] void throw_cancelled(const ErrorCode& ec)
{
    throw boost::system::system_error(ec);
}

// Only a system-category value is an errno and may be passed on as a number. Codes of other
// categories, such as asio's own, would be mistaken for unrelated errno values, so only their text
// is kept.
AppError error_from(const ErrorCode& ec)
{
    if (ec.category() == boost::system::system_category())
        return box_io_error(ec.value());
    return box_io_error_text(ec.message());
}

// "1" for one second, "0.25" for a quarter.
std::string seconds_text(std::chrono::steady_clock::duration d)
{
    // Whole milliseconds are the finest step: 1500 ms gives "1.5", and anything shorter than a
    // millisecond gives "0".
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    if (ms % 1000 == 0)
        return std::to_string(ms / 1000);
    return fmt::format("{:g}", static_cast<double>(ms) / 1000.0);
}

// The system calls take C strings, which end at the first NUL, so a longer value would be cut
// there without an error.
bool holds_nul(std::string_view s)
{
    return s.find('\0') != std::string_view::npos;
}

// The '=' must follow the name directly, so "PATH" matches "PATH=/bin" but not "PATHEXT=x". The
// size check comes first and keeps the index in range.
bool is_entry_of(std::string_view entry, std::string_view name)
{
    return entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=';
}

// Starts from the program's own environment, or from nothing with clear_env, and applies the
// changes in order. Each change drops the old entries of its name before adding its own, so the
// last change to a name wins, and one without a value only removes.
std::vector<std::string> child_environment(const Command& cmd)
{
    std::vector<std::string> env;
    if (!cmd.clear_env)
        for (char** e = environ; e != nullptr && *e != nullptr; ++e)
            env.emplace_back(*e);
    for (const auto& change : cmd.env) {
        const std::string& name = change.first;
        const std::optional<std::string>& value = change.second;
        std::erase_if(env, [&name](const std::string& entry) { return is_entry_of(entry, name); });
        if (value)
            env.push_back(name + "=" + *value);
    }
    return env;
}

// The result points into `env`, which must outlive it. The 5 skips "PATH=". An entry with an empty
// value gives an empty list; the default serves only when there is no entry at all.
std::string_view path_list_of(const std::vector<std::string>& env)
{
    for (const auto& entry : env)
        if (is_entry_of(entry, "PATH"))
            return std::string_view(entry).substr(5);
    return kDefaultPath;
}

// Refuses what can't be passed on unchanged. A variable name with '=' would shift the border
// between name and value: "A=B" set to "C" becomes "A=B=C", which reads as A with the value "B=C".
bool command_is_valid(const Command& cmd)
{
    if (cmd.program.empty() || holds_nul(cmd.program.native()))
        return false;
    for (const auto& a : cmd.args)
        if (holds_nul(a))
            return false;
    for (const auto& [name, value] : cmd.env)
        if (name.empty() || name.find('=') != std::string::npos || holds_nul(name) ||
            (value && holds_nul(*value)))
            return false;
    if (cmd.cwd && holds_nul(cmd.cwd->native()))
        return false;
    return true;
}

// The command turned into plain values, with the program's ends of the standard streams.
struct Prepared {
    std::string name;
    // Kept apart from the plan because start_failure still names the folder after the plan has
    // been moved to the spawner.
    std::optional<std::string> cwd;
    os::ExecPlan plan;
    // Indexed by the child's descriptor number: 0 holds the write end of its input, 1 and 2 the
    // read ends of its output and errors. An entry stays empty when that stream isn't a pipe.
    std::array<os::UniqueFd, 3> parent_ends;
    bool beside_captures = false;
};

// Sets up one standard stream: the child's end goes into the plan, a pipe's other end into
// `parent_end`.
Status prepare_stream(int target, Stdio mode, const std::optional<fs::path>& file,
                      std::optional<int> given, os::UniqueFd& child_end, os::UniqueFd& parent_end)
{
    // A given descriptor wins over a file, and a file over the mode. The copy is numbered 3 or
    // higher, so it can't land on a standard stream's number, and the caller's own descriptor
    // stays open.
    if (given) {
        // The plan owns what it places; the copy is closed in the program after the start.
        int copy = ::fcntl(*given, F_DUPFD_CLOEXEC, 3);
        if (copy < 0)
            return box_io_error_with_context("passing a descriptor", errno);
        child_end.reset(copy);
        return {};
    }
    if (file) {
        // Output is added after what the file already holds.
        if (int e = os::open_file(file->string(), O_WRONLY | O_APPEND | O_CREAT, child_end))
            return box_io_error(e).context("opening " + file->string());
        return {};
    }
    switch (mode) {
    case Stdio::Inherit:
        // Leaves both ends empty, so the plan has nothing to place for this stream.
        return {};
    case Stdio::Null:
        if (int e = os::open_file("/dev/null", target == 0 ? O_RDONLY : O_WRONLY, child_end))
            return box_io_error_with_context("opening /dev/null", e);
        return {};
    case Stdio::Pipe: {
        os::Pipe pipe;
        if (int e = os::make_pipe(pipe))
            return box_io_error_with_context("making a pipe", e);
        // The child reads its input and writes the other two, so for target 0 it gets the read end
        // and the program the write end; for 1 and 2 it is the other way round.
        child_end = std::move(target == 0 ? pipe.read : pipe.write);
        parent_end = std::move(target == 0 ? pipe.write : pipe.read);
        return {};
    }
    }
    return {};
}

// Does everything that can fail before a child exists: the checks, the PATH lookup, and opening
// files and pipes. It runs on the calling thread; only the start itself is left to the spawner.
Result<Prepared> prepare(const Command& cmd)
{
    Prepared p;
    p.name = program_name(cmd.program);
    if (!command_is_valid(cmd))
        return box_io_error_with_context("starting " + p.name, EINVAL);

    p.plan.envp = child_environment(cmd);
    std::string program = cmd.program.string();
    // A name with a slash is taken as a path and isn't looked up.
    if (program.find('/') != std::string::npos) {
        p.plan.path = program;
    } else {
        // Looked up in the child's PATH, like execvp, but before the start and without a shell.
        os::Lookup found = os::find_in_path(program, path_list_of(p.plan.envp));
        if (found.error != 0)
            return box_io_error_with_context("starting " + p.name, found.error);
        p.plan.path = std::move(found.path);
    }
    p.plan.argv.reserve(cmd.args.size() + 1);
    // The first argument is the program as the caller wrote it, not the path the lookup found.
    p.plan.argv.push_back(program);
    p.plan.argv.insert(p.plan.argv.end(), cmd.args.begin(), cmd.args.end());
    if (cmd.cwd) {
        p.cwd = cmd.cwd->string();
        p.plan.cwd = p.cwd;
    }
    p.beside_captures = cmd.priority == ChildPriority::BesideCaptures;
    // A BesideCaptures child begins in the background only if a capture is running at this moment;
    // build then hands its pid to watch_beside_captures.
    p.plan.background =
        cmd.priority == ChildPriority::Background || (p.beside_captures && captures_running());

    const std::array<Stdio, 3> modes{cmd.in, cmd.out, cmd.err};
    const std::array<std::optional<fs::path>, 3> files{std::nullopt, cmd.out_file, cmd.err_file};
    const std::array<std::optional<int>, 3> given{cmd.in_fd, cmd.out_fd, std::nullopt};
    for (int i = 0; i < 3; ++i) {
        auto s = prepare_stream(i, modes[i], files[i], given[i], p.plan.stdio[i], p.parent_ends[i]);
        if (!s)
            return std::move(s).error().context("starting " + p.name);
    }
    if (cmd.fd3) {
        // The plan owns what it places; the copy is closed in the program after the start.
        const int copy = ::fcntl(*cmd.fd3, F_DUPFD_CLOEXEC, 4);
        if (copy < 0)
            return box_io_error_with_context("passing a descriptor", errno)
                .context("starting " + p.name);
        p.plan.fd3.reset(copy);
    }
    // A given input descriptor overrides the pipe mode, and then there is no PipeWriter that could
    // meet a closed input.
    if (cmd.in == Stdio::Pipe && !cmd.in_fd) {
        // The input's writer promises EPIPE for a closed input, never a deadly signal.
        static std::once_flag once;
        std::call_once(once, os::ignore_sigpipe);
    }
    return p;
}

// Adds context from the inside out: first the step that failed, if it is worth naming, then the
// program. Setup and Exec failures carry only the program's name.
AppError start_failure(const Prepared& p, const os::SpawnOutcome& outcome)
{
    AppError e = box_io_error(outcome.error);
    switch (outcome.step) {
    case os::SpawnStep::ChangeFolder:
        e = std::move(e).context("entering " + p.cwd.value_or(""));
        break;
    case os::SpawnStep::Fork:
        e = std::move(e).context("forking");
        break;
    case os::SpawnStep::Setup:
    case os::SpawnStep::Exec:
        break;
    }
    return std::move(e).context("starting " + p.name);
}

// Starts the plan on the spawner thread and resumes the caller on its own executor.
Task<os::SpawnOutcome> start_on_spawner(os::ExecPlan plan)
{
    auto initiation = [](auto handler, os::ExecPlan exec_plan) {
        using Handler = decltype(handler);
        // The handler can be moved but not copied; holding it through a shared pointer keeps the
        // callback below copyable.
        struct State {
            Handler handler;
            Executor ex; // counts as outstanding work until the handler runs
        };
        Executor tracked = asio::prefer(asio::get_associated_executor(handler),
                                        asio::execution::outstanding_work.tracked);
        auto state = std::make_shared<State>(State{std::move(handler), std::move(tracked)});
        os::spawn_async(std::move(exec_plan), [state](os::SpawnOutcome outcome) mutable {
            // The spawner thread keeps no share of the handler: it is run or destroyed only by
            // the caller's executor.
            // A hand-over from outside the run time, with an untracked copy of the executor:
            // once the handler is posted, the run time may finish before this thread lets go.
            OutsideHandoff handoff;
            auto owned = std::move(state);
            auto ex = asio::prefer(owned->ex, asio::execution::outstanding_work.untracked);
            asio::post(ex, [owned = std::move(owned), outcome = std::move(outcome)]() mutable {
                std::move(owned->handler)(std::move(outcome));
            });
        });
    };
    // The signature has no error code, so a failed start arrives as an ordinary SpawnOutcome and
    // isn't thrown; Child::Impl::build turns it into an error.
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(os::SpawnOutcome)>(
        initiation, asio::use_awaitable, std::move(plan));
}

} // namespace

// ---------------------------------------------------------------------------------------------

Command& tag_parent_pid(Command& cmd)
{
    // Earlier changes to the variable are dropped first, so tagging a command twice leaves one
    // entry. As a change of the command it is also applied when clear_env is set.
    std::erase_if(cmd.env, [](const auto& change) { return change.first == kParentPidVariable; });
    cmd.env.emplace_back(std::string(kParentPidVariable), std::to_string(::getpid()));
    return cmd;
}

std::string ExitStatus::describe() const
{
    // Neither value is set for a child that was reaped elsewhere or for an empty Child; both end
    // in the last text.
    if (code)
        return "exit status: " + std::to_string(*code);
    if (signal) {
        std::string name = os::signal_name(*signal);
        std::string text = "signal: " + std::to_string(*signal);
        return name.empty() ? text : text + " (" + name + ")";
    }
    return "unknown exit status";
}

void ignore_sigpipe()
{
    os::ignore_sigpipe();
}

void prepare_child_processes()
{
    // A guard that could not be set up fully is only logged, so the caller isn't told and goes on.
    os::ignore_sigpipe();
    switch (os::prepare_children()) {
    case os::ChildGuard::Ready:
        break;
    case os::ChildGuard::NoSpawner:
        log_warn("couldn't create a job object; leftover helpers are possible after a crash");
        break;
    case os::ChildGuard::NoDeathSignal:
        log_warn("couldn't join the job object");
        break;
    case os::ChildGuard::NoGroupGuard:
        log_warn("kavre-guard not found; helpers' own children may outlive a crash");
        break;
    }
}

// ---------------------------------------------------------------------------------------------

struct PipeReader::Impl {
    Descriptor pipe;
    // Bytes read but not yet returned are buffer[start..]; the first `scanned` of them hold no
    // line feed.
    std::string buffer;
    std::size_t start = 0;
    std::size_t scanned = 0;
    // Set at the end of the stream and also after a read error; bytes still in the buffer are
    // handed out afterwards.
    bool ended = false;

    explicit Impl(Descriptor d) : pipe(std::move(d)) {}

    // The view is good only until the next consume or fill, as both may move or drop the bytes.
    [[nodiscard]] std::string_view pending() const
    {
        return std::string_view(buffer).substr(start);
    }

    // Used bytes are removed only when they are at least one chunk and at least half of the
    // buffer, so a removal never moves more bytes than it drops. With 70000 of 130000 bytes used
    // they are erased; with 70000 of 200000 they stay for now.
    void consume(std::size_t n)
    {
        start += n;
        // The count was relative to the old start, so it no longer holds.
        scanned = 0;
        if (start == buffer.size()) {
            buffer.clear();
            start = 0;
        } else if (start >= kReadChunk && start * 2 >= buffer.size()) {
            buffer.erase(0, start);
            start = 0;
        }
    }

    // A whole line, or a piece of `max_line` bytes of a longer one; nullopt when more bytes are
    // needed to tell.
    std::optional<std::string> take_line(std::size_t max_line)
    {
        std::string_view rest = pending();
        // One byte more than the limit, so that a line of exactly `max_line` bytes is seen with
        // its line feed. With a limit of 4, "abcd\n" gives the whole line "abcd", while "abcde"
        // gives the piece "abcd" and leaves "e".
        std::size_t window = std::min(rest.size(), max_line + 1);
        // Starts after the bytes already searched, so a long line arriving in small reads isn't
        // searched from its beginning each time. The min matters when a later call passes a
        // smaller limit.
        std::size_t at = rest.substr(0, window).find('\n', std::min(scanned, window));
        if (at != std::string_view::npos) {
            std::string line(rest.substr(0, at));
            consume(at + 1);
            return line;
        }
        // A piece only once the byte after it is known not to end the line.
        if (rest.size() > max_line) {
            std::string piece(rest.substr(0, max_line));
            consume(max_line);
            return piece;
        }
        scanned = window;
        return std::nullopt;
    }

    // Reads more bytes into the buffer; at the end of the stream sets `ended`.
    Task<void> fill()
    {
        std::size_t old = buffer.size();
        buffer.resize(old + kReadChunk);
        ErrorCode ec;
        std::size_t n =
            co_await pipe.async_read_some(asio::buffer(buffer.data() + old, kReadChunk),
                                          asio::redirect_error(asio::use_awaitable, ec));
        // Cut back to what was really read before anything is thrown, so a cancelled read leaves
        // no filler bytes and the reader can be used again.
        buffer.resize(old + n);
        if (ec == asio::error::operation_aborted)
            throw_cancelled(ec);
        // Any other error counts as the end of the stream, so the reader's callers see a shorter
        // output and not a failure.
        if (ec) {
            if (ec != asio::error::eof)
                log_warn("reading a child's pipe failed: {}", ec.message());
            ended = true;
        }
    }
};

PipeReader::PipeReader() = default;
PipeReader::~PipeReader() = default;
PipeReader::PipeReader(PipeReader&&) noexcept = default;
PipeReader& PipeReader::operator=(PipeReader&&) noexcept = default;

// Stays true after the end of the stream, since reaching it doesn't close the descriptor.
bool PipeReader::is_open() const
{
    return impl_ && impl_->pipe.is_open();
}

// Tries the buffer first, then the end, and reads only when neither settles it. The line feed is
// not part of the result, so an empty string is an empty line and nullopt is the end.
Task<std::optional<std::string>> PipeReader::read_line(std::size_t max_line)
{
    Impl* impl = impl_.get();
    if (impl == nullptr)
        co_return std::nullopt;
    // A limit of 0 would yield empty pieces without ever using up a byte.
    max_line = std::max<std::size_t>(max_line, 1);
    for (;;) {
        if (auto line = impl->take_line(max_line))
            co_return line;
        if (impl->ended) {
            if (impl->pending().empty())
                co_return std::nullopt;
            // The last line, without a line feed.
            std::string rest(impl->pending());
            impl->consume(rest.size());
            co_return rest;
        }
        co_await impl->fill();
    }
}

// Begins with what read_line left in the buffer, then reads to the end of the stream. With a limit
// of 10 and 4 bytes buffered, a read of 8 adds 6 and drops 2. Cancelling it loses what was
// collected so far.
Task<std::string> PipeReader::read_to_end(std::size_t limit)
{
    Impl* impl = impl_.get();
    if (impl == nullptr)
        co_return std::string();
    std::string out(impl->pending().substr(0, limit));
    impl->consume(impl->pending().size());
    if (impl->ended)
        co_return out;
    std::string chunk(kReadChunk, '\0');
    for (;;) {
        ErrorCode ec;
        std::size_t n = co_await impl->pipe.async_read_some(
            asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
        if (ec == asio::error::operation_aborted)
            throw_cancelled(ec);
        // Bytes past the limit are read and dropped, so the child never blocks on a full pipe.
        if (out.size() < limit)
            out.append(chunk.data(), std::min(n, limit - out.size()));
        if (ec) {
            if (ec != asio::error::eof)
                log_warn("reading a child's pipe failed: {}", ec.message());
            impl->ended = true;
            co_return out;
        }
    }
}

// ---------------------------------------------------------------------------------------------

struct PipeWriter::Impl {
    Descriptor pipe;
    explicit Impl(Descriptor d) : pipe(std::move(d)) {}
};

PipeWriter::PipeWriter() = default;
PipeWriter::~PipeWriter() = default;
PipeWriter::PipeWriter(PipeWriter&&) noexcept = default;
PipeWriter& PipeWriter::operator=(PipeWriter&&) noexcept = default;

bool PipeWriter::is_open() const
{
    return impl_ && impl_->pipe.is_open();
}

// This is how the child gets to see the end of its input. Later writes return EBADF, and closing
// again does nothing.
void PipeWriter::close()
{
    if (impl_) {
        ErrorCode ignored;
        impl_->pipe.close(ignored);
    }
}

// `bytes` is taken by value so that it lives in the coroutine as long as the write needs it. The
// write goes on until all of it is out or an error occurs; a child that closed its input shows up
// as a returned error.
Task<Status> PipeWriter::write(std::string bytes)
{
    Impl* impl = impl_.get();
    if (impl == nullptr || !impl->pipe.is_open())
        co_return box_io_error(EBADF);
    ErrorCode ec;
    co_await asio::async_write(impl->pipe, asio::buffer(bytes),
                               asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted)
        throw_cancelled(ec);
    if (ec)
        co_return error_from(ec);
    co_return Status{};
}

// ---------------------------------------------------------------------------------------------

struct Child::Impl {
    pid_t pid = -1;
    bool beside_captures = false; // watched (capture_load.hpp) until its reap
    pid_t group = -1;             // the process group, named until release even after the reap
    os::OwnedChild owned;         // empty once reaped
    // Becomes readable when the child ends. Empty when no pidfd could be opened or waiting on it
    // failed; wait then polls.
    std::optional<Descriptor> pidfd;
    // Set once, by reap. From then on the pid may belong to another process, so it must not be
    // signalled.
    std::optional<ExitStatus> status;
    PipeReader out;
    PipeReader err;
    PipeWriter in;

    // Binds the program's ends to `ex`. Fails only when the event loop can't take a descriptor.
    static Result<Child> build(const Executor& ex, Prepared& p, os::SpawnOutcome outcome)
    {
        if (!outcome.child.valid())
            return start_failure(p, outcome);
        auto impl = std::make_unique<Impl>();
        impl->pid = outcome.child.pid();
        impl->group = outcome.child.group();
        impl->owned = std::move(outcome.child);
        // Done before the descriptors are bound: if binding one throws, the destructor sees the
        // flag and calls reap_beside_captures for the pid.
        if (p.beside_captures) {
            impl->beside_captures = true;
            watch_beside_captures(impl->pid, p.plan.background);
        }
        try {
            if (os::UniqueFd fd = os::open_pidfd(impl->pid); fd.valid()) {
                impl->pidfd.emplace(ex, fd.get());
                (void)fd.release();
            }
            if (p.parent_ends[0].valid())
                impl->in.impl_ = std::make_unique<PipeWriter::Impl>(adopt(ex, p.parent_ends[0]));
            if (p.parent_ends[1].valid())
                impl->out.impl_ = std::make_unique<PipeReader::Impl>(adopt(ex, p.parent_ends[1]));
            if (p.parent_ends[2].valid())
                impl->err.impl_ = std::make_unique<PipeReader::Impl>(adopt(ex, p.parent_ends[2]));
        } catch (const boost::system::system_error& e) {
            // The unfinished Impl kills and reaps the child on its way out.
            return box_io_error_text(e.code().message(), e.code().value())
                .context("starting " + p.name);
        }
        Child child;
        child.impl_ = std::move(impl);
        return child;
    }

    // The descriptor is released only after asio has taken it. If the constructor throws, `fd`
    // still owns it and it is neither leaked nor closed twice.
    static Descriptor adopt(const Executor& ex, os::UniqueFd& fd)
    {
        Descriptor d(ex, fd.get());
        (void)fd.release();
        return d;
    }

    Impl() = default;
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;
    // A child never reaped is still the program's (killed and reaped by `owned` after this), so
    // its pid can't be another's yet.
    ~Impl()
    {
        if (beside_captures && !status)
            reap_beside_captures(pid, [] {});
    }

    // Never blocks: nullopt means the child is still running. Once an exit has been collected,
    // later calls return the stored status without asking the system again.
    std::optional<ExitStatus> reap()
    {
        if (status)
            return status;
        os::Reap r;
        if (beside_captures)
            reap_beside_captures(pid, [&] { r = os::try_reap(pid); });
        else
            r = os::try_reap(pid);
        if (r.state == os::ReapState::Running)
            return std::nullopt;
        // The pid is free for reuse now, so `owned` must let go of it or it could kill a stranger
        // later.
        owned.forget();
        ExitStatus s;
        if (r.state == os::ReapState::Lost)
            log_warn("child {} was reaped elsewhere; its exit status is unknown", pid);
        else if (WIFEXITED(r.wait_status))
            s.code = WEXITSTATUS(r.wait_status);
        else if (WIFSIGNALED(r.wait_status))
            s.signal = WTERMSIG(r.wait_status);
        status = s;
        return s;
    }
};

Child::Child() = default;
Child::~Child() = default;
Child::Child(Child&&) noexcept = default;
Child& Child::operator=(Child&&) noexcept = default;

// Still the old number after the reap, when it may already name another process.
int Child::pid() const
{
    return impl_ ? impl_->pid : -1;
}

// An empty Child gives a reader without an Impl, which reports the end at once. It is one per
// thread, so threads never share the object behind the reference.
PipeReader& Child::stdout_pipe()
{
    static thread_local PipeReader closed;
    return impl_ ? impl_->out : closed;
}

PipeReader& Child::stderr_pipe()
{
    static thread_local PipeReader closed;
    return impl_ ? impl_->err : closed;
}

PipeWriter& Child::stdin_pipe()
{
    static thread_local PipeWriter closed;
    return impl_ ? impl_->in : closed;
}

// An empty Child gives an unknown status and not nullopt, so a loop that polls until there is a
// status ends.
std::optional<ExitStatus> Child::try_wait()
{
    return impl_ ? impl_->reap() : ExitStatus{};
}

// Reaps before each wait, so a child that has already ended returns without waiting. The pidfd
// only tells that it is time to look; the status comes from reap. If the wait is cancelled, the
// child stays unreaped and can be waited for again.
Task<ExitStatus> Child::wait()
{
    Impl* impl = impl_.get();
    if (impl == nullptr)
        co_return ExitStatus{};
    for (;;) {
        if (auto s = impl->reap())
            co_return *s;
        if (impl->pidfd) {
            ErrorCode ec;
            co_await impl->pidfd->async_wait(Descriptor::wait_read,
                                             asio::redirect_error(asio::use_awaitable, ec));
            if (ec == asio::error::operation_aborted)
                throw_cancelled(ec);
            if (ec) {
                log_warn("waiting on child {} failed ({}); polling it", impl->pid, ec.message());
                // The next round finds no pidfd and takes the timer branch.
                impl->pidfd.reset();
            }
        } else {
            asio::steady_timer timer(co_await asio::this_coro::executor, kWaitPoll);
            co_await timer.async_wait(asio::use_awaitable);
        }
    }
}

// Reaches the child alone, unlike kill, which takes the whole group. A child that has ended but
// isn't reaped keeps its pid, so the stored status is enough to rule out hitting another process.
void Child::signal(int sig)
{
    if (impl_ && !impl_->status)
        ::kill(impl_->pid, sig);
}

// Only sends the kill; wait or try_wait must still collect the exit.
void Child::kill()
{
    if (impl_ && !impl_->status)
        os::kill_group(impl_->group);
}

// ---------------------------------------------------------------------------------------------

Task<Result<Child>> spawn(Command cmd)
{
    Executor ex = co_await asio::this_coro::executor;
    auto prepared = prepare(cmd);
    if (!prepared)
        co_return std::move(prepared).error();
    os::SpawnOutcome outcome = co_await start_on_spawner(std::move(prepared->plan));
    // The plan and the child's ends in it were moved away; build still needs the name, the folder
    // and the program's pipe ends.
    co_return Child::Impl::build(ex, *prepared, std::move(outcome));
}

// Blocks the calling thread until the start is decided, so it can be used outside a coroutine;
// `ex` then serves the child's pipes and pidfd.
Result<Child> spawn_on(const Executor& ex, Command cmd)
{
    auto prepared = prepare(cmd);
    if (!prepared)
        return std::move(prepared).error();
    os::SpawnOutcome outcome = os::spawn_blocking(std::move(prepared->plan));
    return Child::Impl::build(ex, *prepared, std::move(outcome));
}

Task<Result<Output>> run_output(Command cmd,
                                std::optional<std::chrono::steady_clock::duration> limit)
{
    using namespace asio::experimental::awaitable_operators;
    // Taken now because `cmd` is moved away, and the time-out messages need it.
    std::string name = program_name(cmd.program);
    auto spawned = co_await spawn(std::move(cmd));
    if (!spawned)
        co_return std::move(spawned).error();
    Child child = std::move(*spawned);

    // The streams first, then the exit: a child that has not been reaped still names its process
    // group, so the kill on time-out also reaches grandchildren that hold the pipes open.
    auto both_streams = child.stdout_pipe().read_to_end() && child.stderr_pipe().read_to_end();
    Output output;
    // Both streams are read at the same time. One after the other, a child filling the second pipe
    // would block while the first never ends.
    if (!limit) {
        std::tie(output.out, output.err) = co_await std::move(both_streams);
        output.status = co_await child.wait();
        co_return output;
    }
    // One deadline covers both phases and starts after the spawn. With a limit of 2 s and streams
    // that end after 1.5 s, the child has 0.5 s left to exit.
    auto deadline = std::chrono::steady_clock::now() + *limit;
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    // Index 0 means that the streams ended first, otherwise the timer did. The loser is cancelled,
    // so after a time-out the partial output is gone.
    auto read = co_await (std::move(both_streams) || timer.async_wait(asio::use_awaitable));
    if (read.index() == 0) {
        std::tie(output.out, output.err) = std::get<0>(std::move(read));
        timer.expires_at(deadline);
        auto ended = co_await (child.wait() || timer.async_wait(asio::use_awaitable));
        if (ended.index() == 0) {
            output.status = std::get<0>(ended);
            co_return output;
        }
    }
    // Both time-outs arrive here, whether the streams or only the exit took too long.
    child.kill();
    auto reaped = child.wait();
    auto ended = co_await with_timeout(std::move(reaped), kWaitAfterKill);
    if (!ended)
        log_warn("{} (pid {}) did not end after a kill; the reaper takes it", name, child.pid());
    // Carries ETIMEDOUT, so a caller can tell a time-out from other failures.
    co_return box_io_error_text(name + " timed out after " + seconds_text(*limit) + " s",
                                ETIMEDOUT);
}

namespace {

// Puts the result where the blocking caller can read it, which leaves the coroutine's completion
// to report only an exception. `out` must outlive the coroutine.
Task<void> store_output(std::optional<Result<Output>>* out, Command cmd,
                        std::optional<std::chrono::steady_clock::duration> limit)
{
    out->emplace(co_await run_output(std::move(cmd), limit));
}

} // namespace

// Runs the coroutine on a private event loop in the calling thread, which is blocked until it has
// finished.
Result<Output> run_output_blocking(Command cmd,
                                   std::optional<std::chrono::steady_clock::duration> limit)
{
    std::string name = program_name(cmd.program);
    asio::io_context io;
    std::optional<Result<Output>> result;
    std::exception_ptr failure;
    // The coroutine and its completion write to locals of this function; they stay valid because
    // run returns only when the loop has no work left.
    asio::co_spawn(io, store_output(&result, std::move(cmd), limit),
                   [&failure](std::exception_ptr e) { failure = std::move(e); });
    io.run();
    // Empty only when the coroutine threw. An ordinary failure, a time-out included, is already
    // inside the result.
    if (result)
        return std::move(*result);
    std::string what = "unknown failure";
    try {
        if (failure)
            std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        what = e.what();
    } catch (...) {
    }
    return box_formatted_error("running " + name + " failed: " + what);
}

} // namespace kavre
