#pragma once
// What the recording-information file keeps of filling a finished recording's holes from the
// site's archive: the spans that came from the archive, the tries made and the next one due, and
// why the fill stopped. Written as the record's `archive_fill` object only when it holds
// something, so a recording that never had a fill keeps its file as it was.

#include "app/time.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kavre {

namespace json {
class Reader;
class Writer;
} // namespace json

// One span of the finished video that came from the archive.
struct ArchiveFilledSpan {
    double video_secs = 0;  // where it starts in the finished video
    double secs = 0;        // its length
    double stream_secs = 0; // where it starts on the stream's clock
    double muted_secs = 0;  // seconds of it whose sound the site muted

    bool operator==(const ArchiveFilledSpan&) const = default;
};

struct ArchiveFill {
    std::vector<ArchiveFilledSpan> spans;
    // Tries made so far, and when the next is due while the schedule runs.
    std::uint32_t tries = 0;
    std::optional<UtcTime> next_try_at;
    // What the last try said while the schedule still runs: a sentence for the card.
    std::optional<std::string> note;
    // Why the fill stopped without filling everything: a sentence for the card.
    std::optional<std::string> stopped;

    [[nodiscard]] bool empty() const
    {
        return spans.empty() && tries == 0 && !next_try_at && !note && !stopped;
    }
    bool operator==(const ArchiveFill&) const = default;
};

// The object's form: "spans" (each with its four numbers), then "tries", "next_try_at", "note"
// and "stopped", each of the last four only when it holds something.
void write_archive_fill(json::Writer& w, const ArchiveFill& fill);
// Unknown keys are skipped; a negative length or position is refused.
void read_archive_fill(json::Reader& r, ArchiveFill& fill);

// "0:27 at the start and 1:12 at 0:41:10 filled from the archive": each span's length as M:SS
// (H:MM:SS from an hour) and where it begins in the video ("the start" at 0); empty for none.
[[nodiscard]] std::string archive_fill_card_text(const std::vector<ArchiveFilledSpan>& spans);
// A length as the card shows it: "0:27", "1:12", "1:02:05".
[[nodiscard]] std::string fill_length_text(double secs);

} // namespace kavre
