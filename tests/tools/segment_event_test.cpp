/*
 * JSON texts and wrapper lines are fed to read_segment_event and read_wrapper_line, and the
 * decoded values are compared whole. A wrapper line has three possible outcomes: an error, a
 * success without an event for ordinary Streamlink output, or a success with an event. The tests
 * check the outer result before the optional inside it, since reading either one when it is empty
 * would be invalid. Only lines of kind seg carry a SegmentEvent, held to the same rules as the
 * bare JSON form.
 */
#include "tools/segment_event.hpp"

#include <gtest/gtest.h>

namespace kavre {
namespace {

// A text that doesn't parse fails the test but still yields a time, the default UtcTime, so the
// comparison that follows can run.
UtcTime utc(std::string_view text)
{
    auto t = parse_rfc3339(text);
    EXPECT_TRUE(t) << text;
    return t.value_or(UtcTime{});
}

TEST(SegmentEvent, ReadsTheFieldsOfASegEvent)
{
    struct Case {
        const char* json;
        SegmentEvent expected;
    };
    // A date may be absent or null, and both give nullopt. Whole numbers are accepted for dur and
    // wall, num may be negative and reaches up to INT64_MAX, and unknown keys are skipped. The
    // date 12:00:00.5 at +02:00 is stored as 10:00:00.5 UTC. The array form takes num, date, dur,
    // ad and wall by position.
    const Case cases[] = {
        {R"({"t": "seg", "num": 5, "date": null, "dur": 2, "ad": false, "wall": 12.5})",
         {5, std::nullopt, 2.0, false, 12.5}},
        {R"({"num": 5, "dur": 2.0, "ad": true, "wall": 12})", {5, std::nullopt, 2.0, true, 12.0}},
        {R"({"num": -3, "date": "2025-03-04T12:00:00.5+02:00", "dur": 0.0, "ad": false,
             "wall": 1.5, "extra": {"x": [1]}})",
         {-3, utc("2025-03-04T10:00:00.5Z"), 0.0, false, 1.5}},
        {R"({"num": 9223372036854775807, "date": "2026-12-13T08:29:14.795000+00:00",
             "dur": 1.0, "ad": false, "wall": 1797150558.7401745})",
         {INT64_MAX, utc("2026-12-13T08:29:14.795Z"), 1.0, false, 1797150558.7401745}},
        {R"([7, null, 1.5, true, 3.25])", {7, std::nullopt, 1.5, true, 3.25}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        auto e = read_segment_event(c.json);
        ASSERT_TRUE(e) << e.error().full_text();
        EXPECT_EQ(*e, c.expected);
    }
}

TEST(SegmentEvent, RefusesEventsThatBreakTheFieldRules)
{
    // num must be written as an integer, so 5.0 and 5e0 are refused although their value is whole,
    // and 9223372036854775808 is one more than fits. Only date may be left out. A date needs its
    // offset, ad must be a real boolean and not 0, and a repeated key is an error, not a choice
    // between the two values.
    const char* const cases[] = {
        R"({"num": 5.0, "dur": 2, "ad": false, "wall": 1})",
        R"({"num": 5e0, "dur": 2, "ad": false, "wall": 1})",
        R"({"num": 9223372036854775808, "dur": 2, "ad": false, "wall": 1})",
        R"({"num": "5", "dur": 2, "ad": false, "wall": 1})",
        R"({"num": 5, "dur": 2, "wall": 1})",
        R"({"num": 5, "dur": 2, "ad": 0, "wall": 1})",
        R"({"num": 5, "dur": "2", "ad": false, "wall": 1})",
        R"({"num": 5, "dur": 2, "ad": false})",
        R"({"num": 5, "date": "2025-03-04T12:00:00", "dur": 2, "ad": false, "wall": 1})",
        R"({"num": 5, "date": 17, "dur": 2, "ad": false, "wall": 1})",
        R"({"num": 5, "num": 6, "dur": 2, "ad": false, "wall": 1})",
        R"({"num": 5, "dur": NaN, "ad": false, "wall": 1})",
        R"([7, null, 1.5, true])",
        R"("seg")",
    };
    for (const char* json : cases) {
        SCOPED_TRACE(json);
        EXPECT_FALSE(read_segment_event(json));
    }
}

