#include "recorder/capture_attempt.hpp"

#include "app/files.hpp"
#include "app/folders.hpp"
#include "app/log.hpp"
#include "app/timeout.hpp"
#include "library/names.hpp"
#include "os/spawn.hpp"
#include "platforms/address.hpp"
#include "recorder/capture_output.hpp"
#include "recorder/rewind_buffer.hpp"
#include "tools/ffmpeg_runner.hpp"
#include "tools/tool_paths.hpp"
#include "tools/wrapper_script.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>

#include <fmt/format.h>

namespace kavre {

namespace fs = std::filesystem;
using std::chrono::steady_clock;

namespace {

bool is_control_or_space(unsigned char c)
{
    return c <= 0x20 || c == 0x7f;
}

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix)
{
    if (text.size() < prefix.size())
        return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i])
            return false;
    return true;
}

// The chunk writer's file pattern, in the buffer folder that is its descriptor 3.
constexpr std::string_view kSegmentPattern = "/proc/self/fd/3/seg%06d.ts";

// Everything the attempt learned before its loop, or its early failure.
struct PreparedCapture {
    std::string name; // the recording's channel
    std::string id;
    std::string address;
    std::string quality;
};

fs::path folder_of(const fs::path& base)
{
    fs::path folder = base.parent_path();
    return folder.empty() ? fs::path(".") : folder;
}

// The tick's blocking work: the part's measure (file size, or the buffer upkeep), the free
// space when it is watched, and the save.
struct TickMeasure {
    std::uint64_t part_bytes = 0;
    std::optional<BufferUpkeep> upkeep;
    std::optional<std::uint64_t> free_bytes;
    bool low_space = false; // watched, and below what a capture needs
    std::uint64_t save = 0; // the number of the save's text
    bool saved = false;     // nothing left to write: written (or failed and logged), or none
};

class Attempt {
public:
    Attempt(RecordingContext context, std::string part_file, std::uint32_t n)
        : ctx_(std::move(context)), part_file_(std::move(part_file)), n_(n)
    {
    }

    Task<CaptureResult> run(std::optional<LastChunk> last_chunk);

private:
    std::optional<std::string> prepare(PreparedCapture& p);
    Task<std::optional<std::string>> start_children(const PreparedCapture& p);
    void start_pump(const Executor& strand, const char* name, PipeReader pipe);
    Task<void> loop();
    Task<void> tick();
    Task<void> begin_stop();
    Task<void> finish();

    template <class... Args> void info(fmt::format_string<Args...> f, Args&&... args)
    {
        log_info("{}: part {}: {}", name_, n_, fmt::format(f, std::forward<Args>(args)...));
    }
    template <class... Args> void warn(fmt::format_string<Args...> f, Args&&... args)
    {
        log_warn("{}: part {}: {}", name_, n_, fmt::format(f, std::forward<Args>(args)...));
    }

    RecordingContext ctx_;
    std::string part_file_;
    std::uint32_t n_;
    std::string name_;
    fs::path part_path_;

    Child streamlink_;
    std::optional<Child> writer_;
    LineChannel lines_;
    // Shared with the line handler the pumps call, which may outlive a dropped attempt.
    std::shared_ptr<CaptureOutput> output_;
    // The loop's one wait: the tick or the kill deadline, cut short by a nudge.
    std::shared_ptr<asio::steady_timer> wake_;
    bool stopping_ = false;
    bool disk_full_ = false;
    std::optional<steady_clock::time_point> kill_at_;
    steady_clock::time_point next_tick_{};
    steady_clock::time_point next_progress_write_{};
};

std::optional<std::string> Attempt::prepare(PreparedCapture& p)
{
    part_path_ = sibling_path(ctx_.place.base, part_file_);
    {
        std::lock_guard lock(ctx_.record->mutex);
        p.quality = ctx_.record->info.quality;
        p.id = ctx_.record->info.id;
        p.name = ctx_.record->info.channel;
    }
    name_ = p.name;
    const StreamSource source = ctx_.live_info->get().record_from;
    if (source.kind == StreamSource::Kind::None)
        return "error: no stream address";
    if (!stream_address_is_safe(source.address))
        return "error: the stream address can't be used safely";
    // Every path handed to the tools is absolute, so none reads as an option or as "~".
    if (!ctx_.place.base.is_absolute())
        return "error: the recording's folder isn't a full path";
    p.address = source.capture_address();
    return std::nullopt;
}

