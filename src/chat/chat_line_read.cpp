// The strict reading of one chat line. A small pull parser of its own rather than the general
// JSON reader, for three rules of the chat format: nesting counts from the line's own object,
// a value under a key that a record doesn't declare is ignored whole (repeated keys inside it
// included), and "type" may stand anywhere in the line. The line's UTF-8 is checked once up
// front, so strings are only scanned for quotes, escapes and control characters.
#include "chat/chat_line.hpp"

#include "app/utf8.hpp"
#include "chat/line_parser.hpp"

#include <array>
#include <fmt/format.h>

namespace kavre {

namespace {

using chat_detail::Keys;
using chat_detail::LineParser;
using chat_detail::read_record;

// Optional text: missing or null is absent.
bool optional_text(LineParser& p, std::optional<std::string>& out)
{
    // A true result from null() is not taken as success by itself: p.ok() decides, so an error the
    // parser holds at that point still fails the record.
    if (p.null()) {
        out.reset();
        return p.ok();
    }
    // The string is created first and filled in place. If reading it then fails, a half-read value
    // stays behind, which does no harm because read_as drops the whole payload on failure.
    out.emplace();
    return p.string(*out);
}

// `max` is the largest value the caller's field can hold. The result is 64 bits wide whatever the
// field, so a caller with a narrower field must pass its limit here and narrow the value
// afterwards.
bool optional_uint(LineParser& p, std::uint64_t max, std::optional<std::uint64_t>& out)
{
    if (p.null()) {
        out.reset();
        return p.ok();
    }
    std::uint64_t v = 0;
    if (!p.uint(max, v))
        return false;
    out = v;
    return true;
}

// A list, map or flag key must not be null.
bool not_null(LineParser& p)
{
    // One byte of lookahead is enough: a list, a map and a flag begin with '[', '{', 't' or 'f',
    // never with 'n'. Nothing is consumed, so the caller goes on to read the value from the same
    // place.
    return p.peek() != 'n' || p.fail("invalid type: null for a list, map or flag");
}

bool read_badge(LineParser& p, int level, chat::Badge& b)
{
    // Bit i of the mask belongs to key i, counted from the right, and marks a key that must be
    // present. Here both are required.
    static constexpr Keys<2> kKeys{{"set", "version"}, 0b11};
    return read_record(p, level, kKeys,
                       [&](std::size_t i) { return p.string(i == 0 ? b.set : b.version); });
}

bool read_user(LineParser& p, int level, chat::User& u)
{
    // Required are bits 1 and 2, `login` and `name`. The writer puts out `id` and `color` even
    // when unset, as null, but a line without them is accepted too.
    static constexpr Keys<6> kKeys{{"id", "login", "name", "color", "badges", "sub_months"},
                                   0b000110};
    // The callback gets a key's position in kKeys, so the case numbers, the order of the names and
    // the mask bits have to change together.
    return read_record(p, level, kKeys, [&](std::size_t i) {
        switch (i) {
        case 0:
            return optional_text(p, u.id);
        case 1:
            return p.string(u.login);
        case 2:
            return p.string(u.name);
        case 3:
            return optional_text(p, u.color);
        case 4:
            // Levels count from the line's object at 1. For the user of a message, read at level
            // 2, the badge list is level 3 and a badge in it level 4; a wrong number here would
            // shift the nesting limit.
            return not_null(p) && p.array(level + 1, [&] {
                return read_badge(p, level + 2, u.badges.emplace_back());
            });
        default: {
            std::optional<std::uint64_t> months;
            // The bound makes the cast below lossless: 4294967295 is accepted, while 4294967296 is
            // refused instead of wrapping round to 0.
            if (!optional_uint(p, UINT32_MAX, months))
                return false;
            if (months)
                u.sub_months = static_cast<std::uint32_t>(*months);
            return true;
        }
        }
    });
}

bool read_emote_ref(LineParser& p, int level, chat::EmoteRef& e)
{
    static constexpr Keys<5> kKeys{{"id", "name", "start", "end", "url"}, 0b01111};
    return read_record(p, level, kKeys, [&](std::size_t i) {
        switch (i) {
        case 0:
            return p.string(e.id);
        case 1:
            return p.string(e.name);
        case 2:
            return p.uint(UINT64_MAX, e.start);
        case 3:
            return p.uint(UINT64_MAX, e.end);
        default:
            return optional_text(p, e.url);
        }
    });
}

bool read_emote_refs(LineParser& p, int level, std::vector<chat::EmoteRef>& refs)
{
    // `level` is that of the list itself, unlike in read_user, where it is that of the record. The
    // callers pass 2, which puts an emote's object at 3. A missing key never gets here and leaves
    // the list empty, matching the writer, which leaves out an empty list.
    return not_null(p) &&
           p.array(level, [&] { return read_emote_ref(p, level + 1, refs.emplace_back()); });
}

bool read_paid(LineParser& p, int level, chat::Paid& paid)
{
    static constexpr Keys<4> kKeys{{"amount", "currency", "level", "text"}, 0b0011};
    return read_record(p, level, kKeys, [&](std::size_t i) {
        switch (i) {
        case 0:
            return p.number(paid.amount);
        case 1:
            return p.string(paid.currency);
        case 2:
            return optional_text(p, paid.level);
        default:
            return optional_text(p, paid.text);
        }
    });
}

bool read_reply(LineParser& p, int level, chat::Reply& r)
{
    static constexpr Keys<3> kKeys{{"msg_id", "user_login", "text"}, 0b111};
    return read_record(p, level, kKeys, [&](std::size_t i) {
        return p.string(i == 0 ? r.msg_id : i == 1 ? r.user_login : r.text);
    });
}

// The top-level keys of a variant start with "type" at index 0, whose value was read already.
bool read_payload(LineParser& p, chat::Header& h)
{
    // The one clear bit is bit 5, `channel_id`, which may be missing or null. The other seven keys
    // must be there.
    static constexpr Keys<8> kKeys{{"type", "format", "version", "platform", "channel",
                                    "channel_id", "recording_id", "created_at"},
                                   0b11011111};
    return read_record(p, 1, kKeys, [&](std::size_t i) {
        switch (i) {
        case 0:
            // The value still has to be stepped over, although find_type has interpreted it,
            // because this pass starts again at the opening brace.
            return p.skip_string();
        case 1:
            return p.string(h.format);
        case 2: {
            std::uint64_t v = 0;
            // A version that fits in 32 bits is accepted as it stands; neither it nor `format` is
            // compared with the defaults of the Header struct.
            if (!p.uint(UINT32_MAX, v))
                return false;
            h.version = static_cast<std::uint32_t>(v);
            return true;
        }
        case 3:
            return p.string(h.platform);
        case 4:
            return p.string(h.channel);
        case 5:
            return optional_text(p, h.channel_id);
        case 6:
            return p.string(h.recording_id);
        default:
            return p.time(h.created_at);
        }
    });
}

bool read_payload(LineParser& p, chat::Snapshot& s)
{
    // All four keys are required, both lists included: the writer puts out `[]` for an empty one.
    // This differs from `emotes` in a message, where a missing key means an empty list.
    static constexpr Keys<4> kKeys{{"type", "fetched_at", "sources", "emotes"}, 0b1111};
    return read_record(p, 1, kKeys, [&](std::size_t i) {
        switch (i) {
        case 0:
            return p.skip_string();
        case 1:
            return p.time(s.fetched_at);
        case 2:
            return p.array(2, [&] {
                static constexpr Keys<4> kSource{{"provider", "scope", "count", "error"}, 0b0111};
                // The reference stays valid while the record is read, since the vector grows again
                // only when the next element starts.
                auto& r = s.sources.emplace_back();
                return read_record(p, 3, kSource, [&](std::size_t k) {
                    switch (k) {
                    case 0:
                        return p.string(r.provider);
                    case 1:
                        return p.string(r.scope);
                    case 2:
                        return p.uint(UINT64_MAX, r.count);
                    default:
                        return optional_text(p, r.error);
                    }
                });
            });
        default:
            return p.array(2, [&] {
                // Bits 5 and 6, the two flags, are clear because the writer puts out a flag only
                // when it is true. A missing flag keeps the struct's default, false.
                static constexpr Keys<7> kEmote{
                    {"provider", "scope", "id", "name", "url", "zero_width", "animated"},
                    0b0011111};
                auto& e = s.emotes.emplace_back();
                return read_record(p, 3, kEmote, [&](std::size_t k) {
                    switch (k) {
                    case 0:
                        return p.string(e.provider);
                    case 1:
                        return p.string(e.scope);
                    case 2:
                        return p.string(e.id);
                    case 3:
                        return p.string(e.name);
                    case 4:
                        return p.string(e.url);
                    case 5:
                        return not_null(p) && p.boolean(e.zero_width);
                    default:
                        return not_null(p) && p.boolean(e.animated);
                    }
                });
            });
        }
    });
}

bool read_payload(LineParser& p, chat::Message& m)
{
    // The six low bits make `type` to `text` required. The seven keys from `emotes` on may be
    // missing, as the writer leaves them out when empty, unset or false.
    static constexpr Keys<13> kKeys{{"type", "id", "ts", "recv", "user", "text", "emotes", "bits",
                                     "paid", "reply_to", "action", "first_msg", "highlighted"},
                                    0b0000000111111};
    return read_record(p, 1, kKeys, [&](std::size_t i) {
        switch (i) {
        case 0:
            return p.skip_string();
        case 1:
            return p.string(m.id);
        case 2:
            return p.time(m.ts);
        case 3:
            return p.time(m.recv);
        case 4:
            return read_user(p, 2, m.user);
        case 5:
            return p.string(m.text);
        case 6:
            return read_emote_refs(p, 2, m.emotes);
        case 7:
            return optional_uint(p, UINT64_MAX, m.bits);
        case 8:
            // Null leaves `paid` unset, the same as a missing key. The record is created only
            // after this test, so null can't turn into a payment of 0 with no currency.
            if (p.null())
                return p.ok();
            return read_paid(p, 2, m.paid.emplace());
        case 9:
            if (p.null())
                return p.ok();
            return read_reply(p, 2, m.reply_to.emplace());
        case 10:
            return not_null(p) && p.boolean(m.action);
        case 11:
            return not_null(p) && p.boolean(m.first_msg);
        default:
            return not_null(p) && p.boolean(m.highlighted);
        }
    });
}

bool read_payload(LineParser& p, chat::Event& e)
{
    // Required are the first seven keys, `type` to `system_text`; `text`, `emotes` and `params`
    // may be missing.
    static constexpr Keys<10> kKeys{
        {"type", "id", "ts", "recv", "kind", "user", "system_text", "text", "emotes", "params"},
        0b0001111111};
    return read_record(p, 1, kKeys, [&](std::size_t i) {
        switch (i) {
        case 0:
            return p.skip_string();
        case 1:
            return p.string(e.id);
        case 2:
            return p.time(e.ts);
        case 3:
            return p.time(e.recv);
        case 4:
            return p.string(e.kind);
        case 5:
            return read_user(p, 2, e.user);
        case 6:
            return p.string(e.system_text);
        case 7:
            // An empty string stays distinct from no text: `"text":""` gives a set, empty value,
            // and the writer puts it out again.
            return optional_text(p, e.text);
        case 8:
            return read_emote_refs(p, 2, e.emotes);
        default:
            // Duplicate names are refused through the map itself: no list of every key.
            return not_null(p) && p.object(2, [&](std::string_view key) {
                // The entry goes in with an empty value, which is then read in place. With
                // {"a":"1","a":"2"} the second "a" finds the first entry, `fresh` is false and the
                // line is refused rather than one value winning.
                auto [it, fresh] = e.params.try_emplace(std::string(key));
                if (!fresh)
                    return p.fail(fmt::format("duplicate field `{}`", key));
                return p.string(it->second);
            });
        }
    });
}

bool read_payload(LineParser& p, chat::Moderation& m)
{
    // Only the first four keys are required. The targets and the duration depend on the action, so
    // an absent one stays unset.
    static constexpr Keys<8> kKeys{{"type", "ts", "recv", "action", "target_login",
                                    "target_user_id", "target_msg_id", "duration_secs"},
                                   0b00001111};
    return read_record(p, 1, kKeys, [&](std::size_t i) {
        switch (i) {
        case 0:
            return p.skip_string();
        case 1:
            return p.time(m.ts);
        case 2:
            return p.time(m.recv);
        case 3:
            return p.string(m.action);
        case 4:
            return optional_text(p, m.target_login);
        case 5:
            return optional_text(p, m.target_user_id);
        case 6:
            return optional_text(p, m.target_msg_id);
        default:
            return optional_uint(p, UINT64_MAX, m.duration_secs);
        }
    });
}

bool read_payload(LineParser& p, chat::Connected& c)
{
    static constexpr Keys<2> kKeys{{"type", "recv"}, 0b11};
    return read_record(p, 1, kKeys,
                       [&](std::size_t i) { return i == 0 ? p.skip_string() : p.time(c.recv); });
}

bool read_payload(LineParser& p, chat::Disconnected& d)
{
    static constexpr Keys<3> kKeys{{"type", "recv", "reason"}, 0b111};
    return read_record(p, 1, kKeys, [&](std::size_t i) {
        switch (i) {
        case 0:
            return p.skip_string();
        case 1:
            return p.time(d.recv);
        default:
            return p.string(d.reason);
        }
    });
}

std::optional<ChatLineKind> kind_of_tag(std::string_view tag)
{
    // The tags come from chat_line_tag, so reader and writer share one table. The loop relies on
    // Disconnected being the last enumerator: a kind added after it would not be found until this
    // bound moves.
    for (std::uint8_t k = 0; k <= static_cast<std::uint8_t>(ChatLineKind::Disconnected); ++k) {
        const auto kind = static_cast<ChatLineKind>(k);
        if (chat_line_tag(kind) == tag)
            return kind;
    }
    return std::nullopt;
}

// Finds the value of "type" among the top-level keys without reading the rest. Stops at the
// first "type"; a second one is refused when the payload is read.
std::optional<ChatLineKind> find_type(LineParser& p)
{
    std::optional<ChatLineKind> kind;
    bool found = false;
    std::string tag;
    // The result of object() is ignored because false means two things here: a real error, or the
    // deliberate stop after the tag was found. `kind` and p.ok() tell them apart.
    p.object(1, [&](std::string_view key) {
        // The skipped value would stand at level 2, directly inside the line's object.
        if (key != "type")
            return p.skip(2);
        found = true;
        if (p.peek() != '"')
            return p.fail("invalid type: `type` must be a string");
        if (!p.string(tag))
            return false;
        kind = kind_of_tag(tag);
        if (!kind)
            return p.fail(fmt::format("unknown variant `{}`", tag));
        return false; // stop here
    });
    // Reports a missing key only if the object was read without error, so an earlier syntax error
    // keeps its own message.
    if (!found && p.ok())
        p.fail("missing field `type`");
    return kind;
}

// The type T picks the read_payload overload. The payload is local, so a line that fails halfway
// never hands out a partly filled record.
template <class T> Result<ChatLine> read_as(LineParser& p)
{
    T payload;
    // end() is asked only after the payload was read whole; it refuses a line with something other
    // than white space after its object.
    if (!read_payload(p, payload) || !p.end())
        return p.error();
    return ChatLine{std::move(payload)};
}

} // namespace

Result<ChatLine> deserialize_chat_line(std::string_view line)
{
    // This has to come before any parsing, since the parser's string scan relies on the text being
    // valid UTF-8.
    if (!is_valid_utf8(line))
        return box_json_error("invalid unicode in a chat line");
    LineParser p(line);
    if (p.peek() != '{') {
        p.fail(p.peek() == '\0' ? "EOF while parsing a value" : "a chat line must be an object");
        return p.error();
    }
    // The line is read in two passes from this position: one to learn the type, one to read the
    // record that the type calls for.
    const std::size_t start = p.pos();
    const auto kind = find_type(p);
    // An empty result comes with an error already set in the parser, so there is one to return
    // here.
    if (!kind)
        return p.error();
    // find_type stopped inside the object. For {"recv":...,"type":"connected"} it has already
    // skipped `recv`, which the second pass must read, so reading resumes at the opening brace.
    p.rewind(start);
    switch (*kind) {
    case ChatLineKind::Header:
        return read_as<chat::Header>(p);
    case ChatLineKind::Emotes:
        return read_as<chat::Snapshot>(p);
    case ChatLineKind::Msg:
        return read_as<chat::Message>(p);
    case ChatLineKind::Event:
        return read_as<chat::Event>(p);
    case ChatLineKind::Moderation:
        return read_as<chat::Moderation>(p);
    case ChatLineKind::Connected:
        return read_as<chat::Connected>(p);
    // The last kind leaves the switch for the final return, which gives the function a result on
    // every path without a default case. A new kind without its own case would also end up there
    // and be read as Disconnected.
    case ChatLineKind::Disconnected:
        break;
    }
    return read_as<chat::Disconnected>(p);
}

} // namespace kavre