TEST(WrapperLine, TellsEventsFromStreamlinkOutput)
{
    // The marker counts only at the very start of the line, in capitals and with the space after
    // it. Without that space even "@@KAVRE" followed by valid JSON is ordinary output, and
    // ordinary output is not an error.
    for (const char* line :
         {"[cli][info] Opening stream: 720p (hls)", "", "@@KAVRE", "@@KAVRE{\"t\": \"hooked\"}",
          " @@KAVRE {\"t\": \"hooked\"}", "@@kavre {\"t\": \"hooked\"}"}) {
        SCOPED_TRACE(line);
        auto event = read_wrapper_line(line);
        ASSERT_TRUE(event);
        EXPECT_FALSE(event->has_value());
    }
}

TEST(WrapperLine, ReadsEachKind)
{
    struct Case {
        const char* line;
        WrapperEventKind kind;
        const char* err;
    };
    // A line may end in \n, \r\n or nothing. The hook_error text is escaped twice, for C++ and for
    // JSON, so the expected err has plain quotes. An unknown kind becomes Other, and its err of 5
    // is neither an error nor copied, so newer kinds don't break the reader.
    const Case cases[] = {
        {"@@KAVRE {\"t\": \"hooked\", \"wall\": 1797150558.26}\n", WrapperEventKind::Hooked, ""},
        {"@@KAVRE {\"t\": \"hook_error\", \"err\": \"ModuleNotFoundError(\\\"No module named "
         "'streamlink.stream.hls.hls'\\\")\", \"wall\": 1.0}\r\n",
         WrapperEventKind::HookError,
         "ModuleNotFoundError(\"No module named 'streamlink.stream.hls.hls'\")"},
        {"@@KAVRE {\"t\": \"parent_gone\", \"wall\": 1.0}", WrapperEventKind::ParentGone, ""},
        {"@@KAVRE {\"t\": \"stopping\", \"wall\": 1.0}", WrapperEventKind::Stopping, ""},
        {"@@KAVRE {\"t\": \"later_kind\", \"err\": 5}", WrapperEventKind::Other, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        auto event = read_wrapper_line(c.line);
        ASSERT_TRUE(event) << event.error().full_text();
        ASSERT_TRUE(event->has_value());
        EXPECT_EQ((*event)->kind, c.kind);
        EXPECT_EQ((*event)->err, c.err);
        EXPECT_FALSE((*event)->segment);
    }
}

TEST(WrapperLine, ReadsASegLineAsTheWrapperWritesIt)
{
    // The line ending must be dropped before the JSON is read, and the six-digit fraction .795000
    // at +00:00 is the same instant as .795Z.
    auto event = read_wrapper_line(
        "@@KAVRE {\"t\": \"seg\", \"num\": 4, \"date\": \"2026-12-13T08:29:14.795000+00:00\", "
        "\"dur\": 1.0, \"ad\": true, \"wall\": 1797150558.7401745}\r\n");
    ASSERT_TRUE(event) << event.error().full_text();
    ASSERT_TRUE(event->has_value());
    EXPECT_EQ((*event)->kind, WrapperEventKind::Seg);
    EXPECT_EQ((*event)->segment,
              (SegmentEvent{4, utc("2026-12-13T08:29:14.795Z"), 1.0, true, 1797150558.7401745}));
}

TEST(WrapperLine, MarkerLinesThatCantBeReadAreErrors)
{
    // Once the marker and its space are there, the rest must be one complete JSON object with a
    // string t. So "@@KAVRE " is an error where "@@KAVRE" was plain output. The array form that a
    // bare segment event allows is refused here, and a bad field such as num 1.5 makes the whole
    // line fail.
    for (const char* line : {"@@KAVRE ", "@@KAVRE {\"t\": \"seg\"", "@@KAVRE {\"wall\": 1}",
                             "@@KAVRE [\"seg\", 1]", "@@KAVRE {\"t\": 3}",
                             "@@KAVRE {\"t\": \"seg\", \"num\": 1.5, \"dur\": 1, \"ad\": false, "
                             "\"wall\": 1}",
                             "@@KAVRE {\"t\": \"hooked\"} trailing"}) {
        SCOPED_TRACE(line);
        EXPECT_FALSE(read_wrapper_line(line));
    }
}

} // namespace
} // namespace kavre
