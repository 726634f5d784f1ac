#pragma once
// The job list: cuts, clip downloads and kept buffers as the page's "Saving" list shows them,
// and the handle through which a job's task changes its own record. Jobs live in memory only.
//
// One lock guards the whole list. It is held only to insert, look up, change and copy one job
// (or to sweep the list), never while the sink runs and never across a wait; every change is
// published through the sink after the lock is released. Any thread.

#include "app/error.hpp"
#include "app/time.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavre {

namespace json {
class Writer;
}

// One job. `kind` is "past", "clip", "live" or "keep"; `status` is "working", then exactly one
// of "done" or "failed".
struct Job {
    std::string id;
    std::string kind;
    std::string platform;
    std::string channel_display;
    std::string title;
    std::string status;
    std::string step;
    std::optional<double> progress; // 0 to 1; absent means an indeterminate bar
    double secs = 0;                // length of what the job saves; 0 when not known
    std::optional<std::string> video_path;
    std::optional<std::string> error;
    std::optional<std::uint64_t> chat_messages;
    std::optional<std::string> note;
    UtcTime created_at{};
    // A failed job whose error refuses the span asked for (refuses_span): the same span fails
    // again, so the page offers to change it rather than to try again.
    bool change_span = false;
};

// The compact JSON object with all fifteen keys in the page's order; absent values and
// numbers that are not finite as null.
void write_job(json::Writer& w, const Job& job);
[[nodiscard]] std::string job_json(const Job& job);

// Receives a copy of a job after every change. Called without the list's lock held.
using JobSink = std::function<void(const Job&)>;

class JobList {
public:
    explicit JobList(JobSink sink);

    // Every job, newest first by created_at; jobs made at the same instant keep the order they
    // were made in.
    [[nodiscard]] std::vector<Job> newest_first() const;

    // Lists the job, then publishes it.
    void insert(Job job);
    // Changes the job with this id under the lock and publishes a copy; an id no longer listed
    // is ignored and nothing is published.
    void change(const std::string& id, const std::function<void(Job&)>& edit);
    // Removes every job whose status is not exactly "working". Publishes nothing.
    void clear_ended();

private:
    JobSink sink_;
    mutable std::mutex mutex_;
    std::vector<Job> jobs_; // in the order they were made
};

// What a job's task holds to change its own record. Cheap to copy; never holds the Job, so
// every change looks the job up by id.
struct JobHandle {
    std::string id;
    std::shared_ptr<JobList> list;
    // The job's own paths once known (its output stem, a source recording's base): their text
    // is masked before a failure is matched, so a title never picks the user's sentence.
    std::shared_ptr<std::vector<std::string>> own_paths =
        std::make_shared<std::vector<std::string>>();
};

// Makes a working job with a new id, step "Starting…", no progress and created_at now, lists
// it and publishes it.
[[nodiscard]] JobHandle new_job(const std::shared_ptr<JobList>& list, std::string kind,
                                std::string platform, std::string channel_display,
                                std::string title, double secs);
// Replaces the step and the progress (stored as given: absent is indeterminate).
void set_job_step(const JobHandle& job, std::string step, std::optional<double> progress);
// Progress clamped to [0, 1]; NaN stays NaN and is published as null.
void set_job_progress(const JobHandle& job, double fraction);
void set_job_titles(const JobHandle& job, std::string channel_display, std::string title);
// The length the job saves, once its work knows it better than the span asked for: a cut that
// starts on a later first picture or ends with the broadcast, and every cut once its video is
// measured. The card then says what the video holds, as the library does.
void set_job_secs(const JobHandle& job, double secs);
// "done", step "Saved", progress 1; the video path, chat count and note as given (absent clears
// them). Title, channel, secs and error stay.
void finish_job(const JobHandle& job, std::string video_path,
                std::optional<std::uint64_t> chat_messages, std::optional<std::string> note);
// Logs "job {id} failed: {the whole chain, addresses redacted}" at warn, then "failed", step
// "Didn't work", the user's message for the error (explain_save_failure of the chain with the
// job's own paths masked) and whether it refuses the span. Progress, the video path and the rest
// stay. The failure and its message go to the activity file ("Cut of Name failed").
void fail_job(const JobHandle& job, const AppError& error);
// The video a job made and kept under a name of its own after something else took its name:
// its card shows it (video_path) whether the job ends done or failed.
void set_job_kept_video(const JobHandle& job, std::string video_path);
// Adds a path to the handle's own paths. Called by the job's task only.
void remember_job_path(const JobHandle& job, std::string path);
// The error's whole chain with every own path replaced by "<file>", longest first.
[[nodiscard]] std::string mask_job_paths(const JobHandle& job, std::string text);
// The clear_jobs command's sweep.
void clear_jobs(JobList& list);

} // namespace kavre
