#pragma once
// Twitch chat's IRC text: a WebSocket frame split into lines, one line tokenized into tags,
// prefix, command and parameters, tag values unescaped, and the four chat commands (PRIVMSG,
// USERNOTICE, CLEARCHAT, CLEARMSG) turned into chat lines. Pure functions over text in memory:
// no I/O, no clock, no failures (bad input gives no line or fields at their fallbacks).
//
// Twitch's reading differs from generic IRCv3 on purpose: a tag line without a space is dropped,
// a later duplicate tag wins, an escaped other character gives that character, and leading
// Unicode white space after the tags and the prefix is skipped.

#include "app/time.hpp"
#include "chat/chat_line.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kavre {

// The tags the conversion to chat lines reads: an IrcMessage finds them without a search.
enum class TwitchTag : std::uint8_t {
    BadgeInfo,
    Badges,
    BanDuration,
    Bits,
    Color,
    DisplayName,
    Emotes,
    FirstMsg,
    Id,
    Login,
    MsgId,
    PaidAmount,
    PaidCurrency,
    PaidExponent,
    PaidLevel,
    ReplyParentMsgBody,
    ReplyParentMsgId,
    ReplyParentUserLogin,
    SystemMsg,
    TargetMsgId,
    TargetUserId,
    TmiSentTs,
    UserId,
};
inline constexpr std::size_t kTwitchTagCount = 23;
// The key of each TwitchTag, in the enumeration's order.
[[nodiscard]] std::string_view twitch_tag_key(TwitchTag t);

// One tokenized line. Its texts live in one buffer, a copy of the line in which tag values are
// unescaped in place; tags are a flat vector sorted by key (byte order), keys unique. Cheap to
// move.
class IrcMessage {
public:
    struct Tag {
        std::string_view key;
        std::string_view value;
    };

    [[nodiscard]] std::optional<std::string_view> tag(std::string_view key) const;
    // The tag when present with at least one character.
    [[nodiscard]] std::optional<std::string_view> non_empty_tag(std::string_view key) const;
    // The same for a tag the conversion reads, at the cost of an array look-up.
    [[nodiscard]] std::optional<std::string_view> tag(TwitchTag t) const
    {
        const std::uint32_t at = known_[static_cast<std::size_t>(t)];
        if (at == 0)
            return std::nullopt;
        return view(tags_[at - 1].value);
    }
    [[nodiscard]] std::optional<std::string_view> non_empty_tag(TwitchTag t) const
    {
        const std::uint32_t at = known_[static_cast<std::size_t>(t)];
        if (at == 0 || tags_[at - 1].value.size == 0)
            return std::nullopt;
        return view(tags_[at - 1].value);
    }
    [[nodiscard]] std::size_t tag_count() const { return tags_.size(); }
    [[nodiscard]] Tag tag_at(std::size_t i) const;

    [[nodiscard]] std::optional<std::string_view> prefix() const;
    [[nodiscard]] std::string_view command() const { return view(command_); }
    [[nodiscard]] std::size_t param_count() const { return params_.size(); }
    [[nodiscard]] std::string_view param(std::size_t i) const { return view(params_[i]); }
    // The last parameter (the trailing one when the line has it); nullopt without parameters.
    [[nodiscard]] std::optional<std::string_view> last_param() const;

private:
    friend bool parse_irc_line_into(std::string_view line, IrcMessage& msg);
    void clear();
    // Puts the tags in key order and fills known_: by the ranks of known keys (`seen`, a bit
    // for each rank present; `at_rank`, the place of each in tags_) or by sorting.
    void order_known_tags(const std::uint64_t (&seen)[2], const std::uint32_t* at_rank);
    void sort_tags();
    struct Span {
        std::uint32_t offset = 0;
        std::uint32_t size = 0;
    };
    [[nodiscard]] std::string_view view(Span s) const { return {text_.data() + s.offset, s.size}; }

    // The key's first eight bytes, big-endian and zero-padded, order tags without touching the
    // text in most comparisons; equal prefixes fall back to the whole keys.
    struct TagEntry {
        std::uint64_t prefix = 0;
        Span key;
        Span value;
    };
    [[nodiscard]] bool key_less(const TagEntry& a, std::uint64_t prefix, std::string_view key) const
    {
        return a.prefix != prefix ? a.prefix < prefix : view(a.key) < key;
    }
    // `a` (whose key text is `a_key`) sorts before `b`.
    [[nodiscard]] bool key_less_entry(const TagEntry& a, std::string_view a_key,
                                      const TagEntry& b) const
    {
        return a.prefix != b.prefix ? a.prefix < b.prefix : a_key < view(b.key);
    }

