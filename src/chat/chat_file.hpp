#pragma once
// Writing chat files: the open chat file of a capture (appended to one whole line per write,
// flushed to disk at most every 5 seconds of writing), the shared handle behind the chat file
// lock, and the one-call writer of a complete file that cuts and clips use.
//
// Lines are written with O_APPEND, one write per line, so two handles appending to one file
// (an old capture's last line while a new one starts) never interleave inside a line.

#include "app/async.hpp"
#include "app/clock.hpp"
#include "app/error.hpp"
#include "chat/chat_line.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

namespace kavre {

struct ChatSink;

// One open chat file. Move-only. Dropping an open ChatFile flushes and closes it on the blocking
// pool; close_chat_file does the same on the calling thread.
class ChatFile {
public:
    ChatFile(ChatFile&&) noexcept;
    ChatFile& operator=(ChatFile&&) noexcept;
    ChatFile(const ChatFile&) = delete;
    ChatFile& operator=(const ChatFile&) = delete;
    ~ChatFile();

    [[nodiscard]] bool is_open() const { return state_ != nullptr; }
    // When the file was last flushed to disk (the opening time until the first flush).
    [[nodiscard]] std::chrono::steady_clock::time_point last_flush() const;
    // Blocks until no flush of this file is in flight. For tests and benchmarks.
    void wait_for_flush() const;

    struct State;

private:
    friend struct ChatFileAccess;
    explicit ChatFile(std::shared_ptr<State> state);

    std::shared_ptr<State> state_;
};

// Opens the chat file for appending, creating it (mode 0644). Only the recording's own regular
// file is appended to: a link, FIFO or folder at the name is cleared first and a new file takes
// its place; another user's file and a file with further names are moved aside whole and a new
// file takes the name (open_own_file_for_append).
// A new or empty file gets `header` as its first line; a non-empty one whose last byte isn't a
// line feed gets one first, so a line cut by a crash stays one bad line. The error is the
// operating system's (no context added).
// `clock` times the flushes and must outlive the file. Blocks.
[[nodiscard]] Result<ChatFile> open_chat_file(const std::filesystem::path& path,
                                              chat::Header header,
                                              const Clock& clock = real_clock());

// Appends one line in one write (short writes finished, EINTR retried). After a write that left
// part of a line behind, the next line starts with a line feed, so the fragment stays one bad
// line and the next line is whole. When more than 5 s have passed since the last flush, a flush
// to disk is started on the blocking pool (at most one at a time); its failure is ignored.
// Never waits for the disk. Needs exclusive use of `file` (the chat file lock).
[[nodiscard]] Status write_chat_line(ChatFile& file, const ChatLine& line);

// Flushes to disk (a failure is ignored) and closes. Blocks.
void close_chat_file(ChatFile file);

// Replaces the file at `path` with a new file (create_fresh_file) holding `header` and then
// `lines` in order, lines of the Header kind left out; flushed and closed before it returns. Gives
// the number of Msg lines written. On a failure the lines written so far stay and the error is the
// operating system's. Blocks.
[[nodiscard]] Result<std::uint64_t> write_chat_lines_file(const std::filesystem::path& path,
                                                          chat::Header header,
                                                          std::span<const ChatLine> lines);

// The chat file of a running capture, shared by the capture task, each connection's sink and
// the emote task. Every line is written whole under its lock (the chat file lock), which is held
// for one line's serialisation and write only. The file is flushed and closed on the blocking
// pool when the last holder lets go. Any thread.
class SharedChatFile {
public:
    explicit SharedChatFile(ChatFile file) : file_(std::move(file)) {}

    // write_chat_line under the chat file lock.
    [[nodiscard]] Status write_line(const ChatLine& line);
    // Set when the last holder lets go: no line is written to the file after it.
    [[nodiscard]] const Signal& closed() const { return closed_.signal(); }

private:
    friend void emit_chat_line(const ChatSink& sink, const ChatLine& line);

    // Declared first so that it is set last, once the file is gone.
    SignalSender closed_;
    std::mutex lock_;
    ChatFile file_;
    // A spell of failing writes of emit_chat_line, reported once and then at most once a minute.
    bool failing_ = false;
    std::optional<std::chrono::steady_clock::time_point> last_report_;
    std::uint64_t lost_since_report_ = 0;
    std::optional<std::string> save_notice_; // the notice this spell set
};

} // namespace kavre
