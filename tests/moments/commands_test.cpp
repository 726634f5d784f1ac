// recording_moments and save_moment_clip through the router, over real recordings: MP4s made by
// Debian's ffmpeg, information files and chat files written by the program's own writers.
#include "commands/core.hpp"
#include "moments/moments.hpp"

#include "app/activity_events.hpp"
#include "app/folders.hpp"
#include "app/json_reader.hpp"
#include "chat/chat_file.hpp"
#include "chat/chat_reader.hpp"
#include "commands/settings_commands.hpp"
#include "moments/moments_fixture.hpp"
#include "support/core_fixture.hpp"
#include "support/intruders.hpp"
#include "support/noted_priority.hpp"
#include "support/scoped_env.hpp"
#include "support/tools_fixture.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <sys/stat.h>

namespace kavre {
namespace {

namespace fs = std::filesystem;

// 60 s of testsrc2 and a sine, H.264 with a keyframe every 2 s (25 frames a second), AAC.
const fs::path& test_video()
{
    // Made on the first call and shared by the tests after it, since encoding is slow. The folder
    // is declared before the path so that it exists when ffmpeg writes into it, and it lasts until
    // the process ends.
    static test::TempDir dir;
    static const fs::path video = [] {
        // A keyframe interval fixed at 50 frames, with scene cut detection off, puts keyframes at
        // 0, 2, 4 s and so on. The clip tests rely on this: a cut asked for at 11.2 s has to begin
        // at exactly 10 s.
        const fs::path out = dir / "source.mp4";
        Command cmd(test::debian_tool("ffmpeg"), {"-hide_banner",
                                                  "-loglevel",
                                                  "error",
                                                  "-f",
                                                  "lavfi",
                                                  "-i",
                                                  "testsrc2=size=160x120:rate=25",
                                                  "-f",
                                                  "lavfi",
                                                  "-i",
                                                  "sine=frequency=440:sample_rate=44100",
                                                  "-t",
                                                  "60",
                                                  "-c:v",
                                                  "libx264",
                                                  "-preset",
                                                  "ultrafast",
                                                  "-g",
                                                  "50",
                                                  "-keyint_min",
                                                  "50",
                                                  "-sc_threshold",
                                                  "0",
                                                  "-pix_fmt",
                                                  "yuv420p",
                                                  "-c:a",
                                                  "aac",
                                                  "-shortest",
                                                  out.string()});
        auto run = run_output_blocking(std::move(cmd));
        // An ASSERT can't be used in a lambda that returns a value, so a failed run is reported
        // and the path is returned all the same.
        EXPECT_TRUE(run && run->status.success()) << (run ? run->err : run.error().full_text());
        return out;
    }();
    return video;
}

// Holds both lengths because the file's duration also covers the audio, while the frame count
// tells exactly how much video was kept.
struct Probe {
    bool first_is_key = false;
    double duration = 0;       // of the file
    double video_duration = 0; // its video frames at 25 a second
    std::string streams;       // codec types in order
};

// Runs ffprobe three times: for the container's duration and stream types, for the number of video
// packets, and for whether the first video frame is a keyframe. A run that can't start is a test
// failure and leaves its fields at their defaults.
Probe probe(const fs::path& clip)
{
    Probe p;
    auto run = run_output_blocking(
        Command(test::debian_tool("ffprobe"),
                {"-v", "error", "-show_entries", "format=duration:stream=codec_type", "-of",
                 "default=nw=1", clip.string()}));
    EXPECT_TRUE(run && run->status.success());
    if (!run)
        return p;
    std::istringstream lines(run->out);
    for (std::string line; std::getline(lines, line);) {
        // The numbers 11 and 9 are the lengths of the two prefixes. Each type is followed by a
        // comma, so a normal clip gives "video,audio,".
        if (line.starts_with("codec_type="))
            p.streams += line.substr(11) + ",";
        if (line.starts_with("duration="))
            p.duration = std::stod(line.substr(9));
    }
    // The video's packets: their count in frames is the video's length.
    auto packets = run_output_blocking(Command(
        test::debian_tool("ffprobe"), {"-v", "error", "-select_streams", "v", "-show_entries",
                                       "packet=pts_time", "-of", "csv", clip.string()}));
    EXPECT_TRUE(packets && packets->status.success());
    // One line per packet and one packet per frame: 280 lines are 11.2 s.
    if (packets)
        p.video_duration =
            static_cast<double>(std::count(packets->out.begin(), packets->out.end(), '\n')) / 25.0;
    // The interval "%+#1" stops ffprobe after one packet, so the key_frame value found belongs to
    // the clip's first frame.
    auto frame = run_output_blocking(
        Command(test::debian_tool("ffprobe"),
                {"-v", "error", "-select_streams", "v", "-read_intervals", "%+#1", "-show_entries",
                 "frame=key_frame", "-of", "default=nw=1", clip.string()}));
    EXPECT_TRUE(frame && frame->status.success());
    p.first_is_key = frame && frame->out.find("key_frame=1") != std::string::npos;
    return p;
}

// Runs the commands against a core with test settings. start() sends a command and returns at
// once, and finish() waits for its answer, so a test can have two commands under way together.
// add_recording() puts a recording into the save folder, where the commands find it by the id in
// its information file.
class MomentsCommands : public test::CoreFixture {
protected:
    void SetUp() override { make_core(test_settings()); }

