/*
 * Holds the jobs, serves sorted copies of them and turns single jobs into JSON. A job enters
 * through new_job, which hands back the handle that the later calls take. The setters, finish_job
 * and fail_job each pass a small edit to JobList::change, which finds the record by id, edits it
 * under the lock and gives a copy to the sink afterwards. fail_job also logs the error and notes
 * an activity, with the paths remembered on the handle masked in its message.
 */
#include "cuts/jobs.hpp"

#include "app/activity_events.hpp"
#include "app/ids.hpp"
#include "app/json_writer.hpp"
#include "app/log.hpp"
#include "cuts/save_failure.hpp"
#include "platforms/address.hpp"

#include <algorithm>
#include <cmath>

namespace kavre {

namespace {

// The Activity view's line of a job that failed, by its kind.
std::string failed_job_text(std::string_view kind, const std::string& who)
{
    // The leading space belongs to the optional part, so an empty name gives "Clip failed" and the
    // name Ana gives "Clip of Ana failed".
    const std::string of = who.empty() ? std::string() : " of " + who;
    if (kind == "clip")
        return "Clip" + of + " failed";
    if (kind == "keep")
        return "Keeping the rewind buffer" + of + " failed";
    return "Cut" + of + " failed";
}

} // namespace

void write_job(json::Writer& w, const Job& job)
{
    w.begin_object();
    w.key("id");
    w.string(job.id);
    w.key("kind");
    w.string(job.kind);
    w.key("platform");
    w.string(job.platform);
    w.key("channel_display");
    w.string(job.channel_display);
    w.key("title");
    w.string(job.title);
    w.key("status");
    w.string(job.status);
    w.key("step");
    w.string(job.step);
    w.key("progress");
    w.optional_number(job.progress);
    w.key("secs");
    w.number(job.secs);
    w.key("video_path");
    w.optional_string(job.video_path);
    w.key("error");
    w.optional_string(job.error);
    w.key("chat_messages");
    w.optional_uint(job.chat_messages);
    w.key("note");
    w.optional_string(job.note);
    w.key("created_at");
    w.time(job.created_at);
    w.key("change_span");
    w.boolean(job.change_span);
    w.end_object();
}

std::string job_json(const Job& job)
{
    std::string out;
    json::Writer w(out, json::Writer::Style::Compact);
    write_job(w, job);
    return out;
}

JobList::JobList(JobSink sink) : sink_(std::move(sink)) {}

std::vector<Job> JobList::newest_first() const
{
    // The lock covers the copying alone; the sorting works on the copy, so writers don't wait for
    // it.
    std::vector<Job> copy;
    {
        std::lock_guard lock(mutex_);
        copy = jobs_;
    }
    std::reverse(copy.begin(), copy.end());
    // Reversed first, so that a stable sort keeps jobs of the same instant newest first too.
    std::stable_sort(copy.begin(), copy.end(),
                     [](const Job& a, const Job& b) { return a.created_at > b.created_at; });
    return copy;
}

void JobList::insert(Job job)
{
    // Copied before the move, and not read back from the list, where another thread may already
    // have changed it.
    Job copy = job;
    {
        std::lock_guard lock(mutex_);
        jobs_.push_back(std::move(job));
    }
    if (sink_)
        sink_(copy);
}

void JobList::change(const std::string& id, const std::function<void(Job&)>& edit)
{
    std::optional<Job> copy;
    {
        std::lock_guard lock(mutex_);
        auto it =
            std::find_if(jobs_.begin(), jobs_.end(), [&](const Job& j) { return j.id == id; });
        if (it == jobs_.end())
            return;
        // The edit runs with the mutex held, and std::mutex isn't recursive: an edit that calls
        // back into this list would block for good.
        edit(*it);
        copy = *it;
    }
    if (sink_)
        sink_(*copy);
}

void JobList::clear_ended()
{
    std::lock_guard lock(mutex_);
    std::erase_if(jobs_, [](const Job& j) { return j.status != "working"; });
}

JobHandle new_job(const std::shared_ptr<JobList>& list, std::string kind, std::string platform,
                  std::string channel_display, std::string title, double secs)
{
    Job job;
    job.id = new_uuid();
    job.kind = std::move(kind);
    job.platform = std::move(platform);
    job.channel_display = std::move(channel_display);
    job.title = std::move(title);
    job.status = "working";
    job.step = "Starting…";
    job.secs = secs;
    job.created_at = utc_now();
    // Built before the insert, which moves the job and its id away. Copies of this handle share
    // one own_paths vector.
    JobHandle handle{job.id, list};
    list->insert(std::move(job));
    return handle;
}

void set_job_step(const JobHandle& job, std::string step, std::optional<double> progress)
{
    job.list->change(job.id, [&](Job& j) {
        j.step = std::move(step);
        j.progress = progress;
    });
}

void set_job_progress(const JobHandle& job, double fraction)
{
    // std::clamp keeps a NaN as it is, which the writer turns into null.
    const double stored = std::isnan(fraction) ? fraction : std::clamp(fraction, 0.0, 1.0);
    job.list->change(job.id, [&](Job& j) { j.progress = stored; });
}

void set_job_titles(const JobHandle& job, std::string channel_display, std::string title)
{
    job.list->change(job.id, [&](Job& j) {
        j.channel_display = std::move(channel_display);
        j.title = std::move(title);
    });
}

void set_job_secs(const JobHandle& job, double secs)
{
    job.list->change(job.id, [&](Job& j) { j.secs = secs; });
}

void finish_job(const JobHandle& job, std::string video_path,
                std::optional<std::uint64_t> chat_messages, std::optional<std::string> note)
{
    job.list->change(job.id, [&](Job& j) {
        j.status = "done";
        j.step = "Saved";
        j.progress = 1.0;
        j.video_path = std::move(video_path);
        j.chat_messages = chat_messages;
        j.note = std::move(note);
    });
}

void fail_job(const JobHandle& job, const AppError& error)
{
    log_warn("job {} failed: {}", job.id, redact_addresses(error.full_text()));
    std::string message = explain_save_failure(mask_job_paths(job, error.full_text()));
    const bool change_span = refuses_span(message);
    // Stays empty when the job is no longer listed, as the edit then doesn't run, and no activity
    // is noted.
    std::optional<ActivityEvent> told;
    job.list->change(job.id, [&](Job& j) {
        // The kind and channel come from the record, as the handle doesn't carry them. The message
        // is copied here first, because it is moved into the record below.
        told = ActivityEvent{
            utc_now(), "cut_failed", failed_job_text(j.kind, j.channel_display), message, {}};
        j.status = "failed";
        j.step = "Didn't work";
        j.error = std::move(message);
        j.change_span = change_span;
    });
    if (told)
        note_activity_later(std::move(*told));
}

void set_job_kept_video(const JobHandle& job, std::string video_path)
{
    job.list->change(job.id, [&](Job& j) { j.video_path = std::move(video_path); });
}

void remember_job_path(const JobHandle& job, std::string path)
{
    // An empty path must stay out: find would match it everywhere, and the loop in mask_job_paths
    // would insert text without end.
    if (job.own_paths && !path.empty())
        job.own_paths->push_back(std::move(path));
}

std::string mask_job_paths(const JobHandle& job, std::string text)
{
    if (!job.own_paths)
        return text;
    std::vector<std::string> paths = *job.own_paths;
    // With "/v/a" handled before "/v/a.ts", the longer path would leave a stray ".ts" behind the
    // placeholder.
    std::sort(paths.begin(), paths.end(),
              [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    for (const auto& path : paths) {
        // The 6 is the placeholder's length, so the search goes on behind the inserted text. In
        // "open /v/a: no" the path "/v/a" is found at 5 and the next search starts at 11.
        for (auto at = text.find(path); at != std::string::npos; at = text.find(path, at + 6))
            text.replace(at, path.size(), "<file>");
    }
    return text;
}

void clear_jobs(JobList& list)
{
    list.clear_ended();
}

} // namespace kavre
