/*
 * Carries the archive fill of a recording's information over to its view, then writes the view's
 * set fields as JSON members. The writer must already be inside an open object, since keys are
 * written straight away.
 */
#include "recorder/archive_fill_view.hpp"

#include "app/json_writer.hpp"
#include "library/recording_info.hpp"
#include "recorder/recording_view.hpp"

namespace kavre {

void add_archive_fill_view(const RecordingInfo& info, RecordingView& view)
{
    const ArchiveFill& fill = info.archive_fill;
    if (!fill.spans.empty())
        view.archive_filled = archive_fill_card_text(fill.spans);
    // Spans are appended while the other fields are overwritten, so a second call on the same view
    // would list them twice.
    for (const ArchiveFilledSpan& span : fill.spans)
        view.archive_spans.emplace_back(span.video_secs, span.secs);
    view.archive_fill_note = fill.note;
    view.archive_fill_next = fill.next_try_at;
    view.archive_fill_stopped = fill.stopped;
}

void write_archive_fill_view(json::Writer& w, const RecordingView& view)
{
    if (view.archive_filled) {
        w.key("archive_filled");
        w.string(*view.archive_filled);
    }
    if (view.archive_fill_note) {
        w.key("archive_fill_note");
        w.string(*view.archive_fill_note);
    }
    if (view.archive_fill_next) {
        w.key("archive_fill_next");
        w.time(*view.archive_fill_next);
    }
    if (view.archive_fill_stopped) {
        w.key("archive_fill_stopped");
        w.string(*view.archive_fill_stopped);
    }
    if (!view.archive_spans.empty()) {
        w.key("archive_spans");
        w.begin_array();
        // Each span becomes a pair of start and length: a span of 30 at 120 is written as [120,30]
        // within the outer array.
        for (const auto& [start, secs] : view.archive_spans) {
            w.begin_array();
            w.number(start);
            w.number(secs);
            w.end_array();
        }
        w.end_array();
    }
}

} // namespace kavre
