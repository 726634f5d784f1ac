#pragma once
// A chunk report of the capture applied to the running recording: its timeline (parts, sync
// points, gaps, ad breaks), its status and note, the site's video health and the recording
// task's last regular chunk.

#include "app/time.hpp"
#include "library/timeline_fill.hpp"
#include "platforms/live_check.hpp"
#include "tools/segment_event.hpp"

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace kavre {

struct LiveRecord;

// The last regular chunk of the recording, kept by the recording task across attempts.
struct LastChunk {
    std::optional<std::string> stream_id; // the recording's stream id when it arrived
    std::chrono::steady_clock::time_point arrived_at{};
    double dur = 0;
    UtcTime wall{};
    std::optional<UtcTime> date;
};

// What one capture attempt remembers of its chunks.
struct AttemptChunks {
    // Its first regular chunk arrived: the status went to recording and the gap since an
    // earlier attempt's video was made.
    bool regular_seen = false;
    // Its latest chunk, regular or advertisement, from which a jump of the stream's clock counts.
    std::optional<TimelineChunk> last;
};

inline constexpr std::string_view kNoteAdBreak = "Ad break, skipping it…";

// What a chunk reports to site health; record_site_ok(site, video) when empty.
using VideoOkFn = std::function<void(Platform)>;

// Applies one "seg" event under the record's lock. The attempt's first regular chunk sets the
// status to recording, clears the note and, after an earlier attempt's video, records the gap;
// a jump of the stream's clock within the attempt records one too (add_chunk). Ad chunks change
// only the ad breaks, the note and such a gap. A chunk whose length is not a number from 0 to a
// day is dropped. Never waits.
void apply_segment_event(LiveRecord& record, const SegmentEvent& event, Platform site,
                         AttemptChunks& attempt, std::optional<LastChunk>& last_chunk,
                         const VideoOkFn& video_ok = {});

} // namespace kavre
