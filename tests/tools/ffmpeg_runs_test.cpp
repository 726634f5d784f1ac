// The ffmpeg and ffprobe runs with Debian's programs, chosen through KAVRE_FFMPEG and
// KAVRE_FFPROBE as the program would, on clips that ffmpeg's lavfi sources make.
#include "tools/ffmpeg_runs.hpp"
#include "tools/tool_paths.hpp"

#include "support/run.hpp"
#include "support/spawn_checked.hpp"
#include "support/temp_dir.hpp"
#include "support/tools_fixture.hpp"

#include <cerrno>
#include <gtest/gtest.h>

namespace kavre {
namespace {

namespace fs = std::filesystem;
using test::debian_tool;
using test::read_text;
using test::run_value;
using test::ScopedEnv;
using test::TempDir;
using test::write_text;

// Caps the wait for each run in this file, so a tool that hangs ends as a failed check instead of
// blocking the test program.
constexpr auto kRunLimit = std::chrono::seconds(60);

// run_value for results, which have no default value to start from.
template <class T> Result<T> run_result(const Executor& ex, Task<Result<T>> task)
{
    // The result is wrapped in an optional because run_value needs a type with a default value; an
    // empty optional then means the coroutine never delivered its result. The task is passed as a
    // parameter of the lambda, not captured, so it lives in the coroutine's own frame: captures
    // would go away with the temporary lambda while the coroutine may still be suspended.
    auto held = test::run_value(
        ex,
        [](Task<Result<T>> t) -> Task<std::optional<Result<T>>> {
            co_return co_await std::move(t);
        }(std::move(task)),
        kRunLimit);
    if (!held)
        return box_text_error("the run did not finish");
    return std::move(*held);
}

// Gives each test its own folder, the two overrides and a runtime. The order of the members
// matters: tools is built from dir, and both overrides exist before the runtime starts.
// Destruction runs the other way round, so the runtime goes first and the folder last.
class FfmpegRuns : public ::testing::Test {
protected:
    TempDir dir;
    // The tools folder holds nothing: the overrides name Debian's programs.
    fs::path tools = dir / "tools";
    ScopedEnv ffmpeg_env{"KAVRE_FFMPEG", debian_tool("ffmpeg").string()};
    ScopedEnv ffprobe_env{"KAVRE_FFPROBE", debian_tool("ffprobe").string()};
    Runtime runtime{2};

    // A test-pattern clip of `seconds` at 10 frames a second, 320x240, with a tone.
    fs::path make_clip(const std::string& name, double seconds)
    {
        const fs::path path = dir / name;
        fs::create_directories(path.parent_path());
        // std::to_string writes six decimals, so 2.5 becomes "2.500000". Both sources get the same
        // length, so picture and tone end together.
        const std::string length = std::to_string(seconds);
        // clang-format off
        Command cmd(ffmpeg_path(tools),
                    {"-hide_banner", "-nostdin", "-loglevel", "error", "-y",
                     "-f", "lavfi", "-i", "testsrc=size=320x240:rate=10:duration=" + length,
                     "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=" + length,
                     "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p",
                     "-c:a", "aac", "-shortest", path.string()});
        // clang-format on
        auto out = run_output_blocking(std::move(cmd), kRunLimit);
        // EXPECT rather than ASSERT, since an ASSERT can't be used in a function that returns a
        // value. The path is returned even when ffmpeg failed; the failure is already recorded
        // with ffmpeg's own error text, or with the spawn error when there was no run.
        EXPECT_TRUE(out && out->status.success()) << (out ? out->err : out.error().full_text());
        return path;
    }

    // Looks up the ffprobe path at each call, so a test that sets KAVRE_FFPROBE again in its own
    // scope changes which program runs here.
    Result<double> probe(fs::path media)
    {
        return run_result(runtime.executor(),
                          probe_duration(ffprobe_path(tools), std::move(media)));
    }

    // Takes the ffmpeg path from the caller, unlike probe, so a test can pass a program that is
    // missing or one that does nothing.
    Status thumbnail(fs::path ffmpeg, fs::path video, fs::path picture, double length)
    {
        return run_result(runtime.executor(), make_thumbnail(std::move(ffmpeg), std::move(video),
                                                             std::move(picture), length));
    }

