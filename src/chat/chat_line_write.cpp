// The exact text of one chat line: keys in declaration order, no white space, "type" first.
#include "chat/chat_line.hpp"

#include "app/json_writer.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace kavre {

namespace {

constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHighs = 0x8080808080808080ULL;

// Whether any of the eight bytes in `w` needs a look: a control character, '"', '\\', and
// with `ascii_only` any byte of 0x80 or more.
constexpr bool needs_look(std::uint64_t w, bool ascii_only)
{
    const std::uint64_t below_space = (w - kOnes * 0x20) & ~w;
    const std::uint64_t q = w ^ (kOnes * '"');
    const std::uint64_t quote = (q - kOnes) & ~q;
    const std::uint64_t b = w ^ (kOnes * '\\');
    const std::uint64_t backslash = (b - kOnes) & ~b;
    return ((below_space | quote | backslash | (ascii_only ? w : 0)) & kHighs) != 0;
}

// A key of a record, given as a string literal so that its length is known where it is written.
struct Key {
    template <std::size_t N>
    consteval Key(const char (&text)[N]) // NOLINT: implicit by design
        : data(text), size(N - 1)
    {
    }
    const char* data;
    std::size_t size;
};

// needs_look for fewer than eight bytes, read as two overlapping pieces of fixed size.
[[gnu::always_inline]] inline bool short_needs_look(const char* from, std::size_t n)
{
    std::uint64_t w = 0;
    if (n >= 4) {
        std::uint32_t a, b;
        std::memcpy(&a, from, 4);
        std::memcpy(&b, from + n - 4, 4);
        w = a | (std::uint64_t{b} << 32);
    } else if (n >= 2) {
        std::uint16_t a, b;
        std::memcpy(&a, from, 2);
        std::memcpy(&b, from + n - 2, 2);
        w = a | (std::uint64_t{b} << 16) | (std::uint64_t{a} << 32) | (std::uint64_t{b} << 48);
    } else if (n == 1) {
        w = kOnes * static_cast<unsigned char>(*from);
    } else {
        return false;
    }
    return needs_look(w, true);
}

// Copies up to seven bytes without a call: two overlapping moves of a fixed size.
[[gnu::always_inline]] inline void copy_short(char* to, const char* from, std::size_t n)
{
    if (n >= 4) {
        std::memcpy(to, from, 4);
        std::memcpy(to + n - 4, from + n - 4, 4);
    } else if (n >= 2) {
        std::memcpy(to, from, 2);
        std::memcpy(to + n - 2, from + n - 2, 2);
    } else if (n == 1) {
        *to = *from;
    }
}

// Bytes that need a look in a text: control characters, '"', '\\' and everything from 0x80.
constexpr std::array<bool, 256> kLook = [] {
    std::array<bool, 256> look{};
    for (int c = 0; c < 256; ++c)
        look[static_cast<std::size_t>(c)] = c < 0x20 || c == '"' || c == '\\' || c >= 0x80;
    return look;
}();

// The line being built: bytes are written through a raw pointer into room made beforehand, so a
// line of some forty keys and values checks the buffer's size once per piece, not per byte.
// The string is grown, never shrunk, as needed; bytes past the line's end are left as they are.
class Out {
public:
    Out(std::string& s, std::size_t at) : s_(s), p_(s.data() + at), end_(s.data() + s.size()) {}

    // Room for `more` bytes at the end; the pointer lasts until the next call.
    [[gnu::always_inline]] char* room(std::size_t more)
    {
        if (static_cast<std::size_t>(end_ - p_) < more) [[unlikely]]
            grow(more);
        return p_;
    }
    void wrote(std::size_t count) { p_ += count; }
    [[nodiscard]] std::size_t size() const { return static_cast<std::size_t>(p_ - s_.data()); }

