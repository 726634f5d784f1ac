#include "platforms/site_text.hpp"

#include "app/utf8.hpp"
#include "platforms/address.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace kavre::site_text {

namespace {

bool is_white_space(char32_t cp)
{
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
           cp == 0x205F || cp == 0x3000;
}

// Decodes the code point starting at `pos` of valid UTF-8; its length goes to `len`.
char32_t decode_at(std::string_view s, std::size_t pos, std::size_t& len)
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
    char32_t cp = b & (0x3F >> (n - 1));
    for (std::size_t i = 1; i < n; ++i)
        cp = (cp << 6) | (static_cast<unsigned char>(s[pos + i]) & 0x3F);
    len = n;
    return cp;
}

// The start of the UTF-8 character that ends just before `end`.
std::size_t char_start_before(std::string_view s, std::size_t end)
{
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
        if (!is_white_space(decode_at(text, 0, len)))
            break;
        text.remove_prefix(len);
    }
    while (!text.empty()) {
        std::size_t start = char_start_before(text, text.size());
        std::size_t len = 0;
        char32_t cp = decode_at(text, start, len);
        if (start + len != text.size() || !is_white_space(cp))
            break;
        text.remove_suffix(len);
    }
    return text;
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
    if (ascii)
        return ascii_lower(text);
    std::string valid = is_valid_utf8(text) ? std::string(text) : utf8_lossy(text);
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(valid);
    u.toLower(icu::Locale::getRoot());
    std::string out;
    u.toUTF8String(out);
    return out;
}

bool starts_with(std::string_view text, std::string_view prefix)
{
    return text.substr(0, prefix.size()) == prefix;
}

std::string_view first_chars(std::string_view text, std::size_t max_chars)
{
    std::size_t pos = 0;
    for (std::size_t count = 0; pos < text.size() && count < max_chars; ++count) {
        std::size_t len = 0;
        (void)decode_at(text, pos, len);
        pos += len;
    }
    return text.substr(0, pos);
}

namespace {

bool is_alnum(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool is_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

void blank(std::string& text, std::size_t from, std::size_t to)
{
    for (std::size_t i = from; i < to; ++i)
        text[i] = ' ';
}

} // namespace

std::string failure_words(std::string_view text)
{
    std::string words = ascii_lower(text);
    // Addresses: from the scheme to the next white space or quote.
    for (std::size_t at = words.find("://"); at != std::string::npos;
         at = words.find("://", at + 1)) {
        std::size_t start = at;
        while (start > 0 && (is_alnum(words[start - 1]) || words[start - 1] == '+' ||
                             words[start - 1] == '-' || words[start - 1] == '.'))
            --start;
        std::size_t end = at + 3;
        while (end < words.size() && !is_space(words[end]) && words[end] != '"' &&
               words[end] != '\'' && words[end] != '<' && words[end] != '>')
            ++end;
        blank(words, start, end);
        at = end > at ? end - 1 : at;
    }
    // yt-dlp's "[extractor] id: message": the id is a site's name for the thing asked about.
    for (std::size_t open = words.find('['); open != std::string::npos;
         open = words.find('[', open + 1)) {
        std::size_t close = words.find(']', open);
        if (close == std::string::npos)
            break;
        if (close + 1 >= words.size() || words[close + 1] != ' ')
            continue;
        std::size_t id_start = close + 2;
        std::size_t id_end = id_start;
        while (id_end < words.size() && !is_space(words[id_end]))
            ++id_end;
        if (id_end > id_start && words[id_end - 1] == ':')
            blank(words, open, id_end);
    }
    return words;
}

bool has_failure_word(std::string_view words, std::string_view word)
{
    bool digits_only = !word.empty();
    for (char c : word)
        digits_only = digits_only && c >= '0' && c <= '9';
    for (std::size_t at = words.find(word); at != std::string_view::npos;
         at = words.find(word, at + 1)) {
        if (!digits_only)
            return true;
        bool before = at > 0 && is_alnum(words[at - 1]);
        std::size_t after = at + word.size();
        bool behind = after < words.size() && is_alnum(words[after]);
        if (!before && !behind)
            return true;
    }
    return false;
}

std::optional<UtcTime> parse_site_time(std::string_view text)
{
    constexpr std::string_view kMinus = "\xE2\x88\x92";
    std::size_t minus = text.rfind(kMinus);
    if (minus == std::string_view::npos)
        return parse_rfc3339(text);
    std::string ascii(text.substr(0, minus));
    ascii += '-';
    ascii += text.substr(minus + kMinus.size());
    return parse_rfc3339(ascii);
}

bool is_safe_stream_address(std::string_view address)
{
    for (std::size_t pos = 0; pos < address.size();) {
        std::size_t len = 0;
        char32_t cp = decode_at(address, pos, len);
        if (cp <= 0x20 || (cp >= 0x7F && cp <= 0x9F) || is_white_space(cp))
            return false;
        pos += len;
    }
    if (!is_valid_utf8(address))
        return false;
    auto url = parse_web_address(address);
    return url && (url->scheme == "http" || url->scheme == "https") && url->has_host();
}

} // namespace kavre::site_text