    std::shared_ptr<test::AnswerSlot> start(std::string name, std::string args)
    {
        return test::dispatch_command(core_->router(), std::move(name), std::move(args));
    }
    std::string finish(const std::shared_ptr<test::AnswerSlot>& slot)
    {
        return test::await_answer(rt_.executor(), slot);
    }

    // A recording in the save folder: its information file, its video and, when given, its chat.
    fs::path add_recording(const std::string& name, RecordingInfo info,
                           const std::optional<std::vector<ChatLine>>& chat = std::nullopt)
    {
        // `info` is a copy: the caller's record keeps its own file names, and the file written to
        // disk names the video.
        info.files.video = name + ".mp4";
        const fs::path base = dir_ / "videos" / name;
        fs::create_directories(base.parent_path());
        EXPECT_TRUE(write_recording_info(fs::path(base.string() + ".json"), info));
        // Each recording gets its own copy of the video, so a test can delete it without harm to
        // the shared one.
        fs::copy_file(test_video(), base.string() + ".mp4");
        // An empty list still writes a file with its header, while no list writes no file. The
        // commands answer these two cases differently.
        if (chat) {
            chat::Header h;
            h.platform = "twitch";
            h.channel = "someone";
            h.recording_id = info.id;
            h.created_at = test::kStart;
            EXPECT_TRUE(write_chat_lines_file(base.string() + ".chat.jsonl", h, *chat));
        }
        return base;
    }

