#pragma once
// One line of a chat file (".chat.jsonl"): the ChatLine value with its records, its exact text
// form, and the strict reading of one line. No I/O here; see chat_file.hpp for whole files.
//
// A line is one compact JSON object ending in a line feed. "type" always comes first, so a
// message line begins with the 13 bytes {"type":"msg" -- the library counts messages by that
// prefix, which makes it part of the format.

#include "app/error.hpp"
#include "app/time.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kavre {

// The records of a chat line. Their names are common words, so they live in their own namespace.
// Fields are in written order; optional values are absent when not set.
namespace chat {

// The first line of a chat file the program starts.
struct Header {
    std::string format = "kavre.chat";
    std::uint32_t version = 1;
    std::string platform; // the site's key: "twitch", "kick", ...
    std::string channel;
    std::optional<std::string> channel_id; // written as null when absent
    std::string recording_id;
    UtcTime created_at{};

    friend bool operator==(const Header&, const Header&) = default;
};

// The outcome of one emote source.
struct SourceResult {
    std::string provider; // "7tv", "bttv", "ffz"
    std::string scope;    // "channel", "global"
    std::uint64_t count = 0;
    std::optional<std::string> error;

    friend bool operator==(const SourceResult&, const SourceResult&) = default;
};

// One emote as one source lists it.
struct Emote {
    std::string provider;
    std::string scope;
    std::string id; // may be empty
    std::string name;
    std::string url; // the smallest image
    bool zero_width = false;
    bool animated = false;

    friend bool operator==(const Emote&, const Emote&) = default;
};

// An emote catalogue: the payload of an "emotes" line.
struct Snapshot {
    UtcTime fetched_at{};
    std::vector<SourceResult> sources; // written even when empty
    std::vector<Emote> emotes;         // written even when empty

    friend bool operator==(const Snapshot&, const Snapshot&) = default;
};

struct Badge {
    std::string set;
    std::string version;

    friend bool operator==(const Badge&, const Badge&) = default;
};

// The author of a message or the subject of an event.
struct User {
    std::optional<std::string> id; // written as null when absent
    std::string login;
    std::string name;
    std::optional<std::string> color; // written as null when absent
    std::vector<Badge> badges;
    std::optional<std::uint32_t> sub_months;

    friend bool operator==(const User&, const User&) = default;
};

// One emote inside a text; positions in Unicode code points, `end` exclusive.
struct EmoteRef {
    std::string id;
    std::string name;
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    std::optional<std::string> url;

    friend bool operator==(const EmoteRef&, const EmoteRef&) = default;
};

// The paid part of a message. An amount that is not finite is written as null, which no reader
// takes back: such a line reads as bad.
struct Paid {
    double amount = 0;
    std::string currency;
    std::optional<std::string> level;
    std::optional<std::string> text;

    friend bool operator==(const Paid&, const Paid&) = default;
};

// The message a message answers.
struct Reply {
    std::string msg_id;
    std::string user_login;
    std::string text;

    friend bool operator==(const Reply&, const Reply&) = default;
};

// A chat message: the payload of a "msg" line.
struct Message {
    std::string id;
    UtcTime ts{};   // the site's time
    UtcTime recv{}; // when the program received it
    User user;
    std::string text;
    std::vector<EmoteRef> emotes;
    std::optional<std::uint64_t> bits;
    std::optional<Paid> paid;
    std::optional<Reply> reply_to;
    bool action = false;
    bool first_msg = false;
    bool highlighted = false;

    friend bool operator==(const Message&, const Message&) = default;
};

// A channel event (subscription, raid, ...): the payload of an "event" line.
struct Event {
    std::string id;
    UtcTime ts{};
    UtcTime recv{};
    std::string kind; // a short name the connector chooses
    User user;
    std::string system_text;
    std::optional<std::string> text; // written when present, even when empty
    std::vector<EmoteRef> emotes;
    std::map<std::string, std::string> params; // byte order of the keys

    friend bool operator==(const Event&, const Event&) = default;
};

// A moderation action: the payload of a "moderation" line.
struct Moderation {
    UtcTime ts{};
    UtcTime recv{};
    std::string action; // "clear", "timeout", "ban", "delete", ...
    std::optional<std::string> target_login;
    std::optional<std::string> target_user_id;
    std::optional<std::string> target_msg_id;
    std::optional<std::uint64_t> duration_secs;

    friend bool operator==(const Moderation&, const Moderation&) = default;
};

struct Connected {
    UtcTime recv{};

    friend bool operator==(const Connected&, const Connected&) = default;
};

struct Disconnected {
    UtcTime recv{};
    std::string reason;

    friend bool operator==(const Disconnected&, const Disconnected&) = default;
};

} // namespace chat

// One line of a chat file. The alternatives are in the order of ChatLineKind.
using ChatLine = std::variant<chat::Header, chat::Snapshot, chat::Message, chat::Event,
                              chat::Moderation, chat::Connected, chat::Disconnected>;

// A line's variant; its value is the ChatLine's index.
enum class ChatLineKind : std::uint8_t {
    Header,
    Emotes,
    Msg,
    Event,
    Moderation,
    Connected,
    Disconnected
};

[[nodiscard]] inline ChatLineKind chat_line_kind(const ChatLine& line)
{
    return static_cast<ChatLineKind>(line.index());
}

// The value of "type": "header", "emotes", "msg", "event", "moderation", "connected",
// "disconnected".
[[nodiscard]] std::string_view chat_line_tag(ChatLineKind kind);

// The line's bytes: one compact JSON object and a line feed. Text that is not valid UTF-8 is
// written with U+FFFD in its place, so a written line always reads back.
[[nodiscard]] std::string serialize_chat_line(const ChatLine& line);
// The same, appended to `out`.
void append_chat_line(std::string& out, const ChatLine& line);
// Writes the line into `buffer` from `at` on and gives the line's end. The buffer is grown when
// needed and never shrunk (bytes past the end are left as they are), so a writer that reuses
// one buffer makes no allocation per line.
[[nodiscard]] std::size_t write_chat_line_into(std::string& buffer, std::size_t at,
                                               const ChatLine& line);

// Reads one line without its line ending. Strict: the text must be valid UTF-8 holding one JSON
// object (white space may follow it), "type" exactly once with one of the seven tags, every
// declared key at most once and of its type; keys a record doesn't declare are ignored whole.
// Nesting reaches at most 127 levels, the line's object being level 1. The error is a Json error
// naming the fault; callers only learn that the line is bad.
[[nodiscard]] Result<ChatLine> deserialize_chat_line(std::string_view line);

} // namespace kavre