    // The error lines of a child that runs `script` under sh, as the collector gives them.
    std::string collected(const std::string& script)
    {
        // The script travels as a parameter for the same reason as in run_result: the coroutine
        // has to own its text across suspensions.
        return run_value(
            runtime.executor(),
            [](std::string text) -> Task<std::string> {
                Command cmd("/bin/sh", {"-c", std::move(text)});
                // Only the error output is under test, so standard output is thrown away and can't
                // mix with the test program's own.
                cmd.out = Stdio::Null;
                auto child = co_await test::spawn_checked(std::move(cmd));
                if (!child)
                    co_return std::string();
                // The pipe is read to its end before the wait. The other way round, a child with
                // more output than the pipe holds would block on writing and never exit, and the
                // wait would never return.
                std::string lines = co_await collect_stderr_lines(std::move(child->stderr_pipe()));
                (void)co_await child->wait();
                co_return lines;
            }(script),
            kRunLimit);
    }
};

TEST_F(FfmpegRuns, ProbeMeasuresAClip)
{
    const fs::path clip = make_clip("clip.mp4", 2.5);
    auto seconds = probe(clip);
    ASSERT_TRUE(seconds) << seconds.error().full_text();
    // The clip has 25 pictures at 10 a second, so the tolerance of 0.1 is the length of one
    // picture.
    EXPECT_NEAR(*seconds, 2.5, 0.1);
}

TEST_F(FfmpegRuns, ProbeOfSomethingThatIsntMediaIsTheLengthError)
{
    write_text(dir / "notes.mp4", "not a video");
    // One path exists but holds plain text, the other doesn't exist at all. Both have to end in
    // the same error, so a missing file isn't reported as a system error here.
    for (const fs::path& media : {dir / "notes.mp4", dir / "missing.mp4"}) {
        SCOPED_TRACE(media);
        auto seconds = probe(media);
        ASSERT_FALSE(seconds);
        EXPECT_EQ(seconds.error().short_text(), "couldn't read the video length");
    }
}

TEST_F(FfmpegRuns, MissingToolsGiveTheSystemsNotFoundError)
{
    // Overrides the fixture's own setting until the end of this test; probe then resolves to a
    // path where no program is.
    ScopedEnv ffprobe("KAVRE_FFPROBE", (dir / "no-ffprobe").string());
    auto seconds = probe(dir / "clip.mp4");
    ASSERT_FALSE(seconds);
    // clip.mp4 was never made either, but a missing clip gives the length error, as the test above
    // shows. ENOENT therefore has to come from starting the program.
    EXPECT_EQ(seconds.error().os_code(), ENOENT) << seconds.error().full_text();

    auto st = thumbnail(dir / "no-ffmpeg", dir / "clip.mp4", dir / "clip.jpg", 30);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().os_code(), ENOENT) << st.error().full_text();
}

TEST_F(FfmpegRuns, ThumbnailIsAJpegSixHundredFortyWide)
{
    const fs::path clip = make_clip("rec/Show - it's late.mp4", 25);
    const fs::path picture = dir / "rec" / "Show - it's late.jpg";
    // The picture's path is already taken, so the run has to replace the file without asking; the
    // check of its first bytes below would fail on the old text.
    write_text(picture, "an older picture");
    auto st = thumbnail(ffmpeg_path(tools), clip, picture, 25);
    ASSERT_TRUE(st) << st.error().full_text();
    // A JPEG file starts with the bytes FF D8 FF.
    EXPECT_TRUE(read_text(picture).starts_with("\xFF\xD8\xFF"));

    // Asks ffprobe for the picture's size as one bare line: csv with p=0 leaves out the section
    // name, so the output is just width and height.
    Command size(ffprobe_path(tools), {"-v", "error", "-select_streams", "v:0", "-show_entries",
                                       "stream=width,height", "-of", "csv=p=0", picture.string()});
    auto out = run_output_blocking(std::move(size), kRunLimit);
    ASSERT_TRUE(out);
    // The clip is 320x240. Widened to 640 with its 4:3 shape kept, the height is 640 * 240 / 320 =
    // 480.
    EXPECT_EQ(out->out, "640,480\n");
}

TEST_F(FfmpegRuns, ThumbnailFailuresHaveOneText)
{
    // ffmpeg fails on an input that isn't a video; a program that exits 0 without writing the
    // picture stands for an ffmpeg that does the same.
    write_text(dir / "notes.mp4", "not a video");
    write_text(dir / "silent-ffmpeg", "#!/bin/sh\nexit 0\n");
    // The script needs its execute bit, or the case would test a failed start instead of a run
    // that exits 0 with no picture.
    fs::permissions(dir / "silent-ffmpeg", fs::perms::owner_all);
    const fs::path clip = make_clip("clip.mp4", 1);
    struct Case {
        fs::path ffmpeg, video;
    };
    const Case cases[] = {
        {ffmpeg_path(tools), dir / "notes.mp4"},
        {dir / "silent-ffmpeg", clip},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ffmpeg);
        auto st = thumbnail(c.ffmpeg, c.video, dir / "out.jpg", 1);
        ASSERT_FALSE(st);
        // Compares the full text, so nothing of ffmpeg's own output may be added to the message in
        // either case.
        EXPECT_EQ(st.error().full_text(), "couldn't make a thumbnail");
        // No picture may remain after a failure. This also means the second case starts without a
        // file that could pass for its result.
        EXPECT_FALSE(fs::exists(dir / "out.jpg"));
    }
}

