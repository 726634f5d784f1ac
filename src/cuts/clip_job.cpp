/*
 * Turns a clip link into a finished recording through a chain of awaited steps that share one job
 * handle. run_clip_job looks the link up, reserves a stem and packs what it learned into a
 * ClipDownload; download_clip then runs yt-dlp, finds its file, remuxes it, converts it if asked
 * and hands it to finish_cut_output. The inner steps only return their errors: run_clip_job alone
 * fails or finishes the job, after the leftovers are removed. Files pass between steps as open
 * descriptors, so the reservation and the downloaded file have to stay alive until the last step
 * that reads through them.
 */
#include "cuts/clip_job.hpp"

#include "app/files.hpp"
#include "app/log.hpp"
#include "app/process.hpp"
#include "app/unicode.hpp"
#include "app/utf8.hpp"
#include "cuts/cut_names.hpp"
#include "cuts/cut_output.hpp"
#include "cuts/own_video.hpp"
#include "cuts/past_cut.hpp"
#include "cuts/video_info.hpp"
#include "library/names.hpp"
#include "library/recording_info.hpp"
#include "platforms/generic.hpp"
#include "tools/ffmpeg_runner.hpp"
#include "tools/ffmpeg_runs.hpp"
#include "tools/number_text.hpp"
#include "tools/tool_paths.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <memory>

