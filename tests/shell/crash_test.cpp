// A recording survives a killed program: the built program records the fixture's live stream
// ("--hidden --record <playlist>"), is killed with SIGKILL, its streamlink goes with it, and the
// next start's rescue finishes the recording into an MP4. Once straight into the part file, and
// once into a rewind buffer (the channel on the watch list with five buffer minutes), whose
// segments the rescue joins into the part before it finishes.

#include "live_world.hpp"
#include "shell_support.hpp"
#include "support/watch_list_entry.hpp"

#include "library/names.hpp"
#include "library/recording_info.hpp"
#include "recorder/rewind_buffer.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <thread>

namespace kavre {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::alive;
using test::find_info;
using test::LiveWorld;

// The buffer folders' segments, all of them.
std::vector<BufferSegment> buffer_segments(const fs::path& base)
{
    std::vector<BufferSegment> all;
    for (const fs::path& folder : list_buffer_folders(base))
        for (auto& seg : list_buffer_segments(folder))
            all.push_back(std::move(seg));
    return all;
}

void crash_and_rescue(bool buffered)
{
    LiveWorld world;
    ASSERT_TRUE(world.start("Crash"));
    const test::TempDir& dir = world.dir;
    test::LiveHlsStream& stream = world.stream;
    const auto env = world.copy("data", "config");
    if (buffered) // the channel is on the watch list with a five-minute buffer
        test::write_buffered_watch_list(dir / "config/watchlist.json", stream.playlist_url(), 5);

    const fs::path logs = dir / "data/logs";
    std::vector<pid_t> capture;
    {
        test::Program first(KAVRE_PROGRAM, {"--hidden", "--record", stream.playlist_url()}, env);
        ASSERT_TRUE(first.wait_for("[info] recording "))
            << first.output() << test::program_log(logs);
        // Recording: the information file says so once chunks arrived. A busy machine slows
        // streamlink's start down: the wait goes on while the program gets on.
        const std::optional<fs::path> info =
            test::wait_until_recording(dir / "library", {logs}, first.pid());
        ASSERT_TRUE(info) << "never recording: " << first.output() << test::program_log(logs);
        if (buffered) {
            // The chunk writer has a segment with video in it.
            const std::string text = info->string();
            const fs::path base(text.substr(0, text.size() - 5));
            EXPECT_EQ(read_recording_info(*info)->buffer_minutes, 5u);
            const bool written = test::wait_while_progressing(
                [&base] {
                    const auto segs = buffer_segments(base);
                    return !segs.empty() && segs.front().bytes > 0;
                },
                {dir / "library", logs}, first.pid());
            const auto segs = buffer_segments(base);
            ASSERT_TRUE(written && !segs.empty()) << first.output() << test::program_log(logs);
            EXPECT_EQ(segs.front().path.parent_path(), buffer_folder_path(base, 1));
            EXPECT_FALSE(fs::exists(sibling_path(base, read_recording_info(*info)->parts[0].file)));
        }
        std::this_thread::sleep_for(3s);
        capture = test::descendants(first.pid());
        ASSERT_FALSE(capture.empty());
        ::kill(first.pid(), SIGKILL);
        (void)first.wait_exit();
    }
    // Its streamlink goes with it within seconds.
    for (int i = 0; i < 100; ++i) {
        bool any = false;
        for (pid_t pid : capture)
            any = any || alive(pid);
        if (!any)
            break;
        std::this_thread::sleep_for(100ms);
    }
    for (pid_t pid : capture)
        EXPECT_FALSE(alive(pid)) << pid;

    test::Program second(KAVRE_PROGRAM, {"--hidden"}, env);
    ASSERT_TRUE(second.wait_for("rescued 1 recording(s) after a crash"))
        << second.output() << test::program_log(logs);
    const auto info_path = find_info(dir / "library");
    ASSERT_TRUE(info_path);
    auto info = read_recording_info(*info_path);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->status, RecordingStatus::Done);
    EXPECT_TRUE(has_tag(*info, kTagRescued));
    EXPECT_EQ(has_tag(*info, kTagRewind), buffered);
    EXPECT_FALSE(info->error);
    ASSERT_FALSE(info->parts.empty());
    EXPECT_EQ(info->parts.back().end_reason, "app closed unexpectedly");
    const std::string base = info_path->string().substr(0, info_path->string().size() - 5);
    EXPECT_TRUE(fs::exists(base + ".mp4"));
    EXPECT_FALSE(fs::exists(base + ".parts"));
    auto probe = test::run_tool({"ffprobe", "-v", "error", "-show_entries", "format=duration",
                                 "-of", "csv=p=0", base + ".mp4"});
    ASSERT_TRUE(probe);
    EXPECT_GT(std::stod(*probe), 1.0);
    if (buffered) {
        // The joined part holds the buffer's video: its file's size, not the buffer's.
        EXPECT_GT(info->parts.back().bytes, 0u);
        EXPECT_GT(info->parts.back().video_secs, 0.0);
    }
    ::kill(second.pid(), SIGTERM);
    EXPECT_TRUE(second.wait_exit().has_value());
}

TEST(Crash, AKilledRecordingIsRescuedAtTheNextStart)
{
    crash_and_rescue(false);
}

TEST(Crash, AKilledBufferedRecordingIsJoinedAndRescuedAtTheNextStart)
{
    crash_and_rescue(true);
}

TEST(Crash, ACopyOnTheSameSaveFolderLeavesARunningRecordingAlone)
{
    // Two copies, each with data and configuration folders of its own, saving to one library.
    LiveWorld world;
    ASSERT_TRUE(world.start("Shared"));
    const test::TempDir& dir = world.dir;

    test::Program a(KAVRE_PROGRAM, {"--hidden", "--record", world.stream.playlist_url()},
                    world.copy("data", "config"));
    ASSERT_TRUE(a.wait_for("[info] recording ")) << a.output();
    const auto info_path = find_info(dir / "library");
    ASSERT_TRUE(info_path);

    // The second copy's rescue finds the first's recording active, and leaves it alone.
    test::Program b(KAVRE_PROGRAM, {"--hidden"}, world.copy("data-b", "config-b"));
    ASSERT_TRUE(b.wait_for(info_path->string() +
                           " is held by a running recording or its rescue; left alone"))
        << b.output();
    EXPECT_FALSE(b.saw("rescuing ")) << b.output();
    ::kill(b.pid(), SIGTERM);
    const auto b_code = b.wait_exit();
    ASSERT_TRUE(b_code.has_value()) << b.output();
    EXPECT_EQ(*b_code, 0) << b.output();

    // The first copy finishes its recording itself at its quit.
    const std::string text = info_path->string();
    EXPECT_TRUE(fs::is_directory(text.substr(0, text.size() - 5) + ".parts"));
    ::kill(a.pid(), SIGTERM);
    const auto a_code = a.wait_exit();
    ASSERT_TRUE(a_code.has_value()) << a.output();
    EXPECT_EQ(*a_code, 0) << a.output();
    EXPECT_TRUE(a.saw(": finishing (Stopped)")) << a.output();
    auto info = read_recording_info(*info_path);
    ASSERT_TRUE(info);
    EXPECT_FALSE(has_tag(*info, kTagRescued));
    EXPECT_TRUE(info->status == RecordingStatus::Done || info->status == RecordingStatus::Failed);
}

} // namespace
} // namespace kavre
