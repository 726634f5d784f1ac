/*
 * Checks a job's life in the job list: it is created as working, takes steps and progress, then
 * finishes or fails, and may be cleared. Changes go through the handle from new_job, and the list
 * hands the changed record to its sink, where the tests read it back as a struct, as JSON or as a
 * desktop event. A failure also turns its error into the user's message, decides whether another
 * span should be offered, and adds a line to the activity file from another thread.
 */
#include "cuts/jobs.hpp"

#include "app/activity_events.hpp"
#include "app/sinks.hpp"
#include "cuts/cut_names.hpp"
#include "cuts/cut_output.hpp"
#include "cuts/save_failure.hpp"
#include "support/fake_shell.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <thread>

namespace kavre {
namespace {

// A job list whose sink records every published record as the page would get it.
struct Recorded {
    // Declared before the list so that it exists before the sink can write to it and outlives the
    // list member. The sink captures this, so a Recorded must not be copied or moved. There is no
    // lock: the tests read the vector right after the call that publishes.
    std::vector<Job> published;
    std::shared_ptr<JobList> list =
        std::make_shared<JobList>([this](const Job& j) { published.push_back(j); });
};

TEST(JobList, NewJobIsPublishedWorkingWithEveryKeyInOrder)
{
    Recorded r;
    JobHandle job = new_job(r.list, "clip", "twitch", "Twitch", "Clip", 0);
    ASSERT_EQ(r.published.size(), 1u);
    const Job& j = r.published[0];
    EXPECT_EQ(j.id, job.id);
    EXPECT_EQ(j.id.size(), 36u);
    const std::string json = job_json(j);
    // The expected text stops at the opening quote of created_at, whose value differs from run to
    // run. What follows it is checked on its own by the ends_with below.
    const std::string expected_head = R"({"id":")" + job.id +
                                      R"(","kind":"clip","platform":"twitch",)"
                                      R"("channel_display":"Twitch","title":"Clip",)"
                                      R"("status":"working","step":"Starting…","progress":null,)"
                                      R"("secs":0.0,"video_path":null,"error":null,)"
                                      R"("chat_messages":null,"note":null,"created_at":")";
    EXPECT_EQ(json.substr(0, expected_head.size()), expected_head);
    EXPECT_TRUE(json.ends_with(R"(Z","change_span":false})")) << json;
}

TEST(JobList, StepAndProgressAreStoredAsTheRulesSay)
{
    Recorded r;
    JobHandle job = new_job(r.list, "past", "kick", "Kick", "Past broadcast", 12.5);
    // A step without a progress value leaves the job with none, which the page gets as null.
    set_job_step(job, "Fetching", std::nullopt);
    EXPECT_FALSE(r.published.back().progress);
    set_job_step(job, "Cutting", 0.7);
    EXPECT_EQ(r.published.back().progress, 0.7);
    struct Case {
        double in;
        std::string written;
    };
    // Progress is held within 0 to 1, so 1.7 is written as 1.0 and -0.2 as 0.0. JSON has no NaN,
    // so that value must turn into null rather than break the record.
    const Case kCases[] = {{1.7, "1.0"},
                           {-0.2, "0.0"},
                           {0.25, "0.25"},
                           {std::numeric_limits<double>::quiet_NaN(), "null"}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.in);
        set_job_progress(job, c.in);
        // The comma in the searched text ends the number, so 0.25 can't pass by matching the start
        // of a longer value.
        EXPECT_NE(job_json(r.published.back()).find(R"("progress":)" + c.written + ","),
                  std::string::npos);
    }
}