    void put(char c)
    {
        *room(1) = c;
        ++p_;
    }
    void put(std::string_view v)
    {
        std::memcpy(room(v.size()), v.data(), v.size());
        p_ += v.size();
    }
    // `,"key":`. Keys are fixed ASCII words without quotes or escapes.
    [[gnu::always_inline]] void key(Key k)
    {
        char* p = room(k.size + 4);
        p[0] = ',';
        p[1] = '"';
        std::memcpy(p + 2, k.data, k.size);
        p[k.size + 2] = '"';
        p[k.size + 3] = ':';
        p_ += k.size + 4;
    }
    // `{"key":`, the start of a record.
    [[gnu::always_inline]] void open_record(Key first_key)
    {
        key(first_key);
        *(p_ - first_key.size - 4) = '{';
    }
    void close_record() { put('}'); }

    // A text as a JSON string; short plain ones, the most common, without a call.
    [[gnu::always_inline]] void text(std::string_view v)
    {
        if (v.size() < 8) {
            if (!short_needs_look(v.data(), v.size())) {
                char* p = room(v.size() + 2);
                p[0] = '"';
                copy_short(p + 1, v.data(), v.size());
                p[v.size() + 1] = '"';
                p_ += v.size() + 2;
                return;
            }
        }
        text_with_looks(v);
    }
    void text_with_looks(std::string_view v);
    [[gnu::always_inline]] void text(Key k, std::string_view v)
    {
        key(k);
        text(v);
    }
    [[gnu::always_inline]] void text_or_null(Key k, const std::optional<std::string>& v)
    {
        key(k);
        if (v)
            text(*v);
        else
            put("null");
    }
    [[gnu::always_inline]] void text_if(Key k, const std::optional<std::string>& v)
    {
        if (v)
            text(k, *v);
    }
    void uint(std::uint64_t v)
    {
        char* p = room(24);
        p_ = std::to_chars(p, p + 24, v).ptr;
    }
    [[gnu::always_inline]] void uint(Key k, std::uint64_t v)
    {
        key(k);
        uint(v);
    }
    [[gnu::always_inline]] void uint_if(Key k, const std::optional<std::uint64_t>& v)
    {
        if (v)
            uint(k, *v);
    }
    [[gnu::always_inline]] void time(Key k, UtcTime t)
    {
        key(k);
        time(t);
    }
    void time(UtcTime t);
    [[gnu::always_inline]] void flag(Key k, bool v)
    {
        if (v) {
            key(k);
            put("true");
        }
    }
    void number(double v)
    {
        scratch_.clear();
        json::append_number(scratch_, v);
        put(scratch_);
    }

private:
    [[gnu::noinline]] void grow(std::size_t more)
    {
        const std::size_t at = size();
        s_.resize(std::max(s_.size() * 2, at + more + 512));
        p_ = s_.data() + at;
        end_ = s_.data() + s_.size();
    }

