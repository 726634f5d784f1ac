#include "tools/ffmpeg_runner.hpp"

#include "support/busy_core.hpp"
#include "support/run.hpp"
#include "support/run_result.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <optional>

namespace kavre {
namespace {

namespace fs = std::filesystem;

TEST(FfmpegRunner, ProgressLines)
{
    struct Case {
        const char* line;
        double total;
        std::optional<double> fraction;
    };
    for (const Case& c : std::vector<Case>{{"out_time_us=1500000", 3, 0.5},
                                           {"out_time_us= 1500000 ", 3, 0.5},
                                           {"out_time_us=N/A", 3, std::nullopt},
                                           {"out_time_us=9000000", 3, 1.0},
                                           {"out_time_us=-5", 3, 0.0},
                                           {"out_time_us=1500000", 0, std::nullopt},
                                           {"out_time_us=1500000", -1, std::nullopt},
                                           {"out_time_ms=1500000", 3, std::nullopt},
                                           {"out_time_us=", 3, std::nullopt}}) {
        EXPECT_EQ(progress_fraction(c.line, c.total), c.fraction) << c.line;
    }
    // A run that keeps its input's times counts its pictures instead.
    EXPECT_EQ(progress_fraction("frame=150", 600, ProgressKey::Frames), 0.25);
    EXPECT_EQ(progress_fraction("frame=700", 600, ProgressKey::Frames), 1.0);
    EXPECT_EQ(progress_fraction("out_time_us=1500000", 3, ProgressKey::Frames), std::nullopt);
    EXPECT_EQ(progress_fraction("frame=150", 600), std::nullopt);
}

TEST(FfmpegRunner, FailureTextQuotesTheLastLineThatSaysSomething)
{
    struct Case {
        std::string_view collected, text;
    };
    constexpr Case kCases[] = {
        {"", "ffmpeg: unknown error"},
        {"a\nb\r", "ffmpeg: b"},
        // ffmpeg ends some failures with an empty line after the reason.
        {"Error while opening encoder\nsample rate not set\n", "ffmpeg: sample rate not set"},
        {"first\nreason  \n\r\n \t\n", "ffmpeg: reason"},
        {"only\n", "ffmpeg: only"},
        {"\n\n\r", "ffmpeg: unknown error"},
        // A count of the line said before is no reason.
        {"Error while decoding stream #0:0\n    Last message repeated 2 times\n",
         "ffmpeg: Error while decoding stream #0:0"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.collected);
        EXPECT_EQ(ffmpeg_failure_text(c.collected), c.text);
    }
}

// A stand-in ffmpeg: the script's own lines on stdout and stderr, then its exit.
class ScriptedFfmpeg : public ::testing::Test {
protected:
    fs::path script(const std::string& body)
    {
        fs::path p = dir_ / "ffmpeg";
        test::write_text(p, "#!/bin/sh\n" + body);
        fs::permissions(p, fs::perms::owner_all);
        return p;
    }
    Status run(const fs::path& program, double total,
               std::optional<std::string> input = std::nullopt)
    {
        CutProgress progress = [this](double x) {
            std::lock_guard lock(mutex_);
            fractions_.push_back(x);
        };
        return test::run_value(
            rt_.executor(),
            [](fs::path p, CutProgress cb, double t,
               std::optional<std::string> in) -> Task<Status> {
                std::vector<std::string> args{"-i", "x"};
                if (in)
                    co_return co_await run_ffmpeg_with_progress(std::move(p), std::move(args),
                                                                std::move(cb), t, std::move(*in));
                co_return co_await run_ffmpeg_with_progress(std::move(p), std::move(args),
                                                            std::move(cb), t);
            }(program, std::move(progress), total, std::move(input)));
    }