namespace kavre {

namespace fs = std::filesystem;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view kDownloadMark = "[download]";
constexpr std::size_t kLineBytes = 64 * 1024;
constexpr std::string_view kTagH264 = "h264";

// Compares against six fixed characters instead of calling isspace, so the locale plays no part
// and a negative char from UTF-8 text needs no cast.
bool regex_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// A missing text and one that doesn't read as a number both give nullopt, so callers need only one
// fallback.
std::optional<double> read_number(const std::optional<std::string>& text)
{
    return text ? read_decimal(*text) : std::nullopt;
}

// The pointer reaches into `probe` and is good only while that lives. It is null when there is no
// video stream, which callers have to check.
const ProbeStream* first_video(const Probe& probe)
{
    for (const auto& s : probe.streams)
        if (s.codec_type == "video")
            return &s;
    return nullptr;
}

// The remux is written here and renamed to the video's name only after ffmpeg succeeded, so a
// half-written file never stands under the final name.
fs::path part_path(const fs::path& stem)
{
    return path_with_suffix(stem, ".part.mp4");
}
fs::path h264_path(const fs::path& stem)
{
    return path_with_suffix(video_path_for(stem), ".h264.mp4");
}

// Reads the download's progress lines until its output ends.
Task<void> follow_download(PipeReader out, JobHandle job)
{
    // Lines without a percentage are read and dropped, which keeps the pipe drained until yt-dlp
    // closes it.
    while (auto line = co_await out.read_line(kLineBytes)) {
        // The download fills the first nine tenths of the job: 45.0 percent becomes 0.45 * 0.9 =
        // 0.405. The rest is left for the remux.
        if (auto percent = download_percent(*line))
            set_job_progress(job, *percent / 100.0 * 0.9);
    }
}

// The last error-output line that holds "ERROR", whole; empty when none did.
Task<std::string> last_error_line(PipeReader err)
{
    std::string last;
    while (auto line = co_await err.read_line(kLineBytes)) {
        std::string_view text = *line;
        if (text.ends_with('\r'))
            text.remove_suffix(1);
        // Each match overwrites the one before, so the last error wins. The text is copied out
        // because the view dies with `line`.
        if (text.find("ERROR") != std::string_view::npos)
            last = utf8_lossy(text);
    }
    co_return last;
}

Task<Status> run_download(const ClipDownload& clip, JobHandle job)
{
    Command cmd(ytdlp_path(clip.tools),
                clip_download_args(ffmpeg_path(clip.tools), clip.site_args, clip.link));
    if (clip.work_fd >= 0) {
        // yt-dlp enters the folder through its descriptor 3, never through the name.
        cmd.fd3 = clip.work_fd;
        cmd.cwd = fs::path(kFd3Output);
    } else {
        cmd.cwd = clip.work_folder;
    }
    // With no input to read, yt-dlp can't sit waiting for an answer nobody will type.
    cmd.in = Stdio::Null;
    cmd.priority = ChildPriority::Background;
    tag_parent_pid(cmd);
    auto child = co_await spawn(std::move(cmd));
    if (!child)
        co_return std::move(child).error();
    // Both pipes have to be read at the same time: if one were left until the other ended, yt-dlp
    // could fill it, block on the write and never exit. The wait comes after both have ended.
    // follow_download returns nothing, so the pair yields just the error line.
    std::string error_line = co_await (follow_download(std::move(child->stdout_pipe()), job) &&
                                       last_error_line(std::move(child->stderr_pipe())));
    ExitStatus exit = co_await child->wait();
    // The exit status alone decides. An "ERROR" line from a run that still exits with success is
    // ignored.
    if (exit.success())
        co_return Status{};
    if (error_line.empty())
        co_return box_text_error("yt-dlp: download failed");
    co_return box_formatted_error(fmt::format("yt-dlp: {}", error_line));
}

// The file yt-dlp downloaded, opened and held, for ffmpeg to read through the program's
// descriptor.
struct Downloaded {
    // Shared so that copies of this struct keep one descriptor open. The path from input() names
    // that descriptor, so it works only while a copy is alive.
    std::shared_ptr<os::UniqueFd> file;
    // The path ffmpeg reads it by: the program's own descriptor of it.
    [[nodiscard]] fs::path input() const { return descriptor_path(file->get()); }
};

// Tells two failures apart inside the blocking step: an error when the folder or file can't be
// opened, and an empty optional when nothing suitable is there. The second becomes the "didn't
// download" text below.
Task<Result<Downloaded>> downloaded_file(const ClipDownload& clip)
{
    auto list = [folder = clip.work_folder,
                 fd = clip.work_fd]() -> Result<std::optional<Downloaded>> {
        // The folder held, when there is one: its name may stand for another folder by now.
        const fs::path through = fd >= 0 ? fs::path(fmt::format("/proc/self/fd/{}", fd)) : folder;
        std::error_code ec;
        fs::directory_iterator it(through, ec);
        if (ec)
            return box_io_error(ec);
        std::vector<fs::path> files;
        // A read error partway ends the listing without failing it: the files gathered so far are
        // still searched.
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            if (ec)
                break;
            std::error_code kind_ec;
            // Only a plain file of yt-dlp's own counts: never a link out of the folder.
            if (it->symlink_status(kind_ec).type() == fs::file_type::regular)
                files.push_back(it->path());
        }
        const std::optional<fs::path> found = find_downloaded_clip(files);
        if (!found)
            return std::optional<Downloaded>();
        // The name may have changed since the listing, so the open guards itself: O_NOFOLLOW
        // refuses a link, O_NONBLOCK keeps a FIFO from hanging the call, and O_CLOEXEC keeps the
        // descriptor out of programs started later.
        auto file = std::make_shared<os::UniqueFd>(
            ::open(found->c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat st {};
        if (!file->valid() || ::fstat(file->get(), &st) != 0)
            return box_io_error(errno);
        // Checked on the open descriptor, not the name, so the answer is about the very file
        // ffmpeg will read. Anything but a plain file of this user counts as no download.
        if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid())
            return std::optional<Downloaded>();
        return std::optional<Downloaded>(Downloaded{std::move(file)});
    };
    auto found = co_await blocking(std::move(list));
    if (!found)
        co_return std::move(found).error();
    if (!*found)
        co_return box_text_error("the clip didn't download");
    co_return std::move(**found);
}

// Moves the video ffmpeg wrote (`file`) from `from` onto `to` and finds it there, with a length.
Task<Result<PlacedVideo>> place_video(fs::path from, fs::path to, finishing::OwnFile file)
{
    auto move = [from, to, file] { return rename_own_video(from, to, file); };
    co_return co_await blocking(std::move(move));
}

// The H.264 conversion of the video placed as `placed`, read through its descriptor, put in its
// place.
Task<Result<PlacedVideo>> convert_to_h264(const ClipDownload& clip, const JobHandle& job,
                                          PlacedVideo placed)
{
    set_job_step(job, "Making it play everywhere…", 0.95);
    const auto started = std::chrono::steady_clock::now();
    // The descriptor's path, so the probe and ffmpeg read the same file even if the name changes
    // meanwhile.
    const fs::path video = placed.through();
    const fs::path converted = h264_path(clip.stem);
    auto probe = co_await probe_media(clip.tools, video);
    // Here a failed probe fails the clip, unlike the one in download_clip, which only leaves the
    // codec unknown.
    if (!probe)
        co_return std::move(probe).error();
    const double length = clip_probe_length(*probe, clip.length);
    const fs::path ffmpeg = ffmpeg_path(clip.tools);
    auto encoder = co_await h264_encoder_args(ffmpeg, clip_h264_rate(*probe, clip.length));
    if (!encoder)
        co_return std::move(encoder).error();
    std::vector<std::string> args = h264_convert_args(video, *encoder, fs::path(kFd3Output));
    CutProgress progress = [job](double x) { scale_h264_progress(job, x); };
    auto run = co_await run_ffmpeg_into_own(ffmpeg, std::move(args), progress, length, converted);
    if (!run) {
        // ffmpeg may have left a partial file. It is deleted on the blocking side, and the error
        // reported stays ffmpeg's own whatever the removal does.
        auto drop = [converted] {
            std::error_code ignored;
            fs::remove(converted, ignored);
        };
        co_await blocking(std::move(drop));
        co_return std::move(run).error();
    }
    // Goes to the path of the video it was made from, so the stem keeps a single video. If the
    // move fails, the converted file is left for remove_clip_files.
    Result<PlacedVideo> moved = co_await place_video(converted, placed.path, *run);
    if (!moved)
        co_return std::move(moved).error();
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
    log_info("clip converted to H.264 in {:.1f} s", took.count());
    co_return std::move(moved);
}

// Everything a failed clip may have made, outputs first: the work folder is the stem's
// reservation and goes last, so no other clip can take the stem while its files are removed.
Task<void> remove_clip_files(fs::path stem, int work_fd)
{
    auto sweep = [stem, work_fd] {
        // A clip can fail at any step, so many of these names may not exist. Every removal is
        // tried, whatever became of the one before.
        std::error_code ignored;
        for (const fs::path& p : {video_path_for(stem), path_with_suffix(stem, ".jpg"),
                                  path_with_suffix(stem, ".part.jpg"), info_path_for(stem),
                                  part_path(stem), h264_path(stem)})
            fs::remove(p, ignored);
        (void)remove_held_folder(path_with_suffix(stem, ".parts"), work_fd);
    };
    co_await blocking(std::move(sweep));
}

} // namespace

