#pragma once
// Marks: moments the user marked while a recording ran (from the tray, a live card or the
// window's key), each at its place on the recording's clock and at its wall-clock time, with an
// optional short note added later. The record keeps them; the finished video carries them as
// chapters.

#include "app/error.hpp"
#include "app/time.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavre {

namespace json {
class Reader;
class Writer;
} // namespace json

struct RecordingInfo;

// The longest note a mark keeps, in characters.
inline constexpr std::size_t kMarkNoteLimit = 200;
// The most marks one recording keeps.
inline constexpr std::size_t kMarkLimit = 1000;

struct Mark {
    // The place in the recording's video, in seconds.
    double video_secs = 0;
    // When it was marked.
    UtcTime at{};
    std::optional<std::string> note = std::nullopt;

    bool operator==(const Mark&) const = default;
};

// The place a mark made at `now` takes in a running recording: as far as its video has come (the
// newest chunk, the live moment the user saw).
[[nodiscard]] double mark_place(const RecordingInfo& info, UtcTime now);

// Adds a mark made at `now` and answers its place in the list (marks stay in video order); a
// recording that holds kMarkLimit marks takes no more.
[[nodiscard]] Result<std::size_t> add_mark(RecordingInfo& info, UtcTime now);

// Sets the note of mark `index` (trimmed; empty takes it away); refused with the sentence the
// page shows when the mark isn't there or the note is too long.
[[nodiscard]] Status set_mark_note(RecordingInfo& info, std::size_t index, std::string_view note);

// The marks as an ffmetadata file of chapters, one a mark from its place to the next mark's (the
// last to `video_secs`), each named by its note or "Mark N", after a chapter "Start" up to the
// first mark when that isn't at the start; empty without marks.
[[nodiscard]] std::string marks_chapters_text(const std::vector<Mark>& marks, double video_secs);

// The JSON form in the record: {"video_secs", "at", "note"} with the note only when present.
void write_record(json::Writer& w, const Mark& mark);
void read_record(json::Reader& r, Mark& mark);

} // namespace kavre
