// Cutting from a recording's own files: which chat lines and sync points a range keeps, and
// what a failed cut leaves behind (nothing).
#include "cuts/part_cut.hpp"

#include "cuts/cut_names.hpp"
#include "cuts/cut_output.hpp"
#include "cuts/part_slice.hpp"
#include "library/names.hpp"
#include "support/cut_media.hpp"
#include "support/intruders.hpp"
#include "support/live_recording.hpp"
#include "support/run.hpp"
#include "support/temp_dir.hpp"
#include "support/tools_fixture.hpp"
#include "tools/tool_paths.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <sys/stat.h>

namespace kavre {
namespace {

namespace fs = std::filesystem;

UtcTime at(double secs)
{
    return test::live_stream_start() + std::chrono::milliseconds(std::llround(secs * 1000));
}

TEST(SyncPointsForRange, MovedOntoTheCutsTimeline)
{
    const std::vector<SyncPoint> points = {{0, at(100), at(102)},
                                           {10, at(110), at(112)},
                                           {20, at(125), at(127)},
                                           {30, at(135), at(137)}};
    // A point exactly at the start becomes the first and isn't repeated; one at the end is out.
    EXPECT_EQ(sync_points_for_range(points, 10, 30),
              (std::vector<SyncPoint>{{0, at(110), at(112)}, {10, at(125), at(127)}}));
    // Between points: the one before moves on by the whole milliseconds to the start.
    EXPECT_EQ(
        sync_points_for_range(points, 12.3456, 25),
        (std::vector<SyncPoint>{{0, at(112.345), at(114.345)}, {20 - 12.3456, at(125), at(127)}}));
    // No point at or before the start: only those inside.
    EXPECT_EQ(sync_points_for_range({{5, at(105), at(106)}}, 2, 8),
              (std::vector<SyncPoint>{{3, at(105), at(106)}}));
}

TEST(ChatLinesForRange, KeepsLinesByTheirVideoTime)
{
    RecordingInfo source;
    source.sync_points = {{0, at(100), at(101)}};
    Part p;
    p.video_secs = 60;
    source.parts = {p};
    auto msg = [](double t) {
        chat::Message m;
        m.ts = at(t);
        m.recv = at(t + 1);
        m.text = std::to_string(t);
        return ChatLine{m};
    };
    chat::Snapshot emotes;
    emotes.fetched_at = at(0);
    chat::Moderation mod;
    mod.ts = at(115);
    chat::Event event;
    event.ts = at(200);
    const std::vector<ChatLine> lines = {ChatLine{chat::Header{}},
                                         ChatLine{emotes},
                                         msg(109.999),
                                         msg(110),
                                         ChatLine{chat::Connected{at(112)}},
                                         ChatLine{mod},
                                         msg(120),
                                         ChatLine{event},
                                         msg(120.001)};
    const std::vector<ChatLine> kept = chat_lines_for_range(source, lines, 10, 20);
    EXPECT_EQ(kept, (std::vector<ChatLine>{ChatLine{emotes}, msg(110), ChatLine{mod}, msg(120)}));
    // Without sync points no time maps: only the emote line stays.
    source.sync_points.clear();
    EXPECT_EQ(chat_lines_for_range(source, lines, 10, 20), std::vector<ChatLine>{ChatLine{emotes}});
}

TEST(PartSlice, TheCopyStartsOnTheKeyframeAtOrBeforeItsStart)
{
    const std::vector<VideoPacket> packets = {{9.9, false},    {10.0, true}, {10.1, false},
                                              {10.033, false}, {12.0, true}, {12.1, false}};
    struct Case {
        double target;
        bool from_file_start;
        std::optional<double> key;
    };
    const Case cases[] = {
        {10.0, false, 10.0},         // on a keyframe
        {9.9995, false, 10.0},       // within a millisecond before it: on it
        {11.9, false, 10.0},         // between keyframes
        {12.5, false, 12.0},         // after the last one read
        {9.95, false, std::nullopt}, // before every keyframe read: the read must reach further
        {9.95, true, 10.0},          // unless it began at the file's start
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        EXPECT_EQ(copy_start_keyframe(packets, c.target, c.from_file_start), c.key);
    }
    EXPECT_EQ(copy_start_keyframe({{1, false}}, 5, true), std::nullopt);
}

// x264's groups of pictures with B-pictures: each P-picture decoded before the two or three
// shown ahead of it, the middle one a B-picture the others are decoded from. Times in tenths.
TEST(PartSlice, TheCopyEndsAfterEveryPictureShownBeforeItsEndAndWhatThoseNeed)
{
    std::vector<VideoPacket> packets;
    for (int shown : {0, 4, 2, 1, 3, 8, 6, 5, 7, 12, 10, 9, 11})
        packets.push_back({shown / 10.0, shown == 0});
    struct Case {
        const char* what;
        double end;
        std::optional<CopyEnd> stop;
    };
    const Case cases[] = {
        {"after a group: nothing past the end", 0.45, CopyEnd{0.4, 0.5}},
        {"after a P-picture's first B-picture: it is decoded from the two after it", 0.15,
         CopyEnd{0.4, 0.5}},
        {"after the middle B-picture: the P-picture it is decoded from", 0.25, CopyEnd{0.4, 0.5}},
        {"just after a keyframe: nothing past the end", 0.05, CopyEnd{0.0, 0.1}},
        {"inside the next group", 0.55, CopyEnd{0.8, 0.9}},
        {"on a picture", 0.8, CopyEnd{0.8, 0.9}},
        {"half a millisecond after a picture: on it", 0.5005, CopyEnd{0.4, 0.5}},
        {"before every picture read", -0.1, std::nullopt},
        {"past every picture read: the file ends first", 1.5, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(copy_end_pictures(packets, c.end), c.stop);
    }
}

TEST(PartSlice, FileClockFromFfprobesLines)
{
    // An MPEG-TS file lists its video stream under its program too.
    EXPECT_EQ(parse_file_clock("start_time=1.466667\nstart_time=1.466667\nstart_time=1.445333\n"
                               "duration=40.021334\n"),
              (FileClock{1.445333, 1.466667, 40.021334}));
    // No video stream: the format's lines alone.
    EXPECT_EQ(parse_file_clock("start_time=1.400000\nduration=2.011433\n"),
              (FileClock{1.4, std::nullopt, 2.011433}));
    EXPECT_EQ(parse_file_clock("start_time=N/A\nstart_time=0.5\nduration=N/A\n"),
              (FileClock{0.5, std::nullopt, std::nullopt}));
    EXPECT_EQ(parse_file_clock("start_time=1.0\nstart_time=N/A\n"), std::nullopt);
    EXPECT_EQ(parse_file_clock(""), std::nullopt);
}

TEST(PartSlice, CopyArgsSeekOnTheFilesClockNeverPastTheKeyframe)
{
    // The seek is the keyframe's time cut to whole milliseconds; the length runs to the end.
    EXPECT_EQ(copy_span_args("/r/part 1.ts", {11.466667, 31.3, std::nullopt}, CopyInto::MpegTs,
                             "/w/piece0.ts"),
              (std::vector<std::string>{"-protocol_whitelist",
                                        "file",
                                        "-seek_timestamp",
                                        "1",
                                        "-ss",
                                        "11.466",
                                        "-i",
                                        "file:/r/part 1.ts",
                                        "-t",
                                        "19.834",
                                        "-copypriorss",
                                        "0",
                                        "-map",
                                        "0:v?",
                                        "-map",
                                        "0:a?",
                                        "-c",
                                        "copy",
                                        "-f",
                                        "mpegts",
                                        "file:/w/piece0.ts"}));
    const auto mp4 =
        copy_span_args("/r/a.ts", {600.4, 605, std::nullopt}, CopyInto::Mp4, "/w/cut.mp4");
    EXPECT_EQ(std::vector<std::string>(mp4.begin() + 4, mp4.begin() + 6),
              (std::vector<std::string>{"-ss", "600.400"}));
    EXPECT_EQ(std::vector<std::string>(mp4.end() - 7, mp4.end()),
              (std::vector<std::string>{"-avoid_negative_ts", "make_zero", "-movflags",
                                        "+faststart", "-f", "mp4", "file:/w/cut.mp4"}));

    // A file whose clock jumps is read on that clock: ffmpeg closes no jump shorter than a day.
    CopySpan kept{600.4, 605, std::nullopt};
    kept.keep_clock = true;
    const auto jumps = copy_span_args("/r/a.ts", kept, CopyInto::Mp4, "/w/cut.mp4");
    EXPECT_EQ(std::vector<std::string>(jumps.begin() + 2, jumps.begin() + 8),
              (std::vector<std::string>{"-dts_delta_threshold", "86400", "-seek_timestamp", "1",
                                        "-ss", "600.400"}));
}

TEST(PartSlice, CopyArgsEndOnThePicturesTheEndKeeps)
{
    // The length stops every stream a millisecond before the next picture; the filter drops
    // the pictures from halfway between the last and the next on, times counting from the seek.
    const auto args = copy_span_args("/r/part 1.ts", {11.466667, 31.3, CopyEnd{31.3, 31.333333}},
                                     CopyInto::MpegTs, "/w/piece0.ts");
    EXPECT_EQ(std::vector<std::string>(args.begin() + 4, args.end()),
              (std::vector<std::string>{
                  "-ss", "11.466", "-i", "file:/r/part 1.ts", "-t", "19.866", "-copypriorss", "0",
                  "-bsf:v", R"(noise=drop=gte(pts*tb\,19.850667))", "-map", "0:v?", "-map", "0:a?",
                  "-c", "copy", "-f", "mpegts", "file:/w/piece0.ts"}));
}

class PartCutFiles : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(test::make_tools_folder(tools_.path())); }

