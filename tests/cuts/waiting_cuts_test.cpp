/*
 * Runs the retry pass over cuts that wait for a broadcast to be published, with a shell script in
 * place of yt-dlp and a clock moved by hand. Each test stores entries in the pending file, picks
 * the script's answer with mode(), runs a pass and then compares the file, the job list, the log
 * and the count of library changes. An entry that can't be cut yet stays, one that is cut leaves
 * the file, and one that fails at seven days or older is given up. The last test runs the
 * repeating task around the pass.
 */
#include "cuts/waiting_cuts.hpp"

#include "app/desktop.hpp"
#include "cuts/job_watch.hpp"
#include "library/recording_info.hpp"
#include "support/cut_media.hpp"
#include "support/log_to_temp.hpp"
#include "support/run.hpp"
#include "support/served_vod_suite.hpp"
#include "support/temp_dir.hpp"
#include "support/tools_fixture.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

namespace kavre {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

constexpr std::string_view kWatch = "https://www.youtube.com/watch?v=abc";

class WaitingCutsTest : public test::ServedVodSuite {
protected:
    void SetUp() override
    {
        test::ServedVodSuite::SetUp();
        // A fatal failure in the base SetUp only leaves that function, so it has to be checked
        // here: write_fake() reads vod_, which might not be set up.
        if (HasFatalFailure())
            return;
        settings_.save_folder = save_.path();
        settings_.naming_pattern = "{channel}/{title}";
        settings_.default_quality = "best";
        write_fake();
        mode("live");
    }
    void write_fake()
    {
        const std::string source = vod_->direct_url();
        std::string action = R"({"addChatItemAction":{"item":{"liveChatTextMessageRenderer":{)"
                             R"("id":"m","message":{"runs":[{"text":"hi"}]},)"
                             R"("authorName":{"simpleText":"A"},"authorExternalChannelId":"U"}}}})";
        std::string replay;
        // The messages sit at 1, 6 and 8 seconds. The entries cut from 5 to 9, so two of the three
        // belong to the cut, which is the chat count expected later.
        for (int ms : {1000, 6000, 8000})
            replay += R"({"replayChatItemAction":{"actions":[)" + action +
                      R"(],"videoOffsetTimeMsec":")" + std::to_string(ms) + "\"}}\n";
        test::write_text(fake_ / "replay", replay);
        test::write_text(fake_ / "live", R"(echo '{"title":"T","is_live":true}')");
        test::write_text(fake_ / "zero",
                         R"(echo '{"title":"T","live_status":"was_live","duration":0}')");
        // Both formats point at the one served file, standing for separate picture and sound
        // addresses.
        test::write_text(fake_ / "published",
                         "echo '"
                         R"({"title":"Stream","channel":"Tube","duration":20,)"
                         R"("subtitles":{"live_chat":[]},"requested_formats":[{"url":")" +
                             source + R"("},{"url":")" + source +
                             R"("}]})"
                             "'");
        // The description looks just as ready as the published one, but the media address leads
        // nowhere. The look at the video therefore succeeds and the failure comes later, in the
        // cut itself.
        test::write_text(fake_ / "gone", "echo '"
                                         R"({"title":"Stream","channel":"Tube","duration":20,)"
                                         R"("requested_formats":[{"url":")" +
                                             vod_->url("/nothing-here.mp4") +
                                             R"("}]})"
                                             "'");
        test::write_text(fake_ / "fail", "echo 'ERROR: [youtube] abc: Video unavailable, try "
                                         "later' >&2; exit 1");
        // The chat download is answered first and exits before the echo, so it is not counted in
        // runs. Every other call adds one line and then sources the file that mode names. As mode
        // is read on each call, a test can change the answer between passes without writing the
        // script again.
        test::write_text(fake_ / "yt-dlp", "#!/bin/sh\nd='" + fake_.path().string() + "'\n" +
                                               R"sh(case " $* " in
  *" --skip-download "*) cp "$d/replay" chat.live_chat.json; exit 0;;
