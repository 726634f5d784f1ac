// The wrapper around Debian's real streamlink (the 5.x module layout) recording a live HLS
// stream that ffmpeg makes on 127.0.0.1: real chunk reports and every way it stops. A stop
// ends the stream as its playlist's end would (streamlink writes out what it holds and exits
// 0); only a lost parent interrupts it (130).
#include "tools/tool_paths.hpp"
#include "tools/wrapper_script.hpp"

#include "support/cut_media.hpp"
#include "support/run.hpp"
#include "support/spawn_checked.hpp"
#include "support/temp_dir.hpp"
#include "support/tools_fixture.hpp"
#include "tools/wrapper_run.hpp"

#include <csignal>
#include <gtest/gtest.h>

namespace kavre {
namespace {

namespace fs = std::filesystem;
using test::helper_value;
using test::kind_of;
using test::LiveHlsStream;
using test::read_text;
using test::run_until;
using test::TempDir;
using test::WrapperEvents;

constexpr auto kStreamlinkLimit = std::chrono::seconds(60);
// Segments to wait for before ending a recording: enough for streamlink to have written some
// (half of them count as advertisements and are left out).
constexpr int kSegmentsBeforeTheEnd = 4;

struct Recording {
    TempDir dir;
    fs::path tools = dir / "tools";
    fs::path out = dir / "out.ts";
    LiveHlsStream stream;
    Runtime runtime{2};

