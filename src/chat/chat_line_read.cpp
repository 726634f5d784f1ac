// The strict reading of one chat line. A small pull parser of its own rather than the general
// JSON reader, for three rules of the chat format: nesting counts from the line's own object,
// a value under a key that a record doesn't declare is ignored whole (repeated keys inside it
// included), and "type" may stand anywhere in the line. The line's UTF-8 is checked once up
// front, so strings are only scanned for quotes, escapes and control characters.
#include "chat/chat_line.hpp"

#include "app/utf8.hpp"

#include <array>
#include <charconv>
#include <cstring>
#include <fmt/format.h>

namespace kavre {

namespace {

// A container at this level or deeper fails the line (the line's object is level 1).
constexpr int kMaxLevel = 128;

constexpr bool is_ws(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
constexpr bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

class LineParser {
public:
    explicit LineParser(std::string_view text) : t_(text) {}

    [[nodiscard]] bool ok() const { return error_.empty(); }
    bool fail(std::string message)
    {
        if (error_.empty()) {
            error_ = std::move(message);
            error_pos_ = p_;
        }
        return false;
    }
    [[nodiscard]] AppError error() const
    {
        return box_json_error(fmt::format("{} at column {}", error_, error_pos_ + 1));
    }
    [[nodiscard]] std::size_t pos() const { return p_; }
    void rewind(std::size_t pos) { p_ = pos; }

    void ws()
    {
        while (p_ < t_.size() && is_ws(t_[p_]))
            ++p_;
    }
    [[nodiscard]] char peek()
    {
        ws();
        return p_ < t_.size() ? t_[p_] : '\0';
    }
    bool end()
    {
        ws();
        return p_ == t_.size() || fail("trailing characters");
    }

    // A string, decoded into `out` unless the text has no escapes, in which case `view` points
    // into the line. `out` is used only when needed.
    bool string(std::string& out, std::string_view& view)
    {
        if (peek() != '"')
            return fail("expected a string");
        const std::size_t start = ++p_;
        std::size_t q = scan_plain();
        if (q < t_.size() && t_[q] == '"') {
            // No escape: the text is a view into the line.
            view = t_.substr(start, q - start);
            p_ = q + 1;
            return true;
        }
        out.clear();
        for (;;) {
            out.append(t_.data() + p_, q - p_);
            p_ = q;
            if (q >= t_.size())
                return fail("EOF while parsing a string");
            if (t_[q] == '"') {
                ++p_;
                view = out;
                return true;
            }
            if (t_[q] != '\\')
                return fail("control character in a string");
            if (!escape(out))
                return false;
            q = scan_plain();
        }
    }
    bool string(std::string& out)
    {
        std::string_view view;
        if (!string(scratch_, view))
            return false;
        out.assign(view);
        return true;
    }
    bool skip_string()
    {
        std::string_view view;
        return string(scratch_, view);
    }

    bool uint(std::uint64_t max, std::uint64_t& out)
    {
        const std::size_t start = p_;
        bool integer = false;
        if (!number_token(integer))
            return false;
        const std::string_view token = t_.substr(start, p_ - start);
        if (!integer || token.front() == '-') {
            p_ = start;
            return fail(fmt::format("invalid number `{}`, expected an unsigned integer", token));
        }
        auto [e, ec] = std::from_chars(token.data(), token.data() + token.size(), out);
        if (ec != std::errc{} || out > max) {
            p_ = start;
            return fail(fmt::format("integer `{}` out of range", token));
        }
        return true;
    }
    bool number(double& out)
    {
        ws();
        const std::size_t start = p_;
        bool integer = false;
        if (!number_token(integer))
            return false;
        auto [e, ec] = std::from_chars(t_.data() + start, t_.data() + p_, out);
        if (ec != std::errc{}) {
            p_ = start;
            return fail("number out of range");
        }
        return true;
    }
    bool boolean(bool& out)
    {
        if (peek() == 't' && literal("true")) {
            out = true;
            return true;
        }
        if (peek() == 'f' && literal("false")) {
            out = false;
            return true;
        }
        return fail("expected true or false");
    }
    // Consumes a null; false (and nothing consumed) for any other value.
    bool null()
    {
        if (peek() != 'n')
            return false;
        return literal("null");
    }
    bool time(UtcTime& out)
    {
        const std::size_t start = p_;
        std::string_view view;
        if (!string(scratch_, view))
            return false;
        auto t = parse_rfc3339(view);
        if (!t) {
            p_ = start;
            return fail(fmt::format("invalid date-time `{}`", view));
        }
        out = *t;
        return true;
    }

    // Ignores one value that sits at `level` (a container there has that level).
    bool skip(int level)
    {
        switch (peek()) {
        case '"':
            return skip_string();
        case 't':
            return literal("true");
        case 'f':
            return literal("false");
        case 'n':
            return literal("null");
        case '{':
            return object(level, [&](std::string_view) { return skip(level + 1); });
        case '[':
            return array(level, [&] { return skip(level + 1); });
        default: {
            bool integer = false;
            return number_token(integer);
        }
        }
    }

    // An object at `level`: `on_key(key)` must read or skip the value. No duplicate check here;
    // records and maps do their own.
    template <class F> bool object(int level, F&& on_key)
    {
        if (peek() != '{')
            return fail("expected an object");
        if (level >= kMaxLevel)
            return fail("recursion limit exceeded");
        ++p_;
        if (peek() == '}') {
            ++p_;
            return true;
        }
        for (;;) {
            std::string_view key;
            if (!string(key_buffer_, key))
                return false;
            if (peek() != ':')
                return fail("expected `:`");
            ++p_;
            // The key's view may point into key_buffer_, which a nested key overwrites: the
            // callback gets it before reading the value.
            if (!on_key(key))
                return false;
            const char c = peek();
            ++p_;
            if (c == ',')
                continue;
            if (c == '}')
                return true;
            --p_;
            return fail(c == '\0' ? "EOF while parsing an object" : "expected `,` or `}`");
        }
    }

    template <class F> bool array(int level, F&& on_element)
    {
        if (peek() != '[')
            return fail("expected an array");
        if (level >= kMaxLevel)
            return fail("recursion limit exceeded");
        ++p_;
        if (peek() == ']') {
            ++p_;
            return true;
        }
        for (;;) {
            if (!on_element())
                return false;
            const char c = peek();
            ++p_;
            if (c == ',')
                continue;
            if (c == ']')
                return true;
            --p_;
            return fail(c == '\0' ? "EOF while parsing an array" : "expected `,` or `]`");
        }
    }

private:
    // The first quote, backslash or control character at or after p_ (t_.size() when none).
    [[nodiscard]] std::size_t scan_plain() const
    {
        std::size_t i = p_;
        while (i < t_.size()) {
            const auto c = static_cast<unsigned char>(t_[i]);
            if (c == '"' || c == '\\' || c < 0x20)
                return i;
            ++i;
        }
        return i;
    }

    // Decodes the escape at p_ (the backslash) into `out`.
    bool escape(std::string& out)
    {
        ++p_;
        if (p_ >= t_.size())
            return fail("EOF while parsing a string");
        const char e = t_[p_++];
        switch (e) {
        case '"':
        case '\\':
        case '/':
            out += e;
            return true;
        case 'b':
            out += '\b';
            return true;
        case 'f':
            out += '\f';
            return true;
        case 'n':
            out += '\n';
            return true;
        case 'r':
            out += '\r';
            return true;
        case 't':
            out += '\t';
            return true;
        case 'u':
            break;
        default:
            return fail("invalid escape");
        }
        char32_t cp = 0;
        if (!hex4(cp))
            return fail("invalid escape");
        if (cp >= 0xDC00 && cp <= 0xDFFF)
            return fail("lone trailing surrogate in hex escape");
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            char32_t low = 0;
            if (t_.substr(p_, 2) != "\\u")
                return fail("lone leading surrogate in hex escape");
            p_ += 2;
            if (!hex4(low) || low < 0xDC00 || low > 0xDFFF)
                return fail("lone leading surrogate in hex escape");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        append_utf8(out, cp);
        return true;
    }

    bool hex4(char32_t& v)
    {
        if (p_ + 4 > t_.size())
            return false;
        v = 0;
        for (std::size_t i = 0; i < 4; ++i) {
            const int h = hex_digit_value(t_[p_ + i]);
            if (h < 0)
                return false;
            v = v * 16 + static_cast<char32_t>(h);
        }
        p_ += 4;
        return true;
    }

    bool literal(std::string_view word)
    {
        if (t_.substr(p_, word.size()) != word)
            return fail("expected a value");
        p_ += word.size();
        return true;
    }

    // A JSON number at p_ (white space skipped); `integer` when it has no fraction or exponent.
    bool number_token(bool& integer)
    {
        ws();
        auto at = [&](std::size_t i) { return i < t_.size() ? t_[i] : '\0'; };
        const std::size_t start = p_;
        integer = true;
        if (at(p_) == '-')
            ++p_;
        if (at(p_) == '0') {
            ++p_;
        } else if (is_digit(at(p_))) {
            while (is_digit(at(p_)))
                ++p_;
        } else {
            p_ = start;
            return fail(p_ >= t_.size() ? "EOF while parsing a value" : "expected a value");
        }
        if (at(p_) == '.') {
            integer = false;
            ++p_;
            if (!is_digit(at(p_)))
                return fail("invalid number");
            while (is_digit(at(p_)))
                ++p_;
        }
        if (at(p_) == 'e' || at(p_) == 'E') {
            integer = false;
            ++p_;
            if (at(p_) == '+' || at(p_) == '-')
                ++p_;
            if (!is_digit(at(p_)))
                return fail("invalid number");
            while (is_digit(at(p_)))
                ++p_;
        }
        return true;
    }

    std::string_view t_;
    std::size_t p_ = 0;
    std::string error_;
    std::size_t error_pos_ = 0;
    std::string scratch_;
    std::string key_buffer_;
};

// The declared keys of one record as a bit set: a repeated declared key fails, a required one
// must be seen. Records have at most 13 keys, so a linear lookup is the fastest.
template <std::size_t N> struct Keys {
    std::array<std::string_view, N> names;
    std::uint32_t required = 0;

    [[nodiscard]] int find(std::string_view key) const
    {
        for (std::size_t i = 0; i < N; ++i)
            if (names[i] == key)
                return static_cast<int>(i);
        return -1;
    }
};

// Reads a record object at `level`: read_field(i) reads the value of declared key i (at
// level + 1); other keys are ignored whole.
template <std::size_t N, class F>
bool read_record(LineParser& p, int level, const Keys<N>& keys, F&& read_field)
{
    std::uint32_t seen = 0;
    bool ok = p.object(level, [&](std::string_view key) {
        const int i = keys.find(key);
        if (i < 0)
            return p.skip(level + 1);
        const std::uint32_t bit = std::uint32_t{1} << i;
        if (seen & bit)
            return p.fail(fmt::format("duplicate field `{}`", key));
        seen |= bit;
        return read_field(static_cast<std::size_t>(i));
    });
    if (!ok)
        return false;
    if ((seen & keys.required) != keys.required) {
        for (std::size_t i = 0; i < N; ++i)
            if ((keys.required >> i & 1) && !(seen >> i & 1))
                return p.fail(fmt::format("missing field `{}`", keys.names[i]));
    }
    return true;
}

// Optional text: missing or null is absent.
bool optional_text(LineParser& p, std::optional<std::string>& out)
{
    if (p.null()) {
        out.reset();
        return p.ok();
    }
    out.emplace();
    return p.string(*out);
}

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
    return p.peek() != 'n' || p.fail("invalid type: null for a list, map or flag");
}

bool read_badge(LineParser& p, int level, chat::Badge& b)
{
    static constexpr Keys<2> kKeys{{"set", "version"}, 0b11};
    return read_record(p, level, kKeys,
                       [&](std::size_t i) { return p.string(i == 0 ? b.set : b.version); });
}

bool read_user(LineParser& p, int level, chat::User& u)
{
    static constexpr Keys<6> kKeys{{"id", "login", "name", "color", "badges", "sub_months"},
                                   0b000110};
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
            return not_null(p) && p.array(level + 1, [&] {
                return read_badge(p, level + 2, u.badges.emplace_back());
            });
        default: {
            std::optional<std::uint64_t> months;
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
    static constexpr Keys<8> kKeys{{"type", "format", "version", "platform", "channel",
                                    "channel_id", "recording_id", "created_at"},
                                   0b11011111};
    return read_record(p, 1, kKeys, [&](std::size_t i) {
        switch (i) {
        case 0:
            return p.skip_string();
        case 1:
            return p.string(h.format);
        case 2: {
            std::uint64_t v = 0;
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
            return optional_text(p, e.text);
        case 8:
            return read_emote_refs(p, 2, e.emotes);
        default:
            // Duplicate names are refused through the map itself: no list of every key.
            return not_null(p) && p.object(2, [&](std::string_view key) {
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
    p.object(1, [&](std::string_view key) {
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
    if (!found && p.ok())
        p.fail("missing field `type`");
    return kind;
}

template <class T> Result<ChatLine> read_as(LineParser& p)
{
    T payload;
    if (!read_payload(p, payload) || !p.end())
        return p.error();
    return ChatLine{std::move(payload)};
}

} // namespace

Result<ChatLine> deserialize_chat_line(std::string_view line)
{
    if (!is_valid_utf8(line))
        return box_json_error("invalid unicode in a chat line");
    LineParser p(line);
    if (p.peek() != '{') {
        p.fail(p.peek() == '\0' ? "EOF while parsing a value" : "a chat line must be an object");
        return p.error();
    }
    const std::size_t start = p.pos();
    const auto kind = find_type(p);
    if (!kind)
        return p.error();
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
    case ChatLineKind::Disconnected:
        break;
    }
    return read_as<chat::Disconnected>(p);
}

} // namespace kavre