    std::string& s_;
    char* p_;   // the line's end so far
    char* end_; // the end of the room in s_
    std::string scratch_;
};

// The time form of append_rfc3339, with the text of the last two whole seconds kept: the times
// of neighbouring lines nearly always share them, and the calendar sum is the dearest part of a
// time.
void Out::time(UtcTime t)
{
    // Two entries: a message's site time and receive time often fall in different seconds.
    // Plain data, so that a thread's copy needs no construction guard on each use.
    struct Second {
        std::int64_t key = INT64_MIN;
        std::uint8_t size = 0;
        char text[31]; // without the "Z"
    };
    thread_local Second seconds[2];
    thread_local unsigned next = 0;
    const auto whole = std::chrono::floor<std::chrono::seconds>(t);
    const std::int64_t key = whole.time_since_epoch().count();
    Second* hit = seconds[0].key == key   ? &seconds[0]
                  : seconds[1].key == key ? &seconds[1]
                                          : nullptr;
    if (hit == nullptr) {
        hit = &seconds[next];
        next ^= 1;
        // The thread's own text keeps its room, where the line's scratch text is new for
        // every line.
        thread_local std::string formatted;
        formatted.clear();
        append_rfc3339(formatted, UtcTime{whole});
        formatted.pop_back();
        hit->size = static_cast<std::uint8_t>(std::min(formatted.size(), sizeof hit->text));
        std::memcpy(hit->text, formatted.data(), hit->size);
        hit->key = key;
    }
    if (hit->size == 19) {
        char* p = room(20);
        p[0] = '"';
        std::memcpy(p + 1, hit->text, 19);
        p_ += 20;
    } else {
        put('"');
        put(std::string_view(hit->text, hit->size));
    }
    auto frac = static_cast<std::uint32_t>((t - whole).count());
    if (frac != 0) {
        int digits = 9;
        if (frac % 1'000'000 == 0) {
            digits = 3;
            frac /= 1'000'000;
        } else if (frac % 1'000 == 0) {
            digits = 6;
            frac /= 1'000;
        }
        char* p = room(static_cast<std::size_t>(digits) + 1);
        p[0] = '.';
        for (int i = digits; i >= 1; --i) {
            p[i] = static_cast<char>('0' + frac % 10);
            frac /= 10;
        }
        wrote(static_cast<std::size_t>(digits) + 1);
    }
    put("Z\"");
}

#ifdef __SSE2__
// needs_look for sixteen bytes.
[[gnu::always_inline]] inline bool needs_look(__m128i v, bool ascii_only)
{
    const __m128i quote = _mm_cmpeq_epi8(v, _mm_set1_epi8('"'));
    const __m128i backslash = _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'));
    // v <= 0x1F as unsigned bytes: max(v, 0x1F) == 0x1F.
    const __m128i control =
        _mm_cmpeq_epi8(_mm_max_epu8(v, _mm_set1_epi8(0x1F)), _mm_set1_epi8(0x1F));
    int mask = _mm_movemask_epi8(_mm_or_si128(_mm_or_si128(quote, backslash), control));
    if (ascii_only)
        mask |= _mm_movemask_epi8(v);
    return mask != 0;
}
#endif

// The length of the valid UTF-8 sequence that begins with the byte `c` (0x80 or more) at `p`,
// with `n` bytes left; 0 when it isn't valid (overlong forms, surrogates and values past
// U+10FFFF aren't), the same rule as is_valid_utf8.
[[gnu::always_inline]] inline std::size_t utf8_sequence(const char* p, std::size_t n)
{
    const auto b = [p](std::size_t k) { return static_cast<unsigned char>(p[k]); };
    const auto cont = [&](std::size_t k) { return (b(k) & 0xC0) == 0x80; };
    const unsigned char c = b(0);
    if (c >= 0xC2 && c <= 0xDF)
        return n >= 2 && cont(1) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
        if (n < 3 || !cont(1) || !cont(2) || (c == 0xE0 && b(1) < 0xA0) ||
            (c == 0xED && b(1) > 0x9F))
            return 0;
        return 3;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        if (n < 4 || !cont(1) || !cont(2) || !cont(3) || (c == 0xF0 && b(1) < 0x90) ||
            (c == 0xF4 && b(1) > 0x8F))
            return 0;
        return 4;
    }
    return 0;
}

// A text as a JSON string, exactly as json::append_quoted writes it, in one pass that quotes and
// checks the UTF-8 together: plain ASCII is copied sixteen or eight bytes at a time (chat text
// is the bulk of every line), each other sequence is checked where it stands. Text that is not
// valid UTF-8 goes to the general writer, which puts U+FFFD in place of the bad bytes.
void Out::text_with_looks(std::string_view s)
{
    static constexpr char kHex[] = "0123456789abcdef";
    const std::size_t start = size();
    const char* const d = s.data();
    const std::size_t n = s.size();
    char* p = room(n + 2);
    *p++ = '"';
    std::size_t i = 0;
    while (i < n) {
#ifdef __SSE2__
        if (i + 16 <= n) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + i));
            if (!needs_look(v, true)) {
                _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
                p += 16;
                i += 16;
                continue;
            }
        }
