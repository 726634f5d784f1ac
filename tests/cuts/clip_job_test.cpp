/*
 * Checks the saving of a clip, from the helpers that read progress, pick the downloaded file and
 * choose a bit rate up to whole jobs. A whole job takes its link through yt-dlp and ffmpeg into a
 * temporary save folder, fed by a local web server or by a fake yt-dlp. The fixture waits for the
 * job's end, after which a test looks at the job record, the saved files and the log. Failure
 * tests also check that nothing is left behind, and some swap files or folders while the job runs.
 */
#include "cuts/clip_job.hpp"

#include "app/process.hpp"
#include "cuts/cut_intruders.hpp"
#include "cuts/job_watch.hpp"
#include "library/recording_info.hpp"
#include "support/cut_media.hpp"
#include "support/intruders.hpp"
#include "support/local_http_server.hpp"
#include "support/log_to_temp.hpp"
#include "support/temp_dir.hpp"
#include "support/tools_fixture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

namespace kavre {
namespace {

namespace fs = std::filesystem;

TEST(ClipProgress, DownloadLinesAndTheJobsShares)
{
    struct Case {
        std::string_view line;
        std::optional<double> percent;
    };
    // A percentage counts only when the mark is followed by white space and a number that runs
    // right up to the percent sign. A mark that leads to no such number is passed over for the
    // next one in the line.
    const Case cases[] = {
        {"[download]  45.0% of 1.00MiB at 2.00MiB/s ETA 00:00", 45.0},
        {"[download] 100% of 1.00MiB in 00:00", 100.0},
        {"[download]\t7.5%", 7.5},
        {"[download]45.0%", std::nullopt},             // no space after the mark
        {"[download]  45.0 of 1.00MiB", std::nullopt}, // no percent sign
        {"[download]  1.2.3%", std::nullopt},          // doesn't read as a number
        {"[download] Destination: clip.mp4", std::nullopt},
        {"[info] x [download]  12%", 12.0},        // anywhere in the line
        {"[download] Got 5% [download]  9%", 9.0}, // the first mark that matches
    };
    for (const auto& c : cases)
        EXPECT_EQ(download_percent(c.line), c.percent) << c.line;

    test::JobWatch jobs;
    JobHandle job = new_job(jobs.list, "clip", "other", "this site", "Clip", 0);
    scale_remux_progress(job, 0.5);
    scale_h264_progress(job, 0.2);
    scale_remux_progress(job, 3.0);
    // The watch holds one value per call, in order. Half a remux puts the job at 0.95, and a share
    // of 3.0 stops at 1.0 instead of running past the end.
    const std::vector<double> seen = jobs.progress(job.id);
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_DOUBLE_EQ(seen[0], 0.95);
    EXPECT_DOUBLE_EQ(seen[1], 0.96);
    EXPECT_DOUBLE_EQ(seen[2], 1.0);
}

TEST(ClipFiles, OnlyClipWithOneExtensionIsTheDownload)
{
    using L = std::vector<fs::path>;
    EXPECT_EQ(find_downloaded_clip(L{"/w/clip.webm"}), fs::path("/w/clip.webm"));
    EXPECT_EQ(find_downloaded_clip(L{"/w/clip.mp4.part", "/w/x.mp4", "/w/clip.mkv"}),
              fs::path("/w/clip.mkv"));
    // These are near misses: yt-dlp names a single format before merging like clip.f137.mp4 and an
    // unfinished download with .part, and neither may be taken for the finished clip. The name is
    // also case-sensitive.
    for (const L& none : {L{}, L{"/w/clip.f137.mp4"}, L{"/w/clip"}, L{"/w/clips.mp4"},
                          L{"/w/Clip.mp4"}, L{"/w/clip.mp4.part"}})
        EXPECT_EQ(find_downloaded_clip(none), std::nullopt);
}

TEST(ClipFiles, ConversionRate)
{
    // The audio stream comes first and has a rate of its own, so code that took the first stream's
    // rate instead of the video's would fail the checks below.
    auto probe = [](std::optional<std::string> stream_rate, std::optional<std::string> size,
                    std::optional<std::string> duration) {
        Probe p;
        p.streams.push_back(
            {"audio", "aac", std::nullopt, std::string("128000"), std::nullopt, std::nullopt});
        p.streams.push_back(
            {"video", "hevc", std::nullopt, std::move(stream_rate), 1080, std::nullopt});
        p.format.size = std::move(size);
        p.format.duration = std::move(duration);
        return p;
    };
    // The rate is one and a half times the source's, up to a ceiling: 2000000 gives 3000000, while
    // 40000000 would give 60000000 and is held at 30000000.
    EXPECT_EQ(clip_h264_rate(probe("2000000", std::nullopt, "20"), 0), "3000000");
    EXPECT_EQ(clip_h264_rate(probe("8000000", std::nullopt, "20"), 0), "12000000");
    EXPECT_EQ(clip_h264_rate(probe("40000000", std::nullopt, "20"), 0), "30000000");
    // Without a stream rate it is worked out from the file: 10000000 bytes times 8 over 20 s is
    // 4000000, and half as much again is 6000000. A rate of "N/A" counts as missing too.
    EXPECT_EQ(clip_h264_rate(probe(std::nullopt, "10000000", "20"), 0), "6000000");
    EXPECT_EQ(clip_h264_rate(probe("N/A", "10000000", "20"), 0), "6000000");
    // With neither a rate nor a length there is nothing to divide by, and a fixed 9000000 is used.
    EXPECT_EQ(clip_h264_rate(probe(std::nullopt, "10000000", std::nullopt), 0), "9000000");
    // The job's length stands in for a missing duration.
    EXPECT_EQ(clip_h264_rate(probe(std::nullopt, "10000000", std::nullopt), 20), "6000000");
    // A duration that doesn't read as a number gives way to the length passed in.
    EXPECT_EQ(clip_probe_length(probe(std::nullopt, std::nullopt, "oops"), 7), 7);
}

TEST(ClipFiles, DownloadArgumentsKeepTheOutputInTheWorkFolder)
{
    const std::vector<std::string> rumble = {"--user-agent", "Kavre/0.3.0-beta.1"};
    // The link is shaped like an output option on purpose: placed after "--" it can only be read
    // as an address. The output name has no folder, so the file lands wherever yt-dlp is started.
    auto args = clip_download_args("/usr/bin/ffmpeg", rumble, "-o/tmp/evil");
    const std::vector<std::string> expected = {"--no-warnings",
                                               "--no-playlist",
                                               "--newline",
                                               "--progress",
                                               "-f",
                                               std::string(kClipFormat),
                                               "--ffmpeg-location",
                                               "/usr/bin",
                                               "--user-agent",
                                               "Kavre/0.3.0-beta.1",
                                               "-o",
                                               "clip.%(ext)s",
                                               "--",
                                               "-o/tmp/evil"};
    EXPECT_EQ(args, expected);
    // A bare program name's folder is made absolute: yt-dlp runs elsewhere.
    auto bare = clip_download_args("ffmpeg", {}, "https://x.example/c");
    // Index 7 is the value after --ffmpeg-location. A relative folder there would be looked up
    // from yt-dlp's working folder, not from ours.
    EXPECT_EQ(bare[7], fs::current_path().string());
}

// Clip jobs against files served on 127.0.0.1.
class ClipJob : public ::testing::Test {
protected:
    // The naming pattern gives each channel a folder of its own, which later tests look for by the
    // channel's name. The server hands out media_, so a file may be put there after this has run.
    void SetUp() override
    {
        ASSERT_TRUE(test::make_tools_folder(tools_.path()));
        settings_.save_folder = save_.path();
        settings_.naming_pattern = "{channel}/{title}";
        served_.serve_folder("/", media_.path());
    }
    // Starts the job on the runtime and blocks until the watch reports its end. The outcome is
    // read from the job record, since the spawned task is detached.
    Job run(const std::string& link, Platform platform = Platform::Other)
    {
        JobHandle job = new_job(jobs_.list, "clip", std::string(platform_key(platform)),
                                "this site", "Clip", 0);
        spawn_detached(rt_.executor(), "clip",
                       run_clip_job(settings_, tools_.path(), platform, link, job));
        return jobs_.wait_end(job.id);
    }
    // Paths are relative to the save folder and sorted, because the directory walk has no fixed
    // order. Folders are left out, so an empty one doesn't show here.
    std::vector<std::string> saved_files()
    {
        std::vector<std::string> out;
        for (const auto& e : fs::recursive_directory_iterator(save_.path()))
            if (!e.is_directory())
                out.push_back(fs::relative(e.path(), save_.path()).string());
        std::sort(out.begin(), out.end());
        return out;
    }
    // With csv=p=0 ffprobe prints bare values without section names, one line per stream, as in
    // "vp9\nopus\n".
    static std::string probe_entry(const fs::path& file, const std::string& entries)
    {
        Command cmd(test::debian_tool("ffprobe"),
                    {"-v", "error", "-show_entries", entries, "-of", "csv=p=0", file.string()});
        auto out = run_output_blocking(std::move(cmd));
        return out ? out->out : std::string();
    }
    // A fake yt-dlp: its information run prints `info`; its download runs `download` in its
    // working folder. Each run's arguments and the download's folder are written down.
    void fake_ytdlp(const std::string& info, const std::string& download)
    {
        test::write_text(fake_ / "info", info);
        test::write_text(fake_ / "download", download);
        // A first argument of -J marks the information run; anything else is the download. The
        // download text is sourced, not started as a program, so it runs in the job's working
        // folder and its exit ends the fake with that status. Arguments are written one per line
        // so that tests can check them by position.
        test::write_text(fake_ / "yt-dlp", "#!/bin/sh\nd='" + fake_.path().string() + "'\n" +
                                               R"(if [ "$1" = "-J" ]; then
  for a in "$@"; do printf '%s\n' "$a"; done > "$d/info-args"
  cat "$d/info"; exit 0
fi
for a in "$@"; do printf '%s\n' "$a"; done > "$d/download-args"
pwd > "$d/download-cwd"
. "$d/download"
)");
        fs::permissions(fake_ / "yt-dlp", fs::perms::owner_all);
        // emplace destroys an earlier override before it makes the new one, so a test can call
        // this once per case.
        env_.emplace("KAVRE_YTDLP", (fake_ / "yt-dlp").string());
    }
    std::vector<std::string> lines(const fs::path& file)
    {
        std::vector<std::string> out;
        std::ifstream in(file);
        for (std::string line; std::getline(in, line);)
            out.push_back(line);
        return out;
    }