esac
echo run >> "$d/runs"
. "$d/$(cat "$d/mode")"
)sh");
        fs::permissions(fake_ / "yt-dlp", fs::perms::owner_all);
    }
    void mode(const std::string& name) { test::write_text(fake_ / "mode", name); }
    std::size_t probes()
    {
        // Before the script's first run the file doesn't exist, the stream fails to open and the
        // count is 0, which the tests for "yt-dlp was never asked" rely on.
        std::ifstream in(fake_ / "runs");
        std::size_t n = 0;
        for (std::string line; std::getline(in, line);)
            ++n;
        return n;
    }
    Pending entry(std::string id, std::int64_t age_secs, std::string url = std::string(kWatch))
    {
        Pending p;
        p.id = std::move(id);
        p.url = std::move(url);
        p.platform = "youtube";
        p.channel_display = "Tube";
        p.title = "Stream";
        p.start = 5;
        p.end = 9;
        // Age is taken from the manual clock, so an entry stays exactly this old until the test
        // advances it.
        p.created_at = clock_.now() - seconds(age_secs);
        return p;
    }
    void store(const std::vector<Pending>& list) { ASSERT_TRUE(save_pending_cuts(file_, list)); }
    std::vector<std::string> stored_ids()
    {
        std::vector<std::string> out;
        for (const auto& p : load_pending_cuts(file_))
            out.push_back(p.id);
        return out;
    }
    WaitingCuts context()
    {
        WaitingCuts c;
        c.tools = tools_.path();
        c.pending_file = file_;
        // The callbacks capture the fixture and the clock is passed by address, so a context is
        // only good while the fixture lives.
        c.settings = [this] { return settings_; };
        c.jobs = jobs_.list;
        c.library_changed = [this] { ++library_changed_; };
        c.clock = &clock_;
        return c;
    }
    WaitingCutsPass pass()
    {
        return test::run_value(rt_.executor(), run_waiting_cuts_pass(context()),
                               std::chrono::seconds(120));
    }

    test::LogToTemp log_;
    test::TempDir save_;
    test::TempDir data_;
    test::TempDir fake_;
    // Members are initialised in the order they are declared, so fake_ has to stand above this
    // one, and data_ above file_. The script itself is written later, in SetUp.
    test::ScopedEnv ytdlp_{"KAVRE_YTDLP", (fake_ / "yt-dlp").string()};
    fs::path file_ = data_ / "pending-cuts.json";
    ManualClock clock_;
    Settings settings_;
    test::JobWatch jobs_;
    // Atomic because the callback runs on the runtime while the test thread polls the count.
    std::atomic<int> library_changed_{0};
    // Declared last and so destroyed first, while the clock, the settings and the job list that
    // the context refers to still exist.
    Runtime rt_{2};
};

// One entry goes through the three states in turn. Being live or having no length is each enough
// to wait, and waiting must leave the file's bytes as they were and create no job. The library
// callback fires once for each pass that ran, whatever came of it.
TEST_F(WaitingCutsTest, LiveThenEmptyThenPublishedIsCutOnce)
{
    store({entry("w1", 3600)});
    const std::string before = test::read_text(file_);

    WaitingCutsPass live = pass();
    EXPECT_TRUE(live.ran);
    EXPECT_EQ(live.kept, 1u);
    EXPECT_EQ(test::read_text(file_), before);
    EXPECT_TRUE(jobs_.list->newest_first().empty());
    EXPECT_NE(log_.text().find("waiting cut w1: still live (true) or not ready (length 0)"),
              std::string::npos);
    EXPECT_EQ(library_changed_, 1);

    mode("zero");
    EXPECT_EQ(pass().kept, 1u);
    EXPECT_NE(log_.text().find("waiting cut w1: still live (false) or not ready (length 0)"),
              std::string::npos);
    EXPECT_EQ(library_changed_, 2);
    EXPECT_EQ(test::read_text(file_), before);

    mode("published");
    const std::size_t probes_before = probes();
    WaitingCutsPass published = pass();
    EXPECT_EQ(published.saved, 1u);
    // The pass's look at the video and the format choice: the cut goes on from that look
    // rather than asking the site about the video again.
    EXPECT_EQ(probes(), probes_before + 2);
    EXPECT_EQ(library_changed_, 3);
    EXPECT_EQ(test::read_text(file_), "[]");
    auto jobs = jobs_.list->newest_first();
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0].kind, "past");
    EXPECT_EQ(jobs[0].status, "done") << jobs[0].error.value_or("") << log_.text();
    EXPECT_EQ(jobs[0].chat_messages, 2u);
    // The range from 5 to 9 is 4 seconds, less a tenth for rounding at the edges. There is no
    // upper bound, as an earlier keyframe makes the file longer.
    ASSERT_TRUE(jobs[0].video_path);
    // A fast cut starts at the keyframe at or before 5 s; the card counts what it holds.
    EXPECT_GE(test::media_length(*jobs[0].video_path), 3.9);
    EXPECT_NEAR(jobs[0].secs, test::media_length(*jobs[0].video_path), 0.1);

    // Nothing left: the next pass finds the list empty and does nothing.
    const std::size_t runs = probes();
    EXPECT_FALSE(pass().ran);
    EXPECT_EQ(probes(), runs);
    EXPECT_EQ(library_changed_, 3);
}