    Status cut(std::optional<TailSlice> tail, std::vector<PartSlice> slices, const fs::path& out)
    {
        Status result = box_text_error("didn't run");
        test::run_until(
            rt_.executor(),
            [&]() -> Task<void> {
                auto run = cut_from_parts(tail, tools_.path(), std::move(slices), out, work());
                Result<PlacedVideo> made = co_await std::move(run);
                result = made ? Status{} : std::move(made).error();
            }(),
            std::chrono::seconds(120));
        return result;
    }
    fs::path work() const { return dir_ / "stem.parts"; }
    std::vector<std::string> files() const
    {
        std::vector<std::string> out;
        for (const auto& e : fs::recursive_directory_iterator(dir_.path()))
            out.push_back(fs::relative(e.path(), dir_.path()).string());
        std::sort(out.begin(), out.end());
        return out;
    }

    test::TempDir tools_;
    test::TempDir dir_;
    Runtime rt_{1};
};

TEST_F(PartCutFiles, PiecesAreJoinedAndNothingIsLeftOnFailure)
{
    const fs::path a = dir_ / "a.ts";
    const fs::path b = dir_ / "b.ts";
    ASSERT_TRUE(test::make_live_media(a, 0, 6));
    ASSERT_TRUE(test::make_live_media(b, 10, 6));
    fs::create_directories(work());

    // Two pieces through TS and the join list, both removed after the join.
    const fs::path out = dir_ / "stem.mp4";
    Status two = cut(std::nullopt, {{a, 2, 4}, {b, 0, 4}}, out);
    ASSERT_TRUE(two.ok()) << two.error().full_text();
    EXPECT_EQ(files(), (std::vector<std::string>{"a.ts", "b.ts", "stem.mp4", "stem.parts"}));

    // A piece that can't be made fails the cut; the pieces made before it and the list go.
    fs::remove(out);
    Status missing = cut(std::nullopt, {{a, 0, 2}, {dir_ / "gone.ts", 0, 2}}, out);
    EXPECT_FALSE(missing.ok());
    EXPECT_EQ(files(), (std::vector<std::string>{"a.ts", "b.ts", "stem.parts"}));

    // No slice: nothing is run.
    Status none = cut(std::nullopt, {}, out);
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error().full_text(), "nothing recorded in that range");