    // A command answers with JSON, so an expected path has to be quoted and escaped the same way
    // before the texts are compared.
    static std::string quoted_path(const fs::path& p)
    {
        std::string out;
        json::append_quoted(out, p.string());
        return out;
    }
};

// Steady chat with one burst of 20 messages at 301 s and a raid 6 s before it, enough for exactly
// one moment with a note. The moderation and connection lines are no chat messages and must do no
// harm.
std::vector<ChatLine> lively_chat()
{
    std::vector<ChatLine> lines;
    test::steady_chat(lines, 0, 600, 2);
    test::burst(lines, 301, 20, "what a play");
    lines.push_back(test::event(295, "raid"));
    chat::Moderation mod;
    mod.ts = test::after(10);
    mod.recv = mod.ts;
    mod.action = "timeout";
    lines.push_back(mod);
    lines.push_back(chat::Connected{test::after(0)});
    return lines;
}

TEST_F(MomentsCommands, AnswersTheMomentsOfARecordingsChat)
{
    const RecordingInfo info = test::moments_recording(600);
    const fs::path base = add_recording("Evening stream", info, lively_chat());
    // An invalid line among good ones and a torn last line: passed over.
    {
        // The inner block closes the stream, which flushes both lines to the file before it is
        // read below.
        std::ofstream out(base.string() + ".chat.jsonl", std::ios::app | std::ios::binary);
        out << "{\"type\":\"msg\",\"oops\n"
            << R"({"type":"msg","id":"torn","ts":"2024-)";
    }
    auto lines = read_chat_file(base.string() + ".chat.jsonl");
    ASSERT_TRUE(lines);
    const MomentsResult expected = find_moments(info, lines->lines);
    // These values are written out by hand, so the comparison with the command's answer doesn't
    // rest on find_moments alone. Of "what a play" just "play" is among the top words, once for
    // each of the 20 messages.
    ASSERT_EQ(expected.moments.size(), 1u);
    EXPECT_EQ(expected.moments[0].note, "a raid");
    EXPECT_EQ(expected.moments[0].top, (std::vector<std::pair<std::string, std::uint64_t>>{
                                           {"play", 20}, {"hello", 4}, {"there", 4}}));
    EXPECT_EQ(call("recording_moments", R"({"id":"rec-1"})"), serialize_moments_result(expected));
}

TEST_F(MomentsCommands, RecordingsWithoutUsableChat)
{
    // Each recording gets an id of its own because the fixture gives them all the same one, and
    // the commands look recordings up by id.
    RecordingInfo without = test::moments_recording(600);
    without.id = "no-chat";
    add_recording("No chat", without);
    RecordingInfo folder = test::moments_recording(600);
    folder.id = "folder-chat";
    const fs::path base = add_recording("Folder chat", folder);
    // A folder in place of the chat file exists but can't be read, so the answer is an error. A
    // chat file that isn't there is a normal result with an empty_reason.
    fs::create_directories(base.string() + ".chat.jsonl");
    RecordingInfo header_only = test::moments_recording(600);
    header_only.id = "header-only";
    add_recording("Header only", header_only, std::vector<ChatLine>{});

    struct Case {
        std::string args, answer;
    };
    // Answers starting with "err:" are failures. The two recordings without usable chat still
    // report their duration of 600 s, with empty lists.
    const Case kCases[] = {
        {R"({"id":"no-chat"})",
         R"({"duration":600.0,"messages":0,"timeline":[],"moments":[],"empty_reason":"No chat )"
         R"(was saved for this recording, so there's nothing to find moments from."})"},
        {R"({"id":"header-only"})",
         R"({"duration":600.0,"messages":0,"timeline":[],"moments":[],"empty_reason":"Not )"
         R"(enough chat to find moments."})"},
        {R"({"id":"folder-chat"})",
         "err:Couldn't read the chat file: Is a directory (os error 21)"},
        {R"({"id":"elsewhere"})", "err:Couldn't find that recording"},
        {"{}", "err:invalid args `id` for command `recording_moments`: command recording_moments "
               "missing required key id"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.args);
        EXPECT_EQ(call("recording_moments", c.args), c.answer);
    }
}

TEST_F(MomentsCommands, UpperCaseInformationFileHasNoChat)
{
    const RecordingInfo info = test::moments_recording(600);
    const fs::path base = add_recording("Upper", info, lively_chat());
    // The chat file stays beside the renamed file, yet it isn't found: the chat's path comes from
    // an information file name that ends in lower-case ".json".
    fs::rename(base.string() + ".json", base.string() + ".JSON");
    auto r = moments_task(info, base.string() + ".JSON");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->empty_reason,
              "No chat was saved for this recording, so there's nothing to find moments from.");
    EXPECT_EQ(r->duration, 600.0);
}

