/*
 * Turns one line of text into a typed event in up to two passes over the same JSON.
 * read_wrapper_line strips the marker and line ending, reads the kind and error text, and hands a
 * "seg" line on to read_segment_event for the chunk fields. Nothing is kept between calls, so each
 * line is read on its own.
 */
#include "tools/segment_event.hpp"

#include "app/json_reader.hpp"

namespace kavre {

namespace {

// An entry's index is its case number in read_segment_event and its position in the array form, so
// reorder them together. "date" alone lacks the flag, as it may be absent.
constexpr json::Field kSegmentFields[] = {
    {"num", true}, {"date"}, {"dur", true}, {"ad", true}, {"wall", true},
};
constexpr json::Field kEventFields[] = {{"t", true}, {"err"}};

WrapperEventKind kind_of(std::string_view t)
{
    if (t == "seg")
        return WrapperEventKind::Seg;
    if (t == "hooked")
        return WrapperEventKind::Hooked;
    if (t == "hook_error")
        return WrapperEventKind::HookError;
    if (t == "parent_gone")
        return WrapperEventKind::ParentGone;
    if (t == "stopping")
        return WrapperEventKind::Stopping;
    // An unknown kind is no error: the event still carries its text in t.
    return WrapperEventKind::Other;
}

} // namespace

Result<SegmentEvent> read_segment_event(std::string_view json_value)
{
    return json::read_document<SegmentEvent>(json_value, [](json::Reader& r) {
        SegmentEvent e;
        r.record(kSegmentFields, std::size(kSegmentFields), [&](std::size_t i) {
            switch (i) {
            case 0:
                e.num = r.int64();
                break;
            case 1:
                e.date = r.optional_time();
                break;
            case 2:
                e.dur = r.number();
                break;
            case 3:
                e.ad = r.boolean();
                break;
            default:
                e.wall = r.number();
                break;
            }
        });
        return e;
    });
}

Result<std::optional<WrapperEvent>> read_wrapper_line(std::string_view line)
{
    if (!line.starts_with(kWrapperEventMarker))
        return std::optional<WrapperEvent>();
    line.remove_prefix(kWrapperEventMarker.size());
    // Line feed first: with "\r\n" the carriage return is the last character only once the line
    // feed is gone.
    if (line.ends_with('\n'))
        line.remove_suffix(1);
    if (line.ends_with('\r'))
        line.remove_suffix(1);

    auto head = json::read_document<WrapperEvent>(line, [](json::Reader& r) {
        WrapperEvent event;
        if (r.peek() != json::Kind::Object) {
            r.fail("an event must be an object");
            return event;
        }
        r.record(kEventFields, std::nullopt, [&](std::size_t i) {
            if (i == 0) {
                event.t = r.string();
            } else if (r.peek() == json::Kind::String) {
                event.err = r.string();
            } else {
                // An err of another type, such as null, is passed over, so it doesn't cost the
                // whole event.
                r.skip();
            }
        });
        return event;
    });
    if (!head)
        return std::move(head).error();
    WrapperEvent event = std::move(head).value();
    event.kind = kind_of(event.t);
    if (event.kind == WrapperEventKind::Seg) {
        auto segment = read_segment_event(line);
        if (!segment)
            return std::move(segment).error();
        event.segment = std::move(segment).value();
    }
    return std::optional<WrapperEvent>(std::move(event));
}

} // namespace kavre
