/*
 * Gives a stitched cut its chat and its sync points, both in the order of the ranges passed in.
 * write_range_chat scans the source once per range, lets keeps_line choose, and renames the
 * temporary only after a full write. sync_points_for_ranges moves the points onto the cut's own
 * time.
 */
#include "cuts/stitch_chat.hpp"

#include "app/files.hpp"
#include "chat/chat_reader.hpp"
#include "cuts/part_cut.hpp"
#include "library/names.hpp"
#include "library/timeline.hpp"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <system_error>

namespace kavre {

namespace fs = std::filesystem;

namespace {

bool keeps_line(const ChatLineInfo& line, const RecordingInfo& info, const LocalRange& range)
{
    if (line.reads != true || !line.kind)
        return false;
    switch (*line.kind) {
    case ChatLineKind::Emotes:
        // Not tied to a time, so these lines are copied again for each range: three ranges hold
        // them three times.
        return true;
    case ChatLineKind::Msg:
    case ChatLineKind::Event:
    case ChatLineKind::Moderation: {
        if (!line.time)
            return false;
        auto v = wall_to_video(info, *line.time);
        // A range from 60 that lasts 30 keeps 60 and 90 themselves. A time that wall_to_video
        // can't map is left out.
        return v && range.video_from <= *v && *v <= range.video_from + range.duration;
    }
    default:
        return false;
    }
}

} // namespace

Result<std::uint64_t> write_range_chat(const fs::path& source, const RecordingInfo& info,
                                       const std::vector<LocalRange>& ranges, const fs::path& out,
                                       const chat::Header& header)
{
    const fs::path temporary = path_with_suffix(out, ".part");
    auto created = create_fresh_stream(temporary);
    if (!created)
        return std::move(created).error().context("writing the chat file");
    FileStream file = std::move(*created);
    const auto put = [&file](std::string_view text) {
        return std::fwrite(text.data(), 1, text.size(), file.get()) == text.size();
    };
    bool write_ok = put(serialize_chat_line(ChatLine{header})) && put("\n");
    std::uint64_t messages = 0;
    for (const LocalRange& range : ranges) {
        auto scanned = scan_chat_file(source, true, [&](ChatLineInfo& line) {
            if (!keeps_line(line, info, range))
                return;
            // After a failed write nothing more is written, though the scan runs on; the flag is
            // read once all ranges are done.
            write_ok = write_ok && put(line.text) && put("\n");
            if (*line.kind == ChatLineKind::Msg)
                ++messages;
        });
        if (!scanned) {
            file.reset();
            remove_quietly(temporary);
            return std::move(scanned).error();
        }
    }
    // fclose stands first so that it runs even after a failed write. It also flushes the last
    // bytes, so its result counts as a write.
    write_ok = std::fclose(file.release()) == 0 && write_ok;
    std::error_code ec;
    if (!write_ok) {
        fs::remove(temporary, ec);
        return box_io_error_with_context("writing the chat file", EIO);
    }
    fs::rename(temporary, out, ec);
    if (ec) {
        std::error_code ignored;
        fs::remove(temporary, ignored);
        return box_io_error_with_context("writing the chat file", ec);
    }
    return messages;
}

std::vector<SyncPoint> sync_points_for_ranges(const std::vector<SyncPoint>& points,
                                              const std::vector<LocalRange>& ranges)
{
    std::vector<SyncPoint> out;
    for (const LocalRange& range : ranges) {
        for (SyncPoint p :
             sync_points_for_range(points, range.video_from, range.video_from + range.duration)) {
            // With an output_start of 10, a point at 2.5 moves to 12.5.
            p.video_secs += range.output_start;
            out.push_back(p);
        }
    }
    return out;
}

} // namespace kavre