    test::LogToTemp log_;
    test::TempDir tools_;
    test::TempDir save_;
    test::TempDir media_;
    test::TempDir fake_;
    test::LocalHttpServer served_;
    // Empty until fake_ytdlp is called; tests that don't call it run the real program.
    std::optional<test::ScopedEnv> env_;
    Settings settings_;
    test::JobWatch jobs_;
    // Declared last and so destroyed first, before the folders, server, settings and job list that
    // its work uses.
    Runtime rt_{2};
};

TEST_F(ClipJob, AnH264FileThroughDebiansYtdlp)
{
    ASSERT_TRUE(test::make_source(media_ / "short.mp4", 4));
    Job job = run(served_.url("/short.mp4"));
    ASSERT_EQ(job.status, "done") << job.error.value_or("") << "\n" << log_.text();
    EXPECT_EQ(job.note, std::nullopt);
    // There is no conversion step in this list, as the source is H.264 already.
    const std::vector<std::string> steps{"Starting…", "Finding the clip…", "Downloading…",
                                         "Saving…", "Saved"};
    EXPECT_EQ(jobs_.steps(job.id), steps);
    ASSERT_TRUE(job.video_path);
    fs::path video = *job.video_path;
    EXPECT_EQ(video.extension(), ".mp4");
    EXPECT_EQ(test::stream_types(video), (std::vector<std::string>{"video", "audio"}));
    EXPECT_NEAR(test::media_length(video), 4.0, 0.1);
    fs::path info_file = video;
    info_file.replace_extension(".json");
    auto info = read_recording_info(info_file);
    ASSERT_TRUE(info.ok()) << info.error().full_text();
    EXPECT_EQ(info->tags, std::vector<std::string>{"clip"});
    EXPECT_EQ(info->trigger, "clip");
    EXPECT_EQ(info->status, RecordingStatus::Done);
    EXPECT_TRUE(info->quality_actual.has_value());
    // Only the clip's own three files remain: no work folder, no temporaries.
    for (const auto& f : saved_files())
        EXPECT_TRUE(f.ends_with(" (clip).mp4") || f.ends_with(" (clip).json") ||
                    f.ends_with(" (clip).jpg"))
            << f;
    // The loop above would also pass on an empty folder, so the count is needed to show that
    // video, info file and picture are all there.
    EXPECT_EQ(saved_files().size(), 3u);
    // yt-dlp's own "[download]" lines moved the bar within the download's share.
    const auto progress = jobs_.progress(job.id);
    EXPECT_TRUE(std::any_of(progress.begin(), progress.end(),
                            [](double p) { return p > 0.0 && p <= 0.9; }));
}

TEST_F(ClipJob, AWebmIsRemuxedIntoTheMp4)
{
    ASSERT_TRUE(test::make_source(media_ / "vp9.mkv", 3, "vp9"));
    // Rewraps the made streams as WebM without encoding them again, to give the job a container it
    // has to change.
    Command remux(test::debian_tool("ffmpeg"),
                  {"-v", "error", "-i", (media_ / "vp9.mkv").string(), "-c", "copy", "-f", "webm",
                   (media_ / "clip.webm").string()});
    auto made = run_output_blocking(std::move(remux));
    ASSERT_TRUE(made && made->status.success());
    Job job = run(served_.url("/clip.webm"));
    ASSERT_EQ(job.status, "done") << job.error.value_or("");
    ASSERT_TRUE(job.video_path);
    // The codecs are still the source's, so the streams were copied and only the container became
    // MP4.
    EXPECT_EQ(probe_entry(*job.video_path, "stream=codec_name"), "vp9\nopus\n");
    EXPECT_NE(probe_entry(*job.video_path, "format=format_name").find("mp4"), std::string::npos);
}

TEST_F(ClipJob, HevcKeptWithItsNoteOrConvertedToH264)
{
    ASSERT_TRUE(test::make_source(media_ / "hevc.mp4", 3, "hevc"));
    Job kept = run(served_.url("/hevc.mp4"));
    ASSERT_EQ(kept.status, "done") << kept.error.value_or("");
    EXPECT_EQ(kept.note, std::string(kHevcKeptNote));
    fs::path kept_info = *kept.video_path;
    kept_info.replace_extension(".json");
    EXPECT_EQ(read_recording_info(kept_info)->tags, (std::vector<std::string>{"clip", "hevc"}));

    // The same link is run again with conversion on, so the two results differ by this setting
    // alone.
    settings_.clips_to_h264 = true;
    Job converted = run(served_.url("/hevc.mp4"));
    ASSERT_EQ(converted.status, "done") << converted.error.value_or("") << log_.text();
    EXPECT_EQ(converted.note, std::string(kConvertedNote));
    // In a run without conversion "Saved" stands at index 4; here the conversion takes that place,
    // after "Saving…".
    EXPECT_EQ(jobs_.steps(converted.id).at(4), "Making it play everywhere…");
    fs::path video = *converted.video_path;
    // The second save of the same clip must get a name of its own and not write over the first.
    EXPECT_NE(video, *kept.video_path);
    fs::path info_file = video;
    info_file.replace_extension(".json");
    EXPECT_EQ(read_recording_info(info_file)->tags, (std::vector<std::string>{"clip", "h264"}));
    EXPECT_EQ(probe_entry(video, "stream=codec_name,pix_fmt"), "h264,yuv420p\naac\n");
    // The video is as long as the source's within one frame.
    auto video_length = [](const fs::path& f) {
        Command cmd(test::debian_tool("ffprobe"),
                    {"-v", "error", "-select_streams", "v:0", "-show_entries", "stream=duration",
                     "-of", "csv=p=0", f.string()});
        auto out = run_output_blocking(std::move(cmd));
        return out ? std::stod(out->out) : 0.0;
    };
    // One frame at 30 frames a second is about 0.033 s; the extra 1e-6 allows for the rounding of
    // the decimals ffprobe prints.
    EXPECT_NEAR(video_length(video), video_length(media_ / "hevc.mp4"), 1.0 / 30 + 1e-6);
    EXPECT_EQ(probe_entry(video, "stream=bit_rate").size() > 0, true);
    EXPECT_NE(log_.text().find("clip converted to H.264 in "), std::string::npos);
    // "h264" and "hevc" are equally long, so "aac" is found at the same position in both lists as
    // long as the audio is still AAC and still second.
    EXPECT_EQ(probe_entry(video, "stream=codec_name:stream_tags=").find("aac"),
              probe_entry(media_ / "hevc.mp4", "stream=codec_name:stream_tags=").find("aac"));
}

TEST_F(ClipJob, AMissingClipFailsWithYtdlpsWordsAndLeavesNothing)
{
    // Nothing of this name is in the served folder, so the server answers 404. The page gets a
    // plain sentence for it and the log keeps the raw error.
    Job job = run(served_.url("/gone.mp4"));
    ASSERT_EQ(job.status, "failed");
    EXPECT_EQ(job.error,
              "That broadcast or clip isn't available any more. It may have been deleted or "
              "expired.");
    EXPECT_TRUE(saved_files().empty());
    EXPECT_NE(log_.text().find("HTTP Error 404"), std::string::npos);
}

TEST_F(ClipJob, RumblesUserAgentInBothRunsAndTheDownloadInItsWorkFolder)
{
    ASSERT_TRUE(test::make_source(media_ / "short.mp4", 2));
    // The title holds a yt-dlp template field and a shell variable. Both must come through as
    // plain text, neither filled in nor expanded.
    fake_ytdlp(R"({"title":"Rumble %(title)s $HOME","channel":"Rum","duration":2})",
               "cp '" + (media_ / "short.mp4").string() + "' clip.mp4\n");
    Job job = run("https://rumble.com/v1-clip.html", Platform::Rumble);
    ASSERT_EQ(job.status, "done") << job.error.value_or("");
    auto info_args = lines(fake_ / "info-args");
    auto ua = std::find(info_args.begin(), info_args.end(), "--user-agent");
    ASSERT_NE(ua, info_args.end());
    EXPECT_EQ(*(ua + 1), "Kavre/0.3.0-beta.1");
    auto args = lines(fake_ / "download-args");
    // Without the user agent there would be 12 arguments. The pair sits at 8 and 9 and moves the
    // output template to 11 and the link to 13.
    ASSERT_EQ(args.size(), 14u);
    EXPECT_EQ(args[8], "--user-agent");
    EXPECT_EQ(args[9], "Kavre/0.3.0-beta.1");
    EXPECT_EQ(args[11], "clip.%(ext)s");
    EXPECT_EQ(args[13], "https://rumble.com/v1-clip.html");
    // The title with yt-dlp's template signs is only in the stem, never in yt-dlp's arguments.
    const std::string cwd = lines(fake_ / "download-cwd").at(0);
    EXPECT_TRUE(cwd.ends_with(" (clip).parts")) << cwd;
    EXPECT_NE(cwd.find("%(title)s $HOME"), std::string::npos);
    EXPECT_EQ(fs::path(*job.video_path).parent_path().filename(), "Rum");
}

TEST_F(ClipJob, TheDownloadIsTakenFromTheFolderMadeForIt)
{
    // While yt-dlp downloads, its folder is moved away and a link to an outside folder holding
    // another clip.mp4 is put at its name: the clip saved is the one downloaded, the outside
    // file stays as it was.
    ASSERT_TRUE(test::make_source(media_ / "short.mp4", 2));
    const fs::path outside = fake_ / "outside";
    fs::create_directories(outside);
    ASSERT_TRUE(test::make_source(outside / "clip.mp4", 4));
    const auto outside_size = fs::file_size(outside / "clip.mp4");
    // The shell stays in its folder when that folder is renamed, so cp writes into the moved one,
    // while the old path now leads through the link to the outside folder. A job that went by path
    // would pick up the wrong clip.mp4.
    fake_ytdlp(R"({"title":"T","channel":"C","duration":2})",
               "d=$(pwd -P)\nmv \"$d\" \"$d.moved\"\nln -s '" + outside.string() +
                   "' \"$d\"\ncp '" + (media_ / "short.mp4").string() + "' clip.mp4\n");
    Job job = run("https://x.example/clip");
    ASSERT_EQ(job.status, "done") << job.error.value_or("") << log_.text();
    // The length tells the two clips apart: the downloaded one lasts 2 s, the outside one 4 s.
    const double length = std::stod(probe_entry(*job.video_path, "format=duration"));
    EXPECT_NEAR(length, 2.0, 0.3);
    EXPECT_EQ(fs::file_size(outside / "clip.mp4"), outside_size);
}

TEST_F(ClipJob, DownloadFailuresLeaveNothing)
{
    ASSERT_TRUE(test::make_source(media_ / "short.mp4", 2));
    struct Case {
        std::string download;
        std::string error;
    };
    // A download can end well and still leave no usable file, either nothing at all or a single
    // unmerged format. When it fails, the last error line is the cause, and without one a general
    // text stands in.
    const Case cases[] = {
        {"exit 0\n", "the clip didn't download"},
        {"cp '" + (media_ / "short.mp4").string() + "' clip.f137.mp4\n",
         "the clip didn't download"},
        {"printf 'x\\nERROR: first\\ny\\nERROR: [generic] the last one\\nz\\n' >&2; exit 1\n",
         "yt-dlp: ERROR: [generic] the last one"},
        {"echo 'something broke' >&2; exit 2\n", "yt-dlp: download failed"},
    };
    for (const auto& c : cases) {
        fake_ytdlp(R"({"title":"T","channel":"C","duration":2})", c.download);
        Job job = run("https://x.example/clip");
        EXPECT_EQ(job.status, "failed");
        // The page gets the general sentence; the log keeps the cause.
        EXPECT_NE(job.error->find("Something went wrong while saving"), std::string::npos);
        EXPECT_NE(log_.text().find("failed: " + c.error + "\n"), std::string::npos)
            << c.error << "\n"
            << log_.text();
        EXPECT_TRUE(saved_files().empty()) << c.download;
        // The channel's folder remains but must be empty. saved_files skips folders, so it alone
        // would miss a leftover work folder.
        EXPECT_TRUE(fs::is_empty(save_.path() / "C")) << c.download;
    }
}

TEST_F(ClipJob, AClipWhoseFileIsTakenFromUnderFfmpegIsNotSaved)
{
    // A link renamed over the remux's file once it is made: ffmpeg writes the file made for it,
    // and the job fails rather than saving the link.
    ASSERT_TRUE(test::make_source(media_ / "short.mp4", 2));
    fs::create_directories(fake_ / "outside");
    // Declared outside the block so that the result can still be checked once the intruder is
    // gone.
    Job job;
    {
        test::LinkRenamedOver intruder(save_.path(), ".part.mp4", fake_ / "outside");
        job = run(served_.url("/short.mp4"));
        EXPECT_FALSE(intruder.renamed_over().empty());
        EXPECT_TRUE(intruder.left_alone());
    }
    ASSERT_EQ(job.status, "failed");
    EXPECT_NE(log_.text().find("was replaced while ffmpeg wrote it"), std::string::npos)
        << log_.text();
    EXPECT_TRUE(saved_files().empty());
}

// A link to the user's own file renamed over the clip's video the moment it was found in place:
// the clip isn't called saved, and the video it made is kept under a name of its own.
TEST_F(ClipJob, AClipTakenFromItsNameAfterItsCheckIsKeptAside)
{
    ASSERT_TRUE(test::make_source(media_ / "short.mp4", 2));
    const fs::path notes = test::make_users_file(fake_.path());
    // Set up before the job starts, so that the link is ready at the moment the video is put in
    // place.
    test::LinkOverPlacedVideo placed(notes, fake_.path());
    Job job = run(served_.url("/short.mp4"));
    test::expect_kept_aside(job, placed, notes);
}

TEST_F(ClipJob, AFailedConversionLeavesNothingOfTheStem)
{
    ASSERT_TRUE(test::make_source(media_ / "hevc.mp4", 2, "hevc"));
    // ffmpeg that fails only the conversion run, the one with a video rate.
    test::write_text(fake_ / "ffmpeg", "#!/bin/sh\ncase \"$*\" in *-b:v*) echo 'conversion "
                                       "broke' >&2; exit 1;; esac\nexec '" +
                                           test::debian_tool("ffmpeg").string() + "' \"$@\"\n");
    fs::permissions(fake_ / "ffmpeg", fs::perms::owner_all);
    test::ScopedEnv ffmpeg("KAVRE_FFMPEG", (fake_ / "ffmpeg").string());
    settings_.clips_to_h264 = true;
    Job job = run(served_.url("/hevc.mp4"));
    ASSERT_EQ(job.status, "failed");
    EXPECT_NE(log_.text().find("ffmpeg: conversion broke"), std::string::npos) << log_.text();
    // The download had succeeded before the conversion broke, so this shows that the results of
    // earlier steps are removed as well.
    EXPECT_TRUE(saved_files().empty());
}

} // namespace
} // namespace kavre
