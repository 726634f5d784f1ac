// The end of a buffered recording: each buffer folder joined into its part file, and the
// record and chat file cut down to what the buffer held.

#include "app/files.hpp"
#include "app/json_reader.hpp"
#include "app/log.hpp"
#include "chat/chat_capture.hpp"
#include "chat/chat_control.hpp"
#include "chat/chat_reader.hpp"
#include "library/names.hpp"
#include "recorder/rewind_buffer.hpp"
#include "tools/ffmpeg_runner.hpp"
#include "tools/ffmpeg_runs.hpp"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <memory>

#include <fmt/format.h>

namespace kavre {

namespace fs = std::filesystem;

namespace {

// A part joined and measured shorter than this counts as empty; a window shorter than this
// carries no sync points.
constexpr double kEmptySecs = 0.05;
// How far a sync point, gap or ad break may sit outside a window and still belong to it.
constexpr double kEdgeSecs = 0.001;

struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

// Copies all of `in` to `out`: in the kernel where it can, else through a buffer. The errno.
int copy_all(int in, int out)
{
    bool kernel = true;
    std::unique_ptr<char[]> buffer;
    constexpr std::size_t kBuffer = 1 << 17;
    while (true) {
        if (kernel) {
            ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
            if (n > 0)
                continue;
            if (n == 0)
                return 0;
            if (errno == EINTR)
                continue;
            if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP)
                return errno;
            kernel = false;
            buffer = std::make_unique<char[]>(kBuffer);
        }
        ssize_t got = ::read(in, buffer.get(), kBuffer);
        if (got == 0)
            return 0;
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        for (ssize_t done = 0; done < got;) {
            ssize_t put = ::write(out, buffer.get() + done, static_cast<std::size_t>(got - done));
            if (put < 0) {
                if (errno == EINTR)
                    continue;
                return errno;
            }
            done += put;
        }
    }
}

// The video position of a stream time through sync points, as the library's wall_to_video
// answers it, found by binary search: the last point (in list order) at or before the time,
// through the suffix minima of the points' times, which never decrease.
class WallMapper {
public:
    explicit WallMapper(const RecordingInfo& info) : points_(info.sync_points)
    {
        suffix_min_.resize(points_.size());
        for (std::size_t i = points_.size(); i-- > 0;)
            suffix_min_[i] = i + 1 < points_.size() ? std::min(points_[i].pdt, suffix_min_[i + 1])
                                                    : points_[i].pdt;
        if (info.duration_secs && std::isfinite(*info.duration_secs))
            end_ = *info.duration_secs;
        else
            end_ = total_video_secs(info.parts);
    }

    [[nodiscard]] std::optional<double> map(UtcTime t) const
    {
        if (points_.empty())
            return std::nullopt;
        // The first index whose suffix minimum is past t; the point before it is the one.
        auto it = std::upper_bound(suffix_min_.begin(), suffix_min_.end(), t);
        const std::size_t after = static_cast<std::size_t>(it - suffix_min_.begin());
        if (after == 0) {
            auto since = seconds(t, points_.front().pdt);
            if (!since)
                return std::nullopt;
            return std::max(points_.front().video_secs + *since, 0.0);
        }
        const std::size_t found = after - 1;
        auto since = seconds(t, points_[found].pdt);
        if (!since)
            return std::nullopt;
        double v = points_[found].video_secs + *since;
        v = std::min(v, found + 1 < points_.size() ? points_[found + 1].video_secs : end_);
        return std::max(v, 0.0);
    }

private:
    static std::optional<double> seconds(UtcTime a, UtcTime b)
    {
        std::int64_t ns = 0;
        if (__builtin_sub_overflow(a.time_since_epoch().count(), b.time_since_epoch().count(), &ns))
            return std::nullopt;
        return static_cast<double>(ns / 1'000'000) / 1000.0;
    }