TEST_F(MomentsCommands, ClipsStartOnAKeyframeAndTakeTheNextFreeName)
{
    test::ScopedEnv ffmpeg("KAVRE_FFMPEG", test::debian_tool("ffmpeg").string());
    const fs::path base = add_recording("Evening stream", test::moments_recording(60));
    const fs::path folder = base.parent_path();
    // The start of 11.2 s appears in the name as whole seconds, with hyphens between hours,
    // minutes and seconds. The same request three times has to number the later files and leave
    // the earlier ones alone.
    const std::vector<std::string> names = {"Evening stream (clip 0-00-11).mp4",
                                            "Evening stream (clip 0-00-11) 2.mp4",
                                            "Evening stream (clip 0-00-11) 3.mp4"};
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        EXPECT_EQ(call("save_moment_clip", R"({"id":"rec-1","start":11.2,"end":21.2})"),
                  quoted_path(folder / name));
        // The clip is written under the ".part" name first, and that name must be gone once the
        // command has answered.
        EXPECT_FALSE(fs::exists(folder / (name + ".part")));
        const Probe p = probe(folder / name);
        EXPECT_EQ(p.streams, "video,audio,");
        EXPECT_TRUE(p.first_is_key);
        // From the keyframe at 10 s: the asked 10 s and the 1.2 s lead, within a frame.
        EXPECT_NEAR(p.video_duration, 11.2, 0.04);
    }
    EXPECT_TRUE(test::log_lines().back() == "[info] saved clip " + (folder / names[2]).string());

    // An end past the video's length goes to ffmpeg unchanged.
    EXPECT_EQ(call("save_moment_clip", R"({"id":"rec-1","start":0,"end":600})"),
              quoted_path(folder / "Evening stream (clip 0-00-00).mp4"));
    // The request for 600 s is just within the allowed length, and the clip simply ends with the
    // 60 s of video.
    EXPECT_NEAR(probe(folder / "Evening stream (clip 0-00-00).mp4").duration, 60.0, 0.1);
}

// A clip shares the processors and the disk with recordings: its ffmpeg gives way to their
// captures.
TEST_F(MomentsCommands, AClipGivesWayToCaptures)
{
    // A wrapper that notes the priority it was started with and stands in for ffmpeg.
    const test::PriorityNotingTool ffmpeg(dir_.path(), "ffmpeg", test::debian_tool("ffmpeg"));
    test::ScopedEnv use_ffmpeg("KAVRE_FFMPEG", ffmpeg.path().string());
    const fs::path base = add_recording("Evening stream", test::moments_recording(60));
    EXPECT_EQ(call("save_moment_clip", R"({"id":"rec-1","start":30,"end":40})"),
              quoted_path(base.parent_path() / "Evening stream (clip 0-00-30).mp4"));
    // Comparing the whole list also shows that one save started ffmpeg once.
    EXPECT_EQ(ffmpeg.notes(), std::vector<std::string>{test::background_priority_note()});
    // The Activity view's line links to the recording, as the clip lies beside its video.
    const auto told = read_activity_events(activity_file());
    ASSERT_FALSE(told.empty());
    // The time of the event can't be known beforehand, so it is taken from the event itself and
    // the other fields are compared.
    EXPECT_EQ(told.back(), (ActivityEvent{told.back().at, "clip", "Saved a clip of Someone",
                                          "Evening stream", "rec-1"}));
}

TEST_F(MomentsCommands, AClipWhosePartIsTakenFromUnderFfmpegIsNotSaved)
{
    // A link renamed over the clip's ".part" once it is made: ffmpeg writes the file made for it,
    // and the save fails rather than naming the link the clip.
    test::ScopedEnv ffmpeg("KAVRE_FFMPEG", test::debian_tool("ffmpeg").string());
    const fs::path base = add_recording("Evening stream", test::moments_recording(60));
    const fs::path folder = base.parent_path();
    const std::string name = "Evening stream (clip 0-00-30).mp4";
    const fs::path outside = dir_ / "outside";
    fs::create_directories(outside);
    std::string answer;
    {
        // The intruder has to be in place before the command starts, and its findings are read
        // before it goes out of scope. left_alone() checks that the save did nothing to what the
        // link points at.
        test::LinkRenamedOver intruder(folder, name + ".part", outside);
        answer = call("save_moment_clip", R"({"id":"rec-1","start":30,"end":40})");
        EXPECT_EQ(intruder.renamed_over(), folder / (name + ".part"));
        EXPECT_TRUE(intruder.left_alone());
    }
    EXPECT_EQ(answer, "err:couldn't save the clip: \"" + (folder / (name + ".part")).string() +
                          "\" was replaced while ffmpeg wrote it");
    // symlink_status looks at the link itself. A plain exists() would follow it and miss a link
    // whose target is gone.
    EXPECT_FALSE(fs::exists(fs::symlink_status(folder / name)));
    EXPECT_FALSE(fs::exists(fs::symlink_status(folder / (name + ".part"))));
}

