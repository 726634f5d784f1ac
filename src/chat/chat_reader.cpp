// Reading chat files line by line on bytes: blocks read in turn, split at LF, each line judged
// on its own, so a live file or a crash-cut one still gives every complete line.
#include "chat/chat_reader.hpp"

#include "app/unicode.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace kavre {

namespace {

constexpr std::size_t kBlockBytes = 1024 * 1024;
constexpr std::string_view kMessagePrefix = R"({"type":"msg")";
constexpr std::string_view kTypePrefix = R"({"type":")";

// The kind named by a line's canonical prefix: {"type":"<tag>" followed by "," or "}".
std::optional<ChatLineKind> kind_from_prefix(std::string_view line)
{
    if (!line.starts_with(kTypePrefix))
        return std::nullopt;
    const std::string_view rest = line.substr(kTypePrefix.size());
    for (std::uint8_t k = 0; k <= static_cast<std::uint8_t>(ChatLineKind::Disconnected); ++k) {
        const auto kind = static_cast<ChatLineKind>(k);
        const std::string_view tag = chat_line_tag(kind);
        if (rest.size() > tag.size() + 1 && rest.starts_with(tag) && rest[tag.size()] == '"' &&
            (rest.size() == tag.size() + 1 || rest[tag.size() + 1] == ',' ||
             rest[tag.size() + 1] == '}'))
            return kind;
    }
    return std::nullopt;
}

// Moves `p` past the JSON string that starts at it (the opening quote); false when the line
// doesn't hold one there.
bool pass_string(std::string_view line, std::size_t& p)
{
    if (p >= line.size() || line[p] != '"')
        return false;
    for (++p; p < line.size(); ++p) {
        if (line[p] == '\\')
            ++p;
        else if (line[p] == '"')
            return ++p, true;
    }
    return false;
}

// The time of a line as the writer lays it out: the first key after "type" for most kinds
// ("ts" after "id" for messages and events). Nullopt when the line isn't laid out that way.
std::optional<UtcTime> canonical_time(std::string_view line, ChatLineKind kind)
{
    std::size_t p = kTypePrefix.size() + chat_line_tag(kind).size() + 1;
    auto key = [&](std::string_view k) {
        if (line.substr(p, k.size()) != k)
            return false;
        p += k.size();
        return true;
    };
    switch (kind) {
    case ChatLineKind::Msg:
    case ChatLineKind::Event:
        if (!key(R"(,"id":)") || !pass_string(line, p) || !key(R"(,"ts":)"))
            return std::nullopt;
        break;
    case ChatLineKind::Moderation:
        if (!key(R"(,"ts":)"))
            return std::nullopt;
        break;
    case ChatLineKind::Emotes:
        if (!key(R"(,"fetched_at":)"))
            return std::nullopt;
        break;
    case ChatLineKind::Connected:
    case ChatLineKind::Disconnected:
        if (!key(R"(,"recv":)"))
            return std::nullopt;
        break;
    case ChatLineKind::Header:
        return std::nullopt; // created_at comes last; the full read finds it
    }
    if (p >= line.size() || line[p] != '"')
        return std::nullopt;
    const std::size_t start = ++p;
    const std::size_t end = line.find('"', start);
    if (end == std::string_view::npos)
        return std::nullopt;
    return parse_rfc3339(line.substr(start, end - start));
}

std::optional<UtcTime> time_of(const ChatLine& line)
{
    return std::visit(
        [](const auto& v) -> std::optional<UtcTime> {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, chat::Header>)
                return v.created_at;
            else if constexpr (std::is_same_v<T, chat::Snapshot>)
                return v.fetched_at;
            else if constexpr (std::is_same_v<T, chat::Message> || std::is_same_v<T, chat::Event> ||
                               std::is_same_v<T, chat::Moderation>)
                return v.ts;
            else
                return v.recv;
        },
        line);
}

// Splits the file into lines and judges each; see scan_chat_file.
class LineScanner {
public:
    LineScanner(bool check, json::FunctionRef<void(ChatLineInfo&)> on_line)
        : check_(check), on_line_(on_line)
    {
    }

    // A piece of the current line; `ends` when a line feed followed it.
    void take(std::string_view piece, bool ends)
    {
        if (!too_long_) {
            if (pending_.empty() && ends) {
                finish(piece, true);
                reset(piece.size() + 1);
                return;
            }
            if (pending_.size() + piece.size() > kMaxChatLineBytes + 1) {
                // Too long: keep only its first bytes for the kind.
                too_long_ = true;
                head_ = pending_.size() >= 64 ? pending_.substr(0, 64)
                                              : (pending_ + std::string(piece)).substr(0, 64);
                length_ = pending_.size() + piece.size();
                std::string().swap(pending_);
            } else {
                pending_.append(piece);
            }
        } else {
            length_ += piece.size();
        }
        if (!ends)
            return;
        if (too_long_)
            finish_too_long();
        else
            finish(pending_, true);
        reset(0);
    }