    // streamlink's arguments: the odd-numbered segments count as advertisements.
    [[nodiscard]] std::vector<std::string> args() const
    {
        std::string odd;
        for (int n = 1; n < 400; n += 2)
            odd += (odd.empty() ? "seg" : ",seg") + std::to_string(n);
        return {"--hls-segment-ignore-names",     odd,   "-o", out.string(),
                "hls://" + stream.playlist_url(), "best"};
    }
};

// A file streamlink closed properly holds whole MPEG-TS packets.
void expect_transport_stream(const fs::path& file)
{
    const std::string bytes = read_text(file);
    ASSERT_FALSE(bytes.empty());
    EXPECT_EQ(bytes[0], '\x47');
}

TEST(WrapperStreamlink, ReportsEachSegmentOfALiveStreamAndStopsOnAStopLine)
{
    Recording r;
    ASSERT_TRUE(test::make_tools_folder(r.tools));
    ASSERT_TRUE(r.stream.start());
    run_until(
        r.runtime.executor(),
        [](fs::path tools, std::vector<std::string> args) -> Task<void> {
            Command command = streamlink_wrapper_command(tools, std::move(args));
            auto child = co_await test::spawn_checked(std::move(command));
            if (!child)
                co_return;
            WrapperEvents events(std::move(child->stderr_pipe()));
            (void)co_await events.expect("hooked");
            std::vector<SegmentEvent> segments;
            while (segments.size() < 6) {
                auto e = co_await events.next();
                if (kind_of(e) != "seg") {
                    ADD_FAILURE() << "expected a seg event:\n" << events.transcript();
                    co_return;
                }
                segments.push_back(*e->segment);
            }
            const double now = to_unix_seconds(utc_now());
            for (std::size_t i = 0; i < segments.size(); ++i) {
                const SegmentEvent& s = segments[i];
                SCOPED_TRACE(s.num);
                EXPECT_EQ(s.ad, s.num % 2 == 1);
                EXPECT_NEAR(s.dur, 1.0, 0.05);
                if (!s.date) {
                    ADD_FAILURE() << "no date";
                    continue;
                }
                EXPECT_NEAR(to_unix_seconds(*s.date), now, 60.0);
                EXPECT_NEAR(s.wall, now, 60.0);
                if (i > 0) {
                    EXPECT_EQ(s.num, segments[i - 1].num + 1);
                    EXPECT_NEAR(to_unix_seconds(*s.date) - to_unix_seconds(*segments[i - 1].date),
                                segments[i - 1].dur, 0.05);
                }
            }

            // Neither letter case nor a longer word stops it: two more segments come.
            {
                auto ok = co_await child->stdin_pipe().write("STOP\nstopping\n");
                EXPECT_TRUE(ok);
            }
            for (int i = 0; i < 2; ++i)
                (void)co_await events.expect("seg");
            {
                auto ok = co_await child->stdin_pipe().write("  stop  \n");
                EXPECT_TRUE(ok);
            }
            (void)co_await events.expect_other("stopping");
            (void)co_await events.expect_other("end");
            auto status = co_await child->wait();
            EXPECT_EQ(status.code, 0) << status.describe();
        }(r.tools, r.args()),
        kStreamlinkLimit);
    expect_transport_stream(r.out);
}

TEST(WrapperStreamlink, ClosedInputReadsAsParentGoneThenStopping)
{
    Recording r;
    ASSERT_TRUE(test::make_tools_folder(r.tools));
    ASSERT_TRUE(r.stream.start());
    run_until(
        r.runtime.executor(),
        [](fs::path tools, std::vector<std::string> args) -> Task<void> {
            Command command = streamlink_wrapper_command(tools, std::move(args));
            auto child = co_await test::spawn_checked(std::move(command));
            if (!child)
                co_return;
            WrapperEvents events(std::move(child->stderr_pipe()));
            (void)co_await events.expect("hooked");
            for (int i = 0; i < kSegmentsBeforeTheEnd; ++i)
                (void)co_await events.expect("seg");
            child->stdin_pipe().close();
            (void)co_await events.expect_other("parent_gone");
            (void)co_await events.expect_other("stopping");
            (void)co_await events.expect_other("end");
            auto status = co_await child->wait();
            EXPECT_EQ(status.code, 0) << status.describe();
        }(r.tools, r.args()),
        kStreamlinkLimit);
    expect_transport_stream(r.out);
}

// Kavre reads a recording's output slower than streamlink fetches it (a busy machine): a stop
// still writes out every segment reported, from streamlink's buffer, before streamlink ends.
TEST(WrapperStreamlink, AStopWritesOutEverySegmentReportedBeforeStreamlinkEnds)
{
    Recording r;
    ASSERT_TRUE(test::make_tools_folder(r.tools));
    ASSERT_TRUE(r.stream.start());
    std::size_t reported = 0;
    run_until(
        r.runtime.executor(),
        [](fs::path tools, std::vector<std::string> args, fs::path out,
           std::size_t* seen) -> Task<void> {
            Command command = streamlink_wrapper_command(tools, std::move(args));
            command.out = Stdio::Pipe;
            auto child = co_await test::spawn_checked(std::move(command));
            if (!child)
                co_return;
            WrapperEvents events(std::move(child->stderr_pipe()));
            (void)co_await events.expect("hooked");
            // Nothing reads the output yet: the pipe fills up (8 segments are some 200 KB) and
            // streamlink's buffer holds the rest.
            constexpr int kUnread = 8;
            for (int i = 0; i < kUnread; ++i)
                (void)co_await events.expect("seg");
            {
                auto ok = co_await child->stdin_pipe().write("stop\n");
                EXPECT_TRUE(ok);
            }
            (void)co_await events.expect_other("stopping");
            const std::string bytes = co_await child->stdout_pipe().read_to_end();
            (void)co_await events.expect_other("end");
            auto status = co_await child->wait();
            EXPECT_EQ(status.code, 0) << status.describe() << "\n" << events.transcript();
            *seen = kUnread + events.segments.size();
            test::write_text(out, bytes);
        }(r.tools, {"--stdout", "hls://" + r.stream.playlist_url(), "best"}, r.out, &reported),
        kStreamlinkLimit);
    // Each segment holds 25 pictures.
    EXPECT_EQ(test::frame_count(r.out), static_cast<int>(25 * reported));
}

TEST(WrapperStreamlink, LostParentStopsStreamlink)
{
    Recording r;
    ASSERT_TRUE(test::make_tools_folder(r.tools));
    ASSERT_TRUE(r.stream.start());
    run_until(
        r.runtime.executor(),
        [](Command helper_command) -> Task<void> {
            // The wrapper runs under a middle process that the test kills.
            auto helper = co_await test::spawn_checked(std::move(helper_command));
            if (!helper)
                co_return;
            WrapperEvents events(std::move(helper->stderr_pipe()));
            auto middle = co_await helper_value(&helper->stdout_pipe(), "middle");
            (void)co_await events.expect("hooked");
            for (int i = 0; i < kSegmentsBeforeTheEnd; ++i)
                (void)co_await events.expect("seg");
            if (!middle) {
                ADD_FAILURE() << "no middle process";
                co_return;
            }
            ::kill(*middle, SIGKILL);
            (void)co_await events.expect_other("parent_gone");
            // The input stays open: no "stopping", streamlink ends on the interrupt.
            (void)co_await events.expect_other("end");
            auto code = co_await helper_value(&helper->stdout_pipe(), "exit");
            EXPECT_EQ(code, 130);
            auto status = co_await helper->wait();
            EXPECT_EQ(status.code, 0) << status.describe();
        }(test::orphaned_wrapper_command(r.tools, r.args())),
        kStreamlinkLimit);
    expect_transport_stream(r.out);
}

TEST(WrapperStreamlink, ExitCodeIsStreamlinks)
{
    TempDir dir;
    ASSERT_TRUE(test::make_tools_folder(dir / "tools"));
    Runtime runtime(1);
    run_until(
        runtime.executor(),
        [](fs::path tools) -> Task<void> {
            Command cmd = streamlink_wrapper_command(tools, {"--no-such-option"});
            auto output = co_await run_output(std::move(cmd), kStreamlinkLimit);
            if (!output) {
                ADD_FAILURE() << output.error().full_text();
                co_return;
            }
            // argparse's code for a bad command line, after the hooks went in.
            EXPECT_EQ(output->status.code, 2);
            EXPECT_TRUE(output->err.starts_with("@@KAVRE {\"t\": \"hooked\", \"wall\": "))
                << output->err;
        }(dir / "tools"),
        kStreamlinkLimit);
}

TEST(WrapperStreamlink, FixtureFolderIsReadyForTheProgram)
{
    TempDir dir;
    ASSERT_TRUE(test::make_tools_folder(dir / "tools"));
    test::ScopedEnv ffmpeg("KAVRE_FFMPEG", std::nullopt);
    test::ScopedEnv ffprobe("KAVRE_FFPROBE", std::nullopt);
    test::ScopedEnv ytdlp("KAVRE_YTDLP", std::nullopt);
    EXPECT_TRUE(python_installed(dir / "tools"));
    EXPECT_TRUE(streamlink_installed(dir / "tools"));
    EXPECT_TRUE(tools_status(dir / "tools").ready);
}

} // namespace
} // namespace kavre