Task<std::optional<std::string>> Attempt::start_children(const PreparedCapture& p)
{
    std::string quality = streamlink_quality_arg(p.quality);
    if (!quality_arg_is_safe(quality)) {
        warn("quality {:?} can't be handed to streamlink safely; using best", quality);
        quality = "best";
    }
    const fs::path ffmpeg = ffmpeg_path(ctx_.tools_dir);
    std::vector<std::string> args{"--loglevel",
                                  "info",
                                  "--stream-timeout",
                                  "30",
                                  "--stream-segment-attempts",
                                  "5",
                                  "--hls-playlist-reload-attempts",
                                  "5",
                                  "--ffmpeg-ffmpeg",
                                  ffmpeg.string()};

    if (!ctx_.place.work_folder) {
        // A recording's set-up opens it; an attempt run alone opens its own.
        auto make = [base = ctx_.place.base] { return make_work_folder(base); };
        Result<os::UniqueFd> made = co_await blocking(std::move(make));
        if (!made)
            co_return "error: couldn't make the work folder: " + made.error().full_text();
        ctx_.place.work_folder = std::make_shared<const os::UniqueFd>(std::move(made).value());
    }
    os::Pipe hand_over;
    os::UniqueFd part;
    if (ctx_.buffer_minutes) {
        // The chunk writer writes its segments into the folder made here, through its descriptor.
        auto make = [work = ctx_.place.work_folder, n = n_]() -> Result<os::UniqueFd> {
            return make_buffer_folder(work ? work->get() : -1, n);
        };
        Result<os::UniqueFd> folder = co_await blocking(std::move(make));
        if (!folder)
            co_return "error: couldn't make the buffer folder: " + folder.error().full_text();
        if (os::make_pipe(hand_over) != 0)
            co_return "error: couldn't connect streamlink to ffmpeg";
        FfmpegRun writer{ffmpeg, segment_writer_args(std::string(kSegmentPattern))};
        writer.fd3 = folder->get();
        writer.in_fd = hand_over.read.get();
        writer.out = Stdio::Null;
        writer.err = Stdio::Null;
        writer.tag_parent = true;
        auto started = co_await start_ffmpeg(std::move(writer));
        if (!started)
            co_return "error: couldn't start ffmpeg: " + started.error().full_text();
        writer_ = std::move(started).value();
        args.emplace_back("--stdout");
    } else {
        // The part is a file of the attempt's own, made here and handed to streamlink as its
        // standard output: streamlink opens no name, so nothing at the name is written through.
        // It is made in the work folder held, through its descriptor.
        auto make = [work = ctx_.place.work_folder,
                     name = part_path_.filename()]() -> Result<os::UniqueFd> {
            if (!work)
                return box_io_error(EBADF);
            return create_fresh_file(fs::path(fmt::format("/proc/self/fd/{}", work->get())) / name);
        };
        auto made = co_await blocking(std::move(make));
        if (!made)
            co_return "error: couldn't make the part file: " + made.error().full_text();
        part = std::move(made).value();
        args.emplace_back("--stdout");
    }
    // Neither the address nor the quality can be read as an option after "--".
    args.emplace_back("--");
    args.push_back(p.address);
    args.push_back(std::move(quality));

    Command cmd = streamlink_wrapper_command(ctx_.tools_dir, std::move(args));
    cmd.out_fd = ctx_.buffer_minutes ? hand_over.write.get() : part.get();
    auto started = co_await spawn(std::move(cmd));
    // Both children hold their copies now: the program's ends go, so the chunk writer sees the
    // end of its input when streamlink's output closes.
    hand_over.read.reset();
    hand_over.write.reset();
    part.reset();
    if (!started)
        co_return "error: couldn't start streamlink: " + started.error().full_text();
    streamlink_ = std::move(started).value();
    co_return std::nullopt;
}

