/*
 * Gives the site readers shared rules for matching text, sorting failure messages, reading times
 * and judging stream addresses. failure_words and has_failure_word work as a pair: the first
 * lowers and blanks the text, and the second searches the result, so the words searched for must
 * be in lower case. Nothing is kept between calls.
 */
#include "platforms/site_text.hpp"

#include "app/utf8.hpp"
#include "platforms/address.hpp"

namespace kavre::site_text {

// substr shortens itself to the text, so a text shorter than the prefix compares unequal. An empty
// prefix matches everything.
bool starts_with(std::string_view text, std::string_view prefix)
{
    return text.substr(0, prefix.size()) == prefix;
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

// Overwrites instead of erasing, so positions found earlier stay right and the words on either
// side don't run together. to must not exceed the text's size.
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
        // Steps to the last blanked character, so that the loop's at + 1 resumes exactly at end.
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
        // "[site] abc: error 429" loses everything up to the colon and keeps "error 429". "[info]
        // retry later" stays whole, because "retry" doesn't end in a colon.
        if (id_end > id_start && words[id_end - 1] == ':')
            blank(words, open, id_end);
    }
    return words;
}

// Other words match anywhere, so "block" is found in "blocked". A number hidden in a longer one is
// passed over and the search continues: in "x429 429" the second one counts. An empty word isn't
// treated as a number and is always found.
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
    // The last minus is the one replaced, since the offset stands at the end of the text. With it
    // rewritten, 10:00 at an offset of minus two hours parses as 12:00 UTC.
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
    // Goes by code point and not by byte: the second byte of "À" is 0x80, which would look like a
    // control character if bytes were tested one at a time.
    for (std::size_t pos = 0; pos < address.size();) {
        std::size_t len = 0;
        char32_t cp = decode_utf8_at(address, pos, len);
        if (cp <= 0x20 || (cp >= 0x7F && cp <= 0x9F) || is_unicode_white_space(cp))
            return false;
        pos += len;
    }
    // The loop above judges only decoded values, so malformed bytes need this test of their own.
    if (!is_valid_utf8(address))
        return false;
    auto url = parse_web_address(address);
    return url && (url->scheme == "http" || url->scheme == "https") && url->has_host();
}

} // namespace kavre::site_text
