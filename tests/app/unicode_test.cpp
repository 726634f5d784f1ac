#include "app/unicode.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace kavre {
namespace {

TEST(Blank, UnicodeAndAsciiRulesOnOneTable)
{
    struct Case {
        std::string_view text;
        bool unicode, ascii;
    };
    constexpr Case kCases[] = {
        {"", true, true},
        {" \t\n\v\f\r", true, true},
        {"\xC2\xA0", true, false},                  // no-break space
        {"\xE3\x80\x80 \xE2\x80\xA8", true, false}, // ideographic space, line separator
        {"\xC2\x85", true, false},                  // next line
        {"\xE2\x80\x8B", false, false},             // zero-width space: not White_Space
        {" a ", false, false},
        {"{", false, false},
        {" \xE3\x80", false, false}, // a cut sequence is a character
        {"\x80", false, false},
    };
    for (const Case& c : kCases) {
        EXPECT_EQ(is_unicode_blank(c.text), c.unicode) << c.text;
        EXPECT_EQ(is_ascii_blank(c.text), c.ascii) << c.text;
        // Blank is exactly what trimming empties.
        EXPECT_EQ(is_unicode_blank(c.text), trim_unicode(c.text).empty()) << c.text;
    }
}

TEST(AsciiLower, OnlyAsciiLettersChange)
{
    EXPECT_EQ(ascii_lower("Twitch.TV/Some_User-9"), "twitch.tv/some_user-9");
    EXPECT_EQ(ascii_lower("\xC3\x89T\xC3\x89"), "\xC3\x89t\xC3\x89"); // É stays
}

} // namespace
} // namespace kavre
