// The marks of a recording as its finished video's chapters.
#include "finishing_fixture.hpp"

#include "support/cut_media.hpp"

#include <gmock/gmock.h>

namespace kavre::finishing_test {
namespace {

// The chapters ffprobe reads in a video: "start-end title" a chapter, seconds to 0.1.
std::vector<std::string> chapters_of(const fs::path& video)
{
    auto probed = test::run_tool(
        "ffprobe", {"-v", "error", "-show_chapters", "-of", "compact=p=0:nk=1", video.string()});
    std::vector<std::string> out;
    if (!probed)
        return out;
    std::istringstream lines(probed->out);
    for (std::string line; std::getline(lines, line);) {
        // id|time_base|start|start_time|end|end_time|title
        std::vector<std::string> fields;
        std::istringstream in(line);
        for (std::string field; std::getline(in, field, '|');)
            fields.push_back(field);
        if (fields.size() < 7)
            continue;
        out.push_back(
            fmt::format("{:.1f}-{:.1f} {}", std::stod(fields[3]), std::stod(fields[5]), fields[6]));
    }
    return out;
}

// The record with `marks` (their JSON) added, as the recorder's file holds them.
RecordingInfo with_marks(const RecordingInfo& info, std::string_view marks)
{
    std::string text = recording_info_text(info);
    text.insert(text.rfind('}') - 1, ",\n  \"marks\": " + std::string(marks));
    auto read = parse_recording_info(text);
    if (!read) {
        ADD_FAILURE() << read.error().full_text() << "\n" << text;
        return info;
    }
    return std::move(read).value();
}

TEST_F(Finishing, MarksBecomeTheVideosChaptersAndNothingElseStays)
{
    add_part(1, 0);
    add_part(2, 1);
    add_part(3, 2);
    request_.info = with_marks(
        request_.info, R"([{"video_secs": 1.0, "at": "2024-03-05T20:00:01Z"},)"
                       R"({"video_secs": 3.5, "at": "2024-03-05T20:00:04Z", "note": "the goal"}])");

    const FinishOutcome out = finish();
    ASSERT_TRUE(out.status.ok()) << out.status.error().full_text();
    EXPECT_THAT(chapters_of(video_path_for(base_)),
                ::testing::ElementsAre("0.0-1.0 Start", "1.0-3.5 Mark 1", "3.5-6.0 the goal"));
    ASSERT_TRUE(out.info.duration_secs);
    EXPECT_NEAR(*out.info.duration_secs, 6.0, 0.4);
    EXPECT_EQ(recording_info_text(out.info).find("\"marks\"") != std::string::npos, true);
    // The chapters' file and the copy made with them are gone.
    EXPECT_THAT(files(), ::testing::ElementsAre(
                             "Chan - Rec.jpg", "Chan - Rec.mp4", "Chan - Rec.parts/part001.ts",
                             "Chan - Rec.parts/part002.ts", "Chan - Rec.parts/part003.ts"));

    // Without marks the video has no chapters, as before.
    start_over();
    request_.info = test::recording("r");
    add_part(1, 0);
    const FinishOutcome plain = finish();
    ASSERT_TRUE(plain.status.ok()) << plain.status.error().full_text();
    EXPECT_THAT(chapters_of(video_path_for(base_)), ::testing::IsEmpty());
}

} // namespace
} // namespace kavre::finishing_test