void NoteSlot::put(std::string note)
{
    // A second put before a take replaces the first note.
    std::lock_guard lock(mutex_);
    note_ = std::move(note);
}

std::optional<std::string> NoteSlot::take()
{
    std::lock_guard lock(mutex_);
    // The exchange empties the slot under the same lock, so a note is handed out once and later
    // calls get nullopt.
    return std::exchange(note_, std::nullopt);
}

std::vector<std::string> clip_download_args(const fs::path& ffmpeg,
                                            const std::vector<std::string>& site_args,
                                            std::string_view link)
{
    // yt-dlp runs in the work folder: a relative folder would be read from there.
    fs::path folder = ffmpeg.parent_path();
    // "tools/ffmpeg" run from /srv gives "/srv/tools", and a bare "ffmpeg" gives the current
    // folder. If the absolute form can't be made, the relative folder is kept; "." is used only
    // when the current folder can't be read either.
    std::error_code ec;
    if (folder.empty())
        folder = fs::current_path(ec);
    else if (fs::path absolute = fs::absolute(folder, ec); !ec)
        folder = absolute;
    if (folder.empty())
        folder = ".";
    // --newline ends each progress update with a line break instead of redrawing one line, which
    // follow_download needs to see them one by one.
    std::vector<std::string> args = {
        "--no-warnings",          "--no-playlist",     "--newline",    "--progress", "-f",
        std::string(kClipFormat), "--ffmpeg-location", folder.string()};
    // The site's arguments go before "-o", so the output name given here comes last and wins. They
    // also have to precede "--", after which nothing is read as an option; that is what lets a
    // link starting with a dash pass as a link.
    args.insert(args.end(), site_args.begin(), site_args.end());
    for (std::string_view a : {"-o", "clip.%(ext)s", "--"})
        args.emplace_back(a);
    args.emplace_back(link);
    return args;
}

std::optional<fs::path> find_downloaded_clip(const std::vector<fs::path>& listing)
{
    for (const auto& path : listing) {
        const fs::path name = path.filename();
        // "clip.mp4" matches. "clip.mp4.part" doesn't, as its stem is "clip.mp4", and neither do
        // "clip" or "clip.", whose extension is a lone dot.
        if (name.has_extension() && name.stem() == "clip" && name.extension() != ".")
            return path;
    }
    return std::nullopt;
}