#endif
        if (i + 8 <= n) {
            std::uint64_t w;
            std::memcpy(&w, d + i, 8);
            if (!needs_look(w, true)) {
                std::memcpy(p, &w, 8);
                p += 8;
                i += 8;
                continue;
            }
        } else if (n >= 8) {
            // The last few bytes: look at the last eight, which overlap plain ones already
            // copied, and copy them again if none needs a look.
            const std::size_t back = i + 8 - n;
            std::uint64_t w;
            std::memcpy(&w, d + n - 8, 8);
            if (!needs_look(w, true)) {
                std::memcpy(p - back, &w, 8);
                p += 8 - back;
                break;
            }
        }
        // A byte at a time to the end of the block that needed a look.
        for (const std::size_t stop = std::min(n, i + 16); i < stop;) {
            const auto c = static_cast<unsigned char>(d[i]);
            if (!kLook[c]) {
                *p++ = static_cast<char>(c);
                ++i;
                continue;
            }
            if (c >= 0x80) {
                const std::size_t len = utf8_sequence(d + i, n - i);
                if (len == 0) {
                    p_ = s_.data() + start;
                    scratch_.clear();
                    json::append_quoted(scratch_, s);
                    put(scratch_);
                    return;
                }
                std::memcpy(p, d + i, len);
                p += len;
                i += len;
                continue;
            }
            // An escape takes up to six bytes for one: make room for it and the rest.
            p_ = p;
            p = room(6 + (n - i) + 1);
            *p++ = '\\';
            switch (c) {
            case '"':
                *p++ = '"';
                break;
            case '\\':
                *p++ = '\\';
                break;
            case '\b':
                *p++ = 'b';
                break;
            case '\f':
                *p++ = 'f';
                break;
            case '\n':
                *p++ = 'n';
                break;
            case '\r':
                *p++ = 'r';
                break;
            case '\t':
                *p++ = 't';
                break;
            default:
                *p++ = 'u';
                *p++ = '0';
                *p++ = '0';
                *p++ = kHex[c >> 4];
                *p++ = kHex[c & 0xF];
            }
            ++i;
        }
    }
    *p++ = '"';
    p_ = p;
}

void write_user(Out& w, const chat::User& u)
{
    Out& out = w;
    w.open_record("id");
    if (u.id)
        out.text(*u.id);
    else
        out.put("null");
    w.text("login", u.login);
    w.text("name", u.name);
    w.text_or_null("color", u.color);
    if (!u.badges.empty()) {
        w.key("badges");
        out.put('[');
        for (std::size_t i = 0; i < u.badges.size(); ++i) {
            if (i)
                out.put(',');
            w.open_record("set");
            out.text(u.badges[i].set);
            w.text("version", u.badges[i].version);
            w.close_record();
        }
        out.put(']');
    }
    if (u.sub_months)
        w.uint("sub_months", *u.sub_months);
    w.close_record();
}

void write_emote_refs(Out& w, const std::vector<chat::EmoteRef>& refs)
{
    if (refs.empty())
        return;
    Out& out = w;
    w.key("emotes");
    out.put('[');
    for (std::size_t i = 0; i < refs.size(); ++i) {
        const auto& e = refs[i];
        if (i)
            out.put(',');
        w.open_record("id");
        out.text(e.id);
        w.text("name", e.name);
        w.uint("start", e.start);
        w.uint("end", e.end);
        w.text_if("url", e.url);
        w.close_record();
    }
    out.put(']');
}

void write_payload(Out& w, const chat::Header& h)
{
    w.text("format", h.format);
    w.uint("version", h.version);
    w.text("platform", h.platform);
    w.text("channel", h.channel);
    w.text_or_null("channel_id", h.channel_id);
    w.text("recording_id", h.recording_id);
    w.time("created_at", h.created_at);
}

void write_payload(Out& w, const chat::Snapshot& s)
{
    Out& out = w;
    w.time("fetched_at", s.fetched_at);
    w.key("sources");
    out.put('[');
    for (std::size_t i = 0; i < s.sources.size(); ++i) {
        const auto& r = s.sources[i];
        if (i)
            out.put(',');
        w.open_record("provider");
        out.text(r.provider);
        w.text("scope", r.scope);
        w.uint("count", r.count);
        w.text_if("error", r.error);
        w.close_record();
    }
    out.put(']');
    w.key("emotes");
    out.put('[');
    for (std::size_t i = 0; i < s.emotes.size(); ++i) {
        const auto& e = s.emotes[i];
        if (i)
            out.put(',');
        w.open_record("provider");
        out.text(e.provider);
        w.text("scope", e.scope);
        w.text("id", e.id);
        w.text("name", e.name);
        w.text("url", e.url);
        w.flag("zero_width", e.zero_width);
        w.flag("animated", e.animated);
        w.close_record();
    }
    out.put(']');
}

