// The first pass's line reading: the chat line reader's rules for message and event lines
// (declared keys once, required ones present, every value of its type, undeclared ones skipped
// whole), walked without building the line. The tests hold it to deserialize_chat_line.
#include "moments/finder_line.hpp"

#include "app/utf8.hpp"
#include "chat/line_parser.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kavre::moments_detail {

namespace {

using chat_detail::Keys;
using chat_detail::LineParser;
using chat_detail::read_record;

// Takes from a chat line what the finder's first pass needs: message or event, its time, the
// author key or event kind, and a message's text. FinderLineReader::read first tries read_written,
// whose Written cursor matches the chat writer's exact layout and jumps through strings by the
// bits TextMarks set beforehand. If that refuses, read starts the line again with LineParser and
// the helpers at the top, so the quick path may refuse freely but must not take what the parser
// would reject. On the quick path TimeReader keeps seconds already parsed, within a line and
// across lines.
bool text(LineParser& p)
{
    return p.skip_string();
}

bool optional_text(LineParser& p)
{
    if (p.null())
        return p.ok();
    return p.skip_string();
}

bool optional_uint(LineParser& p, std::uint64_t max)
{
    if (p.null())
        return p.ok();
    std::uint64_t v = 0;
    return p.uint(max, v);
}

bool flag(LineParser& p)
{
    bool v = false;
    return (p.peek() != 'n' || p.fail("null flag")) && p.boolean(v);
}

bool list(LineParser& p, int level, auto&& element)
{
    return (p.peek() != 'n' || p.fail("null list")) && p.array(level, element);
}

bool time(LineParser& p)
{
    UtcTime t{};
    return p.time(t);
}

bool emote_ref(LineParser& p, int level)
{
    // Bit i of the mask makes key i required: here id, name, start and end, with url optional. The
    // callback gets the same index, so the cases follow the order of the list.
    static constexpr Keys<5> kKeys{{"id", "name", "start", "end", "url"}, 0b01111};
    return read_record(p, level, kKeys, [&](std::size_t i) {
        std::uint64_t v = 0;
        switch (i) {
        case 0:
        case 1:
            return text(p);
        case 2:
        case 3:
            return p.uint(UINT64_MAX, v);
        default:
            return optional_text(p);
        }
    });
}

bool emote_refs(LineParser& p, int level)
{
    return list(p, level, [&] { return emote_ref(p, level + 1); });
}

// Marks [0, n) in whole 64-byte words, one word of each kind for every 64 bytes: the stops
// (quotes, backslashes, control characters), the line feeds and the bytes from 0x80 up. Gives
// how many bytes it marked: all the whole words.
using MarkWords = std::size_t (*)(const unsigned char* p, std::size_t n, std::uint64_t* stops,
                                  std::uint64_t* feeds, std::uint64_t* high);

std::size_t mark_words_portable(const unsigned char* p, std::size_t n, std::uint64_t* stops,
                                std::uint64_t* feeds, std::uint64_t* high)
{
    std::size_t i = 0;
#ifdef __SSE2__
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i line_feed = _mm_set1_epi8('\n');
    const __m128i last_control = _mm_set1_epi8(0x1F);
    for (; i + 64 <= n; i += 64) {
        std::uint64_t s = 0, f = 0, h = 0;
        for (int k = 0; k < 4; ++k) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 16 * k));
            // SSE2 has no unsigned byte less-than, so control characters are found as the bytes
            // whose maximum with 0x1F is still 0x1F. A signed compare would take bytes from 0x80
            // up for negative ones and mark them too.
            const __m128i hit =
                _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                             _mm_cmpeq_epi8(_mm_max_epu8(v, last_control), last_control));
            const auto shift = static_cast<unsigned>(16 * k);
            s |= std::uint64_t{static_cast<std::uint16_t>(_mm_movemask_epi8(hit))} << shift;
            f |= std::uint64_t{static_cast<std::uint16_t>(
                     _mm_movemask_epi8(_mm_cmpeq_epi8(v, line_feed)))}
                 << shift;
            // movemask gathers each byte's top bit, which is set just for bytes from 0x80 up, so
            // no compare is needed.
            h |= std::uint64_t{static_cast<std::uint16_t>(_mm_movemask_epi8(v))} << shift;
        }
        stops[i / 64] = s;
        feeds[i / 64] = f;
        high[i / 64] = h;
    }
