#pragma once
// The program's core for the live-cut tests: commands go through its router, the cut clock is a
// manual one that the job waits move on, and the tools folder holds Debian's programs. Also
// the ffprobe checks every cut gets.

#include "app/clock.hpp"
#include "app/folders.hpp"
#include "app/json_reader.hpp"
#include "app/json_writer.hpp"
#include "commands/core.hpp"
#include "commands/settings_commands.hpp"
#include "cuts/jobs.hpp"
#include "support/core_fixture.hpp"
#include "support/cut_media.hpp"
#include "support/live_recording.hpp"
#include "support/tools_fixture.hpp"
#include "tools/tool_paths.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace kavre::test {

class LiveCutWorld : public CoreFixture {
protected:
    void SetUp() override
    {
        static bool made = tools_status(tools_dir()).ready || make_tools_folder(tools_dir());
        ASSERT_TRUE(made);
        std::error_code ec;
        std::filesystem::remove(data_dir() / "pending-cuts.json", ec);
        Settings s = test_settings();
        s.naming_pattern = "{channel}/{title}";
        make_core(s);
        core_->seams().cut_clock = &clock_;
    }

    [[nodiscard]] std::filesystem::path save_folder() const { return dir_ / "videos"; }
    [[nodiscard]] const Manager& manager() const { return core_->manager(); }

    // The answer's JSON text, or "err:" and the rejection.
    std::string call(std::string name, std::string args)
    {
        return CoreFixture::call(std::move(name), std::move(args), false,
                                 std::chrono::seconds(120));
    }

    // cut_recording with `req` (JSON) for `id`.
    std::string cut(const std::string& id, const std::string& req)
    {
        return call("cut_recording", R"({"id":")" + id + R"(","req":)" + req + "}");
    }

    [[nodiscard]] std::optional<Job> job(const std::string& id) const
    {
        for (const Job& j : core_->jobs()->newest_first())
            if (j.id == id)
                return j;
        return std::nullopt;
    }

    // The job's end, moving the cut clock on while it waits for a chunk.
    Job wait_job(const std::string& answer)
    {
        std::string id;
        EXPECT_TRUE(
            json::read_document<std::string>(answer, [&](json::Reader& r) { return r.string(); })
                .ok())
            << answer;
        id = answer.size() > 2 ? answer.substr(1, answer.size() - 2) : answer;
        for (int i = 0; i < 2400; ++i) {
            auto j = job(id);
            if (j && j->status != "working")
                return *j;
            if (clock_.sleepers() > 0)
                clock_.advance(std::chrono::seconds(1));
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        ADD_FAILURE() << "job " << id << " didn't end";
        return {};
    }

    // A done job's video: its streams, its first frame a keyframe, its length within `slack`
    // of `secs` (one keyframe interval per piece).
    static void expect_cut(const Job& j, double secs, double slack = kLiveKeySecs)
    {
        ASSERT_EQ(j.status, "done") << j.error.value_or("");
        ASSERT_TRUE(j.video_path);
        const std::filesystem::path video = *j.video_path;
        EXPECT_EQ(stream_types(video), (std::vector<std::string>{"video", "audio"}));
        EXPECT_TRUE(first_video_frame_is_key(video)) << video;
        EXPECT_NEAR(media_length(video), secs, slack);
    }

    static bool first_video_frame_is_key(const std::filesystem::path& video)
    {
        auto run = run_output_blocking(
            Command(debian_tool("ffprobe"),
                    {"-v", "error", "-select_streams", "v", "-read_intervals", "%+#1",
                     "-show_entries", "frame=key_frame", "-of", "csv=p=0", video.string()}));
        return run && run->status.success() && run->out.starts_with("1");
    }

    ManualClock clock_;
};

} // namespace kavre::test
