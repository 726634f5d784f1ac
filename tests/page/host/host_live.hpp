#pragma once
// Running recordings for the page host's cut tests: recordings on disk made by Debian's ffmpeg
// (TS parts or a rewind buffer, an information file with sync points and the stream's start, a
// chat file) put into the real Core's recordings table as begin_recording puts them there, so
// plan_cut and cut_recording answer for real. With KAVRE_PAGE_HOST_ARCHIVE set, a site archive
// of a stream that started five minutes ago is served on 127.0.0.1 behind KAVRE_TWITCH_WEB and
// KAVRE_KICK_WEB, for recordings of that stream that lack its start.

#include "recorder/manager.hpp"

#include <nlohmann/json.hpp>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace kavre::test {

class ArchiveSite;

class HostLive {
public:
    // Call before any thread of the core starts (it sets the environment). ok() is false when
    // the archive was asked for and couldn't be made.
    HostLive();
    ~HostLive();
    HostLive(const HostLive&) = delete;
    HostLive& operator=(const HostLive&) = delete;

    [[nodiscard]] bool ok() const { return ok_; }

    // The control calls answered here, or nullopt for any other op:
    //   "live_recording": {folder, id, platform, channel, channel_display, title, stream_id
    //     (text or null), stream_started_at (bool), parts: [[stream_from, secs, extra_secs]...],
    //     chat, buffer_minutes, buffer_keep_secs}: a recording of the test stream that started
    //     2026-03-01T20:00:00Z, in the table; answers {"id", "base"}.
    //   "archive_recording": {folder, id, platform, title, parts: [[stream_from, secs]...]}: a
    //     recording of the archived stream, in the table; answers {"id", "base"}.
    //   "live_grow": {id, secs}: a new chunk of the recording (its media must hold it).
    //   "live_end": {id}: the recording's task has ended.
    [[nodiscard]] std::optional<std::string>
    control(const std::string& op, const nlohmann::json& call, const Manager& manager);

private:
    bool ok_ = true;
    std::unique_ptr<ArchiveSite> archive_;
    std::mutex mutex_;
    std::map<std::string, RecordingHandle> handles_;
};

} // namespace kavre::test
