// Cut plans: the line and flags of each case, the page's JSON, and plan_cut through the router
// with its archive cache on the manual clock.
#include "cuts/cut_plan.hpp"

#include "cuts/live_cut_world.hpp"
#include "support/archive_site.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace kavre {
namespace {

namespace fs = std::filesystem;

TEST(CutPlanLines, EachCase)
{
    const std::vector<RangePiece> held = {{10, 20, true}};
    // The flag says whether the recording holds the piece. Times are rounded to whole seconds in
    // the line, not cut off: 65.4 reads 0:01:05 and 3725.6 reads 1:02:06.
    const std::vector<RangePiece> mixed = {
        {0, 65.4, false}, {65.4, 3600, true}, {3600, 3725.6, false}};
    const std::vector<RangePiece> none = {{0, 10, false}};
    struct Case {
        const char* name;
        std::vector<RangePiece> pieces;
        std::string platform;
        std::optional<std::string> problem;
        std::string line;
        bool all_now;
        bool after_end;
        // Set only when part of the range is held and the rest can't be had now. It stays empty
        // when all can be had, and when nothing is held.
        std::optional<std::pair<double, double>> reachable;
    };
    const std::string no_start = "Kavre doesn't know when this stream started";
    // The first case passes a problem with the archive although nothing is missing: it must not
    // show. An empty list of pieces counts as held in full.
    const Case cases[] = {
        {"held", held, "twitch", no_start, "From your recording", true, false, {}},
        {"no pieces", {}, "youtube", {}, "From your recording", true, false, {}},
        {"archive and recording",
         mixed,
         "kick",
         {},
         "From Kick's archive + your recording",
         true,
         false,
         {}},
        {"archive only", none, "twitch", {}, "From Twitch's archive", true, false, {}},
        {"youtube",
         mixed,
         "youtube",
         {},
         "YouTube only allows 0:00:00–0:01:05, 1:00:00–1:02:06 after the stream ends",
         false,
         true,
         std::make_pair(65.4, 3600.0)},
        {"youtube, nothing held",
         none,
         "youtube",
         {},
         "YouTube only allows 0:00:00–0:00:10 after the stream ends",
         false,
         true,
         {}},
        {"archive unusable", mixed, "twitch", no_start,
         "0:00:00–0:01:05, 1:00:00–1:02:06 can't be reached. " + no_start, false, false,
         std::make_pair(65.4, 3600.0)},
        {"rumble",
         none,
         "rumble",
         {},
         "0:00:00–0:00:10 can't be reached. Rumble: not available yet",
         false,
         false,
         {}},
        {"another site",
         none,
         "vimeo",
         {},
         "0:00:00–0:00:10 can't be reached. This site doesn't offer it",
         false,
         false,
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CutPlan plan = make_cut_plan(c.pieces, c.platform, c.problem);
        EXPECT_EQ(plan.line, c.line);
        EXPECT_EQ(plan.all_now, c.all_now);
        EXPECT_EQ(plan.after_end, c.after_end);
        EXPECT_EQ(plan.reachable, c.reachable);
        // One span per piece, in the same order; the checks on spans[0] below rely on it.
        ASSERT_EQ(plan.spans.size(), c.pieces.size());
    }
    CutPlan plan = make_cut_plan(mixed, "youtube", std::nullopt);
    EXPECT_EQ(
        cut_plan_json(plan),
        R"({"spans":[{"from":0.0,"to":65.4,"source":"after_end"},)"
        R"({"from":65.4,"to":3600.0,"source":"recording"},)"
        R"({"from":3600.0,"to":3725.6,"source":"after_end"}],)"
        R"("line":"YouTube only allows 0:00:00–0:01:05, 1:00:00–1:02:06 after the stream ends",)"
        R"("reachable":[65.4,3600.0],"all_now":false,"after_end":true})");
    // The same missing piece gets its source from the platform and the problem: "after_end" for
    // YouTube above, "archive" for Twitch, and "none" once the archive can't be used.
    EXPECT_EQ(cut_source_text(make_cut_plan(mixed, "twitch", std::nullopt).spans[0].source),
              "archive");
    EXPECT_EQ(cut_source_text(make_cut_plan(mixed, "twitch", no_start).spans[0].source), "none");
}

// A piece that whole seconds would show as "0:00:06–0:00:06" (a recording that begins 6.4 s into
// the stream, asked from 0:00:06) is named with the decimals that tell its ends apart.
TEST(CutPlanLines, AMissingPieceUnderASecondReadsApart)
{
    struct Case {
        double from, to;
        std::string_view text;
    };
    // Decimals are added only until the ends differ. 6.051 and 6.149 both read 6 and then 6.1, so
    // they need two: 6.05 and 6.15. 59.96 and 60.4 both read 0:01:00, and one decimal, with its
    // carry, gives 0:01:00.0 and 0:01:00.4. 5.4 and 7.6 differ already as 5 and 8.
    constexpr Case kCases[] = {
        {6, 6.4, "0:00:06.0–0:00:06.4"},         {5.6, 6.4, "0:00:05.6–0:00:06.4"},
        {6.051, 6.149, "0:00:06.05–0:00:06.15"}, {59.96, 60.4, "0:01:00.0–0:01:00.4"},
        {3599.5, 3600.2, "0:59:59.5–1:00:00.2"}, {5.4, 7.6, "0:00:05–0:00:08"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.text);
        // The held piece after it must not be named, so the line starts with the missing one
        // alone.
        const std::vector<RangePiece> pieces = {{c.from, c.to, false}, {c.to, c.to + 20, true}};
        EXPECT_EQ(make_cut_plan(pieces, "rumble", std::nullopt).line,
                  std::string(c.text) + " can't be reached. Rumble: not available yet");
    }
}

// A yt-dlp that fails every listing and counts its runs.
class CountingYtdlp {
public:
    CountingYtdlp()
    {
        // Each run adds one line to a file beside the script, found through the script's own path,
        // so the count doesn't depend on the folder it is run from.
        test::write_text(dir_ / "yt-dlp", "#!/bin/sh\necho run >> \"$(dirname \"$0\")/runs\"\n"
                                          "echo 'ERROR: [generic] Unable to download webpage' >&2\n"
                                          "exit 1\n");
        ::chmod((dir_ / "yt-dlp").c_str(), 0755);
    }
    [[nodiscard]] std::size_t runs() const
    {
        // The file first appears with the first run, so its absence means none.
        if (!fs::exists(dir_ / "runs"))
            return 0;
        std::string text = test::read_text(dir_ / "runs");
        return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
    }

private:
    test::TempDir dir_;
    // Declared after dir_, whose path it uses. It is also destroyed first, so the variable stops
    // naming the script before the folder goes.
    test::ScopedEnv env_{"KAVRE_YTDLP", (dir_ / "yt-dlp").string()};
};

class PlanCut : public test::LiveCutWorld {
protected:
    // A recording 600 s into the stream holding 600 s.
    std::string add(std::string platform, bool stream_start = true)
    {
        RecordingHandle h;
        RecordingInfo info = new_recording_info(utc_now());
        info.platform = std::move(platform);
        info.channel = "someone";
        if (stream_start)
            info.stream_started_at = test::live_stream_start();
        Part p;
        p.video_secs = 600;
        info.parts = {p};
        // Ties the recording's second 0 to 600 s into the stream, so with its 600 s it covers 600
        // to 1200 of the stream's time. Of the two times given, the plans below start from the
        // earlier one.
        info.sync_points = {{0, test::live_stream_start() + std::chrono::seconds(600),
                             test::live_stream_start() + std::chrono::seconds(602)}};
        // No video is written at this path: these plans are answered from the record in the
        // manager.
        h.base = save_folder() / "x";
        h.record->info = info;
        manager().insert_recording(info.id, h);
        return info.id;
    }
    std::string plan(const std::string& id, double start, double end)
    {
        return call("plan_cut", R"({"id":")" + id + R"(","start":)" + std::to_string(start) +
                                    R"(,"end":)" + std::to_string(end) + "}");
    }
};

TEST_F(PlanCut, AnswersFromTheRecordingAndCachesArchiveLookups)
{
    CountingYtdlp ytdlp;
    test::ScopedEnv twitch("KAVRE_TWITCH_WEB", std::string("http://127.0.0.1:9"));
    const std::string id = add("twitch");

    // 700 to 800 lies wholly within 600 to 1200, so the archive must not be asked at all.
    EXPECT_EQ(plan(id, 700, 800),
              R"({"spans":[{"from":700.0,"to":800.0,"source":"recording"}],)"
              R"("line":"From your recording","reachable":null,"all_now":true,"after_end":false})");
    EXPECT_EQ(ytdlp.runs(), 0u);

    // The 100 s from 500 to 600 are missing, 0:08:20 to 0:10:00, so the archive is listed once.
    // The listing fails and the rest stays reachable.
    const std::string before = plan(id, 500, 800);
    EXPECT_NE(before.find(R"("line":"0:08:20–0:10:00 can't be reached. )"), std::string::npos)
        << before;
    EXPECT_NE(before.find(R"("reachable":[600.0,800.0])"), std::string::npos) << before;
    EXPECT_EQ(ytdlp.runs(), 1u);
    // A failed listing is cached too: at 179 s it still answers, and for another start, so it
    // isn't tied to the range asked. One second later, at 180 s, it has run out and yt-dlp runs
    // again.
    clock_.advance(std::chrono::seconds(179));
    EXPECT_EQ(plan(id, 400, 800).find("can't be reached") != std::string::npos, true);
    EXPECT_EQ(ytdlp.runs(), 1u);
    clock_.advance(std::chrono::seconds(1));
    EXPECT_EQ(plan(id, 400, 800).find("can't be reached") != std::string::npos, true);
    EXPECT_EQ(ytdlp.runs(), 2u);

    // Without the stream's start nothing is placed; the reason comes without a listing.
    const std::string no_start = add("twitch", false);
    const std::string unplaced = plan(no_start, 0, 10);
    EXPECT_NE(unplaced.find("can't be reached. Kavre doesn't know when this stream started\""),
              std::string::npos)
        << unplaced;
    EXPECT_EQ(ytdlp.runs(), 2u);

    // Other sites never list the archive.
    EXPECT_NE(plan(add("youtube"), 0, 700).find(R"("after_end":true)"), std::string::npos);
    EXPECT_NE(plan(add("rumble"), 0, 700).find("Rumble: not available yet"), std::string::npos);
    EXPECT_EQ(ytdlp.runs(), 2u);

    EXPECT_EQ(plan("no-such-id", 0, 10), "err:That recording isn't running any more");
    // The handle is a copy, but it shares its finished flag with the one in the manager, so
    // storing here ends the recording there. The answer is then the same as for an unknown id.
    RecordingHandle ended = *manager().find_recording(id);
    ended.finished->store(true);
    EXPECT_EQ(plan(id, 0, 10), "err:That recording isn't running any more");
}

TEST_F(PlanCut, AnArchiveFoundFillsTheMissingPieces)
{
    // Whole seconds keep fractions out of the exact 20.0, 30.0 and 40.0 expected below. Five
    // minutes back puts the ranges asked for well in the stream's past.
    const UtcTime start =
        std::chrono::floor<std::chrono::seconds>(utc_now()) - std::chrono::minutes(5);
    test::ArchiveSiteOptions options;
    options.stream_started_at = start;
    test::ArchiveSite site(options);
    ASSERT_TRUE(site.ready());
    test::ScopedEnv ytdlp("KAVRE_YTDLP", std::nullopt);
    test::ScopedEnv kick("KAVRE_KICK_WEB", site.origin());
    test::TestRecording rec;
    // The one part starts 30 s into the stream and lasts 20 s, so the recording holds 30 to 50.
    ASSERT_TRUE(test::make_part_recording(save_folder(), "kick", options.channel, start, {{30, 20}},
                                          180, rec));
    RecordingHandle h;
    h.base = rec.base;
    h.record->info = rec.info;
    manager().insert_recording(rec.info.id, h);

    // 20 to 40 is split at 30, where the recording begins: the archive gives the first 10 s and
    // the recording the rest.
    EXPECT_EQ(plan(rec.info.id, 20, 40),
              R"({"spans":[{"from":20.0,"to":30.0,"source":"archive"},)"
              R"({"from":30.0,"to":40.0,"source":"recording"}],)"
              R"("line":"From Kick's archive + your recording","reachable":null,"all_now":true,)"
              R"("after_end":false})");
    // 5 to 25 ends before the recording begins, so the line names the archive alone.
    EXPECT_NE(plan(rec.info.id, 5, 25).find(R"("line":"From Kick's archive","reachable":null)"),
              std::string::npos);
}

} // namespace
} // namespace kavre