std::optional<double> download_percent(std::string_view line)
{
    // Every mark in the line gets a try. In "[download] Destination: [download] 45.0%" the first
    // is followed by a letter, so the search moves on and the second gives 45.0. A match needs at
    // least one space after the mark and a "%" right after the number.
    for (std::size_t at = line.find(kDownloadMark); at != std::string_view::npos;
         at = line.find(kDownloadMark, at + 1)) {
        std::size_t i = at + kDownloadMark.size();
        const std::size_t spaces = i;
        while (i < line.size() && regex_space(line[i]))
            ++i;
        if (i == spaces)
            continue;
        const std::size_t digits = i;
        while (i < line.size() &&
               (std::isdigit(static_cast<unsigned char>(line[i])) != 0 || line[i] == '.'))
            ++i;
        if (i == digits || i >= line.size() || line[i] != '%')
            continue;
        // The first match decides: a number that doesn't read skips the line.
        return read_decimal(line.substr(digits, i - digits));
    }
    return std::nullopt;
}

void scale_remux_progress(const JobHandle& job, double x)
{
    // Half of the remux done gives 0.9 + 0.05 = 0.95.
    set_job_progress(job, 0.9 + 0.1 * x);
}
void scale_h264_progress(const JobHandle& job, double x)
{
    set_job_progress(job, 0.95 + 0.05 * x);
}

double clip_probe_length(const Probe& probe, double fallback_length)
{
    // A duration that reads is used as it is, even zero, which is why clip_h264_rate tests the
    // length before dividing by it.
    auto length = read_number(probe.format.duration);
    return length ? *length : fallback_length;
}

std::string clip_h264_rate(const Probe& probe, double fallback_length)
{
    const double length = clip_probe_length(probe, fallback_length);
    const auto size = read_number(probe.format.size);
    const double bits = size ? *size * 8 : 0;
    std::optional<double> rate;
    if (const ProbeStream* video = first_video(probe))
        rate = read_number(video->bit_rate);
    // With no bit_rate, 30,000,000 bytes over 60 s are 240,000,000 / 60 = 4,000,000, and the
    // target becomes 6,000,000. An unknown size counts as 0 bits, so with a known length the
    // result is the floor. With no usable length the assumed rate gives 9,000,000.
    if (!rate)
        rate = length > 0 ? bits / length : 6'000'000.0;
    double target = std::min(std::max(1.5 * *rate, 3'000'000.0), 30'000'000.0);
    // NaN compares false with everything, so it passes through max and min unchanged, and casting
    // it to an integer would be undefined.
    if (!(target == target)) // a NaN rate reads as the floor
        target = 3'000'000.0;
    return fmt::format("{}", static_cast<std::int64_t>(target));
}

