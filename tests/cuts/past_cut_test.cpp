/*
 * Checks cuts of past broadcasts, first the parsing of a request and then whole jobs from the
 * request to the saved file. A job test usually writes a shell script that stands in for yt-dlp,
 * starts the cut, waits for its job to end, and then compares the job's status, note and error,
 * the files under the save folder and the decoded pictures with what the span calls for. The media
 * are served by the suite the fixture derives from, so the fixture's own setup has to run after
 * that one. The script must be in place before the job starts, and a later script replaces the
 * earlier one within the same test.
 */
#include "cuts/past_cut.hpp"

#include "app/json_reader.hpp"
#include "cuts/cut_intruders.hpp"
#include "cuts/cut_names.hpp"
#include "cuts/job_watch.hpp"
#include "cuts/save_failure.hpp"
#include "library/recording_info.hpp"
#include "support/cut_media.hpp"
#include "support/intruders.hpp"
#include "support/log_to_temp.hpp"
#include "support/run_result.hpp"
#include "support/served_vod_suite.hpp"
#include "support/temp_dir.hpp"
#include "support/tools_fixture.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <set>
#include <unistd.h>

namespace kavre {
namespace {

namespace fs = std::filesystem;

// The information file sits beside the video under the same stem. Only what follows the last dot
// is replaced, so the dots in a name such as "x (cut 0.00.03-0.00.20).mp4" survive and give "x
// (cut 0.00.03-0.00.20).json".
fs::path info_path_for_test(const fs::path& video)
{
    fs::path p = video;
    p.replace_extension(".json");
    return p;
}

// Both the object form and the array form go through this one call, so a difference in outcome
// between them comes from read_past_cut and not from how the test reads.
Result<PastCut> read(std::string_view json)
{
    return json::read_document<PastCut>(json, [](json::Reader& r) { return read_past_cut(r); });
}

TEST(PastCutRequest, ObjectAndArrayForms)
{
    // The "extra" key isn't part of a request and holds an array, so this also shows that an
    // unknown member is skipped together with its nested value.
    auto object = read(R"({"url":"https://x.example/v","platform":"kick","start":1,"end":2.5,)"
                       R"("mode":"exact","chat":true,"quality":"720p","extra":[1]})");
    ASSERT_TRUE(object.ok()) << object.error().full_text();
    EXPECT_EQ(object->mode, CutMode::Exact);
    EXPECT_EQ(object->end, 2.5);
    EXPECT_EQ(object->quality, "720p");

    // The quality is the optional seventh element: six elements leave it unset, and an explicit
    // null in seventh place is accepted too.
    auto six = read(R"(["https://x.example/v","twitch",0,10,"fast",false])");
    ASSERT_TRUE(six.ok()) << six.error().full_text();
    EXPECT_EQ(six->quality, std::nullopt);
    auto seven = read(R"(["https://x.example/v","twitch",0,10,"fast",false,null])");
    ASSERT_TRUE(seven.ok());

    // In order: a mode in the wrong case, a missing end, a repeated key, a number given as a
    // string, a mode given as an object, and an array one element short. Each has to be refused,
    // not repaired or filled in with a default.
    for (const char* bad :
         {R"({"url":"u","platform":"p","start":0,"end":1,"mode":"Fast","chat":true})",
          R"({"url":"u","platform":"p","start":0,"mode":"fast","chat":true})",
          R"({"url":"u","url":"v","platform":"p","start":0,"end":1,"mode":"fast","chat":true})",
          R"({"url":"u","platform":"p","start":"0","end":1,"mode":"fast","chat":true})",
          R"({"url":"u","platform":"p","start":0,"end":1,"mode":{"fast":null},"chat":true})",
          R"(["u","p",0,1,"fast"])"}) {
        EXPECT_FALSE(read(bad).ok()) << bad;
    }
    // Site keys are matched with their case, so "Twitch" falls back to the entry for other sites
    // while "youtube" finds its own.
    EXPECT_EQ(past_cut_site("Twitch").key, "other");
    EXPECT_EQ(past_cut_site("Twitch").display, "this site");
    EXPECT_EQ(past_cut_site("youtube").display, "YouTube");
}

class PastCutJob : public test::ServedVodSuite {
protected:
    void SetUp() override
    {
        test::ServedVodSuite::SetUp();
        // A fatal assertion in the base only returns from the base's SetUp, so without this check
        // the setup would carry on with a suite that isn't ready.
        if (HasFatalFailure())
            return;
        settings_.save_folder = save_.path();
        settings_.naming_pattern = "{channel}/{title}";
        settings_.default_quality = "best";
    }
    // Returns at once with the job's id, or with the refusal if the request never became a job.
    // Tests of refusals and of two cuts at the same time use this instead of run, which waits.
    Result<std::string> start(PastCut req)
    {
        return cut_past(rt_.executor(), jobs_.list, tools_.path(), settings_, std::move(req));
    }
    // Starts a cut and blocks until its job has ended. A refused request is recorded as a test
    // failure and gives a default Job, so the caller can still read its fields. The message after
    // the expectation is evaluated only when it fails, so error() isn't asked of a result that
    // succeeded.
    Job run(PastCut req)
    {
        auto id = start(std::move(req));
        EXPECT_TRUE(id.ok()) << id.error().full_text();
        return id.ok() ? jobs_.wait_end(*id) : Job{};
    }
    // Every file under the save folder, relative, sorted.
    std::vector<std::string> saved_files()
    {
        std::vector<std::string> out;
        // The walk yields folders as well as files, so a channel's folder counts as an entry: a
        // cut that left only its folder shows up as the single entry "C".
        for (const auto& e : fs::recursive_directory_iterator(save_.path()))
            out.push_back(fs::relative(e.path(), save_.path()).string());
        // Directory iteration has no fixed order, and the tests compare this list with literal
        // ones.
        std::sort(out.begin(), out.end());
        return out;
    }
    // A fake yt-dlp that answers `answer` and, for the chat run, copies `replay` into its
    // working folder and writes down its arguments and that folder.
    void fake_ytdlp(const std::string& answer, const std::string& replay = "")
    {
        // The answer goes into a file that the script prints with cat, so quotes, dollar signs and
        // percent signs in the JSON never pass through the shell's own parsing.
        test::write_text(fake_ / "out", answer);
        // With no replay given this file is empty, and the script's -s test treats an empty file
        // as no replay: the chat run then prints an error and exits with 1. That is how a test
        // asks for a chat failure.
        test::write_text(fake_ / "replay", replay);
        // The spaces around $* let the pattern match --skip-download as a whole argument wherever
        // it stands, even first or last. That argument marks the chat run; any other call prints
        // the answer. The two kinds of run write their arguments to different files, one argument
        // per line, so neither overwrites the other's record.
        test::write_text(fake_ / "yt-dlp", "#!/bin/sh\nd='" + fake_.path().string() + "'\n" +
                                               R"(case " $* " in
  *" --skip-download "*)
    for a in "$@"; do printf '%s\n' "$a"; done > "$d/chat-args"
    pwd > "$d/chat-cwd"
    if [ -s "$d/replay" ]; then cp "$d/replay" chat.live_chat.json; exit 0; fi
    echo "ERROR: no chat here" >&2; exit 1;;
esac
for a in "$@"; do printf '%s\n' "$a"; done > "$d/args"
cat "$d/out"
)");
        fs::permissions(fake_ / "yt-dlp", fs::perms::owner_all);
        // emplace destroys the earlier override before it builds the next, so a test can call this
        // again with another answer.
        env_.emplace("KAVRE_YTDLP", (fake_ / "yt-dlp").string());
    }
    // Leaves the quality unset. A test that wants a particular one sets it on the returned request
    // before running it.
    PastCut request(const std::string& url, const std::string& platform, double start, double end,
                    CutMode mode, bool chat)
    {
        return PastCut{url, platform, start, end, mode, chat, std::nullopt};
    }

    test::LogToTemp log_;
    test::TempDir save_;
    test::TempDir fake_;
    std::optional<test::ScopedEnv> env_;
    Settings settings_;
    test::JobWatch jobs_;
    Runtime& rt_ = test::cut_runtime();
};

TEST_F(PastCutJob, BadRequestsMakeNoJob)
{
    // A file address, a bare path, something a command line would take for an option, and a scheme
    // that isn't the web's: all four get the same refusal before any tool could be given them.
    for (const char* url : {"file:///etc/passwd", "/tmp/x.m3u8", "-o/tmp/x", "ftp://h/x"}) {
        auto id = start(request(url, "other", 0, 10, CutMode::Fast, false));
        ASSERT_FALSE(id.ok());
        EXPECT_EQ(id.error().full_text(),
                  "invalid args `req` for command `cut_past`: url must be a web address");
    }
    auto range = start(request("https://x.example/v", "other", -1, 10, CutMode::Fast, false));
    ASSERT_FALSE(range.ok());
    EXPECT_EQ(range.error().full_text(), "Pick a start and an end time.");
    // The refusals have to come before a job is listed, otherwise the user would be left with a
    // card for a cut that never began.
    EXPECT_TRUE(jobs_.list->newest_first().empty());
}

TEST_F(PastCutJob, OtherSiteThroughDebiansYtdlpFastAndExact)
{
    const std::string master = vod_->url("/master.m3u8");
    // Chat is asked for on a site that has no replay. The cut must still end as done, with the
    // reason in the note and the message count left unset instead of zero.
    Job fast = run(request(master, "other", 5, 9, CutMode::Fast, true));
    ASSERT_EQ(fast.status, "done") << fast.error.value_or("");
    EXPECT_EQ(fast.note, "No chat replay on this site");
    EXPECT_EQ(fast.chat_messages, std::nullopt);
    const std::vector<std::string> steps{"Starting…", "Finding the broadcast…",
                                         "Fetching 0:00:05–0:00:09", "Cutting…", "Saved"};
    // The whole list is compared, so a missing, repeated or reordered step fails here as well as a
    // wrong text.
    EXPECT_EQ(jobs_.steps(fast.id), steps);
    ASSERT_TRUE(fast.video_path.has_value());
    fs::path video = *fast.video_path;
    EXPECT_EQ(test::stream_types(video), (std::vector<std::string>{"video", "audio"}));
    auto info = read_recording_info(info_path_for_test(video));
    ASSERT_TRUE(info.ok()) << info.error().full_text();
    EXPECT_EQ(info->status, RecordingStatus::Done);
    EXPECT_EQ(info->trigger, "cut");
    EXPECT_EQ(info->tags, std::vector<std::string>{"cut"});
    EXPECT_EQ(info->quality_actual, "120p");

    Job exact = run(request(master, "other", 5.5, 9.5, CutMode::Exact, false));
    ASSERT_EQ(exact.status, "done") << exact.error.value_or("");
    EXPECT_EQ(exact.note, std::nullopt);
    // The source runs at 30 pictures a second, so the 4 s from 5.5 to 9.5 hold 120 pictures, give
    // or take one at an edge.
    EXPECT_NEAR(test::frame_count(*exact.video_path), 120, 1);
    auto first = test::first_frame_grey(*exact.video_path);
    ASSERT_TRUE(first.has_value());
    // An exact cut starts on the picture asked for, not on a keyframe: 5.5 s times 30 is picture
    // 165, recognised by its grey level.
    EXPECT_NEAR(*first, test::grey_of_frame(165), 1.5);

    std::vector<std::string> files = saved_files();
    // Anything left over from the work, such as a partial file or a work folder, would bring
    // another extension. The entry without a dot is the channel's folder.
    for (const auto& f : files)
        EXPECT_TRUE(f.ends_with(".mp4") || f.ends_with(".json") || f.ends_with(".jpg") ||
                    f.find('.') == std::string::npos)
            << f;
    EXPECT_EQ(files.size(), 7u); // the channel's folder and three files per cut
}

TEST_F(PastCutJob, AMissingBroadcastFailsWithYtdlpsWordsAndLeavesNothing)
{
    Job job = run(request(vod_->url("/gone.m3u8"), "other", 0, 5, CutMode::Fast, false));
    ASSERT_EQ(job.status, "failed");
    EXPECT_EQ(job.step, "Didn't work");
    ASSERT_TRUE(job.error.has_value());
    EXPECT_FALSE(job.error->empty());
    // The card carries an error for the user, while the HTTP status the server gave has to be
    // found in the log.
    EXPECT_TRUE(log_.text().find("404") != std::string::npos) << log_.text();
    // Not even a channel's folder may exist, which is stricter than for the failures that come
    // after the work folder was made.
    EXPECT_TRUE(saved_files().empty());
}

TEST_F(PastCutJob, TwitchThroughStreamlinkAndTheMutedNote)
{
    // The answer names no media address, so the pictures can only come from the request's own
    // address, a served playlist.
    fake_ytdlp(R"({"title":"Stream: day 1","uploader":"Some Streamer","duration":20,)"
               R"("timestamp":1700000000,"is_live":false})");
    // The end lies beyond the broadcast: 50 is brought back to the duration of 20, so the name
    // says 0.00.03-0.00.20 and the length is about 20 - 3 = 17 s.
    Job job = run(request(vod_->url("/master.m3u8"), "twitch", 3, 50, CutMode::Fast, true));
    ASSERT_EQ(job.status, "done") << job.error.value_or("") << "\n" << log_.text();
    EXPECT_EQ(job.channel_display, "Some Streamer");
    EXPECT_EQ(job.title, "Stream: day 1");
    EXPECT_EQ(job.note, "Twitch past broadcasts: no chat replay yet");
    // The title keeps its colon on the card, but in the file's name the colon becomes an
    // underscore and the times are written with dots.
    EXPECT_EQ(fs::path(*job.video_path).filename(), "Stream_ day 1 (cut 0.00.03-0.00.20).mp4");
    // The tolerance is wide because a fast cut copies the stream and can't begin at just any
    // picture.
    EXPECT_NEAR(test::media_length(*job.video_path), 17, 1.2);

    Job missing =
        run(request(vod_->url("/nothing/index.m3u8"), "twitch", 3, 10, CutMode::Fast, false));
    ASSERT_EQ(missing.status, "failed");
    EXPECT_TRUE(log_.text().find("404") != std::string::npos) << log_.text();
}

TEST_F(PastCutJob, KickFormatsAndALiveVideo)
{
    // Three formats to choose from: the 120 one must win over the 60 one, and the 999 one must be
    // passed over because its vcodec is "none". Its address "x" couldn't be fetched anyway, so
    // choosing it would fail the job.
    fake_ytdlp(R"({"title":"K","channel":"Kc","duration":20,"formats":[)"
               R"({"protocol":"m3u8_native","height":60,"url":")" +
               vod_->url("/low/index.m3u8") +
               R"("},)"
               R"({"protocol":"m3u8_native","height":120,"tbr":900,"url":")" +
               vod_->url("/v/muted.m3u8") +
               R"("},)"
               R"({"protocol":"m3u8_native","vcodec":"none","height":999,"url":"x"}]})");
    Job job = run(request("https://kick.example/video/1", "kick", 5, 9, CutMode::Fast, false));
    ASSERT_EQ(job.status, "done") << job.error.value_or("") << "\n" << log_.text();
    // The note also shows which format was taken, since only the 120 one points at the playlist
    // with the muted part.
    EXPECT_EQ(job.note, "Twitch muted the audio for 2 s of this part.");
    auto info = read_recording_info(info_path_for_test(*job.video_path));
    ASSERT_TRUE(info.ok());
    EXPECT_EQ(info->tags, (std::vector<std::string>{"cut", "muted"}));

    // An answer that says the video is still live has to end the job, even though it gives a
    // duration that the span fits into.
    fake_ytdlp(R"({"title":"K","live_status":"is_live","duration":20})");
    Job live = run(request("https://kick.example/video/2", "kick", 5, 9, CutMode::Fast, false));
    ASSERT_EQ(live.status, "failed");
    EXPECT_EQ(live.error, "This stream is live right now. Record it from the paste box instead.");
}

