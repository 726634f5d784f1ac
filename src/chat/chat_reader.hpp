#pragma once
// Reading chat files back: a streaming pass over the lines (offset, kind, time, and on request
// whether each line reads) and read_chat_file on top of it. A live file or one cut by a crash
// gives all its complete lines; a line that is not valid UTF-8 or doesn't read is counted bad
// and the rest is read. Memory: one block, the line being read (at most 16 MiB) and the lines
// returned. Blocks; any thread.

#include "app/error.hpp"
#include "app/json_reader.hpp"
#include "app/time.hpp"
#include "chat/chat_line.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace kavre {

// A line longer than this is bad and skipped without being held.
inline constexpr std::uint64_t kMaxChatLineBytes = 16 * 1024 * 1024;

// One non-blank line of the streaming pass. Blank lines (Unicode white space only) are skipped.
struct ChatLineInfo {
    std::uint64_t offset = 0; // the line's first byte in the file
    std::uint64_t length = 0; // without the line ending ("\n" or "\r\n")
    // From the line's "type" prefix; with a check, from the line read. Absent when neither
    // tells.
    std::optional<ChatLineKind> kind;
    // The line begins with {"type":"msg": the library's message count counts exactly these.
    bool message_prefix = false;
    // ts of msg, event and moderation lines; created_at, fetched_at or recv of the others.
    // Absent when it can't be found (or the line is too long).
    std::optional<UtcTime> time;
    bool too_long = false; // longer than kMaxChatLineBytes: skipped unread, always bad
    // With a check: whether the line reads with deserialize_chat_line.
    std::optional<bool> reads;
    // The line's bytes; empty when too long. Valid during the call only.
    std::string_view text;
    // With a check, when the line reads: the line read; the callee may move it away.
    ChatLine* line = nullptr;
};

struct ChatScanTotals {
    std::uint64_t lines = 0;     // non-blank lines
    std::uint64_t messages = 0;  // lines with the message prefix (count_chat_messages' figure)
    std::uint64_t bad_lines = 0; // with a check: lines that don't read (too long ones always)
    std::uint64_t bytes = 0;     // bytes read
};

// The streaming pass: calls `on_line` for every non-blank line in file order. With
// `check_lines`, each line is also read with deserialize_chat_line. The error is the operating
// system's when the file can't be opened or read.
[[nodiscard]] Result<ChatScanTotals> scan_chat_file(const std::filesystem::path& path,
                                                    bool check_lines,
                                                    json::FunctionRef<void(ChatLineInfo&)> on_line);

struct ChatFileLines {
    std::vector<ChatLine> lines; // in file order
    std::uint64_t bad_lines = 0; // non-blank lines that didn't read
};

// Every line that reads, and the number of those that don't. The error is the operating
// system's when the file can't be opened or read; no lines then.
[[nodiscard]] Result<ChatFileLines> read_chat_file(const std::filesystem::path& path);

} // namespace kavre
