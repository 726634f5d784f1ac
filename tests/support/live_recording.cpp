/*
 * Builds a finished-looking recording on disk and in memory, so that tests can treat it as one in
 * progress. LiveRecording::make lays the parts end to end on the video's clock while each keeps
 * its own place on the stream's clock, and derives media, gaps, sync points and chat from those
 * two positions. The information file is written last, from the same RecordingInfo that insert
 * later copies into a live record. From then on grow changes only that record, neither the files
 * nor the LiveRecording.
 */
#include "support/live_recording.hpp"

#include "chat/chat_file.hpp"
#include "library/names.hpp"
#include "library/recording_place.hpp"
#include "recorder/rewind_buffer.hpp"
#include "support/cut_media.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace kavre::test {

namespace fs = std::filesystem;

namespace {

// Rounds to whole milliseconds, so stream second 30.5 is the start plus 30500 ms.
UtcTime stream_time(double secs)
{
    return live_stream_start() + std::chrono::milliseconds(std::llround(secs * 1000));
}

std::string fixed3(double v)
{
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.3f", v);
    return buf;
}

// The receive time lies one second after the sent time, so code that mixes the two up gives a
// visible shift. Three logins take turns through n % 3, and the text ends in a two-byte UTF-8
// letter, so byte and character counts differ.
chat::Message message_at(double stream_secs, int n)
{
    chat::Message m;
    m.id = "m" + std::to_string(n);
    m.ts = stream_time(stream_secs);
    m.recv = stream_time(stream_secs + 1);
    m.user.login = "viewer" + std::to_string(n % 3);
    m.user.name = m.user.login;
    m.text = "line at " + std::to_string(static_cast<int>(stream_secs)) + " \xC3\xA9";
    return m;
}

} // namespace

UtcTime live_stream_start()
{
    return UtcTime{std::chrono::sys_days{std::chrono::year{2026} / 3 / 1}.time_since_epoch() +
                   std::chrono::hours{20}};
}

// Rounds to the nearest frame, since truncating would turn a time a hair below a frame boundary
// into the frame before. Second 30.5 gives frame 915.
double live_grey_at(double stream_secs)
{
    return grey_of_frame(static_cast<int>(std::llround(stream_secs * kLiveFps)));
}

bool make_live_media(const fs::path& out, double stream_from, double secs,
                     std::optional<double> segment_secs)
{
    // ffmpeg's N starts at 0 in each run, so the stream's own frame number is added to keep the
    // picture a function of the stream's clock. From second 30 the first frame is 900, and its
    // luma is 16 + (2700 mod 220) = 76. Luma stays within 16 to 235 and repeats after 220 frames.
    const long long first_frame = std::llround(stream_from * kLiveFps);
    const std::string video = "color=c=black:s=160x120:r=30,format=yuv420p,geq=lum='16+mod((N+" +
                              std::to_string(first_frame) + ")*3\\,220)':cb=128:cr=128";
    std::vector<std::string> args = lavfi_stream_args(video, fixed3(secs), "300k");
    if (segment_secs) {
        std::error_code ec;
        fs::create_directories(out, ec);
        // Timestamps run on from one segment to the next instead of restarting at zero. The
        // segmenter cuts at keyframes, so a length that is a multiple of kLiveKeySecs is met
        // exactly.
        args.insert(args.end(),
                    {"-f", "segment", "-segment_time", fixed3(*segment_secs), "-segment_format",
                     "mpegts", "-reset_timestamps", "0", (out / "seg%06d.ts").string()});
    } else {
        args.insert(args.end(), {"-f", "mpegts", out.string()});
    }
    return run_ffmpeg(std::move(args));
}

