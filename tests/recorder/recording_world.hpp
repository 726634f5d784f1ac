#pragma once
// The world of a recording run end to end in the test process: the real Manager, a tools folder
// with Debian's streamlink and the wrapper, finishing by Debian's ffmpeg, yt-dlp's answers
// scripted by the fake in tests/support, a desktop that keeps the events, and a keep-awake
// keeper without a bus.

#include "app/process.hpp"
#include "recorder/begin_recording.hpp"
#include "recorder/keep_awake.hpp"
#include "recorder/recorder_seams.hpp"
#include "support/fake_shell.hpp"
#include "support/fake_ytdlp.hpp"
#include "support/log_to_temp.hpp"
#include "support/run.hpp"
#include "support/temp_dir.hpp"
#include "support/tools_fixture.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

namespace kavre::test {

class RecordingWorld : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(make_tools_folder(dir_ / "tools", StreamlinkKind::Debian));
        Settings s = settings_default();
        s.save_folder = dir_ / "Recordings";
        s.offline_grace_secs = 30;
        s.network_grace_secs = 30;
        settings_ = std::make_shared<SettingsStore>(s, dir_ / "settings.json");
        manager_.emplace(AppContext(dir_ / "tools", settings_, desktop_));
        seams_->keeper = &keeper_;
        manager_->set_recorder_seams(seams_);
    }

    RecordingInfo record(const std::string& id)
    {
        auto h = manager_->find_recording(id);
        return h->record->with_record([](const LiveRecord& r) { return r.info; });
    }
    std::string note(const std::string& id)
    {
        auto h = manager_->find_recording(id);
        return h->record->with_record([](const LiveRecord& r) { return r.note.value_or(""); });
    }
    // Waits (real time) until `test` holds.
    static bool eventually(const std::function<bool()>& test,
                           std::chrono::seconds limit = std::chrono::seconds(60))
    {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (test())
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return test();
    }

    // start_recording_from_link; `buffer_minutes_for` stands for the watch list.
    Result<std::string> start(const std::string& link, BufferMinutesFor buffer_minutes_for = {})
    {
        std::optional<Result<std::string>> started;
        run_until(
            runtime_.executor(),
            [](Manager m, BufferMinutesFor lookup, std::string url,
               std::optional<Result<std::string>>& out) -> Task<void> {
                auto begin = start_recording_from_link(std::move(m), std::move(lookup),
                                                       std::move(url), std::nullopt, std::nullopt);
                out.emplace(co_await std::move(begin));
            }(*manager_, std::move(buffer_minutes_for), link, started),
            std::chrono::seconds(30));
        if (!started)
            return box_text_error("the start didn't answer");
        return std::move(*started);
    }
    // begin_recording with a probe result the test makes.
    Result<std::string> begin(BeginRequest request)
    {
        std::optional<Result<std::string>> started;
        run_until(
            runtime_.executor(),
            [](Manager m, BeginRequest r, std::optional<Result<std::string>>& out) -> Task<void> {
                auto begin = begin_recording(std::move(m), std::move(r));
                out.emplace(co_await std::move(begin));
            }(*manager_, std::move(request), started),
            std::chrono::seconds(30));
        if (!started)
            return box_text_error("the start didn't answer");
        return std::move(*started);
    }
    // ffprobe's length of a video; -1 when it can't tell.
    static double video_length(const std::filesystem::path& video)
    {
        auto probe = run_output_blocking(
            Command(debian_tool("ffprobe"), {"-v", "error", "-show_entries", "format=duration",
                                             "-of", "csv=p=0", video.string()}),
            std::chrono::seconds(30));
        return probe && probe->status.success() ? std::stod(probe->out) : -1;
    }

    LogToTemp log_;
    TempDir dir_;
    ScopedEnv ffmpeg_{"KAVRE_FFMPEG", "/usr/bin/ffmpeg"};
    ScopedEnv ffprobe_{"KAVRE_FFPROBE", "/usr/bin/ffprobe"};
    FakeYtdlp ytdlp_;
    FakeDesktop desktop_;
    KeepAwake keeper_{[] { return os::InhibitOutcome{nullptr, "", "no bus in tests"}; }};
    std::shared_ptr<SettingsStore> settings_;
    std::optional<Manager> manager_;
    // Empty members are the real ones; a test fills one before it starts a recording.
    std::shared_ptr<RecorderSeams> seams_ = std::make_shared<RecorderSeams>();
    Runtime runtime_{2};
};

// yt-dlp's answer for a live stream whose media playlist is `playlist`.
inline std::string live_answer(const std::string& playlist)
{
    return R"({"is_live": true, "id": "s1", "title": "Test stream", "uploader": "Local",
              "manifest_url": ")" +
           playlist + R"("})";
}

// yt-dlp's words when the site can't be reached.
inline constexpr const char* kSiteDown =
    "ERROR: [generic] Unable to download webpage: <urlopen error [Errno 111] Connection refused>";

} // namespace kavre::test
