#pragma once
// A recorder whose outside world is scripted: capture attempts that write a part of a chosen
// size and length, live checks answered from a queue, a chat switch that fills the slot with a
// ChatStatus, a free-space figure the test sets, and a manual clock that the runner moves on
// whenever the recording waits, so no test waits out a schedule.

#include "app/clock.hpp"
#include "app/process.hpp"
#include "chat/chat_control.hpp"
#include "chat/chat_status.hpp"
#include "library/names.hpp"
#include "recorder/begin_recording.hpp"
#include "recorder/keep_awake.hpp"
#include "recorder/recorder_seams.hpp"
#include "support/fake_shell.hpp"
#include "support/log_to_temp.hpp"
#include "support/temp_dir.hpp"
#include "support/tools_fixture.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <fstream>
#include <mutex>
#include <thread>

#include <sys/stat.h>

namespace kavre::test {

// Two seconds of video and audio as an MPEG-TS file made by Debian's ffmpeg.
inline void make_ts_part(const std::filesystem::path& file)
{
    std::filesystem::create_directories(file.parent_path());
    auto made = run_output_blocking(
        Command(debian_tool("ffmpeg"),
                {"-hide_banner", "-loglevel", "error", "-y",
                 "-f",           "lavfi",     "-i",    "testsrc=size=160x120:rate=10",
                 "-f",           "lavfi",     "-i",    "sine=frequency=440",
                 "-t",           "2",         "-c:v",  "mpeg2video",
                 "-c:a",         "mp2",       "-f",    "mpegts",
                 file.string()}),
        std::chrono::seconds(60));
    ASSERT_TRUE(made && made->status.success()) << (made ? made->err : "not started");
}

// Sets the modified time of `path` (not following a link) to `ago` before now.
inline void set_mtime_ago(const std::filesystem::path& path, std::chrono::seconds ago)
{
    const auto t = std::chrono::system_clock::now() - ago;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch());
    struct timespec times[2] = {{0, UTIME_OMIT},
                                {static_cast<time_t>(ns.count() / 1'000'000'000),
                                 static_cast<long>(ns.count() % 1'000'000'000)}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// A stand-in ffmpeg made in `dir` and set as KAVRE_FFMPEG while it lives. It writes the
// arguments of each call as one line to "calls" first; then waits while "hold" exists; fails
// as a remux of a broken part does while "fault" exists; otherwise runs Debian's ffmpeg.
class StandInFfmpeg {
public:
    explicit StandInFfmpeg(const std::filesystem::path& dir)
        : dir_((std::filesystem::create_directories(dir), dir)), env_("KAVRE_FFMPEG", script())
    {
    }

    void fault(bool on) const { flag("fault", on); }
    void hold(bool on) const { flag("hold", on); }
    // One entry per call, in order.
    [[nodiscard]] std::vector<std::string> calls() const
    {
        std::vector<std::string> out;
        std::ifstream in(dir_ / "calls");
        for (std::string line; std::getline(in, line);)
            out.push_back(line);
        return out;
    }

private:
    std::string script() const
    {
        const std::filesystem::path file = dir_ / "ffmpeg";
        const std::string d = dir_.string();
        write_text(file, "#!/bin/sh\necho \"$*\" >> '" + d + "/calls'\nwhile [ -e '" + d +
                             "/hold' ]; do sleep 0.05; done\nif [ -e '" + d +
                             "/fault' ]; then\n  echo 'Invalid data found when processing "
                             "input' >&2\n  exit 1\nfi\nexec " +
                             debian_tool("ffmpeg").string() + " \"$@\"\n");
        std::filesystem::permissions(file, std::filesystem::perms::owner_all);
        return file.string();
    }
    void flag(const char* name, bool on) const
    {
        if (on)
            write_text(dir_ / name, "");
        else
            std::filesystem::remove(dir_ / name);
    }

    std::filesystem::path dir_;
    ScopedEnv env_;
};

// One scripted attempt.
struct FakeAttempt {
    double video_secs = 0;
    std::uint64_t bytes = 0;
    std::optional<std::string> end_text = std::string("stream_ended"); // nullopt: stopped
    bool hook_error = false;
    bool disk_full = false;
    bool wait_for_stop = false;   // runs until the stop signal
    std::function<void()> during; // called while the attempt runs
    // A real media file written as the part instead of `bytes` bytes of filler (`bytes` is
    // then unused).
    std::optional<std::filesystem::path> media;
};

class RecorderWorld {
public:
    RecorderWorld()
    {
        Settings s = settings_default();
        s.save_folder = dir_ / "Recordings";
        s.offline_grace_secs = 30;
        s.network_grace_secs = 30;
        settings_ = std::make_shared<SettingsStore>(s, dir_ / "settings.json");
        manager_.emplace(AppContext(dir_ / "tools", settings_, desktop_));
        seams_ = std::make_shared<RecorderSeams>();
        auto& seams = seams_;
        seams->clock = &clock_;
        seams->keeper = &keeper_;
        seams->tools_ready = [this](const std::filesystem::path&) { return tools_ready.load(); };
        seams->free_space = [this](const std::filesystem::path&) {
            return std::optional<std::uint64_t>(free_bytes.load());
        };
        seams->video_failure = [this](Platform, std::string_view text) {
            std::lock_guard lock(mutex_);
            video_failures.emplace_back(text);
        };
        seams->attempt = [this](std::string part, RecordingContext ctx,
                                std::optional<LastChunk> last, std::uint32_t n) {
            return run_attempt(std::move(part), std::move(ctx), std::move(last), n);
        };
        seams->live_check = [this](HttpClient, ChannelRef) -> Task<Result<LiveCheck>> {
            co_return next_check();
        };
        seams->chat_switch = [this](std::filesystem::path, std::shared_ptr<ChatControl> slot,
                                    RecordingInfo, ChatTarget, bool on) -> Task<Status> {
            std::lock_guard lock(mutex_);
            chat_calls.push_back(on);
            if (on && chat_fails)
                co_return box_text_error("chat file can't be opened");
            if (!on && chat_off_fails)
                co_return box_text_error("chat file can't be closed");
            if (on)
                slot->publish_status(std::make_shared<ChatStatus>(0));
            co_return Status{};
        };
        seams->finish = [this](FinishRequest r) -> Task<FinishOutcome> {
            if (auto read = read_recording_info(info_path_for(r.place.base)))
                info_at_finish = *read;
            if (r.progress)
                for (auto [f, after] : progress_script) {
                    clock_.advance(after);
                    r.progress(f);
                }
            FinishOutcome out{std::move(r.info), {}};
            if (finish_error)
                out.status = box_text_error(*finish_error);
            else
                std::ofstream(r.video) << "mp4";
            if (after_finish)
                after_finish(r.place.base);
            co_return out;
        };
        manager_->set_recorder_seams(seams);
    }

    // Finishing by Debian's ffmpeg instead of the fake; call before anything starts.
    void use_real_finish()
    {
        seams_->finish = nullptr;
        ffmpeg_.emplace("KAVRE_FFMPEG", "/usr/bin/ffmpeg");
        ffprobe_.emplace("KAVRE_FFPROBE", "/usr/bin/ffprobe");
    }

    ~RecorderWorld() { runtime_.stop(); }

    [[nodiscard]] Manager& manager() { return *manager_; }

    static LiveInfo live_info(std::string login = "foo", std::string stream_id = "s1")
    {
        LiveInfo live;
        live.record_from = StreamSource::hls("http://127.0.0.1:1/live.m3u8");
        live.stream_id = std::move(stream_id);
        live.title = "Title";
        live.display_name = "Foo";
        live.channel_key = login;
        live.channel_link = "https://www.twitch.tv/" + live.channel_key;
        live.chat_target.value = ChatTarget::Twitch{};
        return live;
    }

    void script(std::vector<FakeAttempt> attempts)
    {
        std::lock_guard lock(mutex_);
        for (auto& a : attempts)
            attempts_.push_back(std::move(a));
    }
    void answer_checks(std::vector<LiveCheck> answers)
    {
        std::lock_guard lock(mutex_);
        for (auto& a : answers)
            checks_.push_back({std::move(a), {}});
    }
    // The next `n` checks fail with `text`.
    void fail_checks(int n, const std::string& text)
    {
        std::lock_guard lock(mutex_);
        for (int i = 0; i < n; ++i)
            checks_.push_back({std::nullopt, text});
    }

    // begin_recording on the run time.
    Result<std::string> begin(BeginRequest req)
    {
        std::optional<Result<std::string>> out;
        std::atomic<bool> done{false};
        spawn_detached(runtime_.executor(), "begin",
                       [](Manager m, BeginRequest r, std::optional<Result<std::string>>& o,
                          std::atomic<bool>& d) -> Task<void> {
                           o.emplace(co_await begin_recording(std::move(m), std::move(r)));
                           d = true;
                       }(*manager_, std::move(req), out, done));
        while (!done)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return std::move(*out);
    }
    // The request for the live channel "foo" on Twitch.
    static BeginRequest foo_request(std::optional<std::uint32_t> buffer = {})
    {
        BeginRequest req;
        req.platform = Platform::Twitch;
        req.live = live_info();
        req.buffer_minutes = buffer;
        return req;
    }
    Result<std::string> begin_foo(std::optional<std::uint32_t> buffer = {})
    {
        return begin(foo_request(buffer));
    }

    // Moves the clock on while the recording waits, until it has finished (or 20 s pass).
    bool run_to_end(const std::string& id)
    {
        auto handle = manager_->find_recording(id);
        if (!handle)
            return false;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!handle->finished->load()) {
            if (std::chrono::steady_clock::now() > deadline) {
                ADD_FAILURE() << "the recording didn't finish";
                return false;
            }
            if (clock_.sleepers() > 0)
                clock_.advance(std::chrono::seconds(1));
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

    RecordingInfo record(const std::string& id)
    {
        auto h = manager_->find_recording(id);
        return h->record->with_record([](const LiveRecord& r) { return r.info; });
    }
    std::optional<std::string> note(const std::string& id)
    {
        auto h = manager_->find_recording(id);
        return h->record->with_record([](const LiveRecord& r) { return r.note; });
    }
    std::size_t attempts_started() const
    {
        std::lock_guard lock(mutex_);
        return started_;
    }

    LogToTemp log;
    TempDir dir_;
    FakeDesktop desktop_;
    ManualClock clock_;
    KeepAwake keeper_{[] { return os::InhibitOutcome{nullptr, "", "no bus in tests"}; }};
    std::shared_ptr<SettingsStore> settings_;
    std::optional<Manager> manager_;
    Runtime runtime_{2};

    std::atomic<bool> tools_ready{true};
    std::atomic<std::uint64_t> free_bytes{1ull << 40};
    bool chat_fails = false;
    bool chat_off_fails = false;
    std::optional<std::string> finish_error;
    // Called with the recording's base when the fake finish ends.
    std::function<void(const std::filesystem::path&)> after_finish;
    // The information file as it was on disk when finishing started.
    std::optional<RecordingInfo> info_at_finish;
    // Reports made by the fake finishing, each after moving the clock on.
    std::vector<std::pair<double, std::chrono::milliseconds>> progress_script;
    std::vector<bool> chat_calls;
    std::vector<std::string> video_failures;
    // Answered once the queue is empty.
    LiveCheck default_check = LiveCheck::offline("Foo");

private:
    Result<LiveCheck> next_check()
    {
        std::lock_guard lock(mutex_);
        if (checks_.empty())
            return default_check;
        ScriptedCheck c = std::move(checks_.front());
        checks_.pop_front();
        if (c.answer)
            return *c.answer;
        return box_formatted_error(c.error);
    }

    Task<CaptureResult> run_attempt(std::string part, RecordingContext ctx,
                                    std::optional<LastChunk> last, std::uint32_t)
    {
        FakeAttempt a;
        {
            std::lock_guard lock(mutex_);
            ++started_;
            if (!attempts_.empty()) {
                a = std::move(attempts_.front());
                attempts_.pop_front();
            }
        }
        if (a.during)
            a.during();
        if (a.wait_for_stop)
            co_await ctx.stop.wait();
        // A buffered attempt writes into its buffer folder only (the test's `during` fills it).
        if (!ctx.buffer_minutes && a.media)
            std::filesystem::copy_file(*a.media, sibling_path(ctx.place.base, part),
                                       std::filesystem::copy_options::overwrite_existing);
        else if (!ctx.buffer_minutes)
            std::ofstream(sibling_path(ctx.place.base, part)) << std::string(a.bytes, 'x');
        ctx.record->with_record([&a](LiveRecord& r) {
            r.info.parts.back().video_secs = a.video_secs;
            if (a.video_secs > 0)
                r.info.status = RecordingStatus::Recording;
        });
        CaptureResult r;
        r.end_text = a.wait_for_stop ? std::nullopt : a.end_text;
        r.hook_error = a.hook_error;
        r.disk_full = a.disk_full;
        r.last_chunk = std::move(last);
        if (a.video_secs > 0) {
            LastChunk chunk;
            chunk.arrived_at = clock_.steady_now();
            r.last_chunk = chunk;
        }
        co_return r;
    }

    std::shared_ptr<RecorderSeams> seams_;
    std::optional<ScopedEnv> ffmpeg_;
    std::optional<ScopedEnv> ffprobe_;
    mutable std::mutex mutex_;
    std::deque<FakeAttempt> attempts_;
    struct ScriptedCheck {
        std::optional<LiveCheck> answer;
        std::string error;
    };
    std::deque<ScriptedCheck> checks_;
    std::size_t started_ = 0;
};

} // namespace kavre::test