    // A name that ffmpeg could read as a protocol is only ever a local file.
    const fs::path odd = dir_ / "concat:a.ts|b.ts";
    fs::copy_file(a, odd);
    Status named = cut(std::nullopt, {{odd, 0, 2}}, out);
    EXPECT_TRUE(named.ok()) << named.error().full_text();
}

TEST_F(PartCutFiles, TheCutsTemporaryIsAFileOfItsOwn)
{
    // Whatever stands at "<out>.part.mp4" when the cut begins is cleared, never written through
    // or renamed into place.
    const fs::path a = dir_ / "a.ts";
    ASSERT_TRUE(test::make_live_media(a, 0, 4));
    fs::create_directories(work());
    const fs::path out = dir_ / "stem.mp4";
    for (const auto& c : test::intruders()) {
        SCOPED_TRACE(c.name);
        fs::remove(out);
        test::IntruderAt intruder(path_with_suffix(out, ".part.mp4"), c.kind, dir_ / "outside");
        Status done = cut(std::nullopt, {{a, 0, 2}}, out);
        EXPECT_TRUE(intruder.left_alone());
        if (const auto own = test::wrote_own_file(done, out); !own) {
            ADD_FAILURE() << own.message();
            continue;
        }
        EXPECT_EQ(test::stream_types(out), (std::vector<std::string>{"video", "audio"}));
    }
}