#else
    for (; i + 64 <= n; i += 64) {
        std::uint64_t s = 0, f = 0, h = 0;
        for (std::size_t j = 0; j < 64; ++j) {
            const unsigned char c = p[i + j];
            const std::uint64_t one = std::uint64_t{1} << j;
            s |= c == '"' || c == '\\' || c < 0x20 ? one : 0;
            f |= c == '\n' ? one : 0;
            h |= c >= 0x80 ? one : 0;
        }
        stops[i / 64] = s;
        feeds[i / 64] = f;
        high[i / 64] = h;
    }
#endif
    return i;
}

#if defined(__x86_64__) && defined(__GNUC__)
// Built for AVX2 whatever the rest of the program is built for, so it may run only once mark_ways
// has found that the processor has it. The lambdas repeat the attribute because each is a function
// of its own.
__attribute__((target("avx2"))) std::size_t mark_words_avx2(const unsigned char* p, std::size_t n,
                                                            std::uint64_t* stops,
                                                            std::uint64_t* feeds,
                                                            std::uint64_t* high)
{
    const __m256i quote = _mm256_set1_epi8('"');
    const __m256i backslash = _mm256_set1_epi8('\\');
    const __m256i line_feed = _mm256_set1_epi8('\n');
    const __m256i last_control = _mm256_set1_epi8(0x1F);
    std::size_t i = 0;
    for (; i + 64 <= n; i += 64) {
        const __m256i lo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
        const __m256i hi = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + 32));
        auto stop = [&](__m256i v) __attribute__((target("avx2")))
        {
            return _mm256_or_si256(
                _mm256_or_si256(_mm256_cmpeq_epi8(v, quote), _mm256_cmpeq_epi8(v, backslash)),
                _mm256_cmpeq_epi8(_mm256_max_epu8(v, last_control), last_control));
        };
        auto feed = [&](__m256i v) __attribute__((target("avx2")))
        {
            return _mm256_cmpeq_epi8(v, line_feed);
        };
        auto word = [](__m256i low, __m256i high_half) __attribute__((target("avx2")))
        {
            // The casts to 32 bits unsigned come first: movemask gives an int, and a set bit for
            // byte 31 would make it negative and fill the upper 32 bits when widened.
            return std::uint64_t{static_cast<std::uint32_t>(_mm256_movemask_epi8(low))} |
                   std::uint64_t{static_cast<std::uint32_t>(_mm256_movemask_epi8(high_half))} << 32;
        };
        stops[i / 64] = word(stop(lo), stop(hi));
        feeds[i / 64] = word(feed(lo), feed(hi));
        high[i / 64] = word(lo, hi);
    }
    return i;
}

__attribute__((target("avx512bw"))) std::size_t
mark_words_avx512(const unsigned char* p, std::size_t n, std::uint64_t* stops, std::uint64_t* feeds,
                  std::uint64_t* high)
{
    const __m512i quote = _mm512_set1_epi8('"');
    const __m512i backslash = _mm512_set1_epi8('\\');
    const __m512i line_feed = _mm512_set1_epi8('\n');
    const __m512i first_printable = _mm512_set1_epi8(0x20);
    std::size_t i = 0;
    for (; i + 64 <= n; i += 64) {
        const __m512i v = _mm512_loadu_si512(p + i);
        // AVX-512BW compares straight into 64-bit masks and has an unsigned less-than, so neither
        // movemask nor the maximum trick is needed here.
        stops[i / 64] = _mm512_cmpeq_epi8_mask(v, quote) | _mm512_cmpeq_epi8_mask(v, backslash) |
                        _mm512_cmplt_epu8_mask(v, first_printable);
        feeds[i / 64] = _mm512_cmpeq_epi8_mask(v, line_feed);
        high[i / 64] = _mm512_movepi8_mask(v);
    }
    return i;
}
#endif

