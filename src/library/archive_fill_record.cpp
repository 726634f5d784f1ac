#include "library/archive_fill_record.hpp"

#include "app/json_reader.hpp"
#include "app/json_writer.hpp"
#include "library/timeline.hpp"

namespace kavre {

namespace {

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

} // namespace kavre