TEST_F(PastCutJob, YoutubeDirectMediaWithTheChatReplay)
{
    const std::string source = vod_->direct_url();
    // One chat message as the replay file holds it. The same action is repeated below at four
    // offsets, so the count depends on the offsets alone.
    std::string action = R"({"addChatItemAction":{"item":{"liveChatTextMessageRenderer":{)"
                         R"("id":"m","message":{"runs":[{"text":"hi"}]},)"
                         R"("authorName":{"simpleText":"A"},"authorExternalChannelId":"UC1"}}}})";
    std::string replay;
    // Offsets in milliseconds on either side of the span from 5 to 9 s: 6000 and 8000 fall inside
    // it, 1000 and 15000 outside, so two messages are kept.
    for (int ms : {1000, 6000, 8000, 15000})
        replay += R"({"replayChatItemAction":{"actions":[)" + action +
                  R"(],"videoOffsetTimeMsec":")" + std::to_string(ms) + "\"}}\n";
    // The title holds a yt-dlp template field and a shell variable. Were it ever put into an
    // output template or a shell command, it would be expanded; the arguments and folder checked
    // below show the chat run gets a fixed output name instead. The same file is given twice
    // because the requested formats are a video and an audio address.
    fake_ytdlp(R"({"title":"Video %(title)s $HOME","channel":"Tube","duration":20,)"
               R"("timestamp":1700000000,"subtitles":{"live_chat":[]},"requested_formats":[)"
               R"({"url":")" +
                   source +
                   R"(","http_headers":{"User-Agent":"UA/1"}},)"
                   R"({"url":")" +
                   source + R"("}]})",
               replay);
    Job job =
        run(request("https://www.youtube.com/watch?v=abc", "youtube", 5, 9, CutMode::Fast, true));
    ASSERT_EQ(job.status, "done") << job.error.value_or("") << "\n" << log_.text();
    EXPECT_EQ(job.chat_messages, 2u);
    EXPECT_EQ(job.note, std::nullopt);

    std::vector<std::string> args;
    std::ifstream in(fake_ / "chat-args");
    for (std::string line; std::getline(in, line);)
        args.push_back(line);
    ASSERT_GE(args.size(), 3u);
    // The "--" ends the options, so whatever the address looks like it can't be read as one. The
    // output name is the constant "chat" and owes nothing to the title.
    EXPECT_EQ(
        std::vector<std::string>(args.end() - 4, args.end()),
        (std::vector<std::string>{"-o", "chat", "--", "https://www.youtube.com/watch?v=abc"}));
    // The chat run works in the cut's own folder, named after the video's stem with ".parts" and
    // placed beside the video. The closing newline is the one pwd prints.
    EXPECT_EQ(test::read_text(fake_ / "chat-cwd"),
              (fs::path(*job.video_path).parent_path() /
               (fs::path(*job.video_path).stem().string() + ".parts"))
                      .string() +
                  "\n");
    auto info = read_recording_info(info_path_for_test(*job.video_path));
    ASSERT_TRUE(info.ok());
    EXPECT_TRUE(info->save_chat);
    ASSERT_EQ(info->sync_points.size(), 1u);
    // The sync point ties the start of the cut to the clock: the broadcast's timestamp 1700000000
    // plus the start at 5 s gives 1700000005.
    EXPECT_EQ(info->sync_points[0].pdt, UtcTime{std::chrono::seconds{1700000005}});
    std::vector<std::string> files = saved_files();
    // The folder, the video, its chat, the chat as subtitles, the thumbnail and the information.
    EXPECT_EQ(files.size(), 6u) << ::testing::PrintToString(files);

    // A replay that fails is a note, not a failure.
    fake_ytdlp(R"({"title":"T","channel":"Tube","duration":20,"subtitles":{"live_chat":[]},)"
               R"("requested_formats":[{"url":")" +
               source + R"("},{"url":")" + source + R"("}]})");
    Job no_chat =
        run(request("https://www.youtube.com/watch?v=def", "youtube", 5, 9, CutMode::Fast, true));
    ASSERT_EQ(no_chat.status, "done");
    // The script was given no replay this time, so its chat run exits with 1. The user gets a
    // plain sentence in the note, and yt-dlp's own words go to the log.
    EXPECT_EQ(no_chat.note, "The video is saved, but the chat replay couldn't be fetched.");
    EXPECT_TRUE(log_.text().find("chat replay failed: yt-dlp: ERROR: no chat here") !=
                std::string::npos);

    // Media that isn't a web address is refused before ffmpeg sees it.
    fake_ytdlp(R"({"title":"T","duration":20,"url":"file:///etc/hostname"})");
    Job local =
        run(request("https://www.youtube.com/watch?v=x", "youtube", 5, 9, CutMode::Fast, false));
    ASSERT_EQ(local.status, "failed");
    // The file address is dropped while the media are being chosen, so the log speaks of no media
    // and not of a failed fetch.
    EXPECT_TRUE(log_.text().find("no media found") != std::string::npos);
}

