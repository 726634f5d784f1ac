/*
 * Saves and loads the archive-fill record as JSON, and words its spans for the card. Writing
 * leaves out the schedule and message keys that hold nothing, and reading starts from a fresh
 * record, so a key left out comes back as its default. The card text uses only a span's length and
 * its place in the video.
 */
#include "library/archive_fill_record.hpp"

#include "app/json_reader.hpp"
#include "app/json_writer.hpp"
#include "library/timeline.hpp"

#include <cmath>

#include <fmt/format.h>

namespace kavre {

namespace {

// The order is the index the switch in read_archive_fill goes by, so the two must change together;
// a key added at the end would land in its default branch, as "stopped".
constexpr json::Field kArchiveFillFields[] = {
    {"spans"}, {"tries"}, {"next_try_at"}, {"note"}, {"stopped"}};
constexpr json::Field kFilledSpanFields[] = {
    {"video_secs", true}, {"secs", true}, {"stream_secs", true}, {"muted_secs"}};

void read_filled_span(json::Reader& r, ArchiveFilledSpan& span)
{
    r.record(kFilledSpanFields, std::nullopt, [&](std::size_t i) {
        switch (i) {
        case 0:
            span.video_secs = read_length_secs(r);
            break;
        case 1:
            span.secs = read_length_secs(r);
            break;
        case 2:
            span.stream_secs = read_length_secs(r);
            break;
        default:
            span.muted_secs = read_length_secs(r);
            break;
        }
    });
}

// "h:mm:ss" of a place in the video.
std::string fill_clock_text(double secs)
{
    // A place always shows its hours, unlike a length: 2470 gives "0:41:10". NaN, infinite and
    // negative values count as 0.
    const long total = std::isfinite(secs) && secs > 0 ? std::lround(secs) : 0;
    return fmt::format("{}:{:02}:{:02}", total / 3600, total / 60 % 60, total % 60);
}

} // namespace

void write_archive_fill(json::Writer& w, const ArchiveFill& fill)
{
    w.begin_object();
    w.key("spans");
    w.begin_array();
    for (const ArchiveFilledSpan& span : fill.spans) {
        w.begin_object();
        w.key("video_secs");
        w.number(span.video_secs);
        w.key("secs");
        w.number(span.secs);
        w.key("stream_secs");
        w.number(span.stream_secs);
        w.key("muted_secs");
        w.number(span.muted_secs);
        w.end_object();
    }
    w.end_array();
    if (fill.tries > 0) {
        w.key("tries");
        w.uint(fill.tries);
    }
    if (fill.next_try_at) {
        w.key("next_try_at");
        w.time(*fill.next_try_at);
    }
    if (fill.note) {
        w.key("note");
        w.string(*fill.note);
    }
    if (fill.stopped) {
        w.key("stopped");
        w.string(*fill.stopped);
    }
    w.end_object();
}

void read_archive_fill(json::Reader& r, ArchiveFill& fill)
{
    fill = ArchiveFill{};
    r.record(kArchiveFillFields, std::nullopt, [&](std::size_t i) {
        switch (i) {
        case 0:
            // The span joins the list before it is read, so a read that fails partway can leave a
            // partly filled one behind.
            r.array([&](std::size_t) { read_filled_span(r, fill.spans.emplace_back()); });
            break;
        case 1:
            fill.tries = r.uint32();
            break;
        case 2:
            fill.next_try_at = r.optional_time();
            break;
        case 3:
            fill.note = r.optional_string();
            break;
        default:
            fill.stopped = r.optional_string();
            break;
        }
    });
}

std::string fill_length_text(double secs)
{
    // Rounded before it is split, so the seconds never show as 60: 59.6 gives "1:00", not "0:60".
    const long total = std::isfinite(secs) && secs > 0 ? std::lround(secs) : 0;
    const long h = total / 3600;
    const long m = total / 60 % 60;
    const long s = total % 60;
    if (h > 0)
        return fmt::format("{}:{:02}:{:02}", h, m, s);
    return fmt::format("{}:{:02}", m, s);
}

std::string archive_fill_card_text(const std::vector<ArchiveFilledSpan>& spans)
{
    std::vector<std::string> items;
    for (const ArchiveFilledSpan& span : spans) {
        // Below 0.5 the place would round to "0:00:00"; from 0.5 it rounds to "0:00:01" and is
        // shown as a clock time.
        const std::string where =
            span.video_secs < 0.5 ? std::string("the start") : fill_clock_text(span.video_secs);
        items.push_back(fmt::format("{} at {}", fill_length_text(span.secs), where));
    }
    if (items.empty())
        return {};
    std::string text = items.front();
    // Only the last item is joined with "and": three items read "a, b and c".
    for (std::size_t i = 1; i < items.size(); ++i)
        text += (i + 1 == items.size() ? " and " : ", ") + items[i];
    return text + " filled from the archive";
}

} // namespace kavre
