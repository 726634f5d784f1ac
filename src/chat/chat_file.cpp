// The chat file writer: O_APPEND, one write per line, flushes to disk on the blocking pool.
#include "chat/chat_file.hpp"

#include "app/async.hpp"
#include "app/files.hpp"

#include <boost/asio/post.hpp>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <fcntl.h>
#include <unistd.h>

namespace kavre {

namespace {

// More than this since the last flush (strictly) and the next write starts a flush.
constexpr auto kFlushEvery = std::chrono::seconds(5);

} // namespace

struct ChatFile::State {
    State(int descriptor, const Clock& c, bool flush_here)
        : clock(c), inline_flush(flush_here), fd(descriptor),
          last_flush(c.steady_now().time_since_epoch().count())
    {
    }
    State(const State&) = delete;
    State& operator=(const State&) = delete;
    ~State()
    {
        if (fd >= 0)
            ::close(fd);
    }

    const Clock& clock;
    // Flush on the writing thread (a whole-file write that already runs on the blocking pool)
    // rather than in a job of the pool.
    const bool inline_flush;

    // Owned by the writer (the chat file lock): the line buffer, reused, and whether the last
    // write left part of a line behind.
    std::string buffer;
    bool torn = false;

    // The flush state, shared with a flush job.
    std::mutex mutex;
    std::condition_variable flushed;
    int fd;
    // Read by the writer without the lock: most lines only compare the clock with it.
    std::atomic<std::chrono::steady_clock::rep> last_flush;
    bool flushing = false;
    bool close_pending = false; // closed by the flush job in flight when it ends
    // The ChatFile is gone, and with it the promise that `clock` is alive: a flush job still in
    // flight no longer reads it.
    bool owner_gone = false;
};

// The file's insides, for the functions of this file.
struct ChatFileAccess {
    static ChatFile make(std::shared_ptr<ChatFile::State> state)
    {
        return ChatFile(std::move(state));
    }
    static std::shared_ptr<ChatFile::State>& state(ChatFile& file) { return file.state_; }
};

namespace {

using State = ChatFile::State;

// Writes all of `bytes`, finishing short writes and retrying EINTR. Gives the bytes written and
// the errno of the failure (0 when all went out).
std::pair<std::size_t, int> write_counted(int fd, std::string_view bytes)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return {done, errno};
        }
        if (n == 0)
            return {done, EIO};
        done += static_cast<std::size_t>(n);
    }
    return {done, 0};
}

// Flushes and closes, unless a flush job is in flight: that job then closes when it ends.
void finish(State& s)
{
    std::unique_lock lock(s.mutex);
    if (s.fd < 0)
        return;
    if (s.flushing) {
        s.close_pending = true;
        return;
    }
    const int fd = std::exchange(s.fd, -1);
    lock.unlock();
    (void)::fdatasync(fd);
    ::close(fd);
}

// The flush job: fdatasync off the event loop, then the fresh clock reading.
void flush_job(const std::shared_ptr<State>& state)
{
    State& s = *state;
    int fd = -1;
    {
        std::lock_guard lock(s.mutex);
        fd = s.fd;
    }
    (void)::fdatasync(fd);
    std::unique_lock lock(s.mutex);
    if (!s.owner_gone)
        s.last_flush = s.clock.steady_now().time_since_epoch().count();
    s.flushing = false;
    if (s.close_pending) {
        // Lines written after this flush began reach the disk with this second flush.
        const int closing = std::exchange(s.fd, -1);
        lock.unlock();
        (void)::fdatasync(closing);
        ::close(closing);
        lock.lock();
    }
    s.flushed.notify_all();
}

void maybe_flush(const std::shared_ptr<State>& state)
{
    State& s = *state;
    const auto now = s.clock.steady_now();
    const std::chrono::steady_clock::time_point last{
        std::chrono::steady_clock::duration{s.last_flush.load(std::memory_order_relaxed)}};
    // A clock reading before the last flush counts as no time passed.
    if (now <= last || now - last <= kFlushEvery)
        return;
    std::unique_lock lock(s.mutex);
    if (s.flushing)
        return;
    if (s.inline_flush) {
        const int fd = s.fd;
        lock.unlock();
        (void)::fdatasync(fd);
        const auto after = s.clock.steady_now();
        s.last_flush = after.time_since_epoch().count();
        return;
    }
    s.flushing = true;
    lock.unlock();
    asio::post(blocking_pool(), [state] { flush_job(state); });
}

Result<ChatFile> start_file(int fd, std::uint64_t size, chat::Header header, const Clock& clock,
                            bool inline_flush);

} // namespace