TEST_F(PastCutJob, RumbleAsksWithItsUserAgentAndChoosesUnderTheQuality)
{
    // The higher format points at a playlist that isn't served, so the job can end as done only if
    // the 60p limit really steers the choice to the lower one.
    fake_ytdlp(R"({"title":"R","channel":"Rc","duration":20,"formats":[)"
               R"({"protocol":"m3u8","height":120,"url":")" +
               vod_->url("/gone/index.m3u8") +
               R"("},)"
               R"({"protocol":"m3u8","height":60,"url":")" +
               vod_->url("/v/index.m3u8") + R"("}]})");
    PastCut req = request("https://rumble.example/v1", "rumble", 2, 6, CutMode::Fast, false);
    req.quality = "60p";
    Job job = run(std::move(req));
    ASSERT_EQ(job.status, "done") << job.error.value_or("") << "\n" << log_.text();
    std::vector<std::string> args;
    std::ifstream in(fake_ / "args");
    for (std::string line; std::getline(in, line);)
        args.push_back(line);
    // The full list is compared in order, so an option added to the call has to be added here too.
    // The address stands after "--" for the same reason as in the chat run.
    const std::vector<std::string> expected{"-J",
                                            "--no-warnings",
                                            "--no-playlist",
                                            "--socket-timeout",
                                            "15",
                                            "--user-agent",
                                            "Kavre/0.3.0-beta.1",
                                            "--",
                                            "https://rumble.example/v1"};
    EXPECT_EQ(args, expected);
}