// The ways this processor can mark, fastest first.
const std::vector<MarkWords>& mark_ways()
{
    // Built on the first call and shared afterwards; the language lets only one thread build it.
    // The portable way is added whatever the processor, so index 0 exists.
    static const std::vector<MarkWords> ways = [] {
        std::vector<MarkWords> found;
#if defined(__x86_64__) && defined(__GNUC__)
        __builtin_cpu_init();
        if (__builtin_cpu_supports("avx512bw"))
            found.push_back(mark_words_avx512);
        if (__builtin_cpu_supports("avx2"))
            found.push_back(mark_words_avx2);
#endif
        found.push_back(mark_words_portable);
        return found;
    }();
    return ways;
}

} // namespace

std::size_t text_mark_ways()
{
    return mark_ways().size();
}

void TextMarks::mark(std::string_view text, std::size_t way)
{
    // Throws std::out_of_range for a `way` not below text_mark_ways().
    const MarkWords mark_words = mark_ways().at(way);
    const std::size_t n = text.size();
    // One word more than the bytes fill, for the bit one past the end.
    const std::size_t words = n / 64 + 1;
    stops_.resize(words);
    feeds_.resize(words);
    high_.resize(words);
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t i = mark_words(p, n, stops_.data(), feeds_.data(), high_.data());
    // The last bytes through the same marking, in a zeroed copy of a whole word.
    std::uint64_t stop = 0, feed = 0, high = 0;
    if (i < n) {
        // Copying keeps the vector loads from running past the text. The copy's zero bytes count
        // as control characters, so the mask drops their bits: with 130 bytes, i is 128, 2 are
        // left and the mask is 0b11.
        unsigned char tail[64] = {};
        std::memcpy(tail, p + i, n - i);
        mark_words(tail, 64, &stop, &feed, &high);
        const std::uint64_t mask = (std::uint64_t{1} << (n - i)) - 1;
        stop &= mask;
        feed &= mask;
        high &= mask;
    }
    // The extra bit sits one past the last byte, so a search for a stop or a line feed ends at the
    // text's end without a bounds check. n - i is at most 63, so the shift stays in the word.
    // high_ gets no such bit, as it must tell of real bytes.
    stops_[i / 64] = stop | std::uint64_t{1} << (n - i);
    feeds_[i / 64] = feed | std::uint64_t{1} << (n - i);
    high_[i / 64] = high;
    any_high_ = std::any_of(high_.begin(), high_.end(), [](std::uint64_t w) { return w != 0; });
}

bool TextMarks::high_in(std::size_t begin, std::size_t end) const
{
    if (!any_high_ || begin >= end)
        return false;
    const std::size_t first = begin / 64;
    const std::size_t last = (end - 1) / 64;
    std::uint64_t any = 0;
    // The range is half open, and the first and last words are masked down to it. From 70 to 130,
    // word 1 loses bits 0 to 5 and word 2 keeps bits 0 and 1.
    for (std::size_t w = first; w <= last; ++w) {
        std::uint64_t bits = high_[w];
        if (w == first)
            bits &= ~std::uint64_t{0} << (begin % 64);
        // An end on a word border keeps the whole word; its mask would come out as 0.
        if (w == last && end % 64 != 0)
            bits &= (std::uint64_t{1} << (end % 64)) - 1;
        any |= bits;
    }
    return any != 0;
}