std::optional<LiveRecording> LiveRecording::make(const fs::path& save_folder,
                                                 LiveRecordingSpec spec)
{
    LiveRecording rec;
    rec.base_ = save_folder / spec.channel_display / spec.title;
    const std::string base_name = rec.base_.filename().string();
    // Creating the work folder also creates the channel folder above it, which the information
    // file and the chat file need.
    const fs::path work(rec.base_.string() + ".parts");
    std::error_code ec;
    fs::create_directories(work, ec);

    RecordingInfo& info = rec.info_;
    // The id is settled here, before the chat header and the information file take it from info.
    info = new_recording_info(stream_time(spec.parts.empty() ? 0 : spec.parts[0].stream_from));
    if (spec.id)
        info.id = *spec.id;
    info.status = spec.status;
    info.platform = spec.platform;
    info.channel = spec.channel;
    info.channel_display = spec.channel_display;
    info.url = "https://www.example.com/" + spec.channel;
    info.title = spec.title;
    info.stream_id = spec.stream_id;
    info.quality = "best";
    info.quality_actual = "160p";
    if (spec.stream_started_at)
        info.stream_started_at = live_stream_start();
    info.save_chat = spec.chat;
    info.sync_clock = std::string(kSyncClockProgramDateTime);
    info.buffer_minutes = spec.buffer_minutes;
    info.files.video = base_name + ".mp4";
    if (spec.chat)
        info.files.chat = base_name + ".chat.jsonl";

    // offset is where the next part begins on the video's clock, which has no gaps: it advances by
    // secs alone, not by the extra media in the file.
    double offset = 0;
    double held = 0;
    for (std::size_t i = 0; i < spec.parts.size(); ++i) {
        const LivePartSpec& ps = spec.parts[i];
        Part part;
        part.index = static_cast<std::uint32_t>(i + 1);
        part.file = part_file_for(base_name, part.index);
        // Wall-clock times run 3 seconds behind the stream's clock throughout, in parts, gaps and
        // sync points alike. The default part (from 30, 40 seconds long) starts at wall second 33,
        // with first_pdt at 30 and last_pdt at 68, its last keyframe.
        part.started_at = stream_time(ps.stream_from + 3);
        part.first_pdt = stream_time(ps.stream_from);
        part.last_pdt = stream_time(ps.stream_from + ps.secs - kLiveKeySecs);
        part.video_secs = ps.secs;
        part.video_offset_secs = offset;
        part.stream_id = spec.stream_id;
        const double file_secs = ps.secs + ps.extra_file_secs;
        if (spec.buffer_minutes) {
            const fs::path folder = buffer_folder_path(rec.base_, part.index);
            if (!make_live_media(folder, ps.stream_from, file_secs, 10.0))
                return std::nullopt;
        } else if (!make_live_media(rec.base_.parent_path() / part.file, ps.stream_from,
                                    file_secs)) {
            return std::nullopt;
        }
        // A gap takes no room in the video: it sits at the offset where the new part begins. With
        // a part from 30 lasting 40 seconds and the next from 80, the gap is 10 seconds long and
        // runs from wall second 73 to 83.
        if (i > 0) {
            const LivePartSpec& prev = spec.parts[i - 1];
            Gap gap;
            gap.video_secs = offset;
            gap.started_at = stream_time(prev.stream_from + prev.secs + 3);
            gap.ended_at = part.started_at;
            gap.wall_secs = ps.stream_from - (prev.stream_from + prev.secs);
            gap.stream_secs = gap.wall_secs;
            info.gaps.push_back(gap);
        }
        // One sync point for each keyframe, so 20 for a 40-second part. The small margin keeps a
        // sum that lands just short of secs from adding a point at the part's very end.
        for (double t = 0; t < ps.secs - 1e-6; t += kLiveKeySecs)
            info.sync_points.push_back(
                {offset + t, stream_time(ps.stream_from + t), stream_time(ps.stream_from + t + 3)});
        info.parts.push_back(part);
        offset += ps.secs;
        held += ps.secs;
    }
    info.first_pdt = info.parts.empty() ? std::nullopt : info.parts.front().first_pdt;

    // The buffer keeps whole segments: drop the oldest ones past what it is to keep.
    if (spec.buffer_minutes && spec.buffer_keep_secs) {
        std::vector<BufferSegment> all;
        for (const fs::path& folder : list_buffer_folders(rec.base_))
            for (BufferSegment& s : list_buffer_segments(folder))
                all.push_back(std::move(s));
        // Rounds up to whole 10-second segments: keeping 25 seconds of a 40-second part leaves
        // three of its four segments, while the reach is still reported as 25. The parts' lengths
        // and sync points stay as they were, as if the dropped video had merely aged out.
        const auto keep = static_cast<std::size_t>(std::ceil(*spec.buffer_keep_secs / 10.0));
        while (all.size() > keep) {
            fs::remove(all.front().path, ec);
            all.erase(all.begin());
        }
        rec.reach_ = std::min(*spec.buffer_keep_secs, held);
    }

    if (spec.chat) {
        chat::Header header;
        header.platform = spec.platform;
        header.channel = spec.channel;
        header.recording_id = info.id;
        header.created_at = info.record_started_at;
        rec.chat_.emplace_back(header);
        chat::Snapshot emotes;
        emotes.fetched_at = stream_time(0);
        rec.chat_.emplace_back(emotes);
        rec.chat_.emplace_back(chat::Connected{stream_time(1)});
        int n = 0;
        // Chat covers the stream from second 0, before the first part begins, up to the end of the
        // media including what grow may later bring in. With the default part that is 15 messages,
        // at 0 to 70. Without parts only the message at 0 remains.
        const double end = spec.parts.empty()
                               ? 0
                               : spec.parts.back().stream_from + spec.parts.back().secs +
                                     spec.parts.back().extra_file_secs;
        for (double s = 0; s <= end; s += 5)
            rec.chat_.emplace_back(message_at(s, n++));
        // The raid at second 42 is added after all the messages, so the lines are not in time
        // order.
        chat::Event raid;
        raid.id = "e1";
        raid.ts = stream_time(42);
        raid.recv = raid.ts;
        raid.kind = "raid";
        raid.system_text = "A raid";
        rec.chat_.emplace_back(raid);
        // The header goes to the writer as an argument of its own, so it is left out of the body
        // although chat_ starts with it.
        std::vector<ChatLine> body(rec.chat_.begin() + 1, rec.chat_.end());
        auto written = write_chat_lines_file(rec.chat_file(), header, body);
        if (!written) {
            ADD_FAILURE() << written.error().full_text();
            return std::nullopt;
        }
    }
    if (auto saved = write_recording_info(info_path_for(rec.base_), info); !saved) {
        ADD_FAILURE() << saved.error().full_text();
        return std::nullopt;
    }
    return rec;
}