    std::vector<SyncPoint> points_;
    std::vector<UtcTime> suffix_min_;
    double end_ = 0;
};

bool in_windows(const std::vector<VideoWindow>& windows, double t)
{
    return std::any_of(windows.begin(), windows.end(),
                       [t](const VideoWindow& w) { return w.start <= t && t <= w.end; });
}

UtcTime shifted(UtcTime t, std::int64_t ms)
{
    return t + std::chrono::milliseconds(ms);
}

struct PartWindow {
    VideoWindow window;
    double new_start = 0; // N_i: where the window starts on the joined timeline
    double joined = 0;    // d_i
    bool measured = true;
};

// Steps 2 to 7 of the join: the record cut down to the windows.
void cut_record(RecordingInfo& info, const RecordingInfo& snapshot,
                const std::vector<PartWindow>& parts)
{
    std::vector<SyncPoint> points;
    for (const PartWindow& p : parts) {
        const VideoWindow& w = p.window;
        if (w.end - w.start < kEmptySecs)
            continue;
        const SyncPoint* anchor = nullptr;
        for (const SyncPoint& s : snapshot.sync_points)
            if (s.video_secs <= w.start + kEdgeSecs)
                anchor = &s;
        if (anchor) {
            const auto ms =
                static_cast<std::int64_t>(std::trunc((w.start - anchor->video_secs) * 1000.0));
            points.push_back({p.new_start, shifted(anchor->pdt, ms), shifted(anchor->wall, ms)});
        }
        for (const SyncPoint& s : snapshot.sync_points)
            if (s.video_secs > w.start + kEdgeSecs && s.video_secs <= w.end)
                points.push_back({s.video_secs - w.start + p.new_start, s.pdt, s.wall});
    }
    info.sync_points = std::move(points);

    auto move_into_windows = [&parts](auto& list) {
        using Item = typename std::decay_t<decltype(list)>::value_type;
        std::vector<Item> kept;
        for (Item item : list) {
            for (const PartWindow& p : parts) {
                if (item.video_secs >= p.window.start - kEdgeSecs &&
                    item.video_secs <= p.window.end + kEdgeSecs) {
                    item.video_secs = std::max(item.video_secs - p.window.start, 0.0) + p.new_start;
                    kept.push_back(std::move(item));
                    break;
                }
            }
        }
        list = std::move(kept);
    };
    move_into_windows(info.gaps);
    move_into_windows(info.ad_breaks);
    // A mark whose moment the buffer let go marks nothing in the video.
    move_into_windows(info.marks);

    std::vector<Part> kept;
    double offset = 0;
    for (std::size_t i = 0; i < info.parts.size(); ++i) {
        if (parts[i].joined <= kEmptySecs)
            continue;
        Part part = info.parts[i];
        part.video_secs = std::min(part.video_secs, parts[i].joined);
        part.video_offset_secs = offset;
        offset += part.video_secs;
        kept.push_back(std::move(part));
    }
    info.parts = std::move(kept);
    add_tag(info, kTagRewind);
}

} // namespace