// Needs the stem reserved and the work folder made beforehand. On an error it returns at once and
// leaves its files where they are: the caller removes them.
Task<Status> download_clip(ClipDownload clip, JobHandle job, NoteSlot& note)
{
    set_job_step(job, "Downloading…", 0.0);
    if (Status fetched = co_await run_download(clip, job); !fetched)
        co_return fetched;
    auto downloaded = co_await downloaded_file(clip);
    if (!downloaded)
        co_return std::move(downloaded).error();

    set_job_step(job, "Saving…", 0.9);
    const fs::path ffmpeg = ffmpeg_path(clip.tools);
    const fs::path video = video_path_for(clip.stem);
    std::vector<std::string> remux = remux_to_mp4_args(downloaded->input(), fs::path(kFd3Output));
    CutProgress progress = [job](double x) { scale_remux_progress(job, x); };
    auto remuxed = co_await run_ffmpeg_into_own(ffmpeg, std::move(remux), progress, clip.length,
                                                part_path(clip.stem));
    if (!remuxed)
        co_return std::move(remuxed).error();
    Result<PlacedVideo> placed = co_await place_video(part_path(clip.stem), video, *remuxed);
    if (!placed)
        co_return std::move(placed).error();

    // A failed probe doesn't lose the clip: the codec stays empty, so the video is kept as it is,
    // with no HEVC tag or note.
    auto probe = co_await probe_media(clip.tools, placed->through());
    std::string codec;
    if (probe)
        if (const ProbeStream* v = first_video(*probe); v && v->codec_name)
            codec = *v->codec_name;
    CutOutputInfo output;
    output.tags.emplace_back(kTagClip);
    if (codec == "hevc") {
        if (!clip.to_h264) {
            output.tags.emplace_back(kTagHevc);
            note.put(std::string(kHevcKeptNote));
        } else {
            // Once conversion was asked for, its failure fails the whole clip; the HEVC video
            // isn't kept in its stead.
            Result<PlacedVideo> converted = co_await convert_to_h264(clip, job, *placed);
            if (!converted)
                co_return std::move(converted).error();
            placed = std::move(converted);
            // The file was replaced: its resolution is read from the converted one.
            probe = co_await probe_media(clip.tools, placed->through());
            output.tags.emplace_back(kTagH264);
            note.put(std::string(kConvertedNote));
        }
    }

    output.platform = std::string(platform_key(clip.platform));
    output.channel = ascii_lower(clip.channel_display);
    output.channel_display = clip.channel_display;
    output.url = clip.link;
    output.title = clip.title;
    output.trigger = "clip";
    output.quality_actual = resolution_label(probe);
    output.stream_started_at = clip.started_at;
    // This path names the descriptor held by `downloaded`, which therefore has to live until
    // finish_cut_output returns.
    output.sources = {downloaded->input()};
    output.kept_as = [job](const fs::path& kept) { set_job_kept_video(job, kept.string()); };
    auto finished = co_await finish_cut_output(clip.tools, clip.stem, *placed, std::move(output));
    if (!finished)
        co_return std::move(finished).error();
    co_return Status{};
}

Task<void> run_clip_job(Settings settings, fs::path tools, Platform platform, std::string link,
                        JobHandle job)
{
    set_job_step(job, "Finding the clip…", std::nullopt);
    std::vector<std::string> site_args = ytdlp_site_args(platform);
    auto probed = co_await probe_past_video(std::nullopt, tools, link, platform);
    if (!probed) {
        fail_job(job, probed.error());
        co_return;
    }
    VideoInfo info = std::move(probed).value();
    set_job_titles(job, info.channel_display, info.title);

    const UtcTime clip_time = info.started_at.value_or(utc_now());
    // Captures copies, as the lambda runs apart from this coroutine's own thread of work.
    auto reserve = [settings, info, clip_time]() {
        return reserve_cut_output(settings, info.channel_display, info.platform, info.title,
                                  clip_time, "clip");
    };
    auto reserved = co_await blocking(std::move(reserve));
    if (!reserved) {
        fail_job(job, box_formatted_error(
                          save_folder_error_text(settings.save_folder, reserved.error())));
        co_return;
    }
    // Held until the job is over: the start-up sweep of another copy leaves the folder alone.
    const CutReservation reservation = std::move(reserved).value();
    const fs::path stem = reservation.stem;
    remember_job_path(job, stem.string());

    ClipDownload clip;
    clip.tools = tools;
    clip.site_args = std::move(site_args);
    clip.work_folder = path_with_suffix(stem, ".parts");
    // Only lent: `reservation` still owns the descriptor and closes it when this function ends,
    // after the download and either clean-up.
    clip.work_fd = reservation.folder.get();
    clip.link = link;
    clip.stem = stem;
    clip.platform = platform;
    clip.title = info.title;
    clip.channel_display = info.channel_display;
    clip.length = info.duration;
    clip.started_at = info.started_at;
    clip.to_h264 = settings.clips_to_h264;
    NoteSlot note;
    Status saved = co_await download_clip(std::move(clip), job, note);
    if (!saved) {
        // Removed before the job is reported as failed, so the stem has been given up by the time
        // the failure shows. `clip` was moved from above, hence the separate `stem`.
        co_await remove_clip_files(stem, reservation.folder.get());
        fail_job(job, saved.error());
        co_return;
    }
    // After a success only the work folder with the raw download goes. The result is ignored
    // because a folder that won't go away doesn't undo a saved recording.
    auto drop_work = [stem, fd = reservation.folder.get()] {
        (void)remove_held_folder(path_with_suffix(stem, ".parts"), fd);
    };
    co_await blocking(std::move(drop_work));
    finish_job(job, video_path_for(stem).string(), std::nullopt, note.take());
}

} // namespace kavre