TEST_F(PastCutJob, AFailureAfterTheWorkFolderLeavesNothingOfTheStem)
{
    // The fetch refuses the playlist's file: segment; then the cut fails on a chunk that isn't
    // a video. Neither leaves anything of the stem; the channel's folder may stay, since
    // another cut may be using it.
    for (const std::string& path : {std::string("/bad.m3u8"), std::string("/notes.m3u8")}) {
        // The chunks are listed with a valid form and can be fetched, but what they hold is plain
        // text. The fetch therefore succeeds and the failure comes later, when ffmpeg reads them.
        test::write_text(vod_->folder() / "notes.m3u8",
                         "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:2,\nsource.mp4.txt\n"
                         "#EXTINF:2,\nsource.mp4.txt\n#EXT-X-ENDLIST\n");
        test::write_text(vod_->folder() / "source.mp4.txt", "not a video");
        fake_ytdlp(R"({"title":"Network night","channel":"C","duration":20,"formats":[)"
                   R"({"protocol":"m3u8_native","height":120,"url":")" +
                   vod_->url(path) + R"("}]})");
        Job job =
            run(request("https://kick.example/video/9", "kick", 2, 3.5, CutMode::Fast, false));
        ASSERT_EQ(job.status, "failed") << path;
        // Both rounds share the save folder, so the second also shows that the first one's folder
        // for the channel is used again without trouble.
        EXPECT_EQ(saved_files(), std::vector<std::string>{"C"}) << path;
        // The title in the failing paths doesn't make this a network failure.
        EXPECT_EQ(job.error, path == "/bad.m3u8"
                                 ? "This video's chunk list points at a \"file:\" address "
                                   "instead of the web, so Kavre didn't fetch it."
                                 : explain_save_failure("ffmpeg: Invalid data found when "
                                                        "processing input"))
            << path;
    }
    EXPECT_NE(log_.text().find("chunk list points at a \"file:\" address"), std::string::npos);
}