TEST_F(FfmpegRuns, ErrorTailKeepsTheLastFortyLines)
{
    std::string expected;
    // Of 100 lines the last forty are 61 to 100. They are joined by line breaks with none after
    // the last, hence the special form for the first one.
    for (int i = 61; i <= 100; ++i)
        expected += (i > 61 ? "\nline " : "line ") + std::to_string(i);
    EXPECT_EQ(collected("for i in $(seq 1 100); do echo \"line $i\" >&2; done"), expected);

    // Three rules in one script: the carriage return before a line break is dropped, the byte
    // \377, which is never valid UTF-8, becomes U+FFFD (EF BF BD), and a last line without a line
    // break still counts.
    EXPECT_EQ(collected("printf 'one\\r\\ntwo\\r\\n\\377 bad\\nlast' >&2"),
              "one\ntwo\n\xEF\xBF\xBD bad\nlast");
    EXPECT_EQ(collected("true"), "");
}

TEST_F(FfmpegRuns, ErrorTailDrainsALoudChildToItsEnd)
{
    // 4 MB of error output: far more than a pipe holds, so a collector that stopped reading
    // would leave the child stuck and the test would time out.
    const std::string tail =
        collected("yes \"$(printf '%0100d' 0)\" | head -n 40000 >&2; echo 'the real error' >&2");
    // The leading line break shows that the error stands as a line of its own behind kept lines. A
    // failure prints just the first 200 characters.
    EXPECT_TRUE(tail.ends_with("\nthe real error")) << tail.substr(0, 200);
}

TEST_F(FfmpegRuns, ErrorTailOfARealFfmpegFailureEndsWithItsError)
{
    const std::string tail = run_value(
        runtime.executor(),
        [](fs::path ffmpeg, fs::path input) -> Task<std::string> {
            Command cmd(std::move(ffmpeg),
                        {"-hide_banner", "-nostdin", "-i", input.string(), "-f", "null", "-"});
            cmd.out = Stdio::Null;
            auto child = co_await spawn(std::move(cmd));
            // A failed start returns its own error text, which shows up in the message of the
            // check below.
            if (!child)
                co_return child.error().full_text();
            std::string lines = co_await collect_stderr_lines(std::move(child->stderr_pipe()));
            (void)co_await child->wait();
            co_return lines;
        }(ffmpeg_path(tools), dir / "missing.ts"),
        kRunLimit);
    EXPECT_NE(tail.find("No such file or directory"), std::string::npos) << tail;
}