TEST_F(PartCutFiles, ACutWhoseFileIsTakenFromUnderFfmpegIsNotSaved)
{
    // A link renamed over a file the cut made, once ffmpeg writes it: ffmpeg goes on writing the
    // file made for it, and the cut fails rather than saving the link or an empty video.
    const fs::path a = dir_ / "a.ts";
    const fs::path b = dir_ / "b.ts";
    ASSERT_TRUE(test::make_live_media(a, 0, 4));
    ASSERT_TRUE(test::make_live_media(b, 10, 4));
    const fs::path out = dir_ / "stem.mp4";
    struct Case {
        std::string_view what;
        std::string name;
        std::vector<PartSlice> slices;
    };
    const Case cases[] = {
        {"the video, copied straight", "stem.mp4.part.mp4", {{a, 0, 2}}},
        {"the video, joined from pieces", "stem.mp4.part.mp4", {{a, 0, 2}, {b, 0, 2}}},
        {"a piece", "piece1.ts", {{a, 0, 2}, {b, 0, 2}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(work());
        fs::create_directories(work());
        fs::create_directories(dir_ / "outside");
        Status done = box_text_error("didn't run");
        {
            test::LinkRenamedOver intruder(dir_.path(), c.name, dir_ / "outside");
            done = cut(std::nullopt, c.slices, out);
            EXPECT_FALSE(intruder.renamed_over().empty());
            EXPECT_TRUE(intruder.left_alone());
        }
        ASSERT_FALSE(done.ok());
        EXPECT_NE(done.error().full_text().find("was replaced while ffmpeg wrote it"),
                  std::string::npos)
            << done.error().full_text();
        EXPECT_FALSE(fs::exists(fs::symlink_status(out)));
        EXPECT_FALSE(fs::exists(fs::symlink_status(path_with_suffix(out, ".part.mp4"))));
    }
}

// A part of `secs` one-second segments, each starting on a keyframe: written as one file (its
// continuity counters run on), or with `restarted` cut by a stream copy into one file a segment,
// each muxed on its own (each file's counters start again), and the files joined byte after byte,
// as a recorder appends a site's segments. Timestamps run on in both.
bool make_segmented_part(const fs::path& out, int secs, bool restarted)
{
    const fs::path whole = out.parent_path() / (out.stem().string() + ".whole.ts");
    std::vector<std::string> args = test::lavfi_stream_args(
        "color=c=black:s=160x120:r=30,format=yuv420p,geq=lum='16+mod(N*3\\,220)':cb=128:cr=128",
        fmt::format("{}", secs), "300k");
    args.insert(args.end(), {"-g", "30", "-keyint_min", "30", "-f", "mpegts", whole.string()});
    if (!test::run_ffmpeg(args))
        return false;
    if (!restarted) {
        fs::rename(whole, out);
        return true;
    }
    const fs::path folder = out.parent_path() / (out.stem().string() + ".segments");
    fs::create_directories(folder);
    if (!test::run_ffmpeg({"-i", whole.string(), "-map", "0", "-c", "copy", "-f", "segment",
                           "-segment_time", "1", "-segment_format", "mpegts", "-reset_timestamps",
                           "0", (folder / "seg%03d.ts").string()}))
        return false;
    std::string joined;
    for (int i = 0; i < secs; ++i) {
        const fs::path segment = folder / fmt::format("seg{:03}.ts", i);
        if (!fs::exists(segment))
            return false;
        joined += test::read_text(segment);
    }
    if (fs::exists(folder / fmt::format("seg{:03}.ts", secs)))
        return false; // not one second a segment
    fs::remove_all(folder);
    fs::remove(whole);
    test::write_text(out, joined);
    return true;
}

// Segments that restart their continuity counters make ffmpeg flag the picture before each
// boundary as corrupt; a cut from such a part keeps it, as it keeps every picture of a part
// whose counters run on. A copy starts on the keyframe at or before its start, so a slice holds
// the pictures from that keyframe to its end; the spans cross several boundaries.
TEST_F(PartCutFiles, EveryPictureOfTheSpanIsKeptAcrossSegmentsThatRestartTheirCounters)
{
    struct Slices {
        const char* what;
        std::vector<std::pair<double, double>> spans; // offset and duration, in video seconds
    };
    const Slices cases[] = {
        {"one slice, straight into the MP4", {{0.5, 4.2}}},
        {"two slices through pieces and the join", {{0.5, 2.2}, {3.2, 3.5}}},
    };
    for (bool restarted : {true, false}) {
        const fs::path part = dir_ / (restarted ? "restarted.ts" : "continuous.ts");
        ASSERT_TRUE(make_segmented_part(part, 8, restarted));
        auto read = test::run_tool("ffmpeg", {"-v", "warning", "-i", part.string(), "-map", "0",
                                              "-c", "copy", "-f", "null", "-"});
        ASSERT_TRUE(read);
        EXPECT_EQ(read->err.find("Packet corrupt") != std::string::npos, restarted);
        const std::vector<double> pictures = test::packet_times(part, "v:0");
        ASSERT_EQ(pictures.size(), 240u);
        for (const Slices& c : cases) {
            SCOPED_TRACE(fmt::format("{}, {}", restarted ? "restarted" : "continuous", c.what));
            std::vector<PartSlice> slices;
            std::size_t wanted = 0;
            for (const auto& [offset, duration] : c.spans) {
                slices.push_back({part, offset, duration});
                const double key = std::floor(offset);
                for (double t : pictures) {
                    const double v = t - pictures.front();
                    if (v > key - 0.001 && v < offset + duration - 0.001)
                        ++wanted;
                }
            }
            fs::create_directories(work());
            const fs::path out = dir_ / "stem.mp4";
            fs::remove(out);
            Status made = cut(std::nullopt, slices, out);
            ASSERT_TRUE(made.ok()) << made.error().full_text();
            EXPECT_EQ(test::packet_times(out, "v:0").size(), wanted);
            EXPECT_EQ(test::frame_count(out), static_cast<int>(wanted));
        }
    }
}

// A part that begins before its first keyframe (a capture that joined mid-group) shows nothing
// before it: a cut that ends there holds no whole picture, and is refused in those words before
// anything is copied, rather than saved as done, leaving nothing of it.
TEST_F(PartCutFiles, ACutWithoutAPictureFromAPartWithPicturesIsNotSaved)
{
    test::LiveRecordingSpec spec;
    spec.parts = {{0, 8, 0}};
    spec.chat = false;
    auto rec = test::LiveRecording::make(dir_ / "videos", spec);
    ASSERT_TRUE(rec);
    const fs::path part = sibling_path(rec->base(), rec->info().parts[0].file);
    const fs::path whole = dir_ / "whole.ts";
    fs::rename(part, whole);
    // The pictures of the first half second left out (the filter reads times from the file's
    // start): those up to the next keyframe can't be decoded. The cut ends a little before it.
    ASSERT_TRUE(test::run_ffmpeg({"-i", whole.string(), "-map", "0", "-c", "copy", "-bsf:v",
                                  fmt::format(R"(noise=drop=lt(pts*tb\,{:.3f}))", 0.5), "-f",
                                  "mpegts", part.string()}));
    const std::vector<double> left_pictures = test::packet_times(part, "v:0");
    const std::vector<double> keys = test::keyframe_times(part);
    ASSERT_FALSE(left_pictures.empty());
    ASSERT_FALSE(keys.empty());
    const double before_key = keys.front() - left_pictures.front();
    ASSERT_GT(before_key, 0.6);
    const double start = 0.1;
    const double end = before_key - 0.2;

    auto jobs = std::make_shared<JobList>([](const Job&) {});
    JobHandle job = new_job(jobs, "live", "twitch", "C", "T", 1);
    Settings settings = settings_default();
    settings.save_folder = dir_ / "videos";
    settings.naming_pattern = "{channel}/{title}";
    std::optional<Result<fs::path>> result;
    std::vector<PartSlice> slices{{part, start, end - start}};
    test::run_until(
        rt_.executor(),
        [&]() -> Task<void> {
            auto run =
                cut_recording_range(std::nullopt, slices, tools_.path(), settings, rec->info(),
                                    RecordingPlace{rec->base()}, "cut", job, start, end);
            result = co_await std::move(run);
        }(),
        std::chrono::seconds(120));
    ASSERT_TRUE(result);
    ASSERT_FALSE(result->ok());
    // It names the first whole second after the part's first picture, its keyframe just
    // before 2 s.
    EXPECT_EQ(result->error().full_text(),
              "plain: That part holds no picture that can be saved: the video's first whole "
              "picture comes after the end you picked. Try an end of 0:00:02 or later.");
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(rec->base().parent_path()))
        left.push_back(e.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"Late show.json", "Late show.parts"}));
}