// A broadcast whose pictures begin 2 s in: on the playlist road its chunk begins before its first
// keyframe (the fetched window holds its sound from the start and its pictures from that
// keyframe on), on the direct road its media address shows its first picture, a keyframe, at
// 2 s. Either road, a cut that ends before it is refused in plain words, leaves nothing and asks
// for another span; one past it starts on it, says so, and is named by the span it holds.
TEST_F(PastCutJob, ACutStartsNoEarlierThanTheBroadcastsFirstPicture)
{
    // The late playlist is made in two steps: copy 8 s of the source, then drop the video packets
    // of the first 0.3 s. The opening keyframe is among those, so the pictures after it have
    // nothing to be built from until the next keyframe at 2 s, picture 60. The comma in the
    // filter's expression is escaped because a bare comma separates filters.
    const fs::path whole = vod_->folder() / "late-whole.ts";
    ASSERT_TRUE(test::run_ffmpeg({"-i", vod_->source().string(), "-t", "8", "-map", "0", "-c",
                                  "copy", "-f", "mpegts", whole.string()}));
    // The filter reads times from the file's start.
    ASSERT_TRUE(test::run_ffmpeg({"-i", whole.string(), "-map", "0", "-c", "copy", "-bsf:v",
                                  R"(noise=drop=lt(pts*tb\,0.3))", "-f", "mpegts",
                                  (vod_->folder() / "late.ts").string()}));
    test::write_text(vod_->folder() / "late.m3u8",
                     "#EXTM3U\n#EXT-X-TARGETDURATION:8\n#EXTINF:8,\nlate.ts\n#EXT-X-ENDLIST\n");
    // The source's pictures from 2 s on, with its sound from 0.
    ASSERT_TRUE(test::run_ffmpeg({"-itsoffset", "2", "-i", vod_->source().string(), "-i",
                                  vod_->source().string(), "-map", "0:v", "-map", "1:a", "-t", "8",
                                  "-c", "copy", "-movflags", "+faststart", "-f", "mp4",
                                  (vod_->folder() / "late.mp4").string()}));
    // The same broadcast as each road meets it. The first picture differs because the files are
    // made differently: the playlist lost its pictures before 60, while the direct file plays the
    // source from picture 0 with its video moved 2 s later.
    struct Road {
        std::string_view name;
        std::string platform;
        std::string url;
        std::string answer;
        int first_picture; // the source's picture the cut starts on
    };
    const Road roads[] = {
        {"playlist", "kick", "https://kick.example/video/8",
         R"({"title":"Late start","channel":"C","duration":8,"formats":[)"
         R"({"protocol":"m3u8_native","height":120,"url":")" +
             vod_->url("/late.m3u8") + R"("}]})",
         60},
        {"direct", "youtube", "https://www.youtube.com/watch?v=late",
         R"({"title":"Late start","channel":"C","duration":8,"requested_formats":[)"
         R"({"url":")" +
             vod_->url("/late.mp4") + R"("},{"url":")" + vod_->url("/late.mp4") + R"("}]})",
         0},
    };
    for (const Road& road : roads) {
        fake_ytdlp(road.answer);
        for (CutMode mode : {CutMode::Fast, CutMode::Exact}) {
            SCOPED_TRACE(
                fmt::format("{} road, {}", road.name, mode == CutMode::Fast ? "fast" : "exact"));
            // The end at 1.5 s comes before the first picture at 2 s, so nothing could be saved.
            // The advice names 0:00:03, the next whole second after that picture, because an end
            // of 0:00:02 would still hold nothing.
            Job refused = run(request(road.url, road.platform, 0.5, 1.5, mode, false));
            ASSERT_EQ(refused.status, "failed");
            EXPECT_EQ(refused.error,
                      "That part holds no picture that can be saved: the video's first whole "
                      "picture comes after the end you picked. Try an end of 0:00:03 or later.");
            EXPECT_TRUE(refused.change_span);
            EXPECT_EQ(saved_files(), std::vector<std::string>{"C"});

            Job late = run(request(road.url, road.platform, 0.5, 4, mode, false));
            ASSERT_EQ(late.status, "done") << late.error.value_or("");
            // The start moves from 0.5 to 2 s and the note says so. From 2 to 4 s at 30 pictures a
            // second gives the 60 expected below, and the file is named by the moved span.
            EXPECT_EQ(late.note,
                      "The video has no picture before 0:00:02, so the cut starts there.");
            ASSERT_TRUE(late.video_path.has_value());
            EXPECT_EQ(fs::path(*late.video_path).filename(),
                      "Late start (cut 0.00.02-0.00.04).mp4");
            EXPECT_NEAR(test::frame_count(*late.video_path), 60, 2);
            auto first = test::first_frame_grey(*late.video_path);
            ASSERT_TRUE(first.has_value());
            EXPECT_NEAR(*first, test::grey_of_frame(road.first_picture), 1.5);
            // The next round expects to find the channel's folder alone after its refusal and the
            // same file name after its cut, so this round's files have to go first.
            fs::remove_all(save_.path() / "C");
        }
    }
}