    std::string text_;
    std::vector<TagEntry> tags_;
    std::optional<Span> prefix_;
    Span command_;
    std::vector<Span> params_;
    // For each TwitchTag, one more than its place in tags_; 0 when the line lacks it.
    std::array<std::uint32_t, kTwitchTagCount> known_{};
};

// The lines of one frame: split at every CR LF, trailing CRs and LFs removed from each piece,
// empty pieces and pieces of white space alone dropped; a lone LF inside a piece does not split
// it. Views into `frame`.
[[nodiscard]] std::vector<std::string_view> twitch_frame_lines(std::string_view frame);
// The same into `lines` (cleared first), reusing its room.
void twitch_frame_lines(std::string_view frame, std::vector<std::string_view>& lines);

// The first eight bytes of a tag key as a big-endian number, zero-padded: ordered as the keys.
[[nodiscard]] std::uint64_t key_prefix(std::string_view key);

// nullopt for a line that begins with "@" and has no space.
[[nodiscard]] std::optional<IrcMessage> parse_irc_line(std::string_view line);
// The same into `msg`, reusing its buffers, so that a reader that keeps one IrcMessage makes no
// allocation per line once they have grown; false where parse_irc_line gives nullopt (`msg` is
// then left in an unspecified state).
[[nodiscard]] bool parse_irc_line_into(std::string_view line, IrcMessage& msg);

// "\:" ";", "\s" space, "\\" backslash, "\r" CR, "\n" LF, "\x" x, a final lone "\" nothing.
[[nodiscard]] std::string unescape_irc_tag_value(std::string_view raw);
void append_unescaped_irc_tag_value(std::string& out, std::string_view raw);

// The nick of "nick!user@host"; nullopt without a prefix or for a server name (a "." before "!").
[[nodiscard]] std::optional<std::string_view>
irc_prefix_nick(std::optional<std::string_view> prefix);

// Tag readers: whole value, digits with one optional "+" (and "-" for signed); anything else,
// or a value out of range, is nullopt. A fraction takes the usual floating-point text, the words
// for infinity and not-a-number included.
[[nodiscard]] std::optional<std::uint64_t> read_irc_u64(std::string_view text);
[[nodiscard]] std::optional<std::uint32_t> read_irc_u32(std::string_view text);
[[nodiscard]] std::optional<std::int64_t> read_irc_i64(std::string_view text);
[[nodiscard]] std::optional<double> read_irc_fraction(std::string_view text);

// "tmi-sent-ts" (milliseconds since 1970) as a time; `recv` when it is missing or unusable.
[[nodiscard]] UtcTime twitch_sent_time(const IrcMessage& msg, UtcTime recv);
// The author: login from "login" or the prefix nick, the name from "display-name", the badges,
// and the months of the first subscriber or founder entry of "badge-info".
[[nodiscard]] chat::User twitch_user_from_tags(const IrcMessage& msg);
// The same into `user`, every field set, reusing the room of its texts.
void fill_twitch_user(const IrcMessage& msg, chat::User& user);
// "set/version,..."; an item without "/" is skipped.
[[nodiscard]] std::vector<chat::Badge> parse_badge_list(std::string_view text);
// The same into `badges`, replacing what it held and reusing the room of its texts.
void fill_badge_list(std::string_view text, std::vector<chat::Badge>& badges);
// Splits at the first "/"; nullopt without one.
[[nodiscard]] std::optional<std::pair<std::string_view, std::string_view>>
split_once_slash(std::string_view text);
// "id:start-end,start-end/id:..." over `text`, in code points, `end` made exclusive; ranges that
// don't fit the text are skipped; sorted by start, stably.
[[nodiscard]] std::vector<chat::EmoteRef> parse_twitch_emotes_tag(std::string_view value,
                                                                  std::string_view text);
// The same into `emotes`, replacing what it held and reusing the room of its texts.
void fill_twitch_emotes(std::string_view value, std::string_view text,
                        std::vector<chat::EmoteRef>& emotes);
// ("name", value) for "msg-param-name"; nullopt for any other key.
[[nodiscard]] std::optional<std::pair<std::string_view, std::string_view>>
take_msg_param_tag(std::string_view key, std::string_view value);

// PRIVMSG gives a Msg, USERNOTICE an Event, CLEARCHAT and CLEARMSG a Moderation; any other
// command nothing. `recv` is when the line arrived.
[[nodiscard]] std::optional<ChatLine> twitch_message_to_chat_line(const IrcMessage& msg,
                                                                  UtcTime recv);
// The same into `line`; false, with `line` untouched, where the above gives nothing. A `line`
// that already holds a record of the kind made is filled in place, every field set, so a reader
// that keeps one line reuses the room of its texts from message to message.
[[nodiscard]] bool twitch_message_to_chat_line_into(const IrcMessage& msg, UtcTime recv,
                                                    ChatLine& line);

} // namespace kavre