Task<CaptureResult> Attempt::run(std::optional<LastChunk> last_chunk)
{
    CaptureResult result;
    PreparedCapture p;
    if (auto early = prepare(p)) {
        result.end_text = std::move(early);
        result.last_chunk = std::move(last_chunk);
        co_return result;
    }
    if (auto early = co_await start_children(p)) {
        result.end_text = std::move(early);
        result.last_chunk = std::move(last_chunk);
        co_return result;
    }
    info("streamlink pid {}", streamlink_.pid());

    // The pumps run on this task's strand and hand each line to the handling as it is read.
    // streamlink's log and the wrapper's events share its error stream, in their order; its
    // standard output is the video.
    const Executor ex = co_await asio::this_coro::executor;
    start_pump(ex, "capture error pump", std::move(streamlink_.stderr_pipe()));

    CaptureOutput::Setup setup{ctx_.record, ctx_.channel.platform, n_,
                               name_,       std::move(last_chunk), ctx_.video_ok};
    fs::path logs = ctx_.logs_dir.value_or(logs_dir());
    fs::path log_file = logs / fmt::format("rec-{}.log", p.id);
    auto open = [setup = std::move(setup), logs, log_file]() mutable {
        std::error_code ec;
        fs::create_directories(logs, ec);
        return std::make_shared<CaptureOutput>(std::move(setup), log_file);
    };
    output_ = co_await blocking(std::move(open));
    lines_.deliver_to([output = output_](std::string_view line) { output->handle_line(line); });

    next_tick_ = steady_clock::now();
    co_await loop();
    co_await finish();

    if (!stopping_)
        result.end_text = output_->last_error().value_or("stream_ended");
    result.disk_full = disk_full_;
    result.hook_error = output_->hook_error_seen();
    result.last_chunk = output_->take_last_chunk();
    co_return result;
}

// Cancels the attempt's wait once its stop is asked for, or gives up once the attempt is over.
Task<void> nudge_on_stop(Signal stop, Signal over, std::function<void()> nudge)
{
    using namespace asio::experimental::awaitable_operators;
    co_await (stop.wait() || over.wait());
    if (stop.is_set())
        nudge();
}

void Attempt::start_pump(const Executor& strand, const char* name, PipeReader pipe)
{
    asio::co_spawn(strand, pump_child_output(std::move(pipe), lines_.sender()),
                   [name](const std::exception_ptr& e) {
                       if (!e)
                           return;
                       try {
                           std::rethrow_exception(e);
                       } catch (const std::exception& ex) {
                           log_error("task {} failed: {}", name, ex.what());
                       } catch (...) {
                           log_error("task {} failed", name);
                       }
                   });
}

Task<void> Attempt::loop()
{
    const Executor ex = co_await asio::this_coro::executor;
    // The loop waits on its timer alone: lines are handled by the pumps as they come, and the
    // stop and the pumps' end cut the wait short. Each runs on this strand, so a nudge either
    // finds the wait under way or comes before the loop looks at what it nudges for.
    wake_ = std::make_shared<asio::steady_timer>(ex);
    const std::weak_ptr<asio::steady_timer> timer = wake_;
    lines_.on_closed([timer] {
        if (auto t = timer.lock())
            t->cancel();
    });
    SignalSender over;
    spawn_detached(ex, "capture stop watch", nudge_on_stop(ctx_.stop, over.signal(), [ex, timer] {
                       asio::post(ex, [timer] {
                           if (auto t = timer.lock())
                               t->cancel();
                       });
                   }));
    while (true) {
        const auto now = steady_clock::now();
        if (now >= next_tick_) {
            next_tick_ = std::max(next_tick_ + ctx_.timings.tick, now);
            co_await tick();
            continue;
        }
        if (!stopping_ && ctx_.stop.is_set()) {
            co_await begin_stop();
            continue;
        }
        if (kill_at_ && now >= *kill_at_) {
            warn("streamlink didn't stop in time; ending it");
            streamlink_.kill();
            kill_at_.reset();
            continue;
        }
        if (lines_.closed())
            co_return;
        wake_->expires_at(kill_at_ ? std::min(next_tick_, *kill_at_) : next_tick_);
        boost::system::error_code ec;
        co_await wake_->async_wait(asio::redirect_error(asio::use_awaitable, ec));
        // A nudge cancels the wait; a cancellation of the attempt itself ends it.
        if (ec && (co_await asio::this_coro::cancellation_state).cancelled() !=
                      asio::cancellation_type::none)
            throw boost::system::system_error(ec);
    }
}