TEST_F(FfmpegRuns, ConcatListJoinsClipsWithAwkwardNames)
{
    // The folder's name holds an apostrophe, a backslash and spaces, and the second file adds
    // another apostrophe. In a list's single quotes a backslash is an ordinary character, while an
    // apostrophe would end the quoted text.
    const std::vector<fs::path> parts = {
        make_clip("rec/it's a \\ part/part1.ts", 1.5),
        make_clip("rec/it's a \\ part/part 2's.ts", 2.0),
    };
    auto list = write_ffconcat(parts);
    ASSERT_TRUE(list) << list.error().full_text();
    write_text(dir / "list.ffconcat", *list);
    const fs::path joined = dir / "joined.mp4";
    // The list names absolute paths, which the concat demuxer refuses unless "-safe 0" is given.
    // Streams are copied, not encoded again, so the length comes straight from the parts.
    Command cmd(ffmpeg_path(tools),
                {"-hide_banner", "-nostdin", "-loglevel", "error", "-f", "concat", "-safe", "0",
                 "-i", (dir / "list.ffconcat").string(), "-c", "copy", joined.string()});
    auto out = run_output_blocking(std::move(cmd), kRunLimit);
    ASSERT_TRUE(out && out->status.success()) << (out ? out->err : out.error().full_text());
    auto seconds = probe(joined);
    ASSERT_TRUE(seconds) << seconds.error().full_text();
    // 1.5 + 2.0 seconds; the tolerance allows one picture's length for each part.
    EXPECT_NEAR(*seconds, 3.5, 0.2);
}

// Keeps the working folder changed for one scope.
class ScopedWorkingFolder {
public:
    // The old folder is read in the initializer, before the body changes it.
    explicit ScopedWorkingFolder(const fs::path& folder) : old_(fs::current_path())
    {
        fs::current_path(folder);
    }
    // The working folder belongs to the whole process, so it has to be put back before the next
    // test. As a local of the test this runs before the fixture removes its temporary folder.
    ~ScopedWorkingFolder() { fs::current_path(old_); }
    // A copy would put the old folder back a second time, at the end of its own scope.
    ScopedWorkingFolder(const ScopedWorkingFolder&) = delete;
    ScopedWorkingFolder& operator=(const ScopedWorkingFolder&) = delete;

private:
    fs::path old_;
};

// Relative names that ffmpeg would read as protocols ("concat:" joins the files it names,
// "subfile," reads a slice of one) reach ffmpeg and ffprobe as the files they are.
TEST_F(FfmpegRuns, NamesThatLookLikeProtocolsAreReadAsFiles)
{
    // The two lengths differ so that a wrong reading shows: taken as a protocol, "concat:clip.ts"
    // would open clip.ts and measure 2.0 seconds instead of 1.0.
    make_clip("clip.ts", 2.0);
    make_clip("concat:clip.ts", 1.0);
    // The names have to be relative to be mistaken at all: an absolute path starts with a slash,
    // not with a protocol's name.
    ScopedWorkingFolder here(dir.path());

    auto seconds = probe("concat:clip.ts");
    ASSERT_TRUE(seconds) << seconds.error().full_text();
    EXPECT_NEAR(*seconds, 1.0, 0.1);

    // The picture's name also holds "%d", which ffmpeg's image output can take as a place for a
    // number. The file is read back below under exactly this name.
    auto st = thumbnail(ffmpeg_path(tools), "concat:clip.ts", "subfile,,0,10,:100%d.jpg", 1.0);
    ASSERT_TRUE(st) << st.error().full_text();
    EXPECT_TRUE(read_text(dir / "subfile,,0,10,:100%d.jpg").starts_with("\xFF\xD8\xFF"));

    auto list = write_ffconcat({"concat:clip.ts", "clip.ts"});
    ASSERT_TRUE(list) << list.error().full_text();
    // Relative paths are written as absolute ones behind "file:", so the entries don't depend on
    // where the list lies.
    EXPECT_EQ(*list, "ffconcat version 1.0\nfile 'file:" + (dir / "concat:clip.ts").string() +
                         "'\nfile 'file:" + (dir / "clip.ts").string() + "'\n");
    write_text(dir / "list.ffconcat", *list);
    Command cmd(ffmpeg_path(tools),
                {"-hide_banner", "-nostdin", "-loglevel", "error", "-f", "concat", "-safe", "0",
                 "-i", ffmpeg_file_argument("list.ffconcat"), "-c", "copy",
                 ffmpeg_file_argument("concat:joined.mp4")});
    auto out = run_output_blocking(std::move(cmd), kRunLimit);
    ASSERT_TRUE(out && out->status.success()) << (out ? out->err : out.error().full_text());
    auto joined = probe("concat:joined.mp4");
    ASSERT_TRUE(joined) << joined.error().full_text();
    // 1.0 + 2.0 seconds. Had the first entry been read as a protocol, clip.ts would be in there
    // twice and the length would be about 4.
    EXPECT_NEAR(*joined, 3.0, 0.2);
}

} // namespace
} // namespace kavre