// The number of the source's picture near `near` whose stepping level `level` is, or -1.
int picture_near(double level, int near)
{
    // The level rises by 3 a picture and wraps at the period, so it names a picture only within a
    // neighbourhood: near 60, the pictures 57 to 63 are tried, with levels 171 to 189 before
    // wrapping.
    for (int n = near - 3; n <= near + 3; ++n) {
        const double d =
            std::fmod(std::fabs(level - n * 3 % test::kSteppingPeriod), test::kSteppingPeriod);
        // The distance is taken the shorter way round the period, so levels on either side of the
        // wrap still count as close. The limit of 1.5 is half a step, which keeps two neighbouring
        // pictures from both matching.
        if (std::min(d, test::kSteppingPeriod - d) < 1.5)
            return n;
    }
    return -1;
}

// A broadcast's playlist of 2-s chunks whose timestamps start at 1.4 s, as MPEG-TS chunks have
// them, and whose pictures begin 2 s in: its first chunk holds the sound from the start and
// pictures made from one it lacks. Spans count from the media's own start, on the playlist road
// (Kavre reads the chunk list) and on the direct road (the playlist is the media address ffmpeg
// seeks in) alike, and both give the same outcome: a span before the first picture is refused
// with where that picture is, one that starts before it starts on it, says so and counts only
// what it holds, and one past it holds its seconds of the media.
TEST_F(PastCutJob, BothRoadsCountAPlaylistFromTheMediasOwnStart)
{
    const fs::path folder = vod_->folder() / "offset";
    fs::create_directories(folder);
    const fs::path whole = folder / "whole.ts";
    const fs::path late = folder / "late.ts";
    ASSERT_TRUE(test::run_ffmpeg({"-i", vod_->source().string(), "-t", "12", "-map", "0", "-c",
                                  "copy", "-f", "mpegts", whole.string()}));
    ASSERT_TRUE(test::run_ffmpeg({"-i", whole.string(), "-map", "0", "-c", "copy", "-bsf:v",
                                  R"(noise=drop=lt(pts*tb\,0.3))", "-f", "mpegts", late.string()}));
    // Copying normally begins at a keyframe. The -copyinkf option keeps the pictures before it, so
    // the first chunk really holds pictures that can't be decoded alone.
    ASSERT_TRUE(
        test::run_ffmpeg({"-i", late.string(), "-map", "0", "-c", "copy", "-copyinkf", "-f", "hls",
                          "-hls_time", "2", "-hls_playlist_type", "vod", "-hls_segment_filename",
                          (folder / "chunk%d.ts").string(), (folder / "index.m3u8").string()}));
    // The muxer counts the first chunk from its first picture; the site says how long it plays.
    std::string playlist = test::read_text(folder / "index.m3u8");
    const auto first_length = playlist.find("#EXTINF:");
    ASSERT_NE(first_length, std::string::npos);
    // Replaces only the first chunk's length, up to the comma that ends it, and leaves the other
    // chunks' lengths as the muxer wrote them.
    playlist.replace(first_length, playlist.find(',', first_length) - first_length,
                     "#EXTINF:2.000000");
    test::write_text(folder / "index.m3u8", playlist);
    auto start = test::run_tool("ffprobe", {"-v", "error", "-show_entries", "format=start_time",
                                            "-of", "csv=p=0", (folder / "index.m3u8").string()});
    ASSERT_TRUE(start.has_value());
    // Everything below rests on the media starting at 1.4 s and not at 0. If the muxer stopped
    // doing that, the test would pass without testing the offset, so it stops here instead.
    ASSERT_NEAR(std::stod(start->out), 1.4, 0.01);

    const std::string address = vod_->url("/offset/index.m3u8");
    struct Road {
        std::string_view name;
        std::string platform;
        std::string url;
        std::string answer;
    };
    const Road roads[] = {
        {"playlist", "kick", "https://kick.example/video/14",
         R"({"title":"Offset","channel":"C","duration":12,"formats":[)"
         R"({"protocol":"m3u8_native","height":120,"url":")" +
             address + R"("}]})"},
        {"direct", "youtube", "https://www.youtube.com/watch?v=offset",
         R"({"title":"Offset","channel":"C","duration":12,"requested_formats":[)"
         R"({"url":")" +
             address + R"("},{"url":")" + address + R"("}]})"},
    };
    // A road that counted from the raw timestamps would be off by 1.4 s, which is 42 pictures, far
    // more than the tolerances below allow.
    for (const Road& road : roads) {
        SCOPED_TRACE(fmt::format("{} road", road.name));
        fake_ytdlp(road.answer);
        Job refused = run(request(road.url, road.platform, 0, 1, CutMode::Fast, false));
        ASSERT_EQ(refused.status, "failed");
        EXPECT_EQ(refused.error,
                  "That part holds no picture that can be saved: the video's first whole picture "
                  "comes after the end you picked. Try an end of 0:00:03 or later.");
        EXPECT_TRUE(refused.change_span);
        EXPECT_EQ(saved_files(), std::vector<std::string>{"C"});

        Job late_cut = run(request(road.url, road.platform, 1, 10, CutMode::Fast, false));
        ASSERT_EQ(late_cut.status, "done") << late_cut.error.value_or("");
        EXPECT_EQ(late_cut.note,
                  "The video has no picture before 0:00:02, so the cut starts there.");
        ASSERT_TRUE(late_cut.video_path.has_value());
        EXPECT_EQ(fs::path(*late_cut.video_path).filename(), "Offset (cut 0.00.02-0.00.10).mp4");
        // The card's length is what the video holds.
        EXPECT_NEAR(late_cut.secs, test::video_length(*late_cut.video_path), 0.1);
        const std::vector<double> from_late = test::picture_levels(*late_cut.video_path);
        ASSERT_FALSE(from_late.empty());
        // The cut asked for from 1 s starts on picture 60, the first whole one at 2 s, and not on
        // one of the broken pictures before it.
        EXPECT_EQ(picture_near(from_late.front(), 60), 60);

        // Exact: the pictures of 0:00:05 to 0:00:10 of the media, a frame each side at most.
        Job exact = run(request(road.url, road.platform, 5, 10, CutMode::Exact, false));
        ASSERT_EQ(exact.status, "done") << exact.error.value_or("");
        EXPECT_EQ(exact.note, std::nullopt);
        EXPECT_NEAR(exact.secs, 5, 0.1);
        // At 30 pictures a second the span from 5 to 10 s runs from picture 150 to picture 299,
        // which makes 150 pictures.
        const std::vector<double> held = test::picture_levels(*exact.video_path);
        ASSERT_FALSE(held.empty());
        EXPECT_NE(picture_near(held.front(), 150), -1) << held.front();
        EXPECT_NE(picture_near(held.back(), 299), -1) << held.back();
        EXPECT_NEAR(static_cast<double>(held.size()), 150, 1);

        // Fast: from the keyframe at 0:00:04, the one before the start.
        Job fast = run(request(road.url, road.platform, 5, 10, CutMode::Fast, false));
        ASSERT_EQ(fast.status, "done") << fast.error.value_or("");
        EXPECT_EQ(fast.note, std::nullopt);
        const std::vector<double> copied = test::picture_levels(*fast.video_path);
        ASSERT_FALSE(copied.empty());
        // Keyframes come every 2 s, so the one before 5 s is at 4 s, picture 120. The end isn't
        // moved and stays near picture 299.
        EXPECT_EQ(picture_near(copied.front(), 120), 120);
        EXPECT_NE(picture_near(copied.back(), 299), -1) << copied.back();
        fs::remove_all(save_.path() / "C");
    }
}