ChatFile::ChatFile(std::shared_ptr<State> state) : state_(std::move(state)) {}
ChatFile::ChatFile(ChatFile&&) noexcept = default;

ChatFile& ChatFile::operator=(ChatFile&& other) noexcept
{
    if (this != &other) {
        ChatFile old(std::move(*this));
        state_ = std::move(other.state_);
    }
    return *this;
}

ChatFile::~ChatFile()
{
    if (!state_)
        return;
    {
        std::lock_guard lock(state_->mutex);
        state_->owner_gone = true;
    }
    // The last holder may be an event-loop thread: the final flush goes to the pool.
    asio::post(blocking_pool(), [state = std::move(state_)] { finish(*state); });
}

std::chrono::steady_clock::time_point ChatFile::last_flush() const
{
    return std::chrono::steady_clock::time_point{
        std::chrono::steady_clock::duration{state_->last_flush.load()}};
}

void ChatFile::wait_for_flush() const
{
    std::unique_lock lock(state_->mutex);
    state_->flushed.wait(lock, [&] { return !state_->flushing; });
}

namespace {

// A ChatFile on `fd`, an open file of the caller's own that holds `size` bytes.
Result<ChatFile> start_file(int fd, std::uint64_t size, chat::Header header, const Clock& clock,
                            bool inline_flush)
{
    const bool is_new = size == 0;
    auto state = std::make_shared<State>(fd, clock, inline_flush);

    if (!is_new) {
        // Only the last byte matters: a line cut by a crash gets its line feed, so the next
        // line starts on a line of its own. A failed read adds nothing.
        char last = '\n';
        if (::pread(fd, &last, 1, static_cast<off_t>(size - 1)) == 1 && last != '\n') {
            auto [written, err] = write_counted(fd, "\n");
            if (err != 0)
                return box_io_error(err); // the state closes the file
        }
    }

    ChatFile file = ChatFileAccess::make(std::move(state));
    if (is_new) {
        if (auto written = write_chat_line(file, ChatLine{std::move(header)}); !written) {
            close_chat_file(std::move(file));
            return std::move(written).error();
        }
    }
    return file;
}

} // namespace

Result<ChatFile> open_chat_file(const std::filesystem::path& path, chat::Header header,
                                const Clock& clock)
{
    // The recording's own file, or a new one in place of whatever else stood at the name: a
    // capture never appends through a link or into a FIFO.
    auto opened = open_own_file_for_append(path);
    if (!opened)
        return std::move(opened).error();
    return start_file(opened->fd.release(), opened->size, std::move(header), clock, false);
}

Status write_chat_line(ChatFile& file, const ChatLine& line)
{
    auto& state = ChatFileAccess::state(file);
    State& s = *state;
    std::size_t at = 0;
    if (s.torn) {
        if (s.buffer.empty())
            s.buffer.resize(1024);
        s.buffer[at++] = '\n';
    }
    const std::size_t end = write_chat_line_into(s.buffer, at, line);
    auto [written, err] = write_counted(s.fd, std::string_view(s.buffer).substr(0, end));
    if (err != 0) {
        // A fragment without its line feed is left: the next line starts a line of its own.
        if (written > 0)
            s.torn = true;
        return box_io_error(err);
    }
    s.torn = false;
    maybe_flush(state);
    return {};
}

void close_chat_file(ChatFile file)
{
    auto state = std::move(ChatFileAccess::state(file));
    if (!state)
        return;
    {
        std::lock_guard lock(state->mutex);
        state->owner_gone = true;
    }
    finish(*state);
}

Result<std::uint64_t> write_chat_lines_file(const std::filesystem::path& path, chat::Header header,
                                            std::span<const ChatLine> lines)
{
    auto made = create_fresh_file(path, O_APPEND);
    if (!made)
        return std::move(made).error();
    auto opened = start_file(made->release(), 0, std::move(header), real_clock(), true);
    if (!opened)
        return std::move(opened).error();
    ChatFile file = std::move(opened).value();
    std::uint64_t messages = 0;
    for (const ChatLine& line : lines) {
        const ChatLineKind kind = chat_line_kind(line);
        if (kind == ChatLineKind::Header)
            continue;
        if (kind == ChatLineKind::Msg)
            ++messages;
        if (auto written = write_chat_line(file, line); !written) {
            close_chat_file(std::move(file));
            return std::move(written).error();
        }
    }
    close_chat_file(std::move(file));
    return messages;
}

Status SharedChatFile::write_line(const ChatLine& line)
{
    std::lock_guard guard(lock_);
    return write_chat_line(file_, line);
}

} // namespace kavre
