#pragma once
// A finish that a time limit ends on a starved machine, and its retry once the captures beside
// it end: shared by the recording's own finish and the start-up rescue, which both take it.

#include "app/capture_load.hpp"
#include "finishing/finishing_tally.hpp"
#include "library/recording_info.hpp"
#include "recorder/supervisor.hpp"
#include "recorder_world.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>

namespace kavre::test {

// While it stands: an ffprobe that makes no progress (a stand-in that sleeps), another
// recording's capture beside, and a stall limit of 1 s, so a finish's count times out.
struct StarvedFinish {
    explicit StarvedFinish(const std::filesystem::path& dir)
    {
        set_finishing_stall_limit(std::chrono::seconds(1));
        const std::filesystem::path sleeper = dir / "ffprobe-that-sleeps";
        write_text(sleeper, "#!/bin/sh\nexec sleep 600\n");
        std::filesystem::permissions(sleeper, std::filesystem::perms::owner_all);
        ffprobe.emplace("KAVRE_FFPROBE", sleeper.string());
        beside.emplace(); // another recording's capture
    }
    ~StarvedFinish() { set_finishing_stall_limit(stall_before); }
    StarvedFinish(const StarvedFinish&) = delete;
    StarvedFinish& operator=(const StarvedFinish&) = delete;

    // The limit back as it was: what comes next may take its time.
    void restore_limit() const { set_finishing_stall_limit(stall_before); }

    std::chrono::steady_clock::duration stall_before = finishing_stall_limit();
    std::optional<ScopedEnv> ffprobe;
    std::optional<CaptureMark> beside;
};

// The record at `info_path`, failed by the time limit, says it is tried again by itself; it isn't
// while the capture beside runs, and is, to "done", within a minute once it ends.
inline void expect_tried_again_once_no_capture_runs(RecorderWorld& w,
                                                    const std::filesystem::path& info_path,
                                                    StarvedFinish& starved)
{
    const auto failed = read_recording_info(info_path);
    ASSERT_TRUE(failed);
    ASSERT_EQ(failed->status, RecordingStatus::Failed);
    EXPECT_TRUE(has_tag(*failed, kTagFinishTimedOut));
    EXPECT_NE(unfinished_recording_text(*failed).find(
                  "Kavre tries again by itself once the other recordings end."),
              std::string::npos)
        << unfinished_recording_text(*failed);

    starved.ffprobe.reset(); // the machine works again
    spawn_detached(
        w.runtime_.executor(), "retry",
        retry_timed_out_finishes(w.manager(), real_clock(), std::chrono::milliseconds(50)));
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_EQ(read_recording_info(info_path)->status, RecordingStatus::Failed)
        << "tried again while a capture ran beside it";
    starved.beside.reset();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (read_recording_info(info_path)->status != RecordingStatus::Done &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const auto done = read_recording_info(info_path);
    ASSERT_EQ(done->status, RecordingStatus::Done)
        << "waited a minute: not tried again once no capture ran";
    EXPECT_FALSE(has_tag(*done, kTagFinishTimedOut));
}

} // namespace kavre::test
