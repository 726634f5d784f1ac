/*
 * Turns one chunk report into a timeline chunk and lets add_chunk judge it against a history built
 * from two memories: the attempt's own and the recording task's last regular chunk. A refused
 * chunk leaves the note, status, site health and both memories as they were. An accepted ad chunk
 * changes the attempt's memory and the note, then stops there, so `last_chunk` still points at
 * real video.
 */
#include "recorder/chunk_events.hpp"

#include "library/timeline_fill.hpp"
#include "platforms/health.hpp"
#include "recorder/manager.hpp"

namespace kavre {

void apply_segment_event(LiveRecord& record, const SegmentEvent& event, Platform site,
                         AttemptChunks& attempt, std::optional<LastChunk>& last_chunk,
                         const VideoOkFn& video_ok)
{
    std::lock_guard lock(record.mutex);
    RecordingInfo& info = record.info;
    const TimelineChunk chunk{event.date, event.dur, chunk_arrival_time(event.wall, utc_now()),
                              event.ad, event.num};

    ChunkHistory history;
    history.attempt_has_regular = attempt.regular_seen;
    history.attempt_last = attempt.last;
    if (last_chunk)
        history.last_regular = ChunkHistory::Regular{last_chunk->wall, last_chunk->date,
                                                     last_chunk->dur, last_chunk->stream_id};
    if (!add_chunk(info, history, chunk))
        return;
    attempt.last = std::move(history.attempt_last);

    if (event.ad) {
        record.note = std::string(kNoteAdBreak);
        return;
    }
    if (record.note && record.note->starts_with("Ad break"))
        record.note.reset();
    if (video_ok)
        video_ok(site);
    else
        record_site_ok(site, CheckKind::video);
    // Set only after add_chunk ran, so the history it got still said this attempt had no regular
    // chunk.
    if (!attempt.regular_seen) {
        attempt.regular_seen = true;
        info.status = RecordingStatus::Recording;
        record.note.reset();
    }
    last_chunk = LastChunk{info.stream_id, std::chrono::steady_clock::now(), event.dur,
                           chunk.arrival, event.date};
}

} // namespace kavre