    test::TempDir dir_;
    Runtime& rt_ = test::cut_runtime();
    std::mutex mutex_;
    std::vector<double> fractions_;
};

TEST_F(ScriptedFfmpeg, ProgressBlocksReachTheCallbackAndExitZeroIsSuccess)
{
    auto p = script("echo 'frame=1'\necho 'out_time_us=N/A'\necho 'out_time_us=1000000'\n"
                    "echo 'progress=continue'\necho 'out_time_us=2000000'\n"
                    "echo 'warning line' >&2\nexit 0\n");
    Status s = run(p, 4);
    ASSERT_TRUE(s.ok()) << s.error().full_text();
    EXPECT_EQ(fractions_, (std::vector<double>{0.25, 0.5}));
}

TEST_F(ScriptedFfmpeg, TheFortiethOfManyLinesIsQuotedAndBadBytesDontStopTheReader)
{
    // Line 3 holds a byte that isn't UTF-8; the reader keeps going and drains the pipe.
    auto p = script("i=1\nwhile [ $i -le 100 ]; do\n"
                    "  if [ $i -eq 3 ]; then printf 'bad \\377 byte\\n' >&2;"
                    " else echo \"line $i\" >&2; fi\n"
                    "  i=$((i+1))\ndone\nexit 1\n");
    Status s = run(p, 1);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().full_text(), "ffmpeg: line 40");
}

TEST_F(ScriptedFfmpeg, SilentFailuresSignalsAndMissingPrograms)
{
    Status silent = run(script("exit 3\n"), 1);
    ASSERT_FALSE(silent.ok());
    EXPECT_EQ(silent.error().full_text(), "ffmpeg: unknown error");

    // A blank last line: the reason is the line before it.
    Status blank = run(script("echo 'Conversion failed!' >&2\necho >&2\nexit 1\n"), 1);
    ASSERT_FALSE(blank.ok());
    EXPECT_EQ(blank.error().full_text(), "ffmpeg: Conversion failed!");

    Status killed = run(script("echo 'partial' >&2\nkill -9 $$\n"), 1);
    ASSERT_FALSE(killed.ok());
    EXPECT_EQ(killed.error().full_text(), "ffmpeg: partial");

    Status missing = run(dir_ / "nothing-here", 1);
    ASSERT_FALSE(missing.ok());
    EXPECT_TRUE(missing.error().full_text().starts_with("starting ffmpeg"))
        << missing.error().full_text();
}

// An input reaches the child's standard input whole, and then its end (the copy below ends only
// there); a child that reads none of it fails by its own exit, with no wait on the unread rest.
TEST_F(ScriptedFfmpeg, InputIsFedWholeThenClosed)
{
    std::string input(1 << 20, 'x');
    input += "\n#EXT-X-ENDLIST\n";
    Status copied = run(script("cat > \"$0.in\"\nexit 0\n"), 1, input);
    ASSERT_TRUE(copied.ok()) << copied.error().full_text();
    EXPECT_EQ(test::read_text(dir_ / "ffmpeg.in"), input);

    Status deaf = run(script("echo 'no input read' >&2\nexit 1\n"), 1, input);
    ASSERT_FALSE(deaf.ok());
    EXPECT_EQ(deaf.error().full_text(), "ffmpeg: no input read");
}

// A watched run that stops reporting, or that closes its output and doesn't exit, is killed and
// ends without an exit status; the lines it gave before still arrive.
TEST_F(ScriptedFfmpeg, AWatchedRunPastItsLimitIsKilled)
{
    struct Case {
        const char* body;
        bool quiet;
    };
    // A quiet run is ended whether or not it holds its error stream open; one that closed its
    // streams is ended at the exit limit.
    for (const Case& c :
         {Case{"echo 'out_time_us=1'\necho 'stuck' >&2\nexec 2>&- sleep 600\n", true},
          Case{"echo 'out_time_us=1'\necho 'stuck' >&2\nsleep 600\n", true},
          Case{"echo 'out_time_us=1'\nexec >&- 2>&- sleep 600\n", false}}) {
        std::vector<std::string> lines;
        FfmpegWatch watch;
        watch.on_line = [&lines](std::string_view line) { lines.emplace_back(line); };
        (c.quiet ? watch.quiet_limit : watch.exit_limit) = std::chrono::milliseconds(200);
        watch.poll = std::chrono::milliseconds(50);
        auto end = test::run_result(
            rt_.executor(), run_ffmpeg_watched(FfmpegRun(script(c.body), {}), std::move(watch)));
        ASSERT_TRUE(end.ok()) << end.error().full_text();
        EXPECT_FALSE(end->exit.has_value()) << c.body;
        EXPECT_EQ(lines, std::vector<std::string>{"out_time_us=1"}) << c.body;
        EXPECT_EQ(end->collected, c.quiet ? "stuck" : "");
    }
}

// A run that writes nothing for longer than its quiet limit while it computes, at the lowest
// priority beside two busy loops on its only processor and waiting for it most of the time, is
// working: it runs to its exit, and the looks tell it waiting for the processor.
TEST_F(ScriptedFfmpeg, AQuietRunThatComputesOnABusyMachineIsNotEnded)
{
    test::BusyCore busy;
    const fs::path program = script("exec " + busy.pinned_text(19) + " bash -c '" +
                                    "end=$(( ${EPOCHREALTIME/./} + 2500000 ))\n"
                                    "while (( ${EPOCHREALTIME/./} < end )); do :; done\n"
                                    "echo out_time_us=2'\n");
    std::vector<std::string> lines;
    bool waited = false;
    FfmpegWatch watch;
    watch.on_line = [&lines](std::string_view line) { lines.emplace_back(line); };
    watch.on_look = [&waited](bool waiting) { waited = waited || waiting; };
    watch.quiet_limit = std::chrono::milliseconds(500);
    watch.poll = std::chrono::milliseconds(100);
    auto end = test::run_result(rt_.executor(),
                                run_ffmpeg_watched(FfmpegRun(program, {}), std::move(watch)));
    ASSERT_TRUE(end.ok()) << end.error().full_text();
    ASSERT_TRUE(end->exit.has_value()) << "the quiet limit ended a run that was computing";
    EXPECT_TRUE(end->exit->success());
    EXPECT_EQ(lines, std::vector<std::string>{"out_time_us=2"});
    EXPECT_TRUE(waited);
}

TEST_F(ScriptedFfmpeg, EncoderChoiceFollowsTheListing)
{
    EXPECT_EQ(pick_h264_encoder(" V....D libx264  H.264\n V....D libopenh264 OpenH264\n"),
              "libopenh264");
    EXPECT_EQ(pick_h264_encoder(" V....D libx264rgb  x\n V....D libx264  H.264\n"), "libx264");
    EXPECT_EQ(pick_h264_encoder(" A....D aac  AAC\n V..... h264_v4l2m2m  x\n"), std::nullopt);

    auto none = script("echo ' A....D aac  AAC'\nexit 0\n");
    auto args = test::run_result(rt_.executor(), h264_encoder_args(none, "2000000"));
    ASSERT_FALSE(args.ok());
    EXPECT_EQ(args.error().full_text(), "ffmpeg has no H.264 encoder (libopenh264 or libx264)");

    // Debian's ffmpeg has an H.264 encoder; the rate is handed over as given.
    auto real = test::run_result(rt_.executor(), h264_encoder_args("/usr/bin/ffmpeg", "2000000"));
    ASSERT_TRUE(real.ok()) << real.error().full_text();
    ASSERT_GE(real->size(), 4u);
    EXPECT_EQ((*real)[0], "-c:v");
    EXPECT_EQ((*real)[2], "-b:v");
    EXPECT_EQ((*real)[3], "2000000");
}

} // namespace
} // namespace kavre