fs::path LiveRecording::chat_file() const
{
    return chat_path_for(base_);
}

RecordingHandle LiveRecording::insert(const Manager& manager) const
{
    RecordingHandle handle;
    handle.info_path = info_path_for(base_);
    handle.base = base_;
    // The work folder and the save folder held open, as the recorder holds them from the
    // recording's start.
    if (auto work = open_work_folder(base_))
        handle.work_folder = std::make_shared<const os::UniqueFd>(std::move(work).value());
    if (auto save = open_save_folder(base_))
        handle.save_folder = std::move(save).value();
    // The record is filled before the handle enters the table, so whoever finds it there sees
    // complete information. A folder that could not be opened leaves its member of the handle
    // unset.
    handle.record->with_record([&](LiveRecord& r) {
        r.info = info_;
        r.buffer_reach_secs = reach_;
        r.note = "Recording";
    });
    manager.insert_recording(info_.id, handle);
    return handle;
}

void LiveRecording::grow(const RecordingHandle& handle, double secs)
{
    handle.record->with_record([secs](LiveRecord& record) {
        RecordingInfo& info = record.info;
        if (info.parts.empty())
            return;
        Part& last = info.parts.back();
        // The part's old end, which must be read before the length grows. A 40-second part at
        // offset 0 whose last sync point is at 38 gets a new one at 40, with both clocks moved on
        // by 2000 ms. A call adds one point at most, however long the chunk is.
        const double at = last.video_offset_secs + last.video_secs;
        last.video_secs += secs;
        if (!info.sync_points.empty()) {
            const SyncPoint& prev = info.sync_points.back();
            const auto since =
                std::chrono::milliseconds(std::llround((at - prev.video_secs) * 1000));
            info.sync_points.push_back({at, prev.pdt + since, prev.wall + since});
        }
    });
}

} // namespace kavre::test
