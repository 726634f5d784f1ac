#pragma once
// What a recording's card says of filling its holes from the site's archive: the view's
// archive_fill fields, built from the record and written after the view's other keys, each only
// when set, so a card without a fill answers as before.

#include "library/recording_info.hpp"

namespace kavre {

namespace json {
class Writer;
} // namespace json

struct RecordingView;

void add_archive_fill_view(const RecordingInfo& info, RecordingView& view);
void write_archive_fill_view(json::Writer& w, const RecordingView& view);

} // namespace kavre
