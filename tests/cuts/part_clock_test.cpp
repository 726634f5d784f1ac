#include "cuts/part_clock.hpp"

#include "library/names.hpp"

#include <gtest/gtest.h>

namespace kavre {
namespace {

namespace fs = std::filesystem;

const fs::path kBase = fs::path("/rec") / "Show";

// Two parts. The first, 60 video seconds, met three jumps of the stream's clock: 5 s at video
// second 10, which its video holds as a still picture, then 12 s at 20 and 30 s at 40, which it
// leaves out. The second, 20 s, follows a reconnect that lost 100 s of the stream.
RecordingInfo jumpy_record()
{
    RecordingInfo info;
    Part first;
    first.index = 1;
    first.file = "Show.parts/part001.ts";
    first.video_secs = 60;
    Part second;
    second.index = 2;
    second.file = "Show.parts/part002.ts";
    second.video_offset_secs = 60;
    second.video_secs = 20;
    info.parts = {first, second};
    for (auto [video, stream] : {std::pair{10.0, 5.0}, {20.0, 12.0}, {40.0, 30.0}, {60.0, 100.0}}) {
        Gap gap;
        gap.video_secs = video;
        gap.stream_secs = stream;
        info.gaps.push_back(gap);
    }
    return info;
}

TEST(PartClock, AJumpTheVideoLeavesOutMovesTheRestOfItsPartOnTheFilesClock)
{
    const RecordingInfo info = jumpy_record();
    // On its own clock the first part's file runs 0-20 (with the held jump), 32-52 and 82-102.
    EXPECT_EQ(part_stretches(info), (std::vector<PartStretch>{{0, 0, 20, 0, false},
                                                              {0, 20, 40, 32, true},
                                                              {0, 40, 60, 82, true},
                                                              {1, 60, 80, 0, false}}));

    const fs::path one = sibling_path(kBase, "Show.parts/part001.ts");
    const fs::path two = sibling_path(kBase, "Show.parts/part002.ts");
    EXPECT_EQ(
        part_slices_for_range(info, RecordingPlace{kBase}, 15, 65),
        (std::vector<PartSlice>{
            {one, 15, 5, true}, {one, 32, 20, true}, {one, 82, 20, true}, {two, 0, 5, false}}));
    // A range that ends on a jump takes nothing after it.
    EXPECT_EQ(part_slices_for_range(info, RecordingPlace{kBase}, 5, 20.03),
              (std::vector<PartSlice>{{one, 5, 15, true}}));

    struct At {
        double video;
        std::optional<LocalSource> held;
    };
    const At cases[] = {
        {-0.005, LocalSource{one, -0.005, true}},
        {19.99, LocalSource{one, 19.99, true}},
        {20, LocalSource{one, 32, true}},
        {45, LocalSource{one, 87, true}},
        {60, LocalSource{two, 0, false}},
        {79.99, LocalSource{two, 19.99, false}},
        {80, std::nullopt},
    };
    for (const At& c : cases) {
        SCOPED_TRACE(c.video);
        const auto held = part_file_at(info, RecordingPlace{kBase}, c.video);
        ASSERT_EQ(held.has_value(), c.held.has_value());
        if (!held)
            continue;
        EXPECT_EQ(held->path, c.held->path);
        EXPECT_NEAR(held->offset, c.held->offset, 1e-9);
        EXPECT_EQ(held->clock_jumps, c.held->clock_jumps);
    }
}

} // namespace
} // namespace kavre