// Another user renames the cut's work folder aside the moment it is made and puts a folder of
// their own at its name, holding "work.mkv" as a link to the user's own file: on either road the
// window is fetched into the folder the cut made, the user's file keeps its bytes and their
// folder is left as it was.
TEST_F(PastCutJob, AFolderPutAtTheWorkFoldersNameIsNeverWrittenIn)
{
    const fs::path notes = test::make_users_file(fake_.path());
    const std::string direct = vod_->direct_url();
    struct Road {
        std::string_view name;
        std::string platform;
        std::string url;
        std::string answer;
    };
    const Road roads[] = {
        {"playlist", "kick", "https://kick.example/video/3",
         R"({"title":"Swap","channel":"C","duration":20,"formats":[)"
         R"({"protocol":"m3u8_native","height":120,"url":")" +
             vod_->url("/v/index.m3u8") + R"("}]})"},
        {"direct", "youtube", "https://www.youtube.com/watch?v=swap",
         R"({"title":"Swap","channel":"C","duration":20,"requested_formats":[)"
         R"({"url":")" +
             direct + R"("},{"url":")" + direct + R"("}]})"},
    };
    for (const Road& road : roads) {
        SCOPED_TRACE(fmt::format("{} road", road.name));
        fake_ytdlp(road.answer);
        Job job;
        fs::path theirs;
        {
            // The watcher has to exist before the job starts so that it sees the work folder
            // appear, and the folder it acted on is read before the scope ends and the watcher
            // goes.
            test::WhenCutFolderAppears swap(save_.path(), [&](const fs::path& work) {
                // Their folder comes whole, as one they make themselves does: never for a
                // moment ours, or empty.
                const fs::path made = work.native() + ".theirs";
                fs::create_directory(made);
                // Giving a folder to another user takes root's rights on Linux, so this
                // expectation fails when the test runs without them.
                EXPECT_EQ(::chown(made.c_str(), test::kIntruderUser, test::kIntruderUser), 0);
                test::plant_link(notes, made / "work.mkv");
                // The cut's folder is moved aside first, which frees its name for the other one.
                // The cut can go on only if it holds on to the folder it made and doesn't look it
                // up by name again.
                fs::rename(work, work.native() + ".moved");
                fs::rename(made, work);
            });
            job = run(request(road.url, road.platform, 5, 9, CutMode::Fast, false));
            theirs = swap.acted_on();
        }
        // An empty path means the swap never took place, and the checks that follow would then
        // prove nothing.
        ASSERT_FALSE(theirs.empty());
        EXPECT_TRUE(test::users_file_intact(notes));
        ASSERT_EQ(job.status, "done") << job.error.value_or("");
        EXPECT_TRUE(test::is_own_regular_file(*job.video_path));
        const test::MediaFacts facts = test::media_facts(*job.video_path);
        EXPECT_EQ(facts.stream_types, (std::vector<std::string>{"video", "audio"}));
        EXPECT_NEAR(job.secs, facts.video_length, 0.1);
        // A fast cut from 5 s begins on the keyframe at 4 s and so holds about 5 s. A length above
        // 4.5 shows the window was fetched whole despite the swap.
        EXPECT_GT(job.secs, 4.5);
        // The planted link must still be a link: replacing it with a real file would be a write
        // into their folder, even with the user's file unharmed.
        EXPECT_TRUE(fs::is_symlink(theirs / "work.mkv"));
        fs::remove_all(save_.path() / "C");
    }
}