Task<void> Attempt::tick()
{
    // One trip to the blocking pool: the measure, its place in the record, the save's text and
    // view, and its write, unless another write of the file is under way. Between the progress
    // writes a tick only shows the view: a crash loses no more than the figures since the last.
    const auto now = steady_clock::now();
    const bool write_due = now >= next_progress_write_;
    if (write_due)
        next_progress_write_ = now + ctx_.timings.progress_write;
    auto measure_and_save = [base = ctx_.place.base, work = ctx_.place.work_folder,
                             part = part_path_.filename(), minutes = ctx_.buffer_minutes,
                             watch = !stopping_, free_space = ctx_.free_space,
                             target = ctx_.save_target(), write_due] {
        TickMeasure m;
        // Through the work folder held, never through its name.
        const int work_fd = work ? work->get() : -1;
        if (minutes) {
            m.upkeep = prune_buffer_files(work_fd, *minutes, utc_now());
            m.part_bytes = m.upkeep->kept_bytes;
        } else {
            struct stat st {};
            const bool found = ::fstatat(work_fd, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                               S_ISREG(st.st_mode);
            m.part_bytes = found ? static_cast<std::uint64_t>(st.st_size) : 0;
        }
        if (watch)
            m.free_bytes =
                free_space ? free_space(folder_of(base)) : free_disk_space(folder_of(base));
        m.low_space = watch && m.free_bytes && *m.free_bytes < kMinCaptureFreeBytes;
        if (m.upkeep) {
            store_buffer_upkeep(*target.record, *m.upkeep);
        } else {
            std::lock_guard lock(target.record->mutex);
            if (!target.record->info.parts.empty())
                target.record->info.parts.back().bytes = m.part_bytes;
        }
        if (m.low_space) {
            std::lock_guard lock(target.record->mutex);
            target.record->note = "Your disk is almost full, stopping…";
        }
        if (!write_due && !m.low_space) {
            publish_recording_progress(target);
            m.saved = true;
            return m;
        }
        // The running figures are a progress save; the disk's note is a change of state.
        m.save = queue_recording_save(target, m.low_space ? SaveKind::Lasting : SaveKind::Progress);
        m.saved = target.writer->write_pending_here();
        return m;
    };
    TickMeasure m = co_await blocking(std::move(measure_and_save));
    if (m.low_space) {
        warn("free space below {}; stopping",
             fmt::format("{} MB", kMinCaptureFreeBytes / 1'000'000));
        disk_full_ = true;
        stopping_ = true;
        Status sent = co_await send_stop_to_wrapper(streamlink_.stdin_pipe());
        (void)sent; // the kill deadline applies all the same
        kill_at_ = steady_clock::now() + ctx_.timings.kill_after;
    }
    if (!m.saved)
        co_await ctx_.info_writer->flush(m.save);
}

Task<void> Attempt::begin_stop()
{
    stopping_ = true;
    {
        std::lock_guard lock(ctx_.record->mutex);
        ctx_.record->note = "Stopping…";
    }
    co_await save_recording_info(ctx_.save_target());
    Status sent = co_await send_stop_to_wrapper(streamlink_.stdin_pipe());
    (void)sent;
    kill_at_ = steady_clock::now() + ctx_.timings.kill_after;
}

Task<void> Attempt::finish()
{
    // Its output is over, so it ends at once; one that lingers gets the stop deadline too.
    auto ended = co_await with_timeout(streamlink_.wait(), ctx_.timings.kill_after);
    if (!ended) {
        warn("streamlink didn't stop in time; ending it");
        streamlink_.kill();
        ended = co_await streamlink_.wait();
    }
    info("streamlink exited {}", ended->describe());
    if (!writer_)
        co_return;
    auto waited = co_await with_timeout(writer_->wait(), ctx_.timings.writer_grace);
    if (waited) {
        info("chunk writer exited {}", waited->describe());
    } else {
        warn("chunk writer didn't finish; ending it");
        writer_->kill();
    }
}

} // namespace

std::string streamlink_quality_arg(std::string_view quality)
{
    if (quality == "best" || quality == "worst" || quality.find(',') != std::string_view::npos)
        return std::string(quality);
    return std::string(quality) + ",best";
}

bool quality_arg_is_safe(std::string_view arg)
{
    return !arg.starts_with('@') && std::none_of(arg.begin(), arg.end(), [](char c) {
        return is_control_or_space(static_cast<unsigned char>(c));
    });
}

bool stream_address_is_safe(std::string_view address)
{
    if (std::any_of(address.begin(), address.end(),
                    [](char c) { return is_control_or_space(static_cast<unsigned char>(c)); }))
        return false;
    if (!starts_with_ignoring_case(address, "http://") &&
        !starts_with_ignoring_case(address, "https://"))
        return false;
    auto parsed = parse_web_address(address);
    return parsed && parsed->has_host() && (parsed->scheme == "http" || parsed->scheme == "https");
}

Task<CaptureResult> run_capture_attempt(std::string part_file, RecordingContext context,
                                        std::optional<LastChunk> last_chunk, std::uint32_t n)
{
    Attempt attempt(std::move(context), std::move(part_file), n);
    co_return co_await attempt.run(std::move(last_chunk));
}

} // namespace kavre
