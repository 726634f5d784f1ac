/*
 * Checks, repairs and builds UTF-8. The validator and the lossy copy step through text with the
 * same sequence check, so they agree on which bytes are broken, and text that passes is copied
 * unchanged. Appending a code point goes the other way, swapping a value UTF-8 cannot carry before
 * it is encoded.
 */
#include "app/utf8.hpp"

namespace kavre {

namespace {

// Length of the valid sequence at s[i], or 0 when it is invalid (overlong forms, surrogates and
// values past U+10FFFF are invalid).
std::size_t valid_sequence(std::string_view s, std::size_t i)
{
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    if (c < 0x80)
        return 1;
    std::size_t n = s.size() - i;
    auto cont = [&](std::size_t k) { return (b(k) & 0xC0) == 0x80; };
    // 0xC0 and 0xC1 are left out: they could only spell values below 0x80, which take one byte.
    if (c >= 0xC2 && c <= 0xDF)
        return n >= 2 && cont(i + 1) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
        if (n < 3 || !cont(i + 1) || !cont(i + 2))
            return 0;
        // E0 9F BF would spell U+07FF, which fits in two bytes.
        if (c == 0xE0 && b(i + 1) < 0xA0)
            return 0;
        // ED A0 80 would spell U+D800, the first surrogate.
        if (c == 0xED && b(i + 1) > 0x9F)
            return 0;
        return 3;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        if (n < 4 || !cont(i + 1) || !cont(i + 2) || !cont(i + 3))
            return 0;
        if (c == 0xF0 && b(i + 1) < 0x90)
            return 0;
        // F4 90 80 80 would spell U+110000, one past the last code point.
        if (c == 0xF4 && b(i + 1) > 0x8F)
            return 0;
        return 4;
    }
    return 0;
}

} // namespace

bool is_valid_utf8(std::string_view s)
{
    std::size_t i = 0;
    while (i < s.size()) {
        // ASCII runs eight bytes at a time.
        while (i + 8 <= s.size()) {
            // Copied instead of read through a cast pointer, since s.data() + i need not be
            // aligned for an eight-byte load.
            unsigned long long word;
            __builtin_memcpy(&word, s.data() + i, 8);
            if (word & 0x8080808080808080ULL)
                break;
            i += 8;
        }
        if (i >= s.size())
            break;
        std::size_t n = valid_sequence(s, i);
        if (n == 0)
            return false;
        i += n;
    }
    return true;
}

std::string utf8_lossy(std::string_view s)
{
    if (is_valid_utf8(s))
        return std::string(s);
    std::string out;
    out.reserve(s.size() + 8);
    std::size_t i = 0;
    while (i < s.size()) {
        std::size_t n = valid_sequence(s, i);
        if (n == 0) {
            // E2 82 followed by 'A' gives one U+FFFD and then 'A'.
            out += "\xEF\xBF\xBD";
            ++i;
            // Skip the continuation bytes of the broken sequence, as one replacement.
            while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80)
                ++i;
        } else {
            out.append(s.substr(i, n));
            i += n;
        }
    }
    return out;
}

void append_utf8(std::string& out, char32_t cp)
{
    if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF)
        cp = 0xFFFD;
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        // U+20AC goes out as E2 82 AC: its top 4 bits, then 6 and 6.
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

} // namespace kavre