    // The text after the last line feed is the last line.
    void end()
    {
        if (too_long_)
            finish_too_long();
        else if (!pending_.empty())
            finish(pending_, false);
    }

    ChatScanTotals totals;

private:
    void reset(std::size_t consumed_direct)
    {
        offset_ +=
            consumed_direct != 0 ? consumed_direct : (too_long_ ? length_ : pending_.size()) + 1;
        pending_.clear();
        too_long_ = false;
        length_ = 0;
    }

    void finish(std::string_view line, bool had_line_feed)
    {
        // A carriage return right before the line feed belongs to the line ending.
        if (had_line_feed && line.ends_with('\r'))
            line.remove_suffix(1);
        if (is_unicode_blank(line))
            return;
        if (line.size() > kMaxChatLineBytes) {
            head_ = line.substr(0, 64);
            length_ = line.size();
            finish_too_long();
            return;
        }
        ChatLineInfo info;
        info.offset = offset_;
        info.length = line.size();
        info.text = line;
        info.message_prefix = line.starts_with(kMessagePrefix);
        info.kind = kind_from_prefix(line);
        ++totals.lines;
        if (info.message_prefix)
            ++totals.messages;
        std::optional<ChatLine> read;
        if (check_) {
            auto result = deserialize_chat_line(line);
            info.reads = result.ok();
            if (result) {
                read.emplace(std::move(result).value());
                info.kind = chat_line_kind(*read);
                info.time = time_of(*read);
                info.line = &*read;
            } else {
                ++totals.bad_lines;
            }
        } else if (info.kind) {
            info.time = canonical_time(line, *info.kind);
        }
        if (!info.time && !check_ && info.kind == ChatLineKind::Header) {
            if (auto whole = deserialize_chat_line(line))
                info.time = time_of(*whole);
        }
        on_line_(info);
    }

    void finish_too_long()
    {
        ChatLineInfo info;
        info.offset = offset_;
        info.length = length_;
        info.too_long = true;
        info.message_prefix = std::string_view(head_).starts_with(kMessagePrefix);
        info.kind = kind_from_prefix(head_);
        if (check_)
            info.reads = false;
        ++totals.lines;
        ++totals.bad_lines;
        if (info.message_prefix)
            ++totals.messages;
        on_line_(info);
    }

    const bool check_;
    json::FunctionRef<void(ChatLineInfo&)> on_line_;
    std::uint64_t offset_ = 0;
    std::string pending_; // the start of the current line, when it spans blocks
    bool too_long_ = false;
    std::uint64_t length_ = 0; // of a too-long line, so far
    std::string head_;         // the first bytes of a too-long line
};

} // namespace

Result<ChatScanTotals> scan_chat_file(const std::filesystem::path& path, bool check_lines,
                                      json::FunctionRef<void(ChatLineInfo&)> on_line)
{
    // O_NONBLOCK: a FIFO put at the name is refused below, never waited on (a rewind join or a
    // cut waiting for it would never end).
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return box_io_error(errno);
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int err = errno;
        ::close(fd);
        return box_io_error(err);
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return box_io_error_text("not a regular file", S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
    }
    auto block = std::make_unique_for_overwrite<char[]>(kBlockBytes);
    LineScanner scanner(check_lines, on_line);
    for (;;) {
        const ssize_t n = ::read(fd, block.get(), kBlockBytes);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            const int err = errno;
            ::close(fd);
            return box_io_error(err);
        }
        if (n == 0)
            break;
        scanner.totals.bytes += static_cast<std::uint64_t>(n);
        const char* p = block.get();
        const char* const end = p + n;
        while (p < end) {
            const auto* nl = static_cast<const char*>(std::memchr(p, '\n', end - p));
            if (nl == nullptr) {
                scanner.take(std::string_view(p, end - p), false);
                break;
            }
            scanner.take(std::string_view(p, nl - p), true);
            p = nl + 1;
        }
    }
    ::close(fd);
    scanner.end();
    return scanner.totals;
}

Result<ChatFileLines> read_chat_file(const std::filesystem::path& path)
{
    ChatFileLines out;
    auto totals = scan_chat_file(path, true, [&](ChatLineInfo& info) {
        if (info.line)
            out.lines.push_back(std::move(*info.line));
    });
    if (!totals)
        return std::move(totals).error();
    out.bad_lines = totals->bad_lines;
    return out;
}

} // namespace kavre