TEST_F(WaitingCutsTest, ProbeFailuresAreGivenUpAtSevenDays)
{
    mode("fail");
    // 604,800 seconds is seven days: "young" is one second short and stays, "old" is exactly there
    // and goes. The last two are refused on their address alone, yet are kept like any other
    // failed check because they are only 10 seconds old.
    store({entry("young", 604'799), entry("old", 604'800), entry("file", 10, "file:///etc/passwd"),
           entry("opt", 10, "-o/tmp/x")});
    WaitingCutsPass p = pass();
    EXPECT_EQ(p.kept, 3u);
    EXPECT_EQ(p.given_up, 1u);
    EXPECT_EQ(stored_ids(), (std::vector<std::string>{"young", "file", "opt"}));
    // Addresses that aren't web addresses never reach yt-dlp.
    EXPECT_EQ(probes(), 2u);
    const std::string log = log_.text();
    EXPECT_NE(log.find("waiting cut young: couldn't check the video: ERROR: [youtube] abc: Video "
                       "unavailable"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("giving up on waiting cut old after 7 days"), std::string::npos);
    EXPECT_NE(log.find("waiting cut file: couldn't check the video: not a web address"),
              std::string::npos);
    // The refusal is logged by the entry's id, without the address.
    EXPECT_EQ(log.find("/etc/passwd"), std::string::npos);
    EXPECT_TRUE(jobs_.list->newest_first().empty());
    EXPECT_EQ(library_changed_, 1);

    // A week on, the rest are given up too.
    clock_.advance(seconds(604'800));
    EXPECT_EQ(pass().given_up, 3u);
    EXPECT_EQ(test::read_text(file_), "[]");
}

TEST_F(WaitingCutsTest, AFailedCutIsAFailedJobAndIsRetriedUntilSevenDays)
{
    mode("gone");
    store({entry("young", 100), entry("old", 700'000)});
    // Both cuts are tried, the one past the limit too: age only decides what happens after a
    // failure. Hence two failed jobs but one entry kept.
    WaitingCutsPass p = pass();
    EXPECT_EQ(p.kept, 1u);
    EXPECT_EQ(p.given_up, 1u);
    EXPECT_EQ(stored_ids(), std::vector<std::string>{"young"});
    auto jobs = jobs_.list->newest_first();
    ASSERT_EQ(jobs.size(), 2u);
    for (const Job& j : jobs) {
        EXPECT_EQ(j.status, "failed");
        EXPECT_EQ(j.kind, "past");
    }
    EXPECT_EQ(library_changed_, 1);
    // Nothing of either cut is left in the save folder.
    std::size_t files = 0;
    // Only files are counted, since the naming pattern puts cuts in a channel folder and an empty
    // folder may stay behind.
    for (const auto& e : fs::recursive_directory_iterator(save_.path()))
        files += e.is_directory() ? 0 : 1;
    EXPECT_EQ(files, 0u);
}

TEST_F(WaitingCutsTest, ABrokenFileOrMissingToolsLeaveEverythingAlone)
{
    test::write_text(file_, R"([{"id":"x","url":)");
    EXPECT_FALSE(pass().ran);
    EXPECT_EQ(test::read_text(file_), R"([{"id":"x","url":)");
    EXPECT_EQ(probes(), 0u);
    EXPECT_EQ(library_changed_, 0);
    // A later cancel moves it aside first.
    ASSERT_TRUE(remove_pending_cut(file_, "x"));
    EXPECT_EQ(test::read_text(data_ / "pending-cuts.json.broken"), R"([{"id":"x","url":)");

    // Older than seven days on purpose: if missing tools counted as a failed check, this entry
    // would be given up and lost.
    store({entry("w1", 700'000)});
    const std::string before = test::read_text(file_);
    test::TempDir bare;
    ASSERT_TRUE(test::make_tools_folder(bare.path()));
    fs::remove(bare / "yt-dlp");
    // The fixture's variable names the fake script, which would still be found with yt-dlp gone
    // from the tools folder, so it is unset here.
    test::ScopedEnv no_fake("KAVRE_YTDLP", std::nullopt);
    WaitingCuts c = context();
    c.tools = bare.path();
    const std::string log_before = log_.text();
    auto p = test::run_value(rt_.executor(), run_waiting_cuts_pass(c));
    EXPECT_FALSE(p.ran);
    EXPECT_EQ(test::read_text(file_), before);
    EXPECT_EQ(log_.text(), log_before);
    EXPECT_EQ(library_changed_, 0);
}

TEST_F(WaitingCutsTest, TheTaskWakesEvery600Seconds)
{
    // The script's answer is "live", so the entry is kept and the second wake has something to
    // look at again.
    store({entry("w1", 10)});
    spawn_detached(rt_.executor(), "waiting cuts", retry_waiting_cuts(context()));
    auto wait_for = [](auto done) {
        // Up to 2,000 waits of 5 ms, about 10 seconds, and one last look after them.
        for (int i = 0; i < 2000 && !done(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return done();
    };
    // The clock may only move once the task is asleep on it. Advanced earlier, the time would pass
    // before the sleep began, and the 600 seconds would count from the wrong moment.
    ASSERT_TRUE(wait_for([&] { return clock_.sleepers() == 1; }));
    clock_.advance(seconds(599));
    // Real time, so that a task that woke too early gets the chance to run and be noticed.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(probes(), 0u);
    clock_.advance(seconds(1));
    // The callback marks the pass as done, so the probe count read next is settled.
    ASSERT_TRUE(wait_for([&] { return library_changed_ == 1; }));
    EXPECT_EQ(probes(), 1u);
    ASSERT_TRUE(wait_for([&] { return clock_.sleepers() == 1; }));
    clock_.advance(seconds(600));
    ASSERT_TRUE(wait_for([&] { return library_changed_ == 2; }));
    EXPECT_EQ(probes(), 2u);
}

} // namespace
} // namespace kavre