TEST_F(MomentsCommands, TwoSavesAtOnceGetTwoNames)
{
    test::ScopedEnv ffmpeg("KAVRE_FFMPEG", test::debian_tool("ffmpeg").string());
    const fs::path base = add_recording("Evening stream", test::moments_recording(60));
    auto a = start("save_moment_clip", R"({"id":"rec-1","start":30,"end":40})");
    // Sent before the first answer is awaited, so both saves want the same name while neither clip
    // need exist yet. A free name has to be claimed and not just looked up.
    auto b = start("save_moment_clip", R"({"id":"rec-1","start":30,"end":40})");
    const std::string first = finish(a);
    const std::string second = finish(b);
    const fs::path folder = base.parent_path();
    // Either save may get the plain name, so the answers are compared as a set.
    const std::set<std::string> answers{first, second};
    EXPECT_EQ(answers,
              (std::set<std::string>{quoted_path(folder / "Evening stream (clip 0-00-30).mp4"),
                                     quoted_path(folder / "Evening stream (clip 0-00-30) 2.mp4")}));
    // Two complete videos show that the saves didn't write into each other's file.
    EXPECT_EQ(probe(folder / "Evening stream (clip 0-00-30).mp4").streams, "video,audio,");
    EXPECT_EQ(probe(folder / "Evening stream (clip 0-00-30) 2.mp4").streams, "video,audio,");
}