// A link to the user's own file renamed over the cut's video the moment it was found in place:
// the cut isn't called saved, and the video it made is kept under a name of its own.
TEST_F(PastCutJob, AVideoTakenFromItsNameAfterItsCheckIsKeptAside)
{
    const fs::path notes = test::make_users_file(fake_.path());
    fake_ytdlp(R"({"title":"Taken","channel":"C","duration":20,"formats":[)"
               R"({"protocol":"m3u8_native","height":120,"url":")" +
               vod_->url("/v/index.m3u8") + R"("}]})");
    // Made before the job starts, so it is already waiting when the video is put in place.
    test::LinkOverPlacedVideo placed(notes, fake_.path());
    Job job = run(request("https://kick.example/video/4", "kick", 5, 9, CutMode::Fast, false));
    test::expect_kept_aside(job, placed, notes);
}

TEST_F(PastCutJob, TwoCutsAtOnceTakeTwoStems)
{
    fake_ytdlp(R"({"title":"Same","channel":"C","duration":20,"formats":[)"
               R"({"protocol":"m3u8_native","height":120,"url":")" +
               vod_->url("/v/index.m3u8") + R"("}]})");
    // Both cuts are started before either is waited for, and they ask for the same title and span,
    // so they want the same file name while both are running.
    auto a = start(request("https://kick.example/video/1", "kick", 2, 6, CutMode::Fast, false));
    auto b = start(request("https://kick.example/video/1", "kick", 2, 6, CutMode::Fast, false));
    ASSERT_TRUE(a.ok() && b.ok());
    Job ja = jobs_.wait_end(*a);
    Job jb = jobs_.wait_end(*b);
    ASSERT_EQ(ja.status, "done") << ja.error.value_or("");
    ASSERT_EQ(jb.status, "done") << jb.error.value_or("");
    // Both must end as done under different names: neither may overwrite the other's video or fail
    // because the name is taken.
    EXPECT_NE(ja.video_path, jb.video_path);
}

} // namespace
} // namespace kavre