TEST(JobList, FinishAndFailEndTheJobAndKeepWhatTheyShould)
{
    test::FakeDesktop desktop;
    // This sink sends records on as desktop events, so the test also sees what finishing and
    // failing emit. It holds the desktop by reference, which is why the desktop is declared first.
    auto list =
        std::make_shared<JobList>([&](const Job& j) { emit_job(desktop, job_json(j), j.status); });
    JobHandle done = new_job(list, "past", "twitch", "Twitch", "Past broadcast", 30);
    set_job_titles(done, "Streamer", "Night run");
    // Puts a note on the job so that the check below can tell a cleared note from one that was
    // never set: finishing with nullopt must remove it.
    list->change(done.id, [](Job& j) { j.note = "old note"; });
    finish_job(done, "/v/a.mp4", 12, std::nullopt);
    auto events = desktop.events();
    ASSERT_GE(events.size(), 2u);
    // A saved video changes the library, so this event comes last, where a failure below ends with
    // a plain job event.
    EXPECT_EQ(events.back().name, "library-changed");
    const Job saved = list->newest_first()[0];
    EXPECT_EQ(saved.status, "done");
    EXPECT_EQ(saved.step, "Saved");
    EXPECT_EQ(saved.progress, 1.0);
    EXPECT_EQ(saved.video_path, "/v/a.mp4");
    EXPECT_EQ(saved.chat_messages, 12u);
    EXPECT_FALSE(saved.note);
    EXPECT_EQ(saved.secs, 30);
    // The titles set along the way replace the ones given to new_job and survive the finish.
    EXPECT_EQ(saved.title, "Night run");

    JobHandle failed = new_job(list, "clip", "kick", "Kick", "Clip", 0);
    set_job_progress(failed, 0.7);
    // Counted just before the failure, so that the check can demand exactly one more event, and
    // with it no library-changed.
    const std::size_t before = desktop.events().size();
    fail_job(failed, box_text_error("HTTP Error 404: Not Found"));
    events = desktop.events();
    ASSERT_EQ(events.size(), before + 1);
    EXPECT_EQ(events.back().name, "job");
    const Job f = list->newest_first()[0];
    EXPECT_EQ(f.status, "failed");
    EXPECT_EQ(f.step, "Didn't work");
    // A failed job keeps the progress it had reached, while a finished one is set to 1.0.
    EXPECT_EQ(f.progress, 0.7);
    EXPECT_EQ(f.error, "That broadcast or clip isn't available any more. It may have been "
                       "deleted or expired.");
    EXPECT_FALSE(f.change_span);
}

// A job refused for its span says so, for the page to offer another span rather than the same
// one again; any other failure, a span's words inside a wider failure among them, doesn't.
TEST(JobList, AFailureThatRefusesTheSpanAsksForAnother)
{
    Recorded r;
    struct Case {
        std::string error;
        bool change_span;
    };
    // The refused ranges are 200 to 150, which runs backwards, the half second from 149.5 to 150,
    // and 5000 to 5001 against 3600. Dereferencing check_cut_range relies on it returning a
    // message for each of them. The "fetching: " case carries a span text that counts when it
    // stands alone, but not behind that prefix.
    const Case kCases[] = {
        {std::string(kNoPictureInSpanText), true},
        {std::string(kNoPictureSavedText), true},
        {"plain: " + *check_cut_range(200, 150, 150), true},
        {"plain: " + *check_cut_range(149.5, 150, 150), true},
        {"plain: " + *check_cut_range(5000, 5001, 3600), true},
        {"plain: That part isn't in the rewind buffer any more. It keeps the last 10 minutes.",
         true},
        {"plain: Nothing has been recorded in that part yet.", true},
        {"plain: The buffer is empty right now.", false},
        {"ffmpeg: Invalid data found when processing input", false},
        {"fetching: " + std::string(kNoPictureInSpanText), false},
        {"HTTP Error 404: Not Found", false},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.error);
        JobHandle job = new_job(r.list, "past", "kick", "Kick", "Past broadcast", 10);
        fail_job(job, box_formatted_error(c.error));
        EXPECT_EQ(r.published.back().change_span, c.change_span);
        // change_span is the record's last key, so the end of the JSON is enough to check it.
        EXPECT_EQ(
            job_json(r.published.back())
                .ends_with(c.change_span ? R"("change_span":true})" : R"("change_span":false})"),
            true);
    }
}

