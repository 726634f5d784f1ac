/*
 * Trims, tests, lowercases and cuts UTF-8 text by code point. The loops rest on decode_utf8_at,
 * which reports how many bytes to step and steps at least one, so malformed text can't stall them.
 * ICU does the lowercasing of text that isn't plain ASCII. trim_unicode and first_chars return
 * views into the caller's text and are valid only as long as it is.
 */
#include "app/unicode.hpp"

#include "app/utf8.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace kavre {

bool is_unicode_white_space(char32_t cp)
{
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
           cp == 0x205F || cp == 0x3000;
}

// `pos` must lie inside `s`. A stray continuation byte, or a character cut short by the end of the
// text, gives U+FFFD with a length of 1.
char32_t decode_utf8_at(std::string_view s, std::size_t pos, std::size_t& len)
{
    auto b = static_cast<unsigned char>(s[pos]);
    if (b < 0x80) {
        len = 1;
        return b;
    }
    std::size_t n = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
    if (pos + n > s.size() || n == 1) {
        len = 1;
        return 0xFFFD;
    }
    // Keeps the payload bits of the lead byte: five, four or three for lengths 2, 3 and 4. For E2
    // 82 AC that leaves 2, and the loop makes it 0x82 and then 0x20AC, the euro sign.
    char32_t cp = b & (0x3F >> (n - 1));
    for (std::size_t i = 1; i < n; ++i)
        cp = (cp << 6) | (static_cast<unsigned char>(s[pos + i]) & 0x3F);
    len = n;
    return cp;
}

namespace {

// The start of the UTF-8 character that ends just before `end`.
std::size_t char_start_before(std::string_view s, std::size_t end)
{
    // `end` must be above zero. It goes back over three continuation bytes at most, the longest
    // tail a character can have.
    std::size_t p = end - 1;
    while (p > 0 && (static_cast<unsigned char>(s[p]) & 0xC0) == 0x80 && end - p < 4)
        --p;
    return p;
}

} // namespace

std::string_view trim_unicode(std::string_view text)
{
    while (!text.empty()) {
        std::size_t len = 0;
        if (!is_unicode_white_space(decode_utf8_at(text, 0, len)))
            break;
        text.remove_prefix(len);
    }
    while (!text.empty()) {
        std::size_t start = char_start_before(text, text.size());
        std::size_t len = 0;
        char32_t cp = decode_utf8_at(text, start, len);
        // The character must end exactly where the text does; otherwise the tail is malformed and
        // trimming stops there.
        if (start + len != text.size() || !is_unicode_white_space(cp))
            break;
        text.remove_suffix(len);
    }
    return text;
}

// Empty text counts as blank.
bool is_unicode_blank(std::string_view text)
{
    for (std::size_t pos = 0, len = 0; pos < text.size(); pos += len) {
        if (!is_unicode_white_space(decode_utf8_at(text, pos, len)))
            return false;
    }
    return true;
}

bool is_ascii_blank(std::string_view text)
{
    for (char c : text) {
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v')
            return false;
    }
    return true;
}

std::string ascii_lower(std::string_view text)
{
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c + 32);
    return out;
}

std::string unicode_lower(std::string_view text)
{
    bool ascii = true;
    for (char c : text)
        ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    // Plain ASCII needs neither ICU nor the trip through UTF-16.
    if (ascii)
        return ascii_lower(text);
    std::string valid = is_valid_utf8(text) ? std::string(text) : utf8_lossy(text);
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(valid);
    // The root locale makes the result independent of the user's language; Turkish rules would
    // turn "I" into a dotless "ı".
    u.toLower(icu::Locale::getRoot());
    std::string out;
    u.toUTF8String(out);
    return out;
}

std::string_view first_chars(std::string_view text, std::size_t max_chars)
{
    std::size_t pos = 0;
    for (std::size_t count = 0; pos < text.size() && count < max_chars; ++count) {
        std::size_t len = 0;
        (void)decode_utf8_at(text, pos, len);
        pos += len;
    }
    // `pos` stands on a character boundary in valid text: for "né!" and a limit of 2 it steps one
    // byte, then two, and the first three bytes are returned.
    return text.substr(0, pos);
}

} // namespace kavre
