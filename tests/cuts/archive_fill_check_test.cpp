/*
 * Tests the check that compares a filled video's decoded pictures with the fill's plan, along with
 * the two helpers that pick what to decode and read ffprobe's text. The first test builds a
 * synthetic video that matches its plan, lets one fault at a time alter it, and expects a mismatch
 * sentence or none. The second gives fixed inputs to the window and parsing helpers. Pictures are
 * plain values here, so a case depends on times, keyframe flags, sizes and counts alone.
 */
#include "cuts/archive_fill_check.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace kavre {
namespace {

constexpr double kCheckFrame = 1.0 / 30;

// A filled video's decoded pictures at 30 a second, as the fill plans it: the recording's own
// 90 pictures (a keyframe every 60), a span of 180 at its start, one of 300 after 60 of the
// recording's and the recording's last 30; each span and each part of the recording begins with
// a keyframe, and each join puts `join_secs` between two pictures beside a picture's time.
struct FillCheckCase {
    std::vector<FillSeenPicture> pictures;
    std::vector<FillSpanPlan> plans;
};
FillCheckCase fill_check_video(double join_secs = 0.021)
{
    FillCheckCase made;
    // The first picture stands at 0.066 while the plan starts at 0, so the check has to accept a
    // constant offset between decoded and planned times.
    double t = 0.066;
    double planned = 0;
    auto add = [&](std::size_t count, bool span) {
        if (span)
            made.plans.push_back({planned, count});
        for (std::size_t j = 0; j < count; ++j) {
            // j restarts with each run, which is what puts a keyframe at its head: the 30-picture
            // tail has one, the 300-picture span five.
            made.pictures.push_back({t, j % 60 == 0, 320, 180});
            t += kCheckFrame;
        }
        t += join_secs;
        // Joins are left out of the planned time, so decoded times drift from it. The second span
        // is planned at (180 + 60) / 30 = 8 s, but its first picture is at 0.066 + 8 + 2 * 0.021 =
        // 8.108 s, more than one picture's time past the plan even without the offset.
        planned += static_cast<double>(count) * kCheckFrame;
    };
    add(180, true);
    add(60, false);
    add(300, true);
    add(30, false);
    return made;
}

TEST(ArchiveFillCheck, RefusesSpansWhosePicturesArentAsPlanned)
{
    // The first picture of the second span.
    constexpr std::size_t kSecondSpan = 240;
    struct Fault {
        const char* what;
        std::function<void(FillCheckCase&)> make;
        bool refused;
    };
    // Accepted cases come first, as they bound how strict the check may be: joins of 0.1 s put the
    // second span 0.2 s further on, and a keyframe three pictures before a span must not be taken
    // for its start.
    const Fault faults[] = {
        {"none", [](FillCheckCase&) {}, false},
        {"joins that move what follows by a tenth of a second each",
         [](FillCheckCase& c) { c = fill_check_video(0.1); }, false},
        {"a keyframe of the recording's own just before a span",
         [](FillCheckCase& c) { c.pictures[kSecondSpan - 3].key = true; }, false},
        {"a picture too many at a span's end",
         [](FillCheckCase& c) {
             auto& p = c.pictures;
             // What follows the span moves on by one picture before the insert, while the indexes
             // still fit. The extra picture then has a free slot at the old spacing, so times stay
             // in order and the span has 301 pictures.
             for (std::size_t k = kSecondSpan + 300; k < p.size(); ++k)
                 p[k].time += kCheckFrame;
             p.insert(p.begin() + kSecondSpan + 300,
                      {p[kSecondSpan + 299].time + kCheckFrame, false, 320, 180});
         },
         true},
        {"a picture missing inside a span",
         [](FillCheckCase& c) { c.pictures.erase(c.pictures.begin() + kSecondSpan + 100); }, true},
        {"a span's first picture not decoded",
         [](FillCheckCase& c) { c.pictures.erase(c.pictures.begin() + kSecondSpan); }, true},
        {"one picture too many in a span and one too few in the other",
         [](FillCheckCase& c) {
             auto& p = c.pictures;
             // The total stays 570, so a count over the whole video would miss this: the spans
             // hold 179 and 301 pictures. After the erase the second span starts at index 239,
             // hence the -1 and -2 below, and the added picture sits half a picture's time after
             // its neighbour.
             p.erase(p.begin() + 100);
             p.insert(p.begin() + kSecondSpan + 150 - 1,
                      {p[kSecondSpan + 150 - 2].time + kCheckFrame / 2, false, 320, 180});
         },
         true},
        {"a span's pictures at another size",
         [](FillCheckCase& c) {
             for (std::size_t k = kSecondSpan; k < kSecondSpan + 300; ++k)
                 c.pictures[k].height = 144, c.pictures[k].width = 256;
         },
         true},
        {"a span's last picture at another height",
         [](FillCheckCase& c) { c.pictures[kSecondSpan + 299].height = 144; }, true},
        {"two pictures of a span at one time",
         [](FillCheckCase& c) {
             c.pictures[kSecondSpan + 11].time = c.pictures[kSecondSpan + 10].time;
         },
         true},
        {"a span placed a second late",
         [](FillCheckCase& c) {
             // The shift runs to the end of the video, so the span's count and inner spacing stay
             // right and only its place against the plan is wrong.
             for (std::size_t k = kSecondSpan; k < c.pictures.size(); ++k)
                 c.pictures[k].time += 1;
         },
         true},
        {"nothing decoded", [](FillCheckCase& c) { c.pictures.clear(); }, true},
    };
    for (const Fault& fault : faults) {
        SCOPED_TRACE(fault.what);
        // Built afresh for each fault, since the faults edit the pictures in place.
        FillCheckCase c = fill_check_video();
        fault.make(c);
        const auto said = fill_pictures_mismatch(c.pictures, c.plans, 320, 180, kCheckFrame);
        EXPECT_EQ(said.has_value(), fault.refused) << said.value_or("");
    }
}

TEST(ArchiveFillCheck, DecodesEachSpanWithASecondAroundItAndReadsFfprobesLines)
{
    // A plan is a start in seconds and a picture count. 300 pictures from 7 s end at 17, giving 6
    // to 18; the first window can't begin before 0. The last two would be 39 to 42 and 40.5 to
    // 43.5, and as they overlap they become one, 39 to 43.5.
    const auto windows = fill_check_windows({{0, 90}, {7, 300}, {40, 30}, {41.5, 30}}, kCheckFrame);
    const std::vector<std::pair<double, double>> expected = {{0, 4}, {6, 18}, {39, 43.5}};
    ASSERT_EQ(windows.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_NEAR(windows[i].first, expected[i].first, 1e-9) << i;
        EXPECT_NEAR(windows[i].second, expected[i].second, 1e-9) << i;
    }

    const auto pictures =
        parse_fill_pictures("key_frame=1|best_effort_timestamp_time=6.087000|width=320|height="
                            "180|\n"
                            "key_frame=0|best_effort_timestamp_time=N/A|width=320|height=180\n"
                            "\n"
                            "height=144|width=256|key_frame=0|best_effort_timestamp_time=6.12\r\n"
                            "garbage\n");
    // Two of the five lines give a picture. The one without a time, the empty one and the garbage
    // are dropped, while a trailing bar, another field order and a CRLF ending are accepted.
    ASSERT_EQ(pictures.size(), 2u);
    EXPECT_TRUE(pictures[0].key);
    EXPECT_NEAR(pictures[0].time, 6.087, 1e-9);
    EXPECT_EQ(pictures[0].width, 320u);
    EXPECT_EQ(pictures[0].height, 180u);
    EXPECT_FALSE(pictures[1].key);
    EXPECT_NEAR(pictures[1].time, 6.12, 1e-9);
    EXPECT_EQ(pictures[1].width, 256u);
    EXPECT_EQ(pictures[1].height, 144u);
}

} // namespace
} // namespace kavre
