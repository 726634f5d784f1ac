/*
 * Keeps a recording's marks in video order, turns them into ffmetadata chapters and carries each
 * mark to and from JSON. A new mark is placed at the video total of the parts so far, and the
 * index it gets back is what a later note is set by. That index is a position, not a lasting id: a
 * mark inserted before it shifts it by one. Places are seconds as doubles in the list and whole
 * milliseconds in the chapter text.
 */
#include "library/recording_marks.hpp"

#include "app/json_reader.hpp"
#include "app/json_writer.hpp"
#include "app/unicode.hpp"
#include "app/utf8.hpp"
#include "library/recording_info.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include <fmt/format.h>

namespace kavre {

namespace {

// read_record picks the member by a field's position here, so a change of order must be made in
// both.
constexpr json::Field kMarkFields[] = {{"video_secs", true}, {"at", true}, {"note"}};

// A chapter title in an ffmetadata file: its special characters and line feeds escaped.
std::string ffmetadata_escaped(std::string_view text)
{
    std::string out;
    for (char c : text) {
        if (c == '=' || c == ';' || c == '#' || c == '\\' || c == '\n')
            out += '\\';
        if (c != '\r')
            out += c;
    }
    return out;
}

std::int64_t mark_millis(double secs)
{
    // NaN, infinities and negative places become 0. The cap of 1e12 seconds gives 1e15
    // milliseconds at most, which llround can hold; 2.0006 s gives 2001.
    if (!std::isfinite(secs) || secs < 0)
        return 0;
    return static_cast<std::int64_t>(std::llround(std::min(secs, 1e12) * 1000));
}

} // namespace

double mark_place(const RecordingInfo& info, UtcTime)
{
    // The newest chunk is the live moment the user saw: the start of a capture brings a few
    // older ones at once, so the time since the capture began says less than what arrived.
    return total_video_secs(info.parts);
}

Result<std::size_t> add_mark(RecordingInfo& info, UtcTime now)
{
    if (info.marks.size() >= kMarkLimit)
        return box_formatted_error(
            fmt::format("This recording has {} marks already, the most it keeps.", kMarkLimit));
    Mark mark{mark_place(info, now), now};
    // The upper bound puts a new mark after those at the same place: with marks at 5, 10 and 10,
    // another at 10 gets index 3.
    auto at =
        std::upper_bound(info.marks.begin(), info.marks.end(), mark.video_secs,
                         [](double secs, const Mark& other) { return secs < other.video_secs; });
    at = info.marks.insert(at, std::move(mark));
    return static_cast<std::size_t>(at - info.marks.begin());
}

Status set_mark_note(RecordingInfo& info, std::size_t index, std::string_view note)
{
    if (index >= info.marks.size())
        return box_text_error("That mark is no longer there.");
    const std::string valid = utf8_lossy(note);
    const std::string_view trimmed = trim_unicode(valid);
    // The limit counts characters, so a byte length won't do: the cut text is shorter than the
    // whole only when the note is over the limit. Refusing here leaves the old note as it was.
    if (first_chars(trimmed, kMarkNoteLimit).size() != trimmed.size())
        return box_formatted_error(
            fmt::format("A mark's note can hold up to {} characters.", kMarkNoteLimit));
    if (trimmed.empty())
        info.marks[index].note.reset();
    else
        info.marks[index].note = std::string(trimmed);
    return {};
}

std::string marks_chapters_text(const std::vector<Mark>& marks, double video_secs)
{
    if (marks.empty())
        return {};
    std::string out = ";FFMETADATA1\n";
    const std::int64_t end_of_video = mark_millis(video_secs);
    // An MP4's chapters cover the video from its start: what comes before the first mark is a
    // chapter of its own.
    if (const std::int64_t first = mark_millis(marks.front().video_secs); first > 0)
        out += fmt::format("[CHAPTER]\nTIMEBASE=1/1000\nSTART=0\nEND={}\ntitle=Start\n", first);
    for (std::size_t i = 0; i < marks.size(); ++i) {
        const std::int64_t start = mark_millis(marks[i].video_secs);
        std::int64_t end =
            i + 1 < marks.size() ? mark_millis(marks[i + 1].video_secs) : end_of_video;
        // A chapter lasts at least 1 ms: two marks at 5 s would give START=5000 and END=5000, and
        // END becomes 5001. The same covers a last mark at or past the video's end.
        end = std::max(end, start + 1);
        const std::string title = marks[i].note ? *marks[i].note : fmt::format("Mark {}", i + 1);
        out += fmt::format("[CHAPTER]\nTIMEBASE=1/1000\nSTART={}\nEND={}\ntitle={}\n", start, end,
                           ffmetadata_escaped(title));
    }
    return out;
}

void write_record(json::Writer& w, const Mark& mark)
{
    w.begin_object();
    w.key("video_secs");
    w.number(std::isfinite(mark.video_secs) ? mark.video_secs : 0.0);
    w.key("at");
    w.time(mark.at);
    if (mark.note) {
        w.key("note");
        w.string(*mark.note);
    }
    w.end_object();
}

void read_record(json::Reader& r, Mark& mark)
{
    r.record(kMarkFields, std::nullopt, [&](std::size_t i) {
        if (i == 0)
            mark.video_secs = read_length_secs(r);
        else if (i == 1)
            mark.at = r.time();
        else
            mark.note = r.optional_string();
    });
}

} // namespace kavre