TEST_F(MomentsCommands, ClipRefusals)
{
    const fs::path script = dir_ / "ffmpeg";
    const fs::path marker = dir_ / "ffmpeg-ran";
    auto fake = [&](const std::string& body) {
        test::write_text(script, "#!/bin/sh\ntouch '" + marker.string() + "'\n" + body);
        fs::permissions(script, fs::perms::owner_all);
    };
    test::ScopedEnv ffmpeg("KAVRE_FFMPEG", script.string());
    const fs::path base = add_recording("Evening stream", test::moments_recording(60));
    const fs::path folder = base.parent_path();
    // Its information file stays, so the id is found and the check for the video is what fails.
    RecordingInfo gone = test::moments_recording(60);
    gone.id = "gone";
    const fs::path gone_base = add_recording("Gone", gone);
    fs::remove(gone_base.string() + ".mp4");

    struct Case {
        std::string script, args, answer;
    };
    const std::string range_text = "err:A clip has to be between a moment and 10 minutes long";
    // The first three lie just over 10 minutes, at zero length and before the video's start. A
    // script that exits with 0 but writes no clip fails as well, so the exit status alone doesn't
    // count as success. The last case prints two lines: the answer takes the last one, without its
    // CRLF.
    const Case kCases[] = {
        {"exit 1", R"({"id":"rec-1","start":0,"end":600.001})", range_text},
        {"exit 1", R"({"id":"rec-1","start":5,"end":5})", range_text},
        {"exit 1", R"({"id":"rec-1","start":-1,"end":5})", range_text},
        {"exit 1", R"({"id":"nobody","start":1,"end":5})", "err:Couldn't find that recording"},
        {"exit 1", R"({"id":"gone","start":1,"end":5})", "err:The video file is missing"},
        {"exit 1", R"({"id":"rec-1","start":1,"end":5})",
         "err:ffmpeg couldn't cut the clip: unknown error"},
        {"exit 0", R"({"id":"rec-1","start":1,"end":5})",
         "err:ffmpeg couldn't cut the clip: unknown error"},
        {"echo 'first' >&2; printf 'file:x: Invalid data\\r\\n' >&2; exit 1",
         R"({"id":"rec-1","start":1,"end":5})",
         "err:ffmpeg couldn't cut the clip: file:x: Invalid data"},
    };
    // Counted beforehand, so events that are already in the file don't matter.
    std::size_t told_failures = read_activity_events(activity_file()).size();
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.args + " " + c.script);
        fake(c.script);
        // Taken away each time, or a marker from the case before would look like a run in this
        // one.
        fs::remove(marker);
        EXPECT_EQ(call("save_moment_clip", c.args), c.answer);
        // Worked out from the expected answer: the text "ffmpeg couldn't" occurs just in the cases
        // where the script was started.
        const bool ran = c.answer.find("ffmpeg couldn't") != std::string::npos;
        EXPECT_EQ(fs::exists(marker), ran);
        // A clip that ffmpeg failed is an Activity view line; a refused one never started.
        const auto told = read_activity_events(activity_file());
        told_failures += ran ? 1 : 0;
        EXPECT_EQ(told.size(), told_failures);
        if (ran) {
            EXPECT_EQ(told.back().kind, "cut_failed");
            EXPECT_EQ(told.back().text, "Clip of Someone failed");
            // The Activity line keeps the same message as the answer, without the "err:" in front.
            EXPECT_EQ("err:" + told.back().detail, c.answer);
            EXPECT_EQ(told.back().recording, "rec-1");
        }
        // Nothing is left behind: no clip, no part.
        std::vector<std::string> left;
        // Looking for "(clip" finds finished clips and their ".part" files alike, whatever number
        // they carry.
        for (const auto& e : fs::directory_iterator(folder))
            if (e.path().filename().string().find("(clip") != std::string::npos)
                left.push_back(e.path().filename().string());
        // The message after << is evaluated only when the check fails, so front() is never called
        // on an empty list.
        EXPECT_TRUE(left.empty()) << left.front();
    }
}

TEST_F(MomentsCommands, LongNamesAreCutToAStemWithoutTrailingSpace)
{
    const fs::path script = dir_ / "ffmpeg";
    // Writes a video into its output (the last argument, after "file:").
    test::write_text(script, "#!/bin/sh\nfor last; do :; done\ncat '" + test_video().string() +
                                 "' > \"${last#file:}\"\n");
    fs::permissions(script, fs::perms::owner_all);
    test::ScopedEnv ffmpeg("KAVRE_FFMPEG", script.string());
    // The cut falls within the three spaces after the 117 letters. The spaces left at the end are
    // dropped, and the one in the expected name belongs to " (clip".
    const std::string name = std::string(117, 'x') + "   " + std::string(30, 'y');
    const fs::path base = add_recording(name, test::moments_recording(60));
    // 3725.4 s is 1 h, 2 min and 5 s. The video is just 60 s long, but the script copies it whole
    // whatever start it is given.
    EXPECT_EQ(call("save_moment_clip", R"({"id":"rec-1","start":3725.4,"end":3730})"),
              quoted_path(base.parent_path() / (std::string(117, 'x') + " (clip 1-02-05).mp4")));
    // Rounding comes before the split into fields: 59.5 becomes 60 s and carries into the minutes,
    // so "0-00-60" can't appear.
    EXPECT_EQ(format_clip_offset(59.5), "0-01-00");
    EXPECT_EQ(format_clip_offset(-3), "0-00-00");
    // Too large for an integer, so it stops at the largest 64-bit unsigned value,
    // 18446744073709551615 s, which is 5124095576030431 h and 15 s. Negative offsets stop at 0.
    EXPECT_EQ(format_clip_offset(1e300), "5124095576030431-00-15");
}

} // namespace
} // namespace kavre