// What stands at the chat's name and isn't a file of the program's own (here a folder) is never
// read: the cut is made without a chat, and the thing stays as it is.
TEST_F(PartCutFiles, AChatThatIsntAFileOfItsOwnIsLeftOutOfTheCut)
{
    test::LiveRecordingSpec spec;
    spec.parts = {{0, 8, 0}};
    auto rec = test::LiveRecording::make(dir_ / "videos", spec);
    ASSERT_TRUE(rec);
    // A chat "file" that can't be read as one.
    fs::remove(rec->chat_file());
    fs::create_directories(rec->chat_file());

    auto jobs = std::make_shared<JobList>([](const Job&) {});
    JobHandle job = new_job(jobs, "live", "twitch", "C", "T", 4);
    Settings settings = settings_default();
    settings.save_folder = dir_ / "videos";
    settings.naming_pattern = "{channel}/{title}";
    std::optional<Result<fs::path>> result;
    std::vector<PartSlice> slices{{sibling_path(rec->base(), rec->info().parts[0].file), 2, 4}};
    test::run_until(
        rt_.executor(),
        [&]() -> Task<void> {
            auto run =
                cut_recording_range(std::nullopt, slices, tools_.path(), settings, rec->info(),
                                    RecordingPlace{rec->base()}, "cut", job, 2, 6);
            result = co_await std::move(run);
        }(),
        std::chrono::seconds(120));
    ASSERT_TRUE(result);
    ASSERT_TRUE(result->ok()) << result->error().full_text();
    EXPECT_TRUE(fs::exists(**result));
    EXPECT_FALSE(fs::exists(chat_path_for(fs::path(**result).replace_extension())));
    EXPECT_TRUE(fs::is_directory(rec->chat_file()));
}

TEST(ChatSlice, ItsTemporaryIsAFileOfItsOwn)
{
    // Whatever stands at "<out>.part" is cleared, never written through or renamed into place.
    chat::Header header;
    header.platform = "twitch";
    header.channel = "chan";
    for (const auto& c : test::intruders()) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        const fs::path source = dir / "Show.chat.jsonl";
        test::write_text(source, serialize_chat_line(header));
        const fs::path out = dir / "Show cut.chat.jsonl";
        test::IntruderAt intruder(dir / "Show cut.chat.jsonl.part", c.kind, dir / "outside");
        auto written = write_chat_slice(source, RecordingInfo{}, header, 0, 10, out);
        EXPECT_TRUE(intruder.left_alone());
        if (const auto own = test::wrote_own_file(written, out); !own) {
            ADD_FAILURE() << own.message();
            continue;
        }
        EXPECT_EQ(test::read_text(out), serialize_chat_line(header));
    }
}

} // namespace
} // namespace kavre