namespace {

template <class T> T load(const char* p)
{
    // A copy rather than a cast, since the bytes may not be aligned for T.
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Whether the `n` bytes at `a` and `b` are the same: whole words, the last one overlapping the
// one before it where `n` is not a multiple of their size.
template <std::size_t n> bool same_bytes(const char* a, const char* b)
{
    // Differences are gathered and tested once instead of after each word. For 19 bytes the words
    // start at 0, 8 and 11; for 6 bytes the two halves start at 0 and 2.
    if constexpr (n >= 8) {
        std::uint64_t diff = 0;
        for (std::size_t i = 0; i + 8 <= n; i += 8)
            diff |= load<std::uint64_t>(a + i) ^ load<std::uint64_t>(b + i);
        if constexpr (n % 8 != 0)
            diff |= load<std::uint64_t>(a + n - 8) ^ load<std::uint64_t>(b + n - 8);
        return diff == 0;
    } else if constexpr (n >= 4) {
        return ((load<std::uint32_t>(a) ^ load<std::uint32_t>(b)) |
                (load<std::uint32_t>(a + n - 4) ^ load<std::uint32_t>(b + n - 4))) == 0;
    } else {
        for (std::size_t i = 0; i < n; ++i)
            if (a[i] != b[i])
                return false;
        return true;
    }
}

// A cursor over a line in the chat writer's layout. Every step matches the written form
// exactly or fails, and a failed step means only "not in the written form".
class Written {
public:
    // `base` is where the line starts in the marked text. Going back by it gives begin_, so that a
    // pointer less begin_ is that byte's number in the marks.
    Written(std::string_view line, const TextMarks& marks, std::size_t base)
        : begin_(line.data() - base), p_(line.data()), end_(line.data() + line.size()),
          marks_(marks)
    {
    }

    // The exact bytes of the literal `s`, compared a word at a time without a call.
    template <std::size_t N> bool lit(const char (&s)[N])
    {
        // The literal's closing zero byte is not part of it. On a mismatch p_ stays put, which
        // lets callers try one literal after another.
        constexpr std::size_t n = N - 1;
        if (static_cast<std::size_t>(end_ - p_) < n || !same_bytes<n>(p_, s))
            return false;
        p_ += n;
        return true;
    }
    // `s` when it comes next; nothing taken otherwise.
    template <std::size_t N> bool maybe(const char (&s)[N]) { return lit(s); }
    [[nodiscard]] bool done() const { return p_ == end_; }
    [[nodiscard]] bool next_is(char c) const { return p_ < end_ && *p_ == c; }

    // A string: true when it reads, with `start` at its first byte and `plain` saying whether
    // it had no escapes. Simple escapes are taken; \u escapes and control characters fail.
    bool string(const char*& start, bool& plain)
    {
        if (!next_is('"'))
            return false;
        start = ++p_;
        plain = true;
        for (;;) {
            // The line's end is a stop: a line feed, a carriage return or the end of the marks.
            const char* hit = begin_ + marks_.next_stop(static_cast<std::size_t>(p_ - begin_));
            // Tested before *hit is read, as end_ may be the end of the whole buffer.
            if (hit == end_)
                return false;
            // From here p_ stands after the stop, so on success the closing quote is at p_ - 1, as
            // both text methods count on.
            p_ = hit + 1;
            if (*hit == '"')
                return true;
            if (*hit != '\\' || p_ == end_)
                return false;
            switch (*p_) {
            case '"':
            case '\\':
            case '/':
            case 'b':
            case 'f':
            case 'n':
            case 'r':
            case 't':
                // The marks also hold a bit for an escaped quote or backslash. Stepping past it
                // here keeps the next search from taking it for the string's end or a new escape.
                ++p_;
                plain = false;
                continue;
            default:
                return false;
            }
        }
    }
    // A string; `view` gets its text, and the string fails when it has escapes.
    bool text(std::string_view* view = nullptr)
    {
        const char* start = nullptr;
        bool plain = true;
        if (!string(start, plain))
            return false;
        if (view != nullptr) {
            // The raw bytes with their escapes are not the string's value, so a caller that wants
            // the text must not get them.
            if (!plain)
                return false;
            *view = std::string_view(start, static_cast<std::size_t>(p_ - 1 - start));
        }
        return true;
    }
    // A string; `view` gets its text when it has no escapes, else nullopt.
    bool text(std::optional<std::string_view>& view)
    {
        const char* start = nullptr;
        bool plain = true;
        if (!string(start, plain))
            return false;
        view.reset();
        if (plain)
            view.emplace(start, static_cast<std::size_t>(p_ - 1 - start));
        return true;
    }
    bool text_or_null(std::string_view* view = nullptr)
    {
        if (lit("null")) {
            if (view != nullptr)
                *view = {};
            return true;
        }
        return text(view);
    }
    // An unsigned integer of at most 19 digits, without a leading zero, no greater than `max`.
    bool uint(std::uint64_t max)
    {
        const char* const start = p_;
        std::uint64_t v = 0;
        // A long run of digits may wrap v, which unsigned arithmetic allows; the 19-digit limit
        // then refuses it. The largest 19-digit number still fits in 64 bits, so v is exact
        // whenever it counts.
        while (p_ < end_ && *p_ >= '0' && *p_ <= '9')
            v = v * 10 + static_cast<std::uint64_t>(*p_++ - '0');
        const auto n = p_ - start;
        // Takes 0 but refuses 01; a 1 followed by .5 or e3 is refused too, since the number goes
        // on.
        return n > 0 && n <= 19 && (n == 1 || *start != '0') && v <= max &&
               !(next_is('.') || next_is('e') || next_is('E'));
    }
    bool flag() { return lit("true") || lit("false"); }

    // `{"id":..,"login":..,"name":..,"color":..[,"badges":[..]][,"sub_months":n]}`: `key` gets
    // the id, else the login.
    bool user(std::string_view& key)
    {
        std::string_view id, login;
        bool has_id = false;
        if (!lit(R"({"id":)"))
            return false;
        if (!lit("null")) {
            if (!text(&id))
                return false;
            has_id = true;
        }
        if (!lit(R"(,"login":)") || !text(&login) || !lit(R"(,"name":)") || !text() ||
            !lit(R"(,"color":)") || !text_or_null())
            return false;
        key = has_id ? id : login;
        if (maybe("}"))
            return true;
        // The second maybe takes the end of an empty list, so the loop runs only with a badge to
        // read, and a comma must be followed by another.
        if (maybe(R"(,"badges":[)") && !maybe("]")) {
            do {
                if (!lit(R"({"set":)") || !text() || !lit(R"(,"version":)") || !text() || !lit("}"))
                    return false;
            } while (maybe(","));
            if (!lit("]"))
                return false;
        }
        if (maybe(R"(,"sub_months":)") && !uint(UINT32_MAX))
            return false;
        return lit("}");
    }

    // A message's optional keys after its emotes: bits, reply_to, action, first_msg, highlighted.
    bool message_tail()
    {
        // Each key may be missing but must come in this order. A key not named here, such as paid,
        // is left unread and makes the closing brace in read_written fail, which sends the line to
        // the parser.
        if (maybe(R"(,"bits":)") && !lit("null") && !uint(UINT64_MAX))
            return false;
        if (maybe(R"(,"reply_to":)") && !lit("null") &&
            !(lit(R"({"msg_id":)") && text() && lit(R"(,"user_login":)") && text() &&
              lit(R"(,"text":)") && text() && lit("}")))
            return false;
        return !((maybe(R"(,"action":)") && !flag()) || (maybe(R"(,"first_msg":)") && !flag()) ||
                 (maybe(R"(,"highlighted":)") && !flag()));
    }

    // `,"emotes":[{"id":..,"name":..,"start":n,"end":n[,"url":..]},..]` when it comes next.
    bool emotes()
    {
        if (!maybe(R"(,"emotes":[)"))
            return true;
        if (maybe("]"))
            return true;
        do {
            if (!lit(R"({"id":)") || !text() || !lit(R"(,"name":)") || !text() ||
                !lit(R"(,"start":)") || !uint(UINT64_MAX) || !lit(R"(,"end":)") ||
                !uint(UINT64_MAX))
                return false;
            if (maybe(R"(,"url":)") && !text_or_null())
                return false;
            if (!lit("}"))
                return false;
        } while (maybe(","));
        return lit("]");
    }

private:
    const char* begin_; // where the marks start
    const char* p_;
    const char* end_;
    const TextMarks& marks_;
};

// The fraction of "…SS.fffZ" after the seconds (from the dot) in nanoseconds, as
// parse_rfc3339 reads it; nullopt unless it is "Z" or "." digits "Z".
std::optional<std::int64_t> fraction_of(std::string_view tail)
{
    if (tail.size() == 5 && tail[0] == '.' && tail[4] == 'Z') { // milliseconds, as written
        // A character below '0' wraps to a large unsigned number, so one test against 9 catches
        // both sides. .250Z gives 250 × 1,000,000 ns.
        const unsigned a = static_cast<unsigned char>(tail[1]) - '0';
        const unsigned b = static_cast<unsigned char>(tail[2]) - '0';
        const unsigned c = static_cast<unsigned char>(tail[3]) - '0';
        if (a > 9 || b > 9 || c > 9)
            return std::nullopt;
        return static_cast<std::int64_t>(a * 100 + b * 10 + c) * 1'000'000;
    }
    if (tail == "Z")
        return 0;
    if (tail.size() < 3 || tail.front() != '.' || tail.back() != 'Z')
        return std::nullopt;
    std::int64_t nanos = 0;
    int count = 0;
    for (char c : tail.substr(1, tail.size() - 2)) {
        if (c < '0' || c > '9')
            return std::nullopt;
        // Digits after the ninth are checked but dropped, so nanos can't overflow.
        if (count < 9)
            nanos = nanos * 10 + (c - '0');
        ++count;
    }
    // Pads to nine digits: .5Z has one, so eight zeros follow and it gives 500,000,000.
    for (int i = count; i < 9; ++i)
        nanos *= 10;
    return nanos;
}

} // namespace

std::optional<UtcTime> TimeReader::read(std::string_view text)
{
    constexpr std::size_t kSecond = sizeof(Second::text);
    const auto fraction = text.size() > kSecond ? fraction_of(text.substr(kSecond)) : std::nullopt;
    Second* slot = nullptr;
    // Characters 17 and 18 are the digits of the seconds and pick the slot; a fraction that was
    // read shows the text reaches that far. Times with an offset instead of Z give no fraction and
    // skip the cache.
    if (fraction && text[17] >= '0' && text[17] <= '9' && text[18] >= '0' && text[18] <= '9') {
        slot = &seconds_[static_cast<std::size_t>((text[17] - '0') * 10 + (text[18] - '0'))];
        // The date, hour and minute are compared too, as a slot is shared by the same second of
        // every minute.
        if (slot->known && same_bytes<kSecond>(text.data(), slot->text))
            return slot->start + std::chrono::nanoseconds(*fraction);
    }
    const auto t = parse_rfc3339(text);
    if (t && slot != nullptr) {
        std::memcpy(slot->text, text.data(), kSecond);
        // Only a time that parse_rfc3339 took is kept, less its fraction: 12:00:05.250 stores
        // 12:00:05, and a later .900 in that second adds 900 ms to it.
        slot->start = *t - std::chrono::nanoseconds(*fraction);
        slot->known = true;
    }
    return t;
}

bool FinderLineReader::read_written(std::string_view line, FinderFields& out, const MarkedLine* at)
{
    // Without marks from the caller, the line is marked on its own and starts at 0 in them.
    MarkedLine own{&own_marks_, 0};
    if (at == nullptr) {
        own_marks_.mark(line);
        at = &own;
    }
    Written w(line, *at->marks, at->begin);
    const bool is_message = w.lit(R"({"type":"msg","id":)");
    if (!is_message && !w.lit(R"({"type":"event","id":)"))
        return false;
    std::string_view ts, recv;
    if (!w.text() || !w.lit(R"(,"ts":)") || !w.text(&ts) || !w.lit(R"(,"recv":)") || !w.text(&recv))
        return false;
    std::string_view key;
    // Stays nullopt for an event, and for a message whose text has escapes; neither refuses the
    // line.
    std::optional<std::string_view> text;
    if (is_message) {
        if (!w.lit(R"(,"user":)") || !w.user(key) || !w.lit(R"(,"text":)") || !w.text(text) ||
            !w.emotes())
            return false;
        // Most messages end here; the optional keys are looked for only when one follows.
        if (!w.next_is('}') && !w.message_tail())
            return false;
    } else {
        std::string_view ignored;
        // An event's key is its kind. Its user is checked for form and then ignored.
        if (!w.lit(R"(,"kind":)") || !w.text(&key) || !w.lit(R"(,"user":)") || !w.user(ignored) ||
            !w.lit(R"(,"system_text":)") || !w.text())
            return false;
        if (w.maybe(R"(,"text":)") && !w.text_or_null())
            return false;
        if (!w.emotes())
            return false;
        if (w.maybe(R"(,"params":{)") && !w.maybe("}")) {
            // Names are compared as raw text, which works because w.text(&name) refuses any with
            // escapes. A repeated name refuses the line, as it does on the parser path.
            param_keys_.clear();
            do {
                std::string_view name;
                if (!w.text(&name) || !w.lit(":") || !w.text())
                    return false;
                if (std::find(param_keys_.begin(), param_keys_.end(), name) != param_keys_.end())
                    return false;
                param_keys_.push_back(name);
            } while (w.maybe(","));
            if (!w.lit("}"))
                return false;
        }
    }
    // The marks tell whether this line has a byte from 0x80 up, so UTF-8 is checked only where it
    // can fail.
    if (!w.lit("}") || !w.done() ||
        (at->marks->high_in(at->begin, at->begin + line.size()) && !is_valid_utf8(line)))
        return false;
    // The arrival time is most often the same text as the time, which reads.
    const auto t = times_.read(ts);
    // recv is not handed out, yet a bad one must refuse the line as the parser path does.
    if (!t || (recv != ts && !times_.read(recv)))
        return false;
    // Set only after the last check, so a refused line leaves `out` as it was.
    out.is_message = is_message;
    out.ts = *t;
    out.key = key;
    out.text = text;
    return true;
}

std::optional<FinderFields> FinderLineReader::read(std::string_view line, const MarkedLine* at)
{
    if (FinderFields fields; read_written(line, fields, at))
        return fields;
    if (!is_valid_utf8(line))
        return std::nullopt;
    LineParser p(line);
    if (p.peek() != '{')
        return std::nullopt;
    // The line is walked twice: once to find type, which decides the key list, and then from here
    // again with that list.
    const std::size_t start = p.pos();

    // "type" may stand anywhere; the first one decides, a second fails below.
    bool is_message = false;
    bool found = false;
    p.object(1, [&](std::string_view key) {
        if (key != "type")
            return p.skip(2);
        std::string_view tag;
        if (p.peek() != '"' || !p.string(kind_, tag))
            return p.fail("bad type");
        found = tag == "msg" || tag == "event";
        is_message = tag == "msg";
        // Ends the walk early; `found`, not object's result, tells how it went.
        return false;
    });
    if (!found)
        return std::nullopt;
    p.rewind(start);

    FinderFields out;
    out.is_message = is_message;
    // id_ and login_ are separate buffers, so reading one does not overwrite the other. out.key
    // may view them or kind_, so it should be used before the next read.
    std::optional<std::string_view> id;
    std::string_view login;
    auto user = [&](int level) {
        // Only login and name are required, in any order; the quick path wants id and color as
        // well.
        static constexpr Keys<6> kKeys{{"id", "login", "name", "color", "badges", "sub_months"},
                                       0b000110};
        return read_record(p, level, kKeys, [&](std::size_t i) {
            std::string_view v;
            switch (i) {
            case 0:
                if (p.null()) {
                    id.reset();
                    return p.ok();
                }
                if (!p.string(id_, v))
                    return false;
                id = v;
                return true;
            case 1:
                return p.string(login_, login);
            case 2:
                return text(p);
            case 3:
                return optional_text(p);
            case 4:
                return list(p, level + 1, [&] {
                    static constexpr Keys<2> kBadge{{"set", "version"}, 0b11};
                    return read_record(p, level + 2, kBadge, [&](std::size_t) { return text(p); });
                });
            default:
                return optional_uint(p, UINT32_MAX);
            }
        });
    };

    bool ok = false;
    if (is_message) {
        // Required are the first six keys, type through text; the rest may be missing.
        static constexpr Keys<13> kKeys{{"type", "id", "ts", "recv", "user", "text", "emotes",
                                         "bits", "paid", "reply_to", "action", "first_msg",
                                         "highlighted"},
                                        0b0000000111111};
        ok = read_record(p, 1, kKeys, [&](std::size_t i) {
            switch (i) {
            case 0:
            case 1:
            case 5:
                return text(p);
            case 2:
                return p.time(out.ts);
            case 3:
                return time(p);
            case 4:
                return user(2);
            case 6:
                return emote_refs(p, 2);
            case 7:
                return optional_uint(p, UINT64_MAX);
            case 8: {
                if (p.null())
                    return p.ok();
                static constexpr Keys<4> kPaid{{"amount", "currency", "level", "text"}, 0b0011};
                return read_record(p, 2, kPaid, [&](std::size_t k) {
                    double amount = 0;
                    return k == 0 ? p.number(amount) : k == 1 ? text(p) : optional_text(p);
                });
            }
            case 9: {
                if (p.null())
                    return p.ok();
                static constexpr Keys<3> kReply{{"msg_id", "user_login", "text"}, 0b111};
                return read_record(p, 2, kReply, [&](std::size_t) { return text(p); });
            }
            default:
                return flag(p);
            }
        });
    } else {
        static constexpr Keys<10> kKeys{
            {"type", "id", "ts", "recv", "kind", "user", "system_text", "text", "emotes", "params"},
            0b0001111111};
        ok = read_record(p, 1, kKeys, [&](std::size_t i) {
            switch (i) {
            case 0:
            case 1:
            case 6:
                return text(p);
            case 2:
                return p.time(out.ts);
            case 3:
                return time(p);
            case 4:
                return p.string(kind_, out.key);
            case 5:
                return user(2);
            case 7:
                return optional_text(p);
            case 8:
                return emote_refs(p, 2);
            default: {
                // params_ is kept between lines to reuse its strings, so only its first `used`
                // entries belong to this map, and the duplicate search must stop there.
                std::size_t used = 0;
                return (p.peek() != 'n' || p.fail("null map")) &&
                       p.object(2, [&](std::string_view key) {
                           const auto end = params_.begin() + static_cast<std::ptrdiff_t>(used);
                           if (std::find(params_.begin(), end, key) != end)
                               return p.fail("duplicate field");
                           if (used == params_.size())
                               params_.emplace_back();
                           params_[used++].assign(key);
                           return p.skip_string();
                       });
            }
            }
        });
    }
    if (!ok || !p.end())
        return std::nullopt;
    // Chosen after the whole record, since id and login may come in either order. The message's
    // text was only checked on this path, and out.text is not set.
    if (is_message)
        out.key = id ? *id : login;
    return out;
}

} // namespace kavre::moments_detail