// A failed job leaves a line in the activity file for the Activity view, named by its kind, with
// the user's message; a job that saved its video leaves none (its record tells it).
TEST(JobList, AFailedJobIsToldToTheActivityFile)
{
    // The folder is declared before the variable that points to it, so the variable is restored
    // first and the folder deleted after.
    test::TempDir data;
    test::ScopedEnv data_dir{"KAVRE_DATA_DIR", data.path().string()};
    Recorded r;
    // A finished job goes first: had it left a line, the count and the order checked below would
    // be off.
    finish_job(new_job(r.list, "past", "twitch", "Chan", "Saved", 10), "/v/a.mp4", 1, std::nullopt);
    struct Case {
        std::string kind;
        std::string channel_display;
        std::string text;
    };
    // The texts go by kind: "past" and "live" share one wording, and an empty channel name drops
    // the "of" part, giving "Clip failed".
    const Case cases[] = {
        {"past", "Chan", "Cut of Chan failed"},
        {"live", "Chan", "Cut of Chan failed"},
        {"clip", "Kick", "Clip of Kick failed"},
        {"clip", "", "Clip failed"},
        {"keep", "Chan", "Keeping the rewind buffer of Chan failed"},
    };
    for (const auto& c : cases)
        fail_job(new_job(r.list, c.kind, "kick", c.channel_display, "Title", 0),
                 box_text_error("HTTP Error 404: Not Found"));
    // The lines are written on the blocking pool, never on the caller's thread: wait for them.
    std::vector<ActivityEvent> told;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Reads the file again until there are five lines or the minute is up. The loop also ends on
    // more than five, which the exact count after it then rejects.
    while ((told = read_activity_events(activity_file())).size() < std::size(cases) &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(told.size(), std::size(cases));
    for (std::size_t i = 0; i < told.size(); ++i) {
        SCOPED_TRACE(cases[i].text);
        EXPECT_EQ(told[i].kind, "cut_failed");
        EXPECT_EQ(told[i].text, cases[i].text);
        EXPECT_EQ(told[i].detail, "That broadcast or clip isn't available any more. It may have "
                                  "been deleted or expired.");
        EXPECT_EQ(told[i].recording, "");
    }
}

TEST(JobList, ClearKeepsWorkingJobsAndLaterUpdatesOfClearedJobsDoNothing)
{
    Recorded r;
    std::vector<JobHandle> jobs;
    for (int i = 0; i < 5; ++i)
        jobs.push_back(new_job(r.list, "clip", "twitch", "Twitch", "Clip", 0));
    finish_job(jobs[0], "/a.mp4", std::nullopt, std::nullopt);
    fail_job(jobs[2], box_text_error("boom"));
    finish_job(jobs[4], "/b.mp4", std::nullopt, std::nullopt);
    // Jobs 0 and 4 are done and 2 has failed, so 1 and 3 are still working. Clearing must publish
    // nothing, hence the count taken here.
    const std::size_t published = r.published.size();
    clear_jobs(*r.list);
    EXPECT_EQ(r.published.size(), published);
    auto left = r.list->newest_first();
    ASSERT_EQ(left.size(), 2u);
    // Newest first, so job 3 comes before job 1.
    EXPECT_EQ(left[0].id, jobs[3].id);
    EXPECT_EQ(left[1].id, jobs[1].id);
    // The handle outlives the cleared record. An update through it must neither publish anything
    // nor put the job back in the list.
    set_job_step(jobs[0], "again", 0.5);
    EXPECT_EQ(r.published.size(), published);
    EXPECT_EQ(r.list->newest_first().size(), 2u);
}

TEST(JobList, OwnPathsDontPickTheMessage)
{
    Recorded r;
    // A title holding a keyword must not turn a full disk into a network or subscriber failure.
    for (const char* title : {"Connect Four night", "Subscriber Sunday"}) {
        JobHandle job = new_job(r.list, "past", "other", "this site", "Past broadcast", 10);
        const std::string stem = std::string("/videos/Chan/") + title + " (cut 0.00.00-0.00.10)";
        // Has to come before the failure: the remembered path is what lets fail_job take the title
        // out of the error text before a message is picked.
        remember_job_path(job, stem);
        fail_job(job, box_formatted_error("ffmpeg: file:" + stem +
                                          ".parts/work.mkv: No space left on device"));
        EXPECT_EQ(r.published.back().error,
                  explain_save_failure("ffmpeg: file:<file>.parts/work.mkv: No space left on "
                                       "device"))
            << title;
        // The bare disk error gives the same message, so neither the path nor its placeholder has
        // a say in it.
        EXPECT_EQ(r.published.back().error, explain_save_failure("No space left on device"));
    }
}

} // namespace
} // namespace kavre
