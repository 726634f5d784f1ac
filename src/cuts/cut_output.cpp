#include "cuts/cut_output.hpp"

#include "app/ids.hpp"
#include "app/log.hpp"
#include "chat/chat_subtitles.hpp"
#include "cuts/media_probe.hpp"
#include "cuts/mp4_length.hpp"
#include "cuts/own_video.hpp"
#include "cuts/side_by_side.hpp"
#include "library/names.hpp"
#include "tools/ffmpeg_runs.hpp"
#include "tools/tool_paths.hpp"

#include <cmath>
#include <sys/stat.h>

namespace kavre {

namespace fs = std::filesystem;

RecordingInfo cut_recording_info(const fs::path& base, const CutOutputInfo& output, double length,
                                 std::optional<std::uint64_t> size, bool has_thumbnail, UtcTime now)
{
    RecordingInfo info;
    info.id = new_uuid();
    info.status = RecordingStatus::Done;
    info.platform = output.platform;
    info.channel = output.channel;
    info.channel_display = output.channel_display;
    info.url = output.url;
    info.title = output.title;
    info.quality = "best";
    info.quality_actual = output.quality_actual;
    info.stream_started_at = output.stream_started_at;
    info.record_started_at = now;
    info.record_ended_at = now;
    info.duration_secs = std::isfinite(length) ? length : 0.0;
    info.size_bytes = size;
    info.sync_points = output.sync_points;
    info.save_chat = output.chat.has_value();
    info.chat_messages = output.chat.value_or(0);
    info.trigger = output.trigger;
    info.files.video = file_name_string(video_path_for(base));
    if (output.chat)
        info.files.chat = file_name_string(chat_path_for(base));
    if (has_thumbnail)
        info.files.thumbnail = file_name_string(path_with_suffix(base, ".jpg"));
    info.tags = output.tags;
    return info;
}

namespace {

// Whether one of `sources` has a video stream; one ffprobe can't read counts as none.
Task<bool> any_shows_pictures(fs::path tools, std::vector<fs::path> sources)
{
    for (const fs::path& source : sources) {
        auto probe = co_await probe_media(tools, source);
        if (!probe)
            continue;
        for (const auto& s : probe->streams)
            if (s.codec_type && *s.codec_type == "video")
                co_return true;
    }
    co_return false;
}

// The cut's thumbnail into the file open as `picture` (-1: it couldn't be made).
Task<Status> cut_thumbnail(fs::path ffmpeg, fs::path video, int picture, double length)
{
    if (picture < 0)
        co_return box_text_error("couldn't make a thumbnail");
    // A cut's thumbnail gives way to the captures, as the cut does.
    co_return co_await make_thumbnail_into(std::move(ffmpeg), std::move(video), picture, length,
                                           ChildPriority::Background);
}

} // namespace

Task<Result<RecordingInfo>> finish_cut_output(fs::path tools, fs::path base, PlacedVideo placed,
                                              CutOutputInfo output)
{
    // Everything is read from the file that was checked in place, through its descriptor.
    const fs::path video = placed.through();
    fs::path ffmpeg = ffmpeg_path(tools);
    // Made under a temporary name and moved into place whole.
    fs::path picture = path_with_suffix(base, ".part.jpg");
    double length = 0;
    Status thumbnail;
    auto read_header = [video] { return mp4_declared(video); };
    const Mp4Declared header = co_await blocking(std::move(read_header));
    // Every road ends here, so this is where a video without a picture is stopped: a stream copy
    // that finds no keyframe in its span writes a valid MP4 with no stream at all.
    if (header.pictures == 0 && co_await any_shows_pictures(tools, output.sources))
        co_return box_text_error(kNoPictureSavedText);
    // ffmpeg writes the thumbnail through the descriptor of a file made for it, never through
    // the name.
    auto make_picture = [picture] { return make_own_output(picture); };
    Result<OwnOutput> own_picture = co_await blocking(std::move(make_picture));
    const int picture_fd = own_picture ? own_picture->fd.get() : -1;
    // The thumbnail's seek comes from the length. The length the file's header declares is a
    // good guess: the thumbnail is taken beside the measure with it, and taken again only when
    // the measured length moves the seek.
    const std::optional<double> declared = header.length;
    if (declared) {
        const double guess = *declared;
        auto measure = probe_duration(ffprobe_path(tools), video);
        auto picture_run = cut_thumbnail(ffmpeg, video, picture_fd, guess);
        auto both = side_by_side(std::move(measure), std::move(picture_run));
        auto [measured, made] = co_await std::move(both);
        length = measured ? *measured : 0.0;
        thumbnail = std::move(made);
        if (thumbnail_seek_text(length) != thumbnail_seek_text(guess)) {
            auto again = cut_thumbnail(ffmpeg, video, picture_fd, length);
            thumbnail = co_await std::move(again);
        }
    } else {
        auto measured = co_await probe_duration(ffprobe_path(tools), video);
        length = measured ? *measured : 0.0;
        auto picture_run = cut_thumbnail(ffmpeg, video, picture_fd, length);
        thumbnail = co_await std::move(picture_run);
    }
    const std::optional<finishing::OwnFile> picture_file =
        own_picture ? std::optional(own_picture->file) : std::nullopt;
    auto place_picture = [picture, target = path_with_suffix(base, ".jpg"), picture_file,
                          made = thumbnail.ok()]() {
        std::error_code ec;
        // Only the file ffmpeg wrote takes the thumbnail's name.
        if (made && !finishing::is_own_file(picture, *picture_file))
            ec = std::make_error_code(std::errc::file_exists);
        else if (made)
            fs::rename(picture, target, ec);
        if (!made || ec) {
            std::error_code ignored;
            fs::remove(picture, ignored);
        }
        return made && !ec;
    };
    const bool has_thumbnail = co_await blocking(std::move(place_picture));
    auto stat_video = [fd = placed.fd]() -> std::optional<std::uint64_t> {
        struct stat st {};
        if (::fstat(fd->get(), &st) != 0)
            return std::nullopt;
        return static_cast<std::uint64_t>(st.st_size);
    };
    auto size = co_await blocking(std::move(stat_video));
    RecordingInfo info = cut_recording_info(base, output, length, size, has_thumbnail, utc_now());
    auto write = [path = info_path_for(base), &info]() { return write_recording_info(path, info); };
    auto written = co_await blocking(std::move(write));
    if (!written)
        co_return std::move(written).error();
    auto confirm = [placed]() -> std::pair<Status, std::optional<fs::path>> {
        std::optional<fs::path> kept;
        Status still = confirm_placed_video(placed, &kept);
        return {std::move(still), std::move(kept)};
    };
    auto [still, kept] = co_await blocking(std::move(confirm));
    if (!still) {
        if (kept && output.kept_as)
            output.kept_as(*kept);
        co_return std::move(still).error();
    }
    if (output.chat) {
        auto subtitles = make_cut_subtitles(base, info, std::move(output.subtitles));
        co_await std::move(subtitles);
    }
    co_return info;
}

Task<void> make_cut_subtitles(fs::path base, RecordingInfo info, ChatSubtitlesSetting look)
{
    if (!look.enabled)
        co_return;
    auto make = [base, info = std::move(info), look = std::move(look)] {
        return write_video_subtitles(chat_path_for(base), subtitle_path_for(base), info, look);
    };
    auto made = co_await blocking(std::move(make));
    if (!made)
        log_warn("couldn't make the chat subtitles of {}: {}", file_name_string(base),
                 made.error().full_text());
}

} // namespace kavre
