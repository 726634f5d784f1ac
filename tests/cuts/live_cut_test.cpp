// cut_recording through the router, on recordings made by Debian's ffmpeg and put into the
// Manager's table as a running recording is: the parts road, the rewind-buffer road, the
// stream's clock, the waiting cut, the other sites, and every refusal.
#include "cuts/live_cut.hpp"

#include "cuts/cut_intruders.hpp"
#include "cuts/cut_names.hpp"
#include "cuts/live_cut_world.hpp"
#include "cuts/part_cut.hpp"
#include "cuts/pending.hpp"
#include "library/names.hpp"
#include "library/timeline.hpp"
#include "library/timeline_fill.hpp"
#include "recorder/chunk_events.hpp"
#include "support/marked_media.hpp"
#include "support/run_result.hpp"
#include "support/temp_dir.hpp"
#include "tools/segment_event.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>

namespace kavre {
namespace {

namespace fs = std::filesystem;
using test::LivePartSpec;
using test::LiveRecording;
using test::LiveRecordingSpec;

RecordingInfo read_info(const std::string& video)
{
    fs::path p = video;
    p.replace_extension(".json");
    auto info = read_recording_info(p);
    EXPECT_TRUE(info.ok()) << p;
    return info.ok() ? *info : RecordingInfo{};
}

std::vector<std::string> chat_texts(const fs::path& chat)
{
    std::vector<std::string> out;
    std::ifstream in(chat);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

// Every hidden joined buffer under the folder.
std::vector<fs::path> joined_leftovers(const fs::path& folder)
{
    std::vector<fs::path> out;
    for (const auto& e : fs::recursive_directory_iterator(folder))
        if (e.path().filename().string().starts_with(".kavre-cut-"))
            out.push_back(e.path());
    return out;
}

class LiveCut : public test::LiveCutWorld {};

// Started 30 s into the stream: 40 s, a 10-s outage, then 20 s still being written (2 s more
// in the file for the chunk that arrives while the cut waits).
LiveRecordingSpec parts_spec()
{
    LiveRecordingSpec spec;
    spec.parts = {LivePartSpec{30, 40, 0}, LivePartSpec{80, 20, 2}};
    return spec;
}

TEST_F(LiveCut, PartsRoadLastSecondsRangesAndTheStreamClock)
{
    auto rec = LiveRecording::make(save_folder(), parts_spec());
    ASSERT_TRUE(rec);
    RecordingHandle handle = rec->insert(manager());

    // The last 10 s lie in the part being written: one tail piece, ending where the recording
    // stood when asked although a chunk arrived meanwhile.
    std::string answer = cut(rec->id(), R"({"last":10})");
    LiveRecording::grow(handle, 2);
    Job tail = wait_job(answer);
    expect_cut(tail, 10);
    EXPECT_EQ(tail.kind, "live");
    EXPECT_NEAR(tail.secs, 10, 0.1);
    const fs::path tail_video = *tail.video_path;
    EXPECT_NEAR(*test::first_frame_grey(tail_video), test::live_grey_at(90), 8);
    EXPECT_EQ(tail_video.filename().string(), "Late show (cut 0.01.30-0.01.40).mp4");
    RecordingInfo saved = read_info(*tail.video_path);
    EXPECT_EQ(saved.tags, std::vector<std::string>{"cut"});
    EXPECT_EQ(saved.trigger, "cut");
    ASSERT_FALSE(saved.sync_points.empty());
    EXPECT_EQ(saved.sync_points.front().video_secs, 0);
    EXPECT_EQ(saved.sync_points.front().pdt, test::live_stream_start() + std::chrono::seconds(90));
    // The chat slice: its own header, then the emote line and the messages of 90 to 100 s
    // byte for byte; the connected line and the raid at 42 s are left out.
    ASSERT_TRUE(tail.chat_messages);
    EXPECT_EQ(*tail.chat_messages, 3u);
    auto lines = chat_texts(chat_path_for(tail_video.parent_path() / tail_video.stem()));
    ASSERT_EQ(lines.size(), 5u) << ::testing::PrintToString(lines);
    EXPECT_NE(lines[0].find(R"("recording_id":")" + tail.id), std::string::npos) << lines[0];
    EXPECT_TRUE(lines[1].starts_with(R"({"type":"emotes")")) << lines[1];
    EXPECT_NE(lines[2].find("line at 90 \xC3\xA9"), std::string::npos) << lines[2];
    EXPECT_NE(lines[4].find("line at 100"), std::string::npos) << lines[4];

    // The last 30 s reach into the first part: two pieces and no tail.
    Job two = wait_job(cut(rec->id(), R"([30])"));
    expect_cut(two, 30, 2 * test::kLiveKeySecs);

    // A range in video seconds inside the first part, and the same on the stream's clock.
    Job video_range = wait_job(cut(rec->id(), R"({"start":4,"end":24})"));
    expect_cut(video_range, 20);
    EXPECT_NEAR(*test::first_frame_grey(*video_range.video_path), test::live_grey_at(34), 8);
    Job clock_range = wait_job(cut(rec->id(), R"({"start":34,"end":54,"stream_clock":true})"));
    expect_cut(clock_range, 20);
    EXPECT_EQ(clock_range.kind, "live");
    EXPECT_NEAR(*test::first_frame_grey(*clock_range.video_path), test::live_grey_at(34), 8);

    // Asking for more than was recorded (62 s with the chunk) gives what there is.
    Job all = wait_job(cut(rec->id(), R"({"last":3600})"));
    EXPECT_NEAR(all.secs, 62, 0.1);
    expect_cut(all, 62, 2 * test::kLiveKeySecs);

    // Nothing of the cuts is left in the recording's folder or work folder.
    std::vector<std::string> work;
    for (const auto& e : fs::directory_iterator(fs::path(rec->base().string() + ".parts")))
        work.push_back(e.path().filename().string());
    std::sort(work.begin(), work.end());
    EXPECT_EQ(work, (std::vector<std::string>{"part001.ts", "part002.ts"}));
    EXPECT_TRUE(joined_leftovers(save_folder()).empty());
}

// A link to the user's own file renamed over the cut's video the moment it was found in place:
// the cut isn't called saved, and the video it made is kept under a name of its own.
TEST_F(LiveCut, AVideoTakenFromItsNameAfterItsCheckIsKeptAside)
{
    auto rec = LiveRecording::make(save_folder(), parts_spec());
    ASSERT_TRUE(rec);
    RecordingHandle handle = rec->insert(manager());
    const fs::path notes = test::make_users_file(dir_.path());
    test::LinkOverPlacedVideo placed(notes, dir_.path());
    Job job = wait_job(cut(rec->id(), R"({"start":4,"end":24})"));
    test::expect_kept_aside(job, placed, notes);
}

// A range that starts between keyframes is copied from the keyframe before its start, so the
// cut's video second 0 shows that keyframe's picture: its sync points put the stream's moments,
// and the chat with them, where the cut shows them.
TEST_F(LiveCut, ACutCopiedFromAnEarlierKeyframeIsTimedFromThatKeyframe)
{
    LiveRecordingSpec spec;
    spec.parts = {LivePartSpec{30, 20, 0}};
    auto rec = LiveRecording::make(save_folder(), spec);
    ASSERT_TRUE(rec);
    rec->insert(manager());
    const auto at = [](double secs) {
        return test::live_stream_start() + std::chrono::milliseconds(std::llround(secs * 1000));
    };

    // Video seconds 5 to 15 are stream seconds 35 to 45; the keyframe before is at 34.
    Job job = wait_job(cut(rec->id(), R"({"start":5,"end":15})"));
    expect_cut(job, 11);
    const fs::path video = *job.video_path;
    EXPECT_EQ(video.filename().string(), "Late show (cut 0.00.35-0.00.45).mp4");
    EXPECT_NEAR(*test::first_frame_grey(video), test::live_grey_at(34), 8);
    const RecordingInfo saved = read_info(video.string());
    ASSERT_FALSE(saved.sync_points.empty());
    EXPECT_EQ(saved.sync_points.front().video_secs, 0);
    EXPECT_EQ(saved.sync_points.front().pdt, at(34));
    for (double stream : {35.0, 40.0, 44.5}) {
        const auto v = wall_to_video(saved, at(stream));
        ASSERT_TRUE(v);
        EXPECT_NEAR(*v, stream - 34, 0.001) << stream;
    }
    // The messages at stream seconds 35, 40 and 45.
    EXPECT_EQ(job.chat_messages, 3u);
    // The chat as subtitles beside the cut, on the cut's clock: its first event is the first
    // line, a second after the keyframe the cut starts at.
    const std::string ass =
        test::read_text(path_with_suffix(video.parent_path() / video.stem(), ".ass"));
    const std::size_t first = ass.find("\nDialogue: 0,");
    ASSERT_NE(first, std::string::npos) << ass;
    int h = -1, m = -1, s = -1, cs = -1;
    ASSERT_EQ(std::sscanf(ass.c_str() + first, "\nDialogue: 0,%d:%d:%d.%d,", &h, &m, &s, &cs), 4);
    EXPECT_NEAR(h * 3600 + m * 60 + s + cs / 100.0, 1.0, 0.015) << ass;
    EXPECT_NE(ass.find("line at 35"), std::string::npos) << ass;
}

// A second on the stream's clock is a second whatever its ends become in video seconds: the
// clock carries times in whole milliseconds (losing the rest of an arrival time's), decimal
// times don't subtract exactly in binary, and neither do the sums of a sync point's video
// seconds. The cut is made, on the parts road and on the rewind buffer's.
TEST_F(LiveCut, ASecondOnTheStreamsClockIsCutWhereverItsEndsFallInVideoSeconds)
{
    const auto at = [](double secs) {
        return test::live_stream_start() + std::chrono::milliseconds(std::llround(secs * 1000));
    };
    // Each edit keeps the recording's sync points on the line its media follow.
    using Edit = std::function<void(std::vector<SyncPoint>&)>;
    const Edit arrival_time = [](std::vector<SyncPoint>& points) {
        for (SyncPoint& p : points)
            if (p.video_secs == 2 || p.video_secs == 32)
                p.pdt += std::chrono::microseconds(500);
    };
    struct Case {
        std::string name;
        LiveRecordingSpec spec;
        Edit edit;
        std::string req;
    };
    LiveRecordingSpec parts;
    parts.parts = {LivePartSpec{30, 20, 0}};
    LiveRecordingSpec buffer = parts;
    buffer.buffer_minutes = 1;
    const Case cases[] = {
        {"a sync point dated between milliseconds", parts, arrival_time,
         R"({"start":32,"end":33,"stream_clock":true})"},
        {"decimal times on the stream's clock", parts, [](std::vector<SyncPoint>&) {},
         R"({"start":31.3,"end":32.3,"stream_clock":true})"},
        {"a sync point at a decimal video second", parts,
         [&](std::vector<SyncPoint>& points) {
             points = {{0.7, at(30.7), at(33.7)}};
         },
         R"({"start":37.2,"end":38.2,"stream_clock":true})"},
        {"the rewind buffer", buffer, arrival_time, R"({"start":32,"end":33,"stream_clock":true})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto rec = LiveRecording::make(save_folder() / c.name, c.spec);
        ASSERT_TRUE(rec);
        RecordingHandle handle = rec->insert(manager());
        handle.record->with_record([&](LiveRecord& r) { c.edit(r.info.sync_points); });
        const std::string answer = cut(rec->id(), c.req);
        if (answer.starts_with("err:")) {
            ADD_FAILURE() << answer;
            continue;
        }
        expect_cut(wait_job(answer), 1);
    }
}

// A recording's part file as the cut sees it: each picture's number and time on the file's own
// clock, its keyframe times, and where its video seconds count from (its first picture).
struct MarkedPart {
    fs::path file;
    std::vector<test::MarkedPicture> pictures;
    std::vector<double> keys;
    double start = 0;
    double file_start = 0; // its first packet's time, sound or picture

    static MarkedPart read(const fs::path& file)
    {
        // One decoding run gives the pictures and the keyframes among them.
        test::MarkedReading reading = test::read_marked(file, 0);
        MarkedPart part{file, std::move(reading.pictures), std::move(reading.keys), 0, 0};
        const auto packets = test::picture_and_sound_packets(file);
        const auto& v = packets.pictures;
        const auto& a = packets.sound;
        part.start = v.empty() ? 0 : v.front();
        part.file_start = std::min(part.start, a.empty() ? part.start : a.front());
        return part;
    }
    // The offset at which picture `number` is shown, moved by `delta` seconds.
    [[nodiscard]] double offset_of(int number, double delta) const
    {
        for (const auto& p : pictures)
            if (p.number == number)
                return p.time - start + delta;
        ADD_FAILURE() << "no picture " << number << " in " << file;
        return 0;
    }
    // The picture of the last keyframe at or before `offset`.
    [[nodiscard]] int keyframe_picture_at_or_before(double offset) const
    {
        double key = -1;
        for (double k : keys)
            if (k - start <= offset + 0.001)
                key = std::max(key, k);
        for (const auto& p : pictures)
            if (std::abs(p.time - key) < 0.001)
                return p.number;
        ADD_FAILURE() << "no keyframe at or before " << offset << " in " << file;
        return -1;
    }
    // The last picture shown before `time` on the file's clock.
    [[nodiscard]] int last_picture_before(double time) const
    {
        int last = -1;
        for (const auto& p : pictures)
            if (p.time < time - 0.001)
                last = std::max(last, p.number);
        return last;
    }
};

// How many pictures past its end a copy may keep: those the pictures shown before the end are
// decoded from, at most a run of x264's B-pictures and the P-picture after them.
constexpr int kPicturesNeededPastTheEnd = 3;

// Every cut from recording parts: its first picture the keyframe's at or before the start that
// was asked, each later one shown one frame after the one before, the next picture of its part
// or, where parts meet, the first of the next slice (`starts`), up to `last`, the last picture
// shown before the end that was asked, and at most the few after it that the pictures before
// it are decoded from. Its sound is never ahead of its first picture, ends with its last, and up
// to where the second slice starts is in step with its pictures. Gives how many pictures the cut
// holds past `last`.
int expect_copied_from(const fs::path& cut, const std::vector<int>& starts, int last,
                       const std::vector<double>& source_times,
                       const std::vector<double>& source_beeps)
{
    const double frame = 1.0 / 30;
    // One decoding run gives the pictures, the beeps and the decoding errors.
    test::MarkedReading reading = test::read_marked(cut, 1);
    EXPECT_EQ(reading.errors, "");
    const auto& pictures = reading.pictures;
    if (pictures.empty()) {
        ADD_FAILURE() << "no picture in " << cut;
        return 0;
    }
    EXPECT_EQ(pictures.front().number, starts.front());
    double junction = pictures.back().time + 1;
    for (const auto& p : pictures)
        if (starts.size() > 1 && p.number == starts[1])
            junction = std::min(junction, p.time);
    for (std::size_t i = 1; i < pictures.size(); ++i) {
        const auto& a = pictures[i - 1];
        const auto& b = pictures[i];
        const bool next = b.number == a.number + 1 ||
                          std::find(starts.begin() + 1, starts.end(), b.number) != starts.end();
        if (!next || std::abs(b.time - a.time - frame) > 0.0011) {
            ADD_FAILURE() << "picture " << a.number << " at " << a.time << " is followed by "
                          << b.number << " at " << b.time;
            break;
        }
    }
    const int past = pictures.back().number - last;
    EXPECT_GE(past, 0) << "the cut ends on picture " << pictures.back().number << ", before "
                       << last;
    EXPECT_LE(past, kPicturesNeededPastTheEnd)
        << "the cut ends on picture " << pictures.back().number << ", long after " << last;
    const auto sound = test::packet_times(cut, "a:0");
    if (sound.empty()) {
        ADD_FAILURE() << "no sound in " << cut;
        return past;
    }
    EXPECT_GE(sound.front(), pictures.front().time - 0.001) << "sound ahead of the first picture";
    EXPECT_LE(sound.front(), pictures.front().time + 0.03) << "sound late to start";
    // The last sound packet (1024 samples, 21 ms) starts before the last picture's frame ends
    // and ends at or after it.
    const double pictures_end = pictures.back().time + frame;
    EXPECT_LT(sound.back(), pictures_end) << "sound after the last picture";
    EXPECT_GE(sound.back(), pictures_end - 0.0225) << "sound ends before the last picture";
    std::vector<double> beeps = std::move(reading.beeps.front());
    std::erase_if(beeps, [&](double t) { return t >= junction - 0.1; });
    EXPECT_GE(beeps.size(), 5u);
    for (double off : test::sound_offsets(pictures, source_times, beeps, source_beeps))
        EXPECT_LE(std::abs(off), 0.011) << "a beep " << off << " s from its picture";
    return past;
}

// Two parts that the capture wrote as MPEG-TS on the stream's own clock (running on from part
// to part), split on the keyframe at 20 s of a 40-s marked source, with what the source holds.
struct TwoParts {
    test::TempDir media;
    std::vector<double> source_times; // the source's picture times, by number
    std::vector<double> source_beeps;
    std::vector<MarkedPart> parts;
};

std::unique_ptr<TwoParts> make_two_parts()
{
    auto made = std::make_unique<TwoParts>();
    const fs::path source = made->media / "source.mkv";
    test::MarkedSource spec;
    spec.secs = 40;
    EXPECT_TRUE(test::make_marked_source(source, spec));
    // Split on the keyframe at 20 s, as a reconnect starts a new part on a new segment.
    EXPECT_TRUE(test::run_ffmpeg({"-i", source.string(), "-map", "0", "-c", "copy",
                                  "-output_ts_offset", "600", "-f", "segment", "-segment_times",
                                  "620", "-segment_format", "mpegts", "-reset_timestamps", "0",
                                  (made->media / "part%d.ts").string()}));
    made->parts = {MarkedPart::read(made->media / "part0.ts"),
                   MarkedPart::read(made->media / "part1.ts")};
    EXPECT_EQ(made->parts[1].pictures.front().number, 600);
    test::MarkedReading reading = test::read_marked(source, 1);
    for (const auto& p : reading.pictures)
        made->source_times.push_back(p.time);
    made->source_beeps = std::move(reading.beeps.front());
    return made;
}

// One slice of a part: the start asked is where picture `picture` is shown, moved by `delta`.
struct Slice {
    std::size_t part;
    int picture;
    double delta;
    double secs;
};
struct CopyCase {
    std::string name;
    std::vector<Slice> slices;
};

// Cuts each case from the parts and checks it (expect_copied_from); gives how many of the cuts
// hold pictures past their last.
int cut_and_check(const TwoParts& two, const std::vector<CopyCase>& cases)
{
    Runtime& rt = test::cut_runtime();
    const fs::path work = two.media / "work";
    fs::create_directories(work);
    int ends_past = 0;
    for (const CopyCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<PartSlice> slices;
        for (const Slice& s : c.slices)
            slices.push_back(
                {two.parts[s.part].file, two.parts[s.part].offset_of(s.picture, s.delta), s.secs});
        std::vector<int> starts;
        for (std::size_t i = 0; i < slices.size(); ++i)
            starts.push_back(
                two.parts[c.slices[i].part].keyframe_picture_at_or_before(slices[i].offset));
        const MarkedPart& ending = two.parts[c.slices.back().part];
        const int last = ending.last_picture_before(ending.start + slices.back().offset +
                                                    slices.back().duration);
        const fs::path out = two.media / "cut.mp4";
        auto done = test::run_result(rt.executor(),
                                     cut_from_parts(std::nullopt, tools_dir(), slices, out, work),
                                     std::chrono::seconds(120));
        if (!done) {
            ADD_FAILURE() << done.error().full_text();
            continue;
        }
        ends_past +=
            expect_copied_from(out, starts, last, two.source_times, two.source_beeps) > 0 ? 1 : 0;
    }
    return ends_past;
}

// Slices of one part and on into the next, each starting on a keyframe, just after one, between
// two and just before one: every copy starts on the keyframe at or before its start.
TEST_F(LiveCut, CopiesOfPartsRunFromTheKeyframeAtOrBeforeTheirStart)
{
    const auto two = make_two_parts();
    ASSERT_FALSE(HasFailure());
    const std::vector<CopyCase> cases = {
        {"on a keyframe, ending on a picture", {{0, 300, 0, 5}}},
        {"a millisecond after a keyframe", {{0, 300, 0.001, 5}}},
        {"between keyframes", {{0, 309, 0, 5}}},
        {"half a frame before a keyframe", {{0, 300, -1.0 / 60, 5}}},
        {"on into the next part", {{0, 309, 0, 20}, {1, 630, 0, 3}}},
        {"the next part from its start", {{0, 520, 0.01, 20}, {1, 600, 0, 2}}},
        {"the next part between keyframes", {{0, 300, 0, 20}, {1, 700, 0.02, 4}}},
    };
    (void)cut_and_check(*two, cases);
}

// Slices ending inside each picture of a run of B-pictures in turn, a second into a part, and
// the tail of the part being written: every copy ends on the last picture shown before its end,
// keeping only the few after it that those are decoded from.
TEST_F(LiveCut, CopiesOfPartsRunToTheLastPictureBeforeTheirEnd)
{
    const auto two = make_two_parts();
    ASSERT_FALSE(HasFailure());
    constexpr double kFrame = 1.0 / 30;
    std::vector<CopyCase> cases;
    // Half a frame into pictures 700 to 705 of the second part.
    for (int k = 0; k < 6; ++k)
        cases.push_back({fmt::format("ending inside picture {}", 700 + k),
                         {{1, 660, 0, (40 + k) * kFrame + kFrame / 2}}});
    cases.push_back({"a second from the start of a part", {{1, 600, 0, 31 * kFrame + kFrame / 2}}});
    // Some end lies in a run of B-pictures decoded from a picture shown past it.
    EXPECT_GT(cut_and_check(*two, cases), 0);

    // The last 6 s of the part being written, ending 3.3 s before its end.
    SCOPED_TRACE("the tail of the part being written");
    const MarkedPart& part = two->parts[1];
    const double end = part.file_start + test::media_length(part.file);
    const int first = part.keyframe_picture_at_or_before(end - 9.3 - part.start);
    const fs::path out = two->media / "tail.mp4";
    auto done = test::run_result(test::cut_runtime().executor(),
                                 cut_from_parts(TailSlice{6, 3.3}, tools_dir(),
                                                {{part.file, 0, 20}}, out, two->media / "work"),
                                 std::chrono::seconds(120));
    ASSERT_TRUE(done.ok()) << done.error().full_text();
    expect_copied_from(out, {first}, part.last_picture_before(end - 3.3), two->source_times,
                       two->source_beeps);
}

// A capture that joined, 6 s in, a stream of one-second segments cut at any picture with a
// keyframe every 4 s: its part begins 2 s before its first keyframe, and nothing of those 2 s
// can be shown. A span there holds no whole picture and is refused, in video seconds or on the
// stream's clock, leaving nothing; a span that reaches past the keyframe, by a range or as the
// last seconds, starts on it, says so, and is named and timed by the span it holds.
TEST_F(LiveCut, ASpanBeforeThePartsFirstKeyframeIsRefusedOrStartsLate)
{
    test::TempDir media;
    const fs::path stream = media / "stream.ts";
    test::MarkedSource source;
    source.secs = 20;
    source.form = test::MarkedForm::MpegTs;
    source.keys = {0, 4, 8, 12, 16};
    ASSERT_TRUE(test::make_marked_source(stream, source));

    RecordingHandle handle;
    handle.base = save_folder() / "Some Channel" / "Late show";
    Part part;
    part.index = 1;
    part.file = part_file_for("Late show", 1);
    const fs::path part_path = sibling_path(handle.base, part.file);
    fs::create_directories(part_path.parent_path());
    ASSERT_TRUE(test::join_stream_segments(stream, 6, part_path));
    const MarkedPart marked = MarkedPart::read(part_path);
    ASSERT_FALSE(marked.keys.empty());
    ASSERT_GT(marked.keys.front() - marked.start, 1.5) << "the part starts on its keyframe";
    // Where the part's video seconds count from, as a copy out of it reads them (its video
    // stream's start), and where that lies on the stream's clock.
    auto video_start =
        test::run_tool("ffprobe", {"-v", "error", "-select_streams", "v:0", "-show_entries",
                                   "stream=start_time", "-of", "csv=p=0", part_path.string()});
    ASSERT_TRUE(video_start);
    const double video_zero = std::strtod(video_start->out.c_str(), nullptr);
    const double first_picture = video_zero - test::packet_times(stream, "v:0").front();
    ASSERT_NEAR(first_picture, 6, 0.2);
    part.video_secs = test::video_length(part_path);
    RecordingInfo info = new_recording_info(test::live_stream_start() + std::chrono::seconds(6));
    info.platform = "twitch";
    info.channel = "somechannel";
    info.channel_display = "Some Channel";
    info.title = "Late show";
    info.stream_started_at = test::live_stream_start();
    const auto at = [](double secs) {
        return test::live_stream_start() + std::chrono::milliseconds(std::llround(secs * 1000));
    };
    info.sync_points = {{0, at(first_picture), at(first_picture + 3)}};
    info.parts = {part};
    handle.record->info = info;
    manager().insert_recording(info.id, handle);

    // The refusal names where the first picture is, on the stream's clock as the note does.
    const std::string refusal = "That part holds no picture that can be saved: the video's first "
                                "whole picture comes after the end you picked. Try an end of "
                                "0:00:09 or later.";
    for (const char* req :
         {R"({"start":0,"end":1.5})", R"({"start":6.4,"end":7.6,"stream_clock":true})"}) {
        SCOPED_TRACE(req);
        Job refused = wait_job(cut(info.id, req));
        EXPECT_EQ(refused.status, "failed");
        EXPECT_EQ(refused.error, refusal);
        EXPECT_TRUE(refused.change_span);
        std::vector<std::string> left;
        for (const auto& e : fs::directory_iterator(handle.base.parent_path()))
            left.push_back(e.path().filename().string());
        EXPECT_EQ(left, std::vector<std::string>{"Late show.parts"});
    }

    // The picture of the keyframe at stream second 8 comes first; the end is kept as asked.
    const double length = part.video_secs;
    struct Late {
        std::string req;
        double end; // video seconds
        std::string name;
    };
    const Late cases[] = {
        {R"({"start":0.5,"end":4})", 4, "Late show (cut 0.00.08-0.00.10).mp4"},
        {fmt::format(R"({{"last":{:.3f}}})", length - 0.5), length,
         "Late show (cut 0.00.08-0.00.20).mp4"},
    };
    for (const Late& c : cases) {
        SCOPED_TRACE(c.req);
        Job late = wait_job(cut(info.id, c.req));
        ASSERT_EQ(late.status, "done") << late.error.value_or("");
        EXPECT_FALSE(late.change_span);
        EXPECT_EQ(late.note, "The video has no picture before 0:00:08, so the cut starts there.");
        const fs::path video = *late.video_path;
        EXPECT_EQ(video.filename().string(), c.name);
        // The card's length is what the video holds, not the span asked for.
        EXPECT_NEAR(late.secs, test::video_length(video), 0.1);
        const auto pictures = test::read_pictures(video);
        ASSERT_FALSE(pictures.empty());
        EXPECT_EQ(pictures.front().number, 240);
        const int last = marked.last_picture_before(video_zero + c.end);
        EXPECT_GE(pictures.back().number, last);
        EXPECT_LE(pictures.back().number, last + kPicturesNeededPastTheEnd);
        // The cut's video second 0 is that keyframe's stream second: chat lands on its pictures.
        const RecordingInfo saved = read_info(video.string());
        ASSERT_FALSE(saved.sync_points.empty());
        EXPECT_NEAR(std::chrono::duration<double>(saved.sync_points.front().pdt - at(8)).count(), 0,
                    0.05);
    }
}

// Parts a capture wrote when it joined, 6 s in, a stream of one-second segments cut at any
// picture: one whose stream has no keyframe after its first picture (so the part has none), one
// whose next keyframe comes 10 s into the part, further than any read around a start looks, and
// one with a keyframe every 2 s from its start. A slice holds pictures only from a keyframe of
// its own part on: one without such a keyframe before its end is left out, or the cut refused
// when nothing is left, and one whose keyframe comes late starts on it. Nothing that can't be
// decoded is copied.
TEST_F(LiveCut, ASliceShowsPicturesOnlyFromAKeyframeOfItsPartHoweverLateItComes)
{
    test::TempDir media;
    const auto joined_part = [&](std::string name, std::vector<double> keys) {
        test::MarkedSource source;
        source.secs = 24;
        source.form = test::MarkedForm::MpegTs;
        source.keys = std::move(keys);
        const fs::path stream = media / (name + ".stream.ts");
        const fs::path part = media / (name + ".ts");
        EXPECT_TRUE(test::make_marked_source(stream, source));
        EXPECT_TRUE(test::join_stream_segments(stream, 6, part));
        return part;
    };
    const fs::path keyless = joined_part("keyless", {0});
    const fs::path late = joined_part("late", {0, 16});
    const fs::path whole = media / "whole.ts";
    test::MarkedSource plain;
    plain.secs = 10;
    plain.form = test::MarkedForm::MpegTs;
    ASSERT_TRUE(test::make_marked_source(whole, plain));
    ASSERT_EQ(test::keyframe_times(keyless).size(), 0u);
    ASSERT_FALSE(test::packet_times(keyless, "v:0").empty());
    ASSERT_NEAR(test::keyframe_times(late).front() - test::packet_times(late, "v:0").front(), 10,
                0.25);

    struct Case {
        std::string name;
        std::vector<PartSlice> slices;
        std::optional<int> first; // the cut's first picture; none: refused
        int last = 0;             // the last picture shown before the end
    };
    const Case cases[] = {
        {"a part without a keyframe", {{keyless, 1, 5}}, std::nullopt},
        {"a part whose keyframe comes after the end", {{late, 1, 5}}, std::nullopt},
        {"a part without a keyframe, then a whole one", {{keyless, 1, 5}, {whole, 0, 4}}, 0, 119},
        {"a part whose keyframe comes 9 s after the start", {{late, 1, 12}}, 480, 569},
    };
    Runtime& rt = test::cut_runtime();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path out = media / "cut.mp4";
        const fs::path work = media / "work";
        fs::remove(out);
        fs::create_directories(work);
        auto done = test::run_result(rt.executor(),
                                     cut_from_parts(std::nullopt, tools_dir(), c.slices, out, work),
                                     std::chrono::seconds(120));
        EXPECT_TRUE(fs::is_empty(work));
        if (!c.first) {
            EXPECT_EQ(done.ok() ? "" : done.error().full_text(), kNoPictureInSpanText);
            EXPECT_FALSE(fs::exists(out));
            EXPECT_FALSE(fs::exists(path_with_suffix(out, ".part.mp4")));
            continue;
        }
        if (!done.ok()) {
            ADD_FAILURE() << done.error().full_text();
            continue;
        }
        const auto reading = test::read_marked(out, 1);
        EXPECT_EQ(reading.errors, "");
        const auto& pictures = reading.pictures;
        if (pictures.empty()) {
            ADD_FAILURE() << "no picture in the cut";
            continue;
        }
        EXPECT_EQ(pictures.front().number, *c.first);
        // Nothing before it: no picture that can't be shown, no sound without a picture.
        const auto packets = test::picture_and_sound_packets(out);
        ASSERT_FALSE(packets.pictures.empty());
        ASSERT_FALSE(packets.sound.empty());
        EXPECT_NEAR(packets.pictures.front(), pictures.front().time, 0.001);
        EXPECT_GE(packets.sound.front(), pictures.front().time - 0.001);
        EXPECT_GE(pictures.back().number, c.last);
        EXPECT_LE(pictures.back().number, c.last + kPicturesNeededPastTheEnd);
    }
}

// A capture that stalled on a busy machine: of a stream of 2-s segments, each opening on a
// keyframe, the six from stream second 12 to 24 never reached it, and the others went into one
// part byte for byte, as the capture appends the chunks it fetches. The part's record comes from
// the wrapper's chunk lines as the recording task reads them: a gap at video second 12 where 12 s
// of the stream were skipped, which the video leaves out, and a sync point where the stream
// resumed. Cuts after the jump and across it, asked in video seconds, on the stream's clock and
// as the last seconds, hold the pictures of the stream they name. A range reaching into the
// skipped seconds is one the recording doesn't hold, as a range in a reconnect's gap is.
TEST_F(LiveCut, CutsAfterAndAcrossAJumpOfTheStreamsClockHoldTheStreamAsked)
{
    test::TempDir media;
    const fs::path stream = media / "stream.ts";
    test::MarkedSource source;
    source.secs = 40;
    source.form = test::MarkedForm::MpegTs;
    ASSERT_TRUE(test::make_marked_source(stream, source));
    ASSERT_TRUE(test::run_ffmpeg({"-i", stream.string(), "-map", "0", "-c", "copy", "-f", "segment",
                                  "-segment_time", "2", "-segment_format", "mpegts",
                                  "-reset_timestamps", "0", (media / "seg%02d.ts").string()}));
    ASSERT_TRUE(fs::exists(media / "seg19.ts"));
    ASSERT_FALSE(fs::exists(media / "seg20.ts"));
    // Stream second t shows picture 30·t.
    const auto at = [](double secs) {
        return test::live_stream_start() + std::chrono::milliseconds(std::llround(secs * 1000));
    };

    RecordingHandle handle;
    handle.base = save_folder() / "Some Channel" / "Late show";
    LiveRecord& record = *handle.record;
    record.info = new_recording_info(at(3));
    record.info.platform = "youtube";
    record.info.channel = "somechannel";
    record.info.channel_display = "Some Channel";
    record.info.title = "Late show";
    record.info.stream_id = "4242";
    record.info.stream_started_at = at(0);
    ChunkHistory unused;
    begin_part(record.info, unused, "Late show", at(3));
    const fs::path part = sibling_path(handle.base, record.info.parts[0].file);
    fs::create_directories(part.parent_path());
    std::string joined;
    AttemptChunks attempt;
    std::optional<LastChunk> last_chunk;
    for (int n = 0; n < 20; ++n) {
        if (n >= 6 && n < 12)
            continue;
        joined += test::read_text(media / fmt::format("seg{:02}.ts", n));
        const double wall =
            std::chrono::duration<double>(at(2 * n + 3).time_since_epoch()).count() +
            (n >= 12 ? 6 : 0);
        const std::string line = fmt::format(
            R"(@@KAVRE {{"t":"seg","num":{},"date":"{}","dur":2.0,"ad":false,"wall":{:.3f}}})", n,
            format_rfc3339(at(2 * n)), wall);
        auto event = read_wrapper_line(line);
        ASSERT_TRUE(event.ok() && *event && (*event)->segment) << line;
        apply_segment_event(record, *(*event)->segment, Platform::Youtube, attempt, last_chunk,
                            [](Platform) {});
    }
    test::write_text(part, joined);
    const RecordingInfo& info = record.info;
    ASSERT_EQ(info.gaps.size(), 1u);
    ASSERT_EQ(info.gaps[0].video_secs, 12.0);
    ASSERT_NEAR(info.gaps[0].stream_secs.value_or(0), 12.0, 0.001);
    ASSERT_EQ(total_video_secs(info.parts), 28.0);
    manager().insert_recording(info.id, handle);

    test::MarkedReading reading = test::read_marked(stream, 1);
    std::vector<double> source_times;
    for (const auto& p : reading.pictures)
        source_times.push_back(p.time);

    struct JumpCut {
        std::string req;
        std::vector<int> starts; // its first picture, then the first after the jump
        int last;                // the last picture shown before the end asked
    };
    const JumpCut cuts[] = {
        // Stream seconds 28 to 32.
        {R"({"start":16,"end":20})", {840}, 959},
        {R"({"start":30,"end":34,"stream_clock":true})", {900}, 1019},
        // Stream seconds 9 to 12 and 24 to 27, from the keyframe at 8.
        {R"({"start":9,"end":15})", {240, 720}, 809},
        // Video seconds 8 to 28: stream seconds 8 to 12 and 24 to 40.
        {R"({"last":20})", {240, 720}, 1199},
    };
    for (const JumpCut& c : cuts) {
        SCOPED_TRACE(c.req);
        const std::string answer = cut(info.id, c.req);
        if (answer.starts_with("err:")) {
            ADD_FAILURE() << answer;
            continue;
        }
        Job job = wait_job(answer);
        if (job.status != "done") {
            ADD_FAILURE() << job.error.value_or("");
            continue;
        }
        expect_copied_from(*job.video_path, c.starts, c.last, source_times, reading.beeps.front());
    }

    // Stream seconds 12 to 24 were never recorded.
    EXPECT_EQ(cut(info.id, R"({"start":10,"end":26,"stream_clock":true})"),
              "err:YouTube only allows that part after the stream ends.");
    EXPECT_EQ(call("plan_cut", R"({"id":")" + info.id + R"(","start":10,"end":26})"),
              R"({"spans":[{"from":10.0,"to":12.0,"source":"recording"},)"
              R"({"from":12.0,"to":24.0,"source":"after_end"},)"
              R"({"from":24.0,"to":26.0,"source":"recording"}],)"
              R"("line":"YouTube only allows 0:00:12–0:00:24 after the stream ends",)"
              R"("reachable":[10.0,26.0],"all_now":false,"after_end":true})");
}

// 60 s recorded into a rewind buffer of 10-s segments, of which the newest 40 s are kept.
LiveRecordingSpec buffer_spec()
{
    LiveRecordingSpec spec;
    spec.parts = {LivePartSpec{0, 60, 0}};
    spec.buffer_minutes = 1;
    spec.buffer_keep_secs = 40;
    return spec;
}

TEST_F(LiveCut, BufferRoadKeepLastSecondsAndRanges)
{
    auto rec = LiveRecording::make(save_folder(), buffer_spec());
    ASSERT_TRUE(rec);
    rec->insert(manager());

    // Keep: the joined buffer from its start, for its length less a quarter second.
    Job keep = wait_job(cut(rec->id(), R"({"keep_buffer":true})"));
    EXPECT_EQ(keep.kind, "keep");
    // Created for the buffer's whole minute, the card ends up counting the 40 s it kept.
    EXPECT_NEAR(keep.secs, 39.75, 0.1);
    expect_cut(keep, 39.75);
    EXPECT_NEAR(*test::first_frame_grey(*keep.video_path), test::live_grey_at(20), 8);
    EXPECT_EQ(fs::path(*keep.video_path).filename().string(),
              "Late show (kept 0.00.20-0.01.00).mp4");
    EXPECT_EQ(read_info(*keep.video_path).tags, std::vector<std::string>{"kept"});

    Job last = wait_job(cut(rec->id(), R"({"last":15})"));
    expect_cut(last, 15);

    Job range = wait_job(cut(rec->id(), R"({"start":30,"end":50})"));
    expect_cut(range, 20);
    EXPECT_NEAR(*test::first_frame_grey(*range.video_path), test::live_grey_at(30), 8);

    Job gone = wait_job(cut(rec->id(), R"({"start":2,"end":12})"));
    EXPECT_EQ(gone.status, "failed");
    EXPECT_EQ(gone.error,
              "That part isn't in the rewind buffer any more. It keeps the last 1 minutes.");

    // The joined buffers lived beside the recording, hidden, and went with their jobs.
    EXPECT_TRUE(joined_leftovers(save_folder()).empty());
    EXPECT_FALSE(fs::exists(rec->base().string() + ".parts/cut-" + keep.id + ".ts"));
}

// Another user renames the running recording's work folder aside and puts a folder of theirs at
// its name, each part's and buffer segment's name there a link to a video only the user may read,
// and their own chat file at the chat's name: the cuts read only what the recording holds, its
// own pictures and none of that video, and no line of their chat.
TEST_F(LiveCut, AnotherUsersFolderAtTheWorkFoldersNameIsNeverRead)
{
    const fs::path secret = dir_ / "private" / "secret.ts";
    ASSERT_TRUE(test::make_live_media(secret, 0, 60));
    fs::permissions(secret.parent_path(), fs::perms::owner_all);
    fs::permissions(secret, fs::perms::owner_read | fs::perms::owner_write);
    // The folder and chat file of theirs that take the recording's names.
    auto swap_in_theirs = [&secret](const LiveRecording& rec) {
        const fs::path work = path_with_suffix(rec.base(), ".parts");
        fs::rename(work, path_with_suffix(rec.base(), ".aside"));
        fs::create_directories(work / "buf001");
        for (const fs::path& name :
             {work / "part001.ts", work / "part002.ts", work / "buf001" / "seg000000.ts",
              work / "buf001" / "seg000001.ts"})
            test::plant_link(secret, name);
        const fs::path chat = rec.chat_file();
        fs::remove(chat);
        test::write_text(chat, R"({"type":"msg","id":"x","ts":"2026-03-01T20:01:30.000Z",)"
                               R"("user":"them","text":"their secret line"})"
                               "\n");
        for (const fs::path& theirs : {work / "buf001", work, chat})
            EXPECT_EQ(::lchown(theirs.c_str(), test::kIntruderUser, test::kIntruderUser), 0)
                << theirs;
    };

    auto rec = LiveRecording::make(save_folder(), parts_spec());
    ASSERT_TRUE(rec);
    rec->insert(manager());
    swap_in_theirs(*rec);
    Job range = wait_job(cut(rec->id(), R"({"start":4,"end":24})"));
    ASSERT_NO_FATAL_FAILURE(expect_cut(range, 20));
    EXPECT_NEAR(*test::first_frame_grey(*range.video_path), test::live_grey_at(34), 8);
    Job last = wait_job(cut(rec->id(), R"({"last":30})"));
    ASSERT_NO_FATAL_FAILURE(expect_cut(last, 30, 2 * test::kLiveKeySecs));
    EXPECT_NEAR(*test::first_frame_grey(*last.video_path), test::live_grey_at(60), 8);
    for (const Job& job : {range, last}) {
        const std::string video = job.video_path.value_or("");
        const fs::path chat = chat_path_for(fs::path(video).parent_path() / fs::path(video).stem());
        EXPECT_FALSE(fs::exists(chat) &&
                     test::read_text(chat).find("their secret") != std::string::npos);
    }

    LiveRecordingSpec buffered = buffer_spec();
    buffered.title = "Buffered show";
    auto buffer_rec = LiveRecording::make(save_folder(), buffered);
    ASSERT_TRUE(buffer_rec);
    buffer_rec->insert(manager());
    swap_in_theirs(*buffer_rec);
    Job keep = wait_job(cut(buffer_rec->id(), R"({"keep_buffer":true})"));
    ASSERT_NO_FATAL_FAILURE(expect_cut(keep, 39.75));
    EXPECT_NEAR(*test::first_frame_grey(*keep.video_path), test::live_grey_at(20), 8);
}

TEST_F(LiveCut, ABufferThatCantBeMeasuredFailsTheKeep)
{
    auto rec = LiveRecording::make(save_folder(), buffer_spec());
    ASSERT_TRUE(rec);
    for (const auto& e : fs::recursive_directory_iterator(rec->base().string() + ".parts"))
        if (e.is_regular_file())
            test::write_text(e.path(), "not a video at all");
    rec->insert(manager());

    Job keep = wait_job(cut(rec->id(), R"({"keep_buffer":true})"));
    EXPECT_EQ(keep.status, "failed");
    EXPECT_EQ(keep.error, "Couldn't read the rewind buffer.");
    Job range = wait_job(cut(rec->id(), R"({"start":30,"end":50})"));
    EXPECT_EQ(range.error, "Couldn't read the rewind buffer.");
    EXPECT_TRUE(joined_leftovers(save_folder()).empty());
    std::vector<fs::path> outputs;
    for (const auto& e : fs::recursive_directory_iterator(save_folder()))
        if (e.path().extension() == ".mp4")
            outputs.push_back(e.path());
    EXPECT_TRUE(outputs.empty());
}

TEST_F(LiveCut, BeyondTheRecordingOnEachSite)
{
    // Only the fake yt-dlp and loopback are reached, whatever the archive job does.
    test::ScopedEnv ytdlp("KAVRE_YTDLP", std::string("/bin/false"));
    test::ScopedEnv twitch("KAVRE_TWITCH_WEB", std::string("http://127.0.0.1:9"));
    test::ScopedEnv youtube("KAVRE_YOUTUBE_WEB", std::string("http://127.0.0.1:9"));
    struct Site {
        std::string platform;
        std::optional<std::string> stream_id;
    };
    std::map<std::string, std::string> ids;
    for (const Site& site : {Site{"twitch", "1"}, Site{"youtube", "a b&c"}, Site{"youtube", {}},
                             Site{"rumble", "1"}, Site{"someplace", "1"}}) {
        RecordingHandle h;
        RecordingInfo info = new_recording_info(utc_now());
        info.platform = site.platform;
        info.channel_display = "C";
        info.title = "T";
        info.stream_id = site.stream_id;
        info.stream_started_at = test::live_stream_start();
        Part p;
        p.video_secs = 30;
        info.parts = {p};
        info.sync_points = {{0, test::live_stream_start() + std::chrono::seconds(100),
                             test::live_stream_start() + std::chrono::seconds(101)}};
        h.base = save_folder() / "C" / "T";
        h.record->info = info;
        manager().insert_recording(info.id, h);
        ids[site.platform + (site.stream_id ? "" : "-no-id")] = info.id;
    }
    const std::string before = R"({"start":10,"end":50,"stream_clock":true})";

    std::string archive = cut(ids["twitch"], before);
    ASSERT_FALSE(archive.starts_with("err:")) << archive;
    auto job_id = archive.substr(1, archive.size() - 2);
    ASSERT_TRUE(job(job_id));
    EXPECT_EQ(job(job_id)->kind, "live");
    EXPECT_EQ(job(job_id)->secs, 40);
    // The lookup's listing fails: the job ends before the test does.
    EXPECT_EQ(wait_job(archive).status, "failed");

    EXPECT_EQ(cut(ids["youtube"], before),
              "err:YouTube only allows that part after the stream ends.");
    EXPECT_EQ(
        cut(ids["youtube-no-id"], R"({"start":10,"end":50,"stream_clock":true,"after_end":true})"),
        "err:Kavre doesn't know this stream's video");
    EXPECT_EQ(cut(ids["youtube"], R"([null,10,50,false,true,true])"), R"("")");
    auto pending = load_pending_cuts(pending_cuts_path());
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(pending[0].url, "http://127.0.0.1:9/watch?v=a%20b%26c");
    EXPECT_EQ(pending[0].start, 10);
    EXPECT_EQ(pending[0].end, 50);
    EXPECT_EQ(pending[0].platform, "youtube");
    EXPECT_EQ(pending[0].created_at, clock_.now());
    EXPECT_EQ(pending[0].id.size(), 36u);

    EXPECT_EQ(cut(ids["rumble"], before), "err:Rumble: not available yet.");
    EXPECT_EQ(cut(ids["someplace"], before), "err:this site: not available yet.");
    // No job but the archive cut's was made.
    EXPECT_EQ(core_->jobs()->newest_first().size(), 1u);
}

TEST_F(LiveCut, RefusalsInTheirOrder)
{
    auto add = [&](auto edit) {
        RecordingHandle h;
        RecordingInfo info = new_recording_info(utc_now());
        info.platform = "twitch";
        info.stream_started_at = test::live_stream_start();
        Part p;
        p.video_secs = 3723.4;
        info.parts = {p};
        info.sync_points = {{0, test::live_stream_start(), test::live_stream_start()}};
        edit(info, h);
        h.base = save_folder() / "x";
        h.record->info = info;
        manager().insert_recording(info.id, h);
        return info.id;
    };
    const std::string plain = add([](RecordingInfo&, RecordingHandle&) {});
    const std::string ended =
        add([](RecordingInfo&, RecordingHandle& h) { h.finished->store(true); });
    const std::string no_clock =
        add([](RecordingInfo& i, RecordingHandle&) { i.stream_started_at.reset(); });
    const std::string converting =
        add([](RecordingInfo& i, RecordingHandle&) { i.status = RecordingStatus::Converting; });
    const std::string empty =
        add([](RecordingInfo& i, RecordingHandle&) { i.parts[0].video_secs = 0.9; });
    const std::string no_parts = add([](RecordingInfo& i, RecordingHandle&) { i.parts.clear(); });

    struct Case {
        std::string id;
        std::string req;
        std::string answer;
    };
    const std::string gone = "err:That recording isn't running any more. Cut it from the Library.";
    const std::string no_clock_text =
        "err:Kavre doesn't know when this stream started, so it can't use the stream's clock.";
    const Case cases[] = {
        {"no-such-id", R"({"last":10})", gone},
        {ended, R"({"last":10})", gone},
        {no_clock, R"({"start":1,"end":5,"stream_clock":true})", no_clock_text},
        {plain, R"({"end":5,"stream_clock":true})", "err:Pick a start and an end time."},
        {plain, R"({"start":5,"end":5.5,"stream_clock":true})",
         "err:A cut has to be at least a second long."},
        {converting, R"({"last":10})",
         "err:This recording is being finished. Cut it from the Library once it's done."},
        {empty, R"({"last":10})", "err:Nothing has been recorded yet."},
        {no_parts, R"({"keep_buffer":true})", "err:Nothing has been recorded yet."},
        {plain, R"({"keep_buffer":true,"last":0.5})",
         "err:This recording keeps everything already."},
        {plain, R"({"last":0.5})", "err:Pick how much to cut"},
        {plain, R"({"last":3600.5})", "err:Pick how much to cut"},
        {plain, R"({"start":3723.4,"end":4000})", "err:The broadcast is only 1:02:03 long."},
        // Both ends count as -1, which the range check takes for a missing start.
        {plain, R"({})", "err:Pick a start and an end time."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id + " " + c.req);
        EXPECT_EQ(cut(c.id, c.req), c.answer);
    }
    // Requests the reader refuses: the router's invalid-argument text with the reader's.
    EXPECT_NE(cut(plain, R"({"last":1,"last":2})").find("duplicate field `last`"),
              std::string::npos);
    for (const char* bad :
         {R"([1,2,3,false,false,false,false])", R"({"keep_buffer":1})", R"("last")"}) {
        SCOPED_TRACE(bad);
        std::string answer = cut(plain, bad);
        EXPECT_TRUE(answer.starts_with("err:invalid args `req` for command `cut_recording`"))
            << answer;
    }
    EXPECT_TRUE(core_->jobs()->newest_first().empty());

    // A range past the end is accepted; the job counts what was recorded.
    std::string answer = cut(plain, R"({"start":3700,"end":5000.5})");
    auto j = job(answer.substr(1, answer.size() - 2));
    ASSERT_TRUE(j) << answer;
    EXPECT_NEAR(j->secs, 23.4, 1e-9);
    EXPECT_EQ(wait_job(answer).status, "failed"); // the recording has no files
}

TEST(LiveCutFiles, StaleJoinedBuffersAreSweptFromTheLibrary)
{
    test::TempDir dir;
    Settings s = settings_default();
    s.save_folder = dir / "videos";
    test::write_text(s.save_folder / ".kavre-cut-1.ts", "x");
    test::write_text(s.save_folder / "a" / "b" / ".kavre-cut-2.ts", "x");
    test::write_text(s.save_folder / "a" / "keep.ts", "x");
    test::write_text(s.save_folder / "a" / ".kavre-cut-3.tsx", "x");
    test::write_text(s.save_folder / "a" / "rec.parts" / ".kavre-cut-4.ts", "x");
    EXPECT_EQ(remove_stale_cut_files(s), 2u);
    EXPECT_FALSE(fs::exists(s.save_folder / ".kavre-cut-1.ts"));
    EXPECT_FALSE(fs::exists(s.save_folder / "a" / "b" / ".kavre-cut-2.ts"));
    EXPECT_TRUE(fs::exists(s.save_folder / "a" / "keep.ts"));
    EXPECT_TRUE(fs::exists(s.save_folder / "a" / ".kavre-cut-3.tsx"));
    EXPECT_TRUE(fs::exists(s.save_folder / "a" / "rec.parts" / ".kavre-cut-4.ts"));
    EXPECT_EQ(joined_buffer_path(s.save_folder / "a" / "rec", "j1"),
              s.save_folder / "a" / ".kavre-cut-j1.ts");
}

} // namespace
} // namespace kavre
