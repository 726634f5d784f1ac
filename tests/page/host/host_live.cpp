/*
 * Builds recordings on disk for control calls, puts them into the core's recordings table and
 * keeps a handle of each by id, so that later calls can grow or end it. The constructor may start
 * a site archive and point both platforms' web addresses at it; archive recordings take their
 * channel and start from that same archive, so the two agree. Answers are JSON text, a result or
 * an error object, and an op not handled here gives nullopt so the caller can go on. The mutex
 * guards the map of handles alone.
 */
#include "host_live.hpp"

#include "library/names.hpp"
#include "recorder/rewind_buffer.hpp"
#include "support/archive_site.hpp"
#include "support/live_recording.hpp"

#include <chrono>
#include <cstdlib>
#include <iostream>

namespace kavre::test {

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

std::string live_error_answer(const std::string& text)
{
    return Json{{"error", text}}.dump();
}

// Accepts text that can stand as one path component: "", "a/b", "." and ".." are refused, while
// "a..b" passes.
bool bare_name(const std::string& name)
{
    return !name.empty() && name.find('/') == std::string::npos && name != "." && name != "..";
}

// Starts from the spec's own defaults and replaces what the call gives; nullopt means one of the
// two checked names wasn't bare. A value of the wrong JSON type throws instead.
std::optional<LiveRecordingSpec> live_spec(const Json& call)
{
    LiveRecordingSpec spec;
    spec.platform = call.value("platform", spec.platform);
    spec.channel = call.value("channel", spec.channel);
    spec.channel_display = call.value("channel_display", spec.channel_display);
    spec.title = call.value("title", spec.title);
    if (!bare_name(spec.channel_display) || !bare_name(spec.title))
        return std::nullopt;
    // Three cases: a missing key keeps the default, text replaces it, and null clears it, which is
    // how a test asks for a recording without a stream id.
    if (call.contains("stream_id"))
        spec.stream_id = call["stream_id"].is_string()
                             ? std::optional(call["stream_id"].get<std::string>())
                             : std::nullopt;
    spec.stream_started_at = call.value("stream_started_at", true);
    spec.chat = call.value("chat", true);
    // A given list replaces the default parts altogether, even when it's empty. [0, 10] becomes
    // {0, 10, 0.0}, and an entry with fewer than two numbers throws.
    if (call.contains("parts")) {
        spec.parts.clear();
        for (const Json& p : call["parts"])
            spec.parts.push_back({p.at(0).get<double>(), p.at(1).get<double>(),
                                  p.size() > 2 ? p.at(2).get<double>() : 0.0});
    }
    if (call.contains("buffer_minutes"))
        spec.buffer_minutes = call["buffer_minutes"].get<std::uint32_t>();
    if (call.contains("buffer_keep_secs"))
        spec.buffer_keep_secs = call["buffer_keep_secs"].get<double>();
    return spec;
}

} // namespace

HostLive::HostLive()
{
    // Unset or empty leaves archive_ null and ok_ true; only archive_recording then answers with
    // an error.
    const char* archive = std::getenv("KAVRE_PAGE_HOST_ARCHIVE");
    if (archive == nullptr || *archive == 0)
        return;
    ArchiveSiteOptions options;
    // Cut to whole seconds: at 12:00:07.9 the stream's start is 11:55:07.
    options.stream_started_at =
        std::chrono::floor<std::chrono::seconds>(utc_now()) - std::chrono::minutes(5);
    archive_ = std::make_unique<ArchiveSite>(options);
    if (!archive_->ready()) {
        std::cerr << "kavre-page-host: couldn't make the site archive\n";
        ok_ = false;
        return;
    }
    // The archive lists go through Debian's yt-dlp in the tools folder.
    ::unsetenv("KAVRE_YTDLP");
    ::setenv("KAVRE_TWITCH_WEB", archive_->origin().c_str(), 1);
    ::setenv("KAVRE_KICK_WEB", archive_->origin().c_str(), 1);
}

// Defined here because the header only declares ArchiveSite, and unique_ptr needs the whole type
// to delete it.
HostLive::~HostLive() = default;

std::optional<std::string> HostLive::control(const std::string& op, const Json& call,
                                             const Manager& manager)
{
    if (op == "live_recording" || op == "archive_recording") {
        const fs::path folder = call.value("folder", std::string());
        const std::string id = call.value("id", std::string());
        if (folder.empty() || id.empty())
            return live_error_answer("a folder and an id are needed");
        RecordingHandle handle;
        if (op == "live_recording") {
            auto spec = live_spec(call);
            if (!spec)
                return live_error_answer("the channel's name and the title must be bare names");
            spec->id = id;
            auto made = LiveRecording::make(folder, std::move(*spec));
            if (!made)
                return live_error_answer("the recording couldn't be made");
            handle.info_path = info_path_for(made->base());
            handle.base = made->base();
            // The record is filled in before insert_recording, so no reader of the table can meet
            // it half made.
            handle.record->with_record([&](LiveRecord& r) {
                r.info = clone_recording_info(made->info());
                r.buffer_reach_secs = made->buffer_reach();
                r.note = "Recording";
            });
        } else {
            if (!archive_)
                return live_error_answer("the host was started without KAVRE_PAGE_HOST_ARCHIVE");
            std::vector<std::pair<double, double>> parts;
            for (const Json& p : call.value("parts", Json::array()))
                parts.emplace_back(p.at(0).get<double>(), p.at(1).get<double>());
            TestRecording rec;
            const std::string platform = call.value("platform", std::string("twitch"));
            if (!make_part_recording(folder, platform, archive_->options().channel,
                                     archive_->options().stream_started_at, parts, 180, rec))
                return live_error_answer("the recording couldn't be made");
            rec.info.id = id;
            rec.info.title = call.value("title", rec.info.title);
            handle.info_path = info_path_for(rec.base);
            handle.base = rec.base;
            handle.record->with_record([&](LiveRecord& r) {
                r.info = std::move(rec.info);
                r.note = "Recording";
            });
        }
        manager.insert_recording(id, handle);
        // The copy kept here points at the same record and finished flag as the one handed to the
        // manager, which is how live_end reaches it. A repeated id replaces the earlier handle in
        // this map.
        std::lock_guard lock(mutex_);
        handles_[id] = handle;
        return Json{{"id", id}, {"base", handle.base.string()}}.dump();
    }
    if (op == "live_grow" || op == "live_end") {
        std::optional<RecordingHandle> handle;
        {
            // The handle is copied out and the lock let go, so growing a recording doesn't hold up
            // calls for others.
            std::lock_guard lock(mutex_);
            if (auto it = handles_.find(call.value("id", std::string())); it != handles_.end())
                handle = it->second;
        }
        if (!handle)
            return live_error_answer("no such recording");
        if (op == "live_grow") {
            LiveRecording::grow(*handle, call.value("secs", 2.0));
        } else {
            // The flag is stored before the signal is set, so whoever the signal wakes finds the
            // recording finished.
            handle->finished->store(true, std::memory_order_release);
            handle->finished_signal.set();
        }
        return "{}";
    }
    return std::nullopt;
}

} // namespace kavre::test
