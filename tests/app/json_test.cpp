/*
 * Checks the JSON reader and writer against exact texts, values and error messages. Most reader
 * cases go through read_pair, which decodes one small record from either an object or an array and
 * returns the value or an error. Other cases drive a Reader directly and inspect its error state
 * afterwards. The writer cases build one document in both styles, then feed formatted numbers back
 * through the reader to show that no precision is lost.
 */
#include "app/json_reader.hpp"
#include "app/json_writer.hpp"

#include <array>
#include <cmath>
#include <gtest/gtest.h>
#include <limits>

namespace kavre {
namespace {

struct Pair {
    std::string name;
    std::uint32_t count = 0;
    std::optional<std::string> note;
};

// The order matters: an entry's position is the index that read_pair's callback receives, and also
// its place in the array form, so ["y", 7, "n"] fills name, count and note.
constexpr std::array<json::Field, 3> kPairFields{{{"name", true}, {"count", false}, {"note"}}};

// array_min is the fewest elements the array form may have, the most being the number of fields;
// std::nullopt refuses that form altogether.
Result<Pair> read_pair(std::string_view text, std::optional<std::size_t> array_min = 2)
{
    return json::read_document<Pair>(text, [&](json::Reader& r) {
        Pair p;
        r.record(kPairFields, array_min, [&](std::size_t i) {
            if (i == 0)
                p.name = r.string();
            else if (i == 1)
                p.count = r.uint32();
            else
                p.note = r.optional_string();
        });
        return p;
    });
}

TEST(JsonReader, ReadsRecordsInBothForms)
{
    // The raw string leaves the escapes for the reader to decode. The unknown "extra" value must
    // be skipped whole, nesting included, and the fields arrive out of table order.
    auto obj =
        read_pair(R"( {"count": 3, "extra": {"a": [1, {"b": null}]}, "name": "x\u00e9\n"} )");
    ASSERT_TRUE(obj) << obj.error().full_text();
    EXPECT_EQ(obj->name, "x\xC3\xA9\n");
    EXPECT_EQ(obj->count, 3u);
    EXPECT_FALSE(obj->note);

    auto arr = read_pair(R"(["y", 7, "n"])");
    ASSERT_TRUE(arr) << arr.error().full_text();
    EXPECT_EQ(arr->name, "y");
    EXPECT_EQ(arr->note, "n");

    // The two escapes are one surrogate pair: 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, which is
    // four bytes in UTF-8.
    auto surrogate = read_pair(R"({"name": "\ud83d\ude00"})");
    ASSERT_TRUE(surrogate);
    EXPECT_EQ(surrogate->name, "\xF0\x9F\x98\x80");
}

TEST(JsonReader, RefusesWhatTheStrictRulesForbid)
{
    struct Case {
        std::string_view text;
        std::string_view error;
    };
    // Columns count from 1. A duplicate is placed at the opening quote of the second key (column
    // 15), a missing field at the closing brace (column 12).
    const Case cases[] = {
        {R"({"name": "a", "name": "b"})", "duplicate field `name` at line 1 column 15"},
        {R"({"count": 1})", "missing field `name` at line 1 column 12"},
        {R"({"name": "a"} x)", "trailing characters at line 1 column 15"},
        {R"({"name": "a", "count": 1.0})", "invalid type: floating point `1.0`, expected u32"},
        {R"({"name": "a", "count": 1e2})", "invalid type: floating point `1e2`, expected u32"},
        {R"({"name": "a", "count": -1})", "invalid value: integer `-1`, expected u32"},
        {R"({"name": "a", "count": 4294967296})", "invalid value: integer `4294967296`"},
        {R"({"name": "a", "count": 01})", "invalid number"},
        {R"({"name": 5})", "invalid type: number, expected a string"},
        {R"({"name": null})", "invalid type: null, expected a string"},
        {R"(["a"])", "invalid length 1, expected at least 2 elements"},
        {R"(["a", 1, null, 4])", "invalid length 4, expected at most 3 elements"},
        {R"("a")", "invalid type: string, expected struct"},
        {"", "EOF while parsing a value"},
        {"{\"name\": \"a\xff\"}", "invalid unicode in string"},
        {"{\"name\": \"a\tb\"}", "control character"},
        {R"({"name": "\ud800"})", "lone leading surrogate"},
        {R"({"name": "a",})", "key must be a string"},
        {R"({"name": "a")", "EOF while parsing an object"},
        {"\xEF\xBB\xBF{\"name\": \"a\"}", "expected value"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto r = read_pair(c.text);
        ASSERT_FALSE(r);
        // A substring match, so a case may give just the telling part of the message.
        EXPECT_NE(r.error().full_text().find(c.error), std::string::npos) << r.error().full_text();
    }
}

TEST(JsonReader, ArrayFormOnlyWhereAllowed)
{
    // Two elements would satisfy the default minimum, so the refusal here comes from std::nullopt
    // alone.
    EXPECT_FALSE(read_pair(R"(["a", 1])", std::nullopt));
}

TEST(JsonReader, ErrorPlaceCountsLines)
{
    auto r = read_pair("{\n  \"name\": \"a\",\n  \"name\": \"b\"\n}");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().full_text(), "duplicate field `name` at line 3 column 3");
}

TEST(JsonReader, DeepNestingIsRefusedNotOverflowed)
{
    // The nesting sits under an unknown key, so skipping a value has to obey the depth limit too.
    std::string deep =
        R"({"name": "a", "x": )" + std::string(100000, '[') + std::string(100000, ']') + "}";
    auto r = read_pair(deep);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().full_text().find("recursion limit"), std::string::npos);
}

TEST(JsonReader, NumbersAndTimes)
{
    json::Reader r(R"([1.5e3, -0.25, 18446744073709551615, "2024-05-01T20:03:07+02:00", "x"])");
    double a = 0, b = 0;
    std::uint64_t c = 0;
    UtcTime t{};
    r.array([&](std::size_t i) {
        switch (i) {
        case 0:
            a = r.number();
            break;
        case 1:
            b = r.number();
            break;
        case 2:
            // This is 2^64 - 1, which a double can't hold exactly.
            c = r.uint();
            break;
        case 3:
            t = r.time();
            break;
        // The last element is meant to fail: the values read before it must survive, and the error
        // stays in the reader until checked below.
        default:
            (void)r.time();
        }
    });
    EXPECT_EQ(a, 1500.0);
    EXPECT_EQ(b, -0.25);
    EXPECT_EQ(c, std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(format_rfc3339(t), "2024-05-01T18:03:07Z");
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error_text().find("invalid date-time `x`"), std::string::npos);
}

TEST(JsonWriter, PrettyAndCompactForms)
{
    auto write = [](json::Writer::Style style) {
        std::string out;
        json::Writer w(out, style);
        w.begin_object();
        w.key("a");
        // The quote, backslash, newline and control byte must be escaped, while the slash and é
        // pass through unchanged.
        w.string("q\"\\\n\x01/é");
        w.key("empty");
        w.begin_array();
        w.end_array();
        w.key("obj");
        w.begin_object();
        w.end_object();
        w.key("list");
        w.begin_array();
        w.uint(1);
        w.begin_object();
        w.key("x");
        w.number(100);
        w.end_object();
        w.end_array();
        w.key("n");
        // JSON has no NaN, so null is written.
        w.number(std::nan(""));
        w.end_object();
        return out;
    };
    EXPECT_EQ(write(json::Writer::Style::Pretty), R"({
  "a": "q\"\\\n\u0001/é",
  "empty": [],
  "obj": {},
  "list": [
    1,
    {
      "x": 100.0
    }
  ],
  "n": null
})");
    EXPECT_EQ(write(json::Writer::Style::Compact),
              R"({"a":"q\"\\\n\u0001/é","empty":[],"obj":{},"list":[1,{"x":100.0}],"n":null})");
}

TEST(JsonWriter, NumbersReadBackExactly)
{
    const double values[] = {0.1, 1.0 / 3.0, 123456789.125, 1e-7, 5e300, -2.0, 0.0};
    for (double v : values) {
        std::string out;
        json::append_number(out, v);
        SCOPED_TRACE(out);
        json::Reader r(out);
        EXPECT_EQ(r.number(), v);
        // A whole value such as -2.0 must still look like a floating point number in the text.
        EXPECT_NE(out.find_first_of(".e"), std::string::npos);
    }
    std::string out;
    // 0.10000000000000001 would read back equally well, so this pins the short form.
    json::append_number(out, 0.1);
    EXPECT_EQ(out, "0.1");
}

} // namespace
} // namespace kavre