namespace {

// `name` in the open folder `dir` as a path the program itself can open (never a child): the
// name when `dir` is AT_FDCWD.
fs::path in_folder(int dir, const fs::path& name)
{
    return dir == AT_FDCWD ? name : fs::path(fmt::format("/proc/self/fd/{}", dir)) / name;
}

// join_files with the inputs' names in the folder `from` and the output's in `to` (either
// AT_FDCWD for paths); `shown` names the output in errors.
Result<bool> join_files_at(int from, const std::vector<BufferSegment>& inputs, int to,
                           const fs::path& out, const fs::path& shown)
{
    if (inputs.empty())
        return false;
    const fs::path temp(out.native() + ".joining");
    const std::string shown_temp = shown.native() + ".joining";
    auto fail = [&](int e, std::string_view what) -> AppError {
        ::unlinkat(to, temp.c_str(), 0); // the segments are still there; a full disk needs it
        return box_io_error_with_context(fmt::format("{} {}", what, shown_temp), e);
    };
    // A file of the join's own: whatever stood at the name is cleared, never written through.
    auto created = create_fresh_file(in_folder(to, temp));
    if (!created)
        return std::move(created).error().context("creating " + shown_temp);
    Fd dst(created->release());
    for (const BufferSegment& input : inputs) {
        // A link put in a segment's place since the listing is skipped, and a FIFO is never
        // waited on.
        Fd src(::openat(from, input.path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (src.fd < 0)
            continue; // removed by the upkeep or a cut meanwhile
        if (int e = copy_all(src.fd, dst.fd))
            return fail(e, "writing");
    }
    if (::close(std::exchange(dst.fd, -1)) != 0)
        return fail(errno, "closing");
    if (::renameat(to, temp.c_str(), to, out.c_str()) != 0)
        return fail(errno, "renaming");
    return true;
}

// The regular file `name` in `dir`, measured without following a link.
std::optional<std::uint64_t> regular_file_size_at(int dir, const fs::path& name)
{
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
        return std::nullopt;
    return static_cast<std::uint64_t>(st.st_size);
}

// Joins the segments of the buffer folder `folder` of the open work folder `work` into its
// part file `part` there. False when the folder holds none or is gone.
Result<bool> join_buffer_folder(int work, const std::string& folder, const fs::path& part,
                                const fs::path& shown)
{
    Fd dir(::openat(work, folder.c_str(),
                    O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (dir.fd < 0)
        return false;
    return join_files_at(dir.fd, list_buffer_segments_at(dir.fd), work, part, shown);
}

} // namespace

Result<bool> join_files(const std::vector<BufferSegment>& inputs, const fs::path& out)
{
    return join_files_at(AT_FDCWD, inputs, AT_FDCWD, out, out);
}

std::optional<std::uint64_t> trim_chat_file(const fs::path& chat, const RecordingInfo& snapshot,
                                            const std::vector<VideoWindow>& windows)
{
    const fs::path temp(chat.native() + ".trim");
    auto created = create_fresh_stream(temp);
    FileStream out = created ? std::move(*created) : FileStream(nullptr, &std::fclose);
    const WallMapper mapper(snapshot);
    std::uint64_t messages = 0;
    bool write_ok = out != nullptr;
    // Every line is read whole: one that deserialize_chat_line refuses is dropped; a kept line
    // is written back byte for byte.
    auto keep = [&](ChatLineInfo& line) {
        if (line.reads != true || !line.kind)
            return;
        const ChatLineKind kind = *line.kind;
        if (kind == ChatLineKind::Msg || kind == ChatLineKind::Event ||
            kind == ChatLineKind::Moderation) {
            const auto t = line.time ? mapper.map(*line.time) : std::nullopt;
            if (!t || !in_windows(windows, *t))
                return;
            if (kind == ChatLineKind::Msg)
                ++messages;
        }
        if (write_ok)
            write_ok =
                std::fwrite(line.text.data(), 1, line.text.size(), out.get()) == line.text.size() &&
                std::fputc('\n', out.get()) != EOF;
    };
    const Result<ChatScanTotals> scanned = scan_chat_file(chat, true, keep);
    if (!scanned) {
        out.reset();
        ::unlink(temp.c_str());
        return std::nullopt;
    }
    if (out) {
        write_ok = write_ok && std::fclose(out.release()) == 0;
        if (!write_ok || ::rename(temp.c_str(), chat.c_str()) != 0)
            ::unlink(temp.c_str()); // the chat file stays as it was
    }
    return messages;
}

Task<BufferJoin> join_rewind_buffer(fs::path ffprobe, fs::path base, RecordingInfo info)
{
    std::shared_ptr<ChatControl> no_chat;
    co_return co_await join_rewind_buffer(std::move(ffprobe), std::move(base), std::move(info),
                                          std::move(no_chat));
}

Task<BufferJoin> join_rewind_buffer(fs::path ffprobe, fs::path base, RecordingInfo info,
                                    std::shared_ptr<ChatControl> chat, WorkFolder work)
{
    const RecordingInfo snapshot = clone_recording_info(info);
    if (!work) {
        auto open = [base] { return open_work_folder(base); };
        Result<os::UniqueFd> opened = co_await blocking(std::move(open));
        if (!opened)
            co_return BufferJoin{std::move(info), std::move(opened).error()};
        work = std::make_shared<const os::UniqueFd>(std::move(opened).value());
    }
    const int work_fd = work->get();
    const fs::path work_path = path_with_suffix(base, ".parts");

    std::vector<PartWindow> windows;
    double next_start = 0;
    for (Part& part : info.parts) {
        // Everything of the part is reached through the work folder's descriptor: what is put
        // at the folder's name meanwhile is neither read, written nor removed.
        const std::string folder = buffer_folder_name(part.index);
        const fs::path leaf = fs::path(part.file).filename();
        const fs::path shown = work_path / leaf;
        auto join = [work, folder, leaf, shown] {
            return join_buffer_folder(work->get(), folder, leaf, shown);
        };
        Result<bool> joined = co_await blocking(std::move(join));
        if (!joined)
            co_return BufferJoin{std::move(info), std::move(joined).error()};

        bool have_file = *joined;
        if (!have_file) {
            auto exists = [work, leaf] { return regular_file_size_at(work->get(), leaf); };
            const std::optional<std::uint64_t> found = co_await blocking(std::move(exists));
            have_file = found.has_value();
        }
        double d = 0;
        bool measured = true;
        if (have_file) {
            // ffprobe reads the part through the work folder, handed over as its descriptor 3.
            const fs::path media = fs::path(kFd3Output) / leaf;
            Result<double> probed = co_await probe_duration(ffprobe, media, work_fd);
            if (probed) {
                d = *probed;
            } else {
                measured = false;
                d = part.video_secs;
                log_warn("couldn't measure the rewind part {}: {}; keeping its recorded length",
                         shown.string(), probed.error().full_text());
            }
        }
        if (*joined || !have_file) {
            auto size = [work, leaf] {
                return regular_file_size_at(work->get(), leaf).value_or(0);
            };
            part.bytes = co_await blocking(std::move(size));
        }
        auto tidy = [work, folder, leaf, remove_out = d <= kEmptySecs && have_file] {
            (void)remove_tree_at(work->get(), folder.c_str());
            if (remove_out)
                (void)::unlinkat(work->get(), leaf.c_str(), 0);
        };
        co_await blocking(std::move(tidy));

        const double v = part.video_secs;
        const double k = std::max(std::min(v, d), 0.0);
        const double end = part.video_offset_secs + v;
        windows.push_back({{end - k, end}, next_start, d, measured});
        next_start += k;
    }

    std::vector<VideoWindow> plain;
    for (const PartWindow& w : windows)
        plain.push_back(w.window);
    // A holder that appends after the rename would write to the unlinked file: wait for the
    // capture task and any emote task to let go of the chat file first.
    co_await wait_for_chat_files_closed(chat, real_clock());
    const fs::path chat_file = chat_path_for(base);
    auto trim = [chat_file, snapshot, plain] { return trim_chat_file(chat_file, snapshot, plain); };
    if (auto messages = co_await blocking(std::move(trim)))
        info.chat_messages = *messages;

    cut_record(info, snapshot, windows);
    co_return BufferJoin{std::move(info), Status{}};
}

} // namespace kavre
