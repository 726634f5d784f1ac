#pragma once
// What a recording task holds for its whole recording and hands to every capture attempt. Made
// by the start of a recording; the shared parts are those of its RecordingHandle.

#include "app/async.hpp"
#include "app/settings.hpp"
#include "library/recording_place.hpp"
#include "platforms/links.hpp"
#include "recorder/chunk_events.hpp"
#include "recorder/info_saver.hpp"
#include "recorder/manager.hpp"
#include "recorder/outage.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace kavre {

namespace os {
class LockFile;
class UniqueFd;
} // namespace os
struct RecorderSeams;

// Bytes free for the user on the volume of a path; nullopt when unknown. Blocks.
using FreeSpaceFn = std::function<std::optional<std::uint64_t>(const std::filesystem::path&)>;

// The waits of a capture attempt; tests shorten them.
struct CaptureTimings {
    std::chrono::steady_clock::duration tick = std::chrono::seconds(3);
    // Between the ticks' writes of the information file; the ticks between only show the view.
    std::chrono::steady_clock::duration progress_write = std::chrono::seconds(15);
    // From the stop command to ending streamlink by force.
    std::chrono::steady_clock::duration kill_after = std::chrono::seconds(10);
    // From streamlink's end to ending the chunk writer by force.
    std::chrono::steady_clock::duration writer_grace = std::chrono::seconds(15);
};

struct RecordingContext {
    std::string id;
    std::filesystem::path tools_dir;
    // The recording's place: its folder and base name, no suffix ("<base>.json", "<base>.parts",
    // ...), its save folder held open from the recording's start, and its work folder
    // "<base>.parts", opened once without following a link (make_work_folder): the parts, the
    // buffer's folders and segments, the join and the clean-up are reached through it, never
    // through the name. The work folder is null until the recording's set-up opened it.
    RecordingPlace place;
    ChannelRef channel; // the probe's login and channel page link with the site
    OutagePolicy outage;
    // Rewind-buffer minutes (5 to 60) when the recording captures into a buffer.
    std::optional<std::uint32_t> buffer_minutes;
    std::shared_ptr<LiveRecord> record;
    RecordingSink recording_sink;
    Signal stop;
    std::shared_ptr<ChatControl> chat;
    std::shared_ptr<LiveInfoSlot> live_info;
    std::shared_ptr<InfoFileWriter> info_writer;
    // The lock in the work folder (recording_lock_path), taken when the folder was made and let
    // go when the finish sequence ends; null or not held where it couldn't be taken.
    std::shared_ptr<os::LockFile> work_lock;
    // Adds a stream given up after repeated failures to the Manager's set.
    std::function<void(StreamIdentity)> add_kept_failing;
    // Tells the user of the recording's failed end where the page can't (notify_failed_recording
    // with the final record and whether its work folder is kept); empty: nobody to tell.
    std::function<void(const RecordingInfo& info, bool parts_kept)> tell_failure;

    // The folder of per-recording logs ("rec-{id}.log"); absent: logs_dir().
    std::optional<std::filesystem::path> logs_dir;
    // Absent: free_disk_space.
    FreeSpaceFn free_space;
    // Absent: record_site_ok(site, video).
    VideoOkFn video_ok;
    CaptureTimings timings;
    // The recording task's outside world (recorder_seams.hpp); null: the real one.
    std::shared_ptr<const RecorderSeams> seams;
    // The chat subtitles' setting as it is when the video is finished; absent: the defaults.
    std::function<ChatSubtitlesSetting()> chat_subtitles;

    // What saves of this recording need.
    [[nodiscard]] RecordingSaveTarget save_target() const
    {
        return {record, chat, place.base, recording_sink, info_writer, place.base_reach()};
    }
};

// What saves of a recording of the table need (set_chat, the finish, the recording task).
[[nodiscard]] inline RecordingSaveTarget save_target_of(const RecordingHandle& handle,
                                                        RecordingSink sink)
{
    return {handle.record,   handle.chat,        handle.base,
            std::move(sink), handle.info_writer, place_of(handle).base_reach()};
}

} // namespace kavre