void write_payload(Out& w, const chat::Message& m)
{
    Out& out = w;
    w.text("id", m.id);
    w.time("ts", m.ts);
    w.time("recv", m.recv);
    w.key("user");
    write_user(w, m.user);
    w.text("text", m.text);
    write_emote_refs(w, m.emotes);
    w.uint_if("bits", m.bits);
    if (m.paid) {
        w.key("paid");
        w.open_record("amount");
        out.number(m.paid->amount);
        w.text("currency", m.paid->currency);
        w.text_if("level", m.paid->level);
        w.text_if("text", m.paid->text);
        w.close_record();
    }
    if (m.reply_to) {
        w.key("reply_to");
        w.open_record("msg_id");
        out.text(m.reply_to->msg_id);
        w.text("user_login", m.reply_to->user_login);
        w.text("text", m.reply_to->text);
        w.close_record();
    }
    w.flag("action", m.action);
    w.flag("first_msg", m.first_msg);
    w.flag("highlighted", m.highlighted);
}

void write_payload(Out& w, const chat::Event& e)
{
    Out& out = w;
    w.text("id", e.id);
    w.time("ts", e.ts);
    w.time("recv", e.recv);
    w.text("kind", e.kind);
    w.key("user");
    write_user(w, e.user);
    w.text("system_text", e.system_text);
    w.text_if("text", e.text);
    write_emote_refs(w, e.emotes);
    if (!e.params.empty()) {
        w.key("params");
        out.put('{');
        bool first = true;
        // std::map orders its keys by byte value, the written order.
        for (const auto& [k, v] : e.params) {
            if (!first)
                out.put(',');
            first = false;
            out.text(k);
            out.put(':');
            out.text(v);
        }
        out.put('}');
    }
}

void write_payload(Out& w, const chat::Moderation& m)
{
    w.time("ts", m.ts);
    w.time("recv", m.recv);
    w.text("action", m.action);
    w.text_if("target_login", m.target_login);
    w.text_if("target_user_id", m.target_user_id);
    w.text_if("target_msg_id", m.target_msg_id);
    w.uint_if("duration_secs", m.duration_secs);
}

void write_payload(Out& w, const chat::Connected& c)
{
    w.time("recv", c.recv);
}

void write_payload(Out& w, const chat::Disconnected& d)
{
    w.time("recv", d.recv);
    w.text("reason", d.reason);
}

} // namespace

std::string_view chat_line_tag(ChatLineKind kind)
{
    switch (kind) {
    case ChatLineKind::Header:
        return "header";
    case ChatLineKind::Emotes:
        return "emotes";
    case ChatLineKind::Msg:
        return "msg";
    case ChatLineKind::Event:
        return "event";
    case ChatLineKind::Moderation:
        return "moderation";
    case ChatLineKind::Connected:
        return "connected";
    case ChatLineKind::Disconnected:
        break;
    }
    return "disconnected";
}

std::size_t write_chat_line_into(std::string& buffer, std::size_t at, const ChatLine& line)
{
    Out out(buffer, at);
    out.put("{\"type\":\"");
    out.put(chat_line_tag(chat_line_kind(line)));
    out.put('"');
    std::visit([&](const auto& payload) { write_payload(out, payload); }, line);
    out.put("}\n");
    return out.size();
}

void append_chat_line(std::string& out, const ChatLine& line)
{
    out.resize(write_chat_line_into(out, out.size(), line));
}

std::string serialize_chat_line(const ChatLine& line)
{
    std::string out;
    out.reserve(128);
    append_chat_line(out, line);
    return out;
}

} // namespace kavre
