/*
 * Feeds single lines of streamlink's output to the line parsers and to CaptureOutput, and checks
 * what ends up in the log, the live record and the object's own flags. No process is started:
 * handle_line is called directly, and its effects are read from the shared record right after. The
 * record needs a part beforehand, because chunks and ad breaks are booked against it. Lines that
 * begin with "@@KAVRE " carry events as JSON; the others are ordinary text that may also name a
 * quality, an ad break or an error.
 */
#include "recorder/capture_output.hpp"

#include "recorder/capture_attempt.hpp"
#include "recorder/manager.hpp"
#include "support/log_to_temp.hpp"
#include "support/temp_dir.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace kavre {
namespace {

TEST(CaptureLines, ReadsQualityAdsAndErrorsWithoutAnEngine)
{
    struct Case {
        std::string_view line;
        std::optional<std::string_view> quality;
        std::optional<double> ad;
        bool error;
    };
    // A quality is one run without spaces, followed by a space and a bracket, so the search passes
    // "a b (x)" and finds "c". A line is an error when it holds "[error]" anywhere or starts with
    // "error:" in small letters; an indented or capital one isn't.
    const Case cases[] = {
        {"[cli][info] Opening stream: 1080p60 (hls)", "1080p60", {}, false},
        {"Opening stream: 720p (hls) [error]", "720p", {}, true},
        {"Opening stream:  720p (hls)", {}, {}, false}, // \S+ can't start with a space
        {"Opening stream: 720p(hls)", {}, {}, false},
        {"Opening stream: a b (x) Opening stream: c (y)", "c", {}, false},
        {"[plugins.twitch][info] Detected advertisement break of 30 seconds", {}, 30.0, false},
        {"Detected advertisement break of 1 second", {}, 1.0, false},
        {"Detected advertisement break of x seconds", {}, {}, false},
        {"error: No playable streams found on this URL", {}, {}, true},
        {"[cli][error] Try 1/1: Could not open stream", {}, {}, true},
        {"Error: capital", {}, {}, false},
        {" error: indented", {}, {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(opened_quality(c.line), c.quality);
        EXPECT_EQ(announced_ad_secs(c.line), c.ad);
        EXPECT_EQ(is_error_line(c.line), c.error);
    }
}

TEST(CaptureArguments, QualityAddressAndOutputTemplate)
{
    struct Quality {
        std::string_view in, arg;
        bool safe;
    };
    // ",best" is added as a fallback unless the text is "best" or "worst" or already lists
    // several: "720p" becomes "720p,best", while "720p,480p" stays. The check is made on the
    // finished argument, which is why an empty quality passes as ",best".
    const Quality qualities[] = {
        {"best", "best", true},
        {"worst", "worst", true},
        {"720p", "720p,best", true},
        {"720p,480p", "720p,480p", true},
        {"", ",best", true},
        {" 720p", " 720p,best", false},
        {"@args.txt", "@args.txt,best", false},
        {"720p\n--x", "720p\n--x,best", false},
    };
    for (const auto& q : qualities) {
        SCOPED_TRACE(q.in);
        EXPECT_EQ(streamlink_quality_arg(q.in), q.arg);
        EXPECT_EQ(quality_arg_is_safe(streamlink_quality_arg(q.in)), q.safe);
    }
    EXPECT_TRUE(stream_address_is_safe("https://www.twitch.tv/foo"));
    // The scheme is matched whatever its case, and a port and a query are allowed. The refused
    // ones below have another scheme or none, a space or tab, or no host.
    EXPECT_TRUE(stream_address_is_safe("HTTP://127.0.0.1:8080/live.m3u8?token=a"));
    for (std::string_view bad : {"ftp://x/y", "https://x/a b", "https://x/\tb", "//x/y",
                                 "--output=/etc/x", "https://", "file:///etc/passwd"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(stream_address_is_safe(bad));
    }
}

// The part starts with 12 s of video, so a test can tell seconds that were added from seconds that
// were set, and see where an ad break is placed.
class CaptureOutputTest : public ::testing::Test {
protected:
    CaptureOutputTest()
    {
        record_->info.stream_id = "s";
        Part part;
        part.video_secs = 12.0;
        record_->info.parts.push_back(part);
    }
    // The number 2 is what the texts show, as "part002" in the recording's log and "part 2" in the
    // app's. The callback counts into this fixture, which must outlive the returned object.
    CaptureOutput make(std::optional<std::filesystem::path> log)
    {
        return CaptureOutput(
            {record_, Platform::Kick, 2, "foo", std::nullopt, [this](Platform) { ++ok_; }},
            std::move(log));
    }

    test::LogToTemp log_;
    test::TempDir dir_;
    std::shared_ptr<LiveRecord> record_ = std::make_shared<LiveRecord>();
    int ok_ = 0;
};

TEST_F(CaptureOutputTest, OrdinaryLinesGoToTheLogRedactedAndEventsDoNot)
{
    auto out = make(dir_ / "rec-x.log");
    out.handle_line("[cli][info] Opening stream: 720p60 (hls) [error]");
    out.handle_line("@@KAVRE {\"t\":\"seg\",\"num\":1,\"date\":null,\"dur\":2.0,\"ad\":false,"
                    "\"wall\":1765612800.5}");
    out.handle_line("@@KAVRE {not json");
    out.handle_line("@@KAVRE");
    out.handle_line("[cli][error] Try https://cdn.example/v.m3u8?sig=SECRET failed");
    out.handle_line("error: second");
    out.handle_line("@@KAVRE {\"t\":\"hooked\",\"wall\":1}");

    const std::string text = test::read_text(dir_ / "rec-x.log");
    // Seven lines went in and four come out: the three that begin with the mark and a space are
    // left out, even the one whose JSON is broken. The bare "@@KAVRE" has no space after it and is
    // logged as ordinary text.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 4);
    EXPECT_NE(text.find(" part002 [cli][info] Opening stream: 720p60 (hls) [error]\n"),
              std::string::npos);
    EXPECT_NE(text.find(" part002 @@KAVRE\n"), std::string::npos);
    EXPECT_EQ(text.find("SECRET"), std::string::npos);
    EXPECT_EQ(text.find("not json"), std::string::npos);
    // Three of the lines count as errors; the latest one wins.
    EXPECT_EQ(out.last_error(), "error: second");
    EXPECT_EQ(record_->info.quality_actual, "720p60");
    // The 12 s from the fixture plus the chunk's 2.0.
    EXPECT_EQ(record_->info.parts[0].video_secs, 14.0);
    EXPECT_EQ(record_->info.status, RecordingStatus::Recording);
    EXPECT_TRUE(out.first_chunk_seen());
    EXPECT_EQ(ok_, 1);
}

TEST_F(CaptureOutputTest, AnnouncementsAndWrapperWarnings)
{
    auto out = make(std::nullopt);
    out.handle_line("Detected advertisement break of 30 seconds");
    out.handle_line("Detected advertisement break of 15 seconds");
    out.handle_line("@@KAVRE {\"t\":\"hook_error\",\"err\":\"AttributeError('x') "
                    "https://h/p?token=T\",\"wall\":1}");
    out.handle_line("@@KAVRE {\"t\":\"parent_gone\",\"wall\":1}");
    // A second announcement opens a second break even though the first got no chunks, which is why
    // its `secs` stay 0. The first stands at 12 s, the video recorded so far.
    ASSERT_EQ(record_->info.ad_breaks.size(), 2u);
    EXPECT_EQ(record_->info.ad_breaks[0].video_secs, 12.0);
    EXPECT_EQ(record_->info.ad_breaks[0].secs, 0.0);
    EXPECT_EQ(record_->info.ad_breaks[0].announced_secs, 30.0);
    EXPECT_EQ(record_->info.ad_breaks[1].announced_secs, 15.0);
    EXPECT_TRUE(record_->info.in_ad_break);
    EXPECT_TRUE(out.hook_error_seen());
    // A fault in the wrapper's hook has its own flag and isn't taken for a streamlink error, so it
    // can't turn into an end text.
    EXPECT_FALSE(out.last_error());
    const std::string logged = log_.text();
    EXPECT_NE(logged.find("[warn] foo: part 2: streamlink hook: {\"t\":\"hook_error\""),
              std::string::npos);
    EXPECT_EQ(logged.find("token=T"), std::string::npos);
    EXPECT_NE(logged.find("foo: part 2: streamlink noticed the app went away"), std::string::npos);
}

// Each attempt's "Opening stream" line as its part's: one quality throughout is the record's
// `quality_actual` alone (the record's text as before); once a reconnect opens another, every
// part that holds video says its own.
TEST(CaptureQuality, EachPartKeepsTheQualityItOpenedOnceItChanged)
{
    auto record = std::make_shared<LiveRecord>();
    auto& info = record->info;
    // Plays one attempt: a new part, a new CaptureOutput and its opening line. The seconds are set
    // after the line, as chunks come after the opening.
    const auto attempt = [&](std::uint32_t index, std::string_view quality, double secs) {
        Part part;
        part.index = index;
        info.parts.push_back(part);
        CaptureOutput out({record, Platform::Twitch, index, "foo", std::nullopt, [](Platform) {}},
                          std::nullopt);
        out.handle_line(fmt::format("[cli][info] Opening stream: {} (hls)", quality));
        info.parts.back().video_secs = secs;
    };
    // Picks the values out of the written text. The searched text is 17 characters long (6 spaces,
    // 9 for the quoted name, colon and space), so the value starts at `at + 17` and runs to the
    // line's end, quotes included. The six spaces keep to the fields of a part.
    const auto part_qualities = [&] {
        std::string text = recording_info_text(info);
        std::string out;
        for (auto at = text.find("      \"quality\": "); at != std::string::npos;
             at = text.find("      \"quality\": ", at + 1))
            out += text.substr(at + 17, text.find('\n', at) - at - 17) + " ";
        return out;
    };
    attempt(1, "720p60", 10);
    attempt(2, "720p60", 10);
    EXPECT_EQ(info.quality_actual, "720p60");
    // Two attempts with the same quality write nothing for the parts.
    EXPECT_EQ(part_qualities(), "");
    attempt(3, "360p", 0); // opened, but no chunk came
    attempt(4, "360p", 10);
    attempt(5, "720p60", 10);
    EXPECT_EQ(info.quality_actual, "720p60");
    // The change at the third part brings out the values of the earlier parts too, so each opening
    // line must have been kept when it came.
    EXPECT_EQ(part_qualities(), R"("720p60" "720p60" "360p" "360p" "720p60" )");
    // Written, read and written again, the text must be the same, so the parts' qualities survive
    // loading.
    auto back = parse_recording_info(recording_info_text(info));
    ASSERT_TRUE(back);
    EXPECT_EQ(recording_info_text(*back), recording_info_text(info));
}

TEST_F(CaptureOutputTest, ALogThatCannotBeOpenedIsNoFault)
{
    // The folder "missing" is never made, so opening the log fails. Lines are still handled, and
    // the last error is kept without a log.
    auto out = make(dir_ / "missing" / "rec.log");
    EXPECT_FALSE(out.log_open());
    out.handle_line("error: x");
    EXPECT_EQ(out.last_error(), "error: x");
}

} // namespace
} // namespace kavre
