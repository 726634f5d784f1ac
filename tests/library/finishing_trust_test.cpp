// What finishing takes on trust and what it doesn't: a count that failed is no count, whatever
// ffprobe's words, and a file at the video's name is the recording's video only when all of it
// is the recording's own.
#include "library/finishing.hpp"

#include "library/finishing_fixture.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kavre::finishing_test {
namespace {

// An ffprobe that can't open any part, as a broken one does: its last line is the one ffprobe
// gives a file of no container it knows.
class FinishingWithFailingFfprobe : public Finishing {
protected:
    void SetUp() override
    {
        Finishing::SetUp();
        const fs::path script = dir_ / "failing-ffprobe";
        test::write_text(script, "#!/bin/sh\nfor last; do :; done\n"
                                 "echo \"$last: Invalid data found when processing input\" >&2\n"
                                 "exit 1\n");
        fs::permissions(script, fs::perms::owner_all);
        failing_.emplace("KAVRE_FFPROBE", script.string());
    }

    std::optional<test::ScopedEnv> failing_;
};

// Parts of the shape captures give (counted by the program itself beside ffprobe's look at
// their streams) and of another (counted by ffprobe alone) hold pictures and sound that ffmpeg
// copies: an ffprobe that fails on them is a count that failed, never parts that hold no media.
// The finish fails with the count's sentence and keeps the parts; a short copy at the video's
// name is never taken for the video.
TEST_F(FinishingWithFailingFfprobe, ACountThatFailedIsNoCountOfNoMedia)
{
    const fs::path folder = dir_ / "segments";
    const std::string captured = joined_bytes(clock_segments(folder, {"a", 10, 0}));
    const std::string short_copy = (dir_ / "short.mp4").string();
    struct Case {
        std::string name;
        bool captures_shape;
        bool short_copy_at_name;
    };
    const Case cases[] = {
        {"a capture's parts", true, false},
        {"a capture's parts, a short copy at the name", true, true},
        {"parts of another shape", false, false},
        {"parts of another shape, a short copy at the name", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir_ / "Chan - Rec.parts");
        fs::remove(video_path_for(base_));
        request_.info.parts.clear();
        if (c.captures_shape) {
            add_part_bytes(1, captured, 10.0);
        } else {
            add_part(1, 0);
            add_part(2, 1);
        }
        std::string at_name;
        if (c.short_copy_at_name) {
            make_media(short_copy, {"-i", (dir_ / request_.info.parts[0].file).string(),
                                    "-frames:v", "5", "-c", "copy", "-f", "mp4"});
            at_name = test::read_text(short_copy);
            test::write_text(video_path_for(base_), at_name);
        }

        const FinishOutcome out = finish();
        EXPECT_FALSE(out.status.ok());
        EXPECT_TRUE(out.info.failure);
        EXPECT_TRUE(out.info.files.video.empty());
        for (const auto& part : out.info.parts) {
            EXPECT_TRUE(fs::exists(dir_ / part.file)) << part.file;
            EXPECT_FALSE(part.left_out) << part.file;
        }
        if (c.short_copy_at_name)
            EXPECT_TRUE(test::read_text(video_path_for(base_)) == at_name); // byte for byte
        else
            EXPECT_FALSE(fs::exists(video_path_for(base_)));
    }
}

// A file at the video's name is taken for the video only when it holds each part's first and
// last pictures and sound frames where that part lies in it, and just as many pictures and sound
// frames as the parts: the recording's own video, left there by a finish a kill stopped before
// its record said "done", is taken; a file that begins as the recording and goes on as another
// source of the same size and length, one that ends as another, and one that holds the whole
// recording and more are left as they are.
TEST_F(Finishing, AFileAtTheVideosNameIsTakenOnlyWhenAllOfItIsTheRecordings)
{
    const fs::path folder = dir_ / "segments";
    const auto own = clock_segments(folder, {"r", 10, 0});
    // Another source of the same size, length and packets, and one that runs a second longer.
    const auto other = clock_segments(folder, {"o", 10, 0, false, 660, "testsrc"});
    const auto longer = clock_segments(folder, {"p", 11, 0, false, 660, "testsrc"});
    ASSERT_EQ(own.size(), 10u);
    ASSERT_EQ(other.size(), 10u);
    ASSERT_EQ(longer.size(), 11u);
    const auto slice = [](const std::vector<fs::path>& from, std::size_t first, std::size_t end) {
        return std::vector<fs::path>(from.begin() + static_cast<std::ptrdiff_t>(first),
                                     from.begin() + static_cast<std::ptrdiff_t>(end));
    };
    // An MP4 of the segments' bytes one after the other, by stream copy.
    const auto video_of = [&](std::vector<fs::path> segments) {
        const fs::path ts = dir_ / "made.ts";
        const fs::path mp4 = dir_ / "made.mp4";
        test::write_text(ts, joined_bytes(segments));
        make_media(mp4, {"-i", ts.string(), "-c", "copy", "-bsf:a", "aac_adtstoasc", "-f", "mp4"});
        return test::read_text(mp4);
    };
    const auto then = [](std::vector<fs::path> a, const std::vector<fs::path>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    const std::string other_video =
        "A file named \"Chan - Rec.mp4\" is already where the video goes, and it isn't this "
        "recording's video, so Kavre left it as it is. Move or rename that file, then try again.";

    // The recording's own video, as finishing made it.
    add_part_bytes(1, joined_bytes(slice(own, 0, 5)), 5.0);
    add_part_bytes(2, joined_bytes(slice(own, 5, 10)), 5.0);
    const FinishOutcome made = finish();
    ASSERT_TRUE(made.status.ok()) << made.status.error().full_text();
    const std::string recording = test::read_text(video_path_for(base_));

    struct Case {
        std::string name;
        std::string bytes;
        bool taken;
    };
    const Case cases[] = {
        {"the recording's own video", recording, true},
        {"its first second, then another source",
         video_of(then(slice(own, 0, 1), slice(other, 1, 10))), false},
        {"all but its last second, then another source",
         video_of(then(slice(own, 0, 9), slice(other, 9, 10))), false},
        {"the whole recording and a second more", video_of(then(own, slice(longer, 10, 11))),
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::write_text(video_path_for(base_), c.bytes);
        fs::remove(path_with_suffix(base_, ".jpg"));
        const FinishOutcome out = finish();
        EXPECT_EQ(out.status.ok(), c.taken) << (out.status ? "" : out.status.error().full_text());
        EXPECT_TRUE(test::read_text(video_path_for(base_)) == c.bytes); // byte for byte
        for (const auto& part : request_.info.parts)
            EXPECT_TRUE(fs::exists(dir_ / part.file)) << part.file;
        if (c.taken)
            EXPECT_EQ(out.info.files.video, "Chan - Rec.mp4");
        else
            EXPECT_EQ(out.info.failure, other_video);
    }
}

} // namespace
} // namespace kavre::finishing_test
