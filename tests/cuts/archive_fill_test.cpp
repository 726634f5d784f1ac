#include "cuts/archive_fill.hpp"

#include "app/process.hpp"
#include "cuts/archive_fill_schedule.hpp"
#include "cuts/frame_align.hpp"
#include "finishing/finishing.hpp"
#include "library/names.hpp"
#include "library/recording_info.hpp"
#include "support/archive_site.hpp"
#include "support/as_user.hpp"
#include "support/cut_media.hpp"
#include "support/log_to_temp.hpp"
#include "support/run_result.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/tools_fixture.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>

namespace kavre {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

UtcTime fill_stream_start()
{
    return UtcTime{std::chrono::sys_days{std::chrono::year{2026} / 12 / 14}} + 19h;
}

std::string file_bytes(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The names in a folder, sorted.
std::vector<std::string> fill_names_in(const fs::path& folder)
{
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// As another user: the save folder `save` renamed aside to `aside` and a folder of theirs made at
// its name. "" when done, else what failed.
std::string fill_swap_as_other_user(const fs::path& save, const fs::path& aside)
{
    auto swapped = test::run_as_user(test::kOrdinaryUser, [&]() -> std::string {
        if (::rename(save.c_str(), aside.c_str()) != 0)
            return fmt::format("rename: {}", std::strerror(errno));
        return ::mkdir(save.c_str(), 0777) == 0 ? ""
                                                : fmt::format("mkdir: {}", std::strerror(errno));
    });
    return swapped.value_or("the other user's process gave no answer");
}

// The place of `base` as whoever starts a fill makes it: its save folder held open now.
RecordingPlace fill_place_of(const fs::path& base)
{
    auto save = open_save_folder(base);
    EXPECT_TRUE(save) << save.error().full_text();
    return RecordingPlace(base, nullptr, save ? *save : nullptr);
}

// Every picture of a file as a tiny grey frame, as the alignment reads them, each decoded
// picture once (no picture dropped or repeated to keep a rate).
GrayFrames all_frames(const fs::path& video)
{
    auto out = run_output_blocking(
        Command("/usr/bin/ffmpeg",
                {"-v", "error", "-i", video.string(), "-map", "0:v:0", "-vf",
                 "scale=32:18,format=gray", "-fps_mode", "passthrough", "-f", "rawvideo", "-"}));
    return out.ok() ? split_gray_frames(out->out) : GrayFrames{};
}

// The stream frame each picture of `frames` shows: the nearest picture of the reference (the
// test stream from its second 0), searched around where it is expected.
std::vector<long> stream_frames_of(const GrayFrames& frames, const GrayFrames& reference,
                                   long first_expected)
{
    std::vector<long> found;
    for (std::size_t k = 0; k < frames.size(); ++k) {
        const long expected = first_expected + static_cast<long>(k);
        long best = -1;
        double best_mean = 1e9;
        for (long n = std::max(expected - 90, 0L);
             n < std::min(expected + 90, static_cast<long>(reference.size())); ++n) {
            const double mean =
                frame_difference(reference, GrayFrames{frames[k]}, static_cast<std::size_t>(n));
            if (mean < best_mean) {
                best_mean = mean;
                best = n;
            }
        }
        found.push_back(best);
    }
    return found;
}

// The tone's pitch over [from, from + secs) of the first sound stream, by its zero crossings.
double pitch_at(const fs::path& video, double from, double secs)
{
    auto out = run_output_blocking(
        Command("/usr/bin/ffmpeg", {"-v", "error", "-ss", fmt::format("{:.3f}", from), "-i",
                                    video.string(), "-t", fmt::format("{:.3f}", secs), "-map",
                                    "0:a:0", "-ac", "1", "-ar", "48000", "-f", "s16le", "-"}));
    if (!out.ok() || out->out.size() < 4)
        return 0;
    const auto* samples = reinterpret_cast<const std::int16_t*>(out->out.data());
    const std::size_t n = out->out.size() / 2;
    int crossings = 0;
    for (std::size_t i = 1; i < n; ++i) {
        if ((samples[i - 1] < 0) != (samples[i] < 0))
            ++crossings;
    }
    return crossings / 2.0 / (static_cast<double>(n) / 48000.0);
}

// A Twitch recording that started at stream second 10 and lost stream seconds 40 to 60 to an
// outage, finished into its MP4; its site's archive holds stream seconds 4 to 84.
class ArchiveFillTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(test::make_tools_folder(dir_ / "tools"));
        fs::create_directories(dir_ / "library");
    }

    void open_site(int muted_segment = -1, int height = 180, double archive_secs = 80)
    {
        test::ArchiveSiteOptions options;
        options.stream_started_at = fill_stream_start();
        options.archive_secs = archive_secs;
        options.muted_segment = muted_segment;
        options.height = height;
        site_.emplace(options);
        ASSERT_TRUE(site_->ready());
        twitch_.emplace("KAVRE_TWITCH_WEB", site_->origin());
    }

    void record_and_finish()
    {
        ASSERT_TRUE(test::make_part_recording(dir_ / "library", "twitch", "somechannel",
                                              fill_stream_start(), {{10, 30}, {60, 20}}, 180,
                                              rec_));
        FinishRequest request;
        request.place.base = rec_.base;
        request.video = video_path_for(rec_.base);
        request.tools = dir_ / "tools";
        request.info = rec_.info;
        FinishOutcome finished = test::run_value(test::cut_runtime().executor(),
                                                 finish_recording(std::move(request)), 120s);
        ASSERT_TRUE(finished.status.ok()) << finished.status.error().full_text();
        rec_.info = finished.info;
        rec_.info.status = RecordingStatus::Done;
        ASSERT_TRUE(write_recording_info(info_path_for(rec_.base), rec_.info).ok());
        fs::remove_all(path_with_suffix(rec_.base, ".parts"));
    }

    FillOutcome fill() { return fill(fill_place_of(rec_.base)); }

    FillOutcome fill(RecordingPlace place)
    {
        FillRequest request;
        request.place = std::move(place);
        request.tools = dir_ / "tools";
        request.info = rec_.info;
        return test::run_value(test::cut_runtime().executor(),
                               fill_from_archive(std::move(request)), 240s);
    }

    fs::path video() const { return video_path_for(rec_.base); }

    test::TempDir dir_;
    std::optional<test::ArchiveSite> site_;
    std::optional<test::ScopedEnv> twitch_;
    test::ScopedEnv ytdlp_{"KAVRE_YTDLP", std::nullopt};
    test::TestRecording rec_;
};

TEST_F(ArchiveFillTest, TheLateStartAndTheOutageComeFromTheArchivePictureByPicture)
{
    open_site();
    record_and_finish();
    const std::string own_chat_free = file_bytes(video());
    test::LogToTemp log;
    FillOutcome outcome = fill();
    ASSERT_EQ(outcome.result, FillResult::Filled) << outcome.sentence.value_or("") << log.text();
    EXPECT_EQ(outcome.sentence, "0:06 at the start and 0:20 at 0:00:36 filled from the archive");

    // The record beside the video says it.
    auto info = read_recording_info(info_path_for(rec_.base));
    ASSERT_TRUE(info.ok());
    ASSERT_EQ(info->archive_fill.spans.size(), 2u);
    EXPECT_NEAR(info->archive_fill.spans[0].video_secs, 0, 0.001);
    EXPECT_NEAR(info->archive_fill.spans[0].secs, 6, 0.1);
    EXPECT_NEAR(info->archive_fill.spans[0].stream_secs, 4, 0.1);
    EXPECT_NEAR(info->archive_fill.spans[1].video_secs, 36, 0.1);
    EXPECT_NEAR(info->archive_fill.spans[1].secs, 20, 0.1);
    EXPECT_NEAR(info->archive_fill.spans[1].stream_secs, 40, 0.1);
    EXPECT_TRUE(has_tag(*info, kTagArchive));
    EXPECT_FALSE(has_tag(*info, kTagMuted));
    ASSERT_TRUE(info->made);
    EXPECT_EQ(info->made->size_bytes, fs::file_size(video()));
    // The clock mapping follows the spans: the picture where the stream resumed after the
    // outage (a keyframe, 26 s further on now) maps to stream second 60, within two pictures.
    std::optional<double> resumed;
    for (double key : test::keyframe_times(video())) {
        if (std::fabs(key - 56) < 0.5)
            resumed = key;
    }
    ASSERT_TRUE(resumed);
    auto at = video_to_stream_secs(*info, *resumed);
    ASSERT_TRUE(at);
    EXPECT_NEAR(*at, 60, 0.07);
    EXPECT_FALSE(fs::exists(path_with_suffix(rec_.base, ".fill")));

    // Every picture, decoded: the video runs on the stream's clock from second 4 to 80 without
    // a picture missing, repeated or out of place, across both edges of both spans.
    const double length = test::media_length(video());
    EXPECT_NEAR(length, 76, 0.2);
    test::TempDir refs;
    ASSERT_TRUE(test::make_stream_media(refs / "ref.ts", 0, 82, 180, "mpegts"));
    const GrayFrames reference = all_frames(refs / "ref.ts");
    const GrayFrames pictures = all_frames(video());
    ASSERT_EQ(pictures.size(), 76u * 30u);
    const std::vector<long> shown = stream_frames_of(pictures, reference, 4 * 30);
    int misplaced = 0;
    for (std::size_t k = 0; k < shown.size(); ++k) {
        if (shown[k] != static_cast<long>(k) + 4 * 30) {
            if (++misplaced <= 10)
                ADD_FAILURE() << "picture " << k << " shows stream frame " << shown[k];
        }
    }
    EXPECT_EQ(misplaced, 0);

    // The sound keeps its pitch on both sides of each edge.
    for (double edge : {6.0, 36.0, 56.0}) {
        EXPECT_NEAR(pitch_at(video(), edge - 0.6, 0.5), 440, 15) << "before " << edge;
        EXPECT_NEAR(pitch_at(video(), edge + 0.1, 0.5), 440, 15) << "after " << edge;
    }
    (void)own_chat_free;
}

TEST_F(ArchiveFillTest, WithoutAnArchiveTheRecordingStaysAsItWas)
{
    open_site();
    record_and_finish();
    // The channel's list holds no archive of this stream: another stream's only.
    twitch_.emplace("KAVRE_TWITCH_WEB", "http://127.0.0.1:9");
    const std::string before_video = file_bytes(video());
    const std::string before_info = file_bytes(info_path_for(rec_.base));
    FillOutcome outcome = fill();
    EXPECT_EQ(outcome.result, FillResult::TryLater) << outcome.sentence.value_or("");
    EXPECT_TRUE(outcome.sentence && !outcome.sentence->empty());
    EXPECT_EQ(file_bytes(video()), before_video);
    EXPECT_EQ(file_bytes(info_path_for(rec_.base)), before_info);
    EXPECT_FALSE(fs::exists(path_with_suffix(rec_.base, ".fill")));
}

TEST_F(ArchiveFillTest, AnArchiveThatDoesntReachTheOutageYetIsTriedAgainLater)
{
    // The archive still grows: it holds stream seconds 4 to 50 so far.
    open_site(-1, 180, 46);
    record_and_finish();
    const std::string before_video = file_bytes(video());
    FillOutcome outcome = fill();
    EXPECT_EQ(outcome.result, FillResult::TryLater) << outcome.sentence.value_or("");
    EXPECT_EQ(file_bytes(video()), before_video);

    // A later try, once the archive holds it all, fills both holes.
    open_site();
    FillOutcome later = fill();
    ASSERT_EQ(later.result, FillResult::Filled) << later.sentence.value_or("");
    EXPECT_EQ(later.info.archive_fill.spans.size(), 2u);
}

TEST_F(ArchiveFillTest, AnArchiveGonePrivateOrForSubscribersStopsTheTriesAndSaysWhy)
{
    open_site();
    record_and_finish();
    const std::string before_video = file_bytes(video());
    const RecordingInfo before = rec_.info;
    struct Refusal {
        int status;
        const char* reason; // the status line's phrase, as the site's client reads it
        const char* said;
    };
    const Refusal refusals[] = {
        {404, "Not Found",
         "Kavre couldn't fill the holes from the archive: Twitch no longer has this archive: it "
         "was deleted or expired."},
        {403, "This video is private",
         "Kavre couldn't fill the holes from the archive: Twitch keeps this archive private."},
        {403, "Subscribers only",
         "Kavre couldn't fill the holes from the archive: Twitch keeps this archive for "
         "subscribers only."},
    };
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.reason);
        site_->refuse_archive(r.status, r.reason);
        // The schedule's first try, as a recording of this run that just finished gets.
        auto run = fill_recording_now(dir_ / "tools", info_path_for(rec_.base),
                                      fill_stream_start() + 2h, FillProgress{});
        Result<FillOutcome> outcome =
            test::run_result(test::cut_runtime().executor(), std::move(run), 120s);
        ASSERT_TRUE(outcome) << outcome.error().full_text();
        EXPECT_EQ(outcome->result, FillResult::Stopped) << outcome->sentence.value_or("");
        EXPECT_EQ(file_bytes(video()), before_video);
        auto kept = read_recording_info(info_path_for(rec_.base));
        ASSERT_TRUE(kept.ok());
        EXPECT_EQ(kept->archive_fill.stopped, r.said);
        EXPECT_FALSE(kept->archive_fill.next_try_at);
        EXPECT_TRUE(kept->archive_fill.spans.empty());
        EXPECT_EQ(kept->made, before.made);
        EXPECT_EQ(kept->sync_points.size(), before.sync_points.size());
        EXPECT_FALSE(fill_is_due(*kept, fill_stream_start() + 24h * 30, false));
        EXPECT_FALSE(fs::exists(path_with_suffix(rec_.base, ".fill")));
        ASSERT_TRUE(write_recording_info(info_path_for(rec_.base), before).ok());
    }
}

TEST_F(ArchiveFillTest, AMutedSpanOfASmallerArchiveIsSaidAndMadeTheRecordingsSize)
{
    // The archive's segment 19 (its seconds 38 to 40, stream seconds 42 to 44) was muted, and
    // its pictures are 144 high where the recording's are 180.
    open_site(19, 144);
    record_and_finish();
    FillOutcome outcome = fill();
    ASSERT_EQ(outcome.result, FillResult::Filled) << outcome.sentence.value_or("");
    ASSERT_EQ(outcome.info.archive_fill.spans.size(), 2u);
    EXPECT_NEAR(outcome.info.archive_fill.spans[1].muted_secs, 2, 0.1);
    EXPECT_NEAR(outcome.info.archive_fill.spans[0].muted_secs, 0, 0.01);
    EXPECT_TRUE(has_tag(outcome.info, kTagMuted));

    // Every picture, decoded, at the recording's size: one line per picture (the csv writer
    // adds a line for a picture that carries side data, as x264's first picture does).
    auto heights = run_output_blocking(Command(
        "/usr/bin/ffprobe", {"-v", "error", "-select_streams", "v:0", "-show_entries",
                             "frame=height", "-of", "default=nw=1:nk=1", video().string()}));
    ASSERT_TRUE(heights.ok());
    std::istringstream lines(heights->out);
    std::size_t pictures = 0;
    std::size_t other_size = 0;
    for (std::string line; std::getline(lines, line);) {
        ++pictures;
        if (line != "180")
            ++other_size;
    }
    EXPECT_EQ(pictures, 76u * 30u);
    EXPECT_EQ(other_size, 0u);
}

TEST_F(ArchiveFillTest, ASaveFolderSwappedBeforeTheFillIsFilledWhereTheRecordingIs)
{
    if (!test::can_switch_user())
        GTEST_SKIP() << "needs root to act as another user";
    open_site();
    record_and_finish();
    const RecordingPlace place = fill_place_of(rec_.base);
    // The save folder's parent is one others may write in: another user renames the save folder
    // aside and makes a folder of theirs at its name, before the fill runs.
    const fs::path save = rec_.base.parent_path();
    const fs::path aside = dir_ / "library.aside";
    test::give_to(dir_.path(), 0, 0777);
    ASSERT_EQ(fill_swap_as_other_user(save, aside), "");

    FillOutcome outcome = fill(place);
    ASSERT_EQ(outcome.result, FillResult::Filled) << outcome.sentence.value_or("");
    const fs::path filled = aside / video().filename();
    EXPECT_NEAR(test::media_length(filled), 76, 0.2);
    auto kept = read_recording_info(aside / info_path_for(rec_.base).filename());
    ASSERT_TRUE(kept) << "no record in the folder the recording is in";
    EXPECT_EQ(kept->archive_fill.spans.size(), 2u);
    ASSERT_TRUE(kept->made);
    EXPECT_EQ(kept->made->size_bytes, fs::file_size(filled));
    EXPECT_FALSE(fs::exists(path_with_suffix(aside / rec_.base.filename(), ".fill")));
    EXPECT_EQ(fill_names_in(save), std::vector<std::string>{})
        << "the fill made something in the other user's folder";
}

TEST_F(ArchiveFillTest, AFillAskedForKeepsItsTryInTheFolderItOpened)
{
    if (!test::can_switch_user())
        GTEST_SKIP() << "needs root to act as another user";
    open_site();
    record_and_finish();
    // Another user swaps the save folder while the archive is fetched, as the card's command or
    // the schedule fills the recording.
    const fs::path save = rec_.base.parent_path();
    const fs::path aside = dir_ / "library.aside";
    test::give_to(dir_.path(), 0, 0777);
    std::string swapped = "not swapped";
    set_fill_step_hook([&](std::string_view step) {
        if (step == "fetched")
            swapped = fill_swap_as_other_user(save, aside);
    });
    auto run = fill_recording_now(dir_ / "tools", info_path_for(rec_.base),
                                  fill_stream_start() + 24h, FillProgress{});
    Result<FillOutcome> outcome =
        test::run_result(test::cut_runtime().executor(), std::move(run), 240s);
    set_fill_step_hook(nullptr);
    EXPECT_EQ(swapped, "");
    ASSERT_TRUE(outcome) << outcome.error().full_text();
    EXPECT_EQ(outcome->result, FillResult::Filled) << outcome->sentence.value_or("");
    EXPECT_EQ(fill_names_in(save), std::vector<std::string>{})
        << "the fill made something in the other user's folder";
    EXPECT_NEAR(test::media_length(aside / video().filename()), 76, 0.2);
    auto kept = read_recording_info(aside / info_path_for(rec_.base).filename());
    ASSERT_TRUE(kept) << "no record in the folder the recording is in";
    EXPECT_EQ(kept->archive_fill.tries, 1u);
    EXPECT_EQ(kept->archive_fill.spans.size(), 2u);
}

TEST_F(ArchiveFillTest, WhatAnotherUserPutsAtTheVideosNameIsNeverRead)
{
    if (!test::can_switch_user())
        GTEST_SKIP() << "needs root to act as another user";
    open_site();
    record_and_finish();
    // A private file of ours (0600) holds the recording's pictures; another user, who can't read
    // it, puts something at the video's name in the save folder they may write in, hoping the
    // fill copies the pictures where they can read them.
    const fs::path save = rec_.base.parent_path();
    const fs::path secret = dir_ / "private" / "secret.mp4";
    fs::create_directories(secret.parent_path());
    fs::rename(video(), secret);
    test::give_to(secret, 0, 0600);
    test::give_to(dir_.path(), 0, 0755);
    test::give_to(save, 0, 0777);
    const std::string secret_bytes = file_bytes(secret);
    const std::string before_info = file_bytes(info_path_for(rec_.base));
    const fs::path at = video();
    auto as_them = [](const std::function<int()>& put) {
        auto done = test::run_as_user(test::kOrdinaryUser, [&]() -> std::string {
            return put() == 0 ? "" : std::strerror(errno);
        });
        return done.value_or("the other user's process gave no answer");
    };
    struct VideoIntruder {
        const char* name;
        std::function<std::string()> put;
    };
    const std::vector<VideoIntruder> cases = {
        {"a link to our private file",
         [&] { return as_them([&] { return ::symlink(secret.c_str(), at.c_str()); }); }},
        // Where the system lets users link others' files.
        {"a second name of our private file",
         [&] { return ::link(secret.c_str(), at.c_str()) == 0 ? "" : std::strerror(errno); }},
        {"their own copy of the pictures",
         [&] {
             fs::copy_file(secret, at);
             test::give_to(at, test::kOtherUser, 0644);
             return std::string();
         }},
        {"a FIFO", [&] { return as_them([&] { return ::mkfifo(at.c_str(), 0666); }); }},
    };
    for (const VideoIntruder& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(c.put(), "");
        const auto kind = fs::symlink_status(at).type();
        const std::vector<std::string> names = fill_names_in(save);

        FillOutcome outcome = fill();
        EXPECT_EQ(outcome.result, FillResult::Failed);
        EXPECT_NE(outcome.sentence.value_or("").find("stands at the video's name"),
                  std::string::npos)
            << outcome.sentence.value_or("");
        EXPECT_EQ(file_bytes(info_path_for(rec_.base)), before_info);
        EXPECT_EQ(fill_names_in(save), names);
        EXPECT_EQ(fs::symlink_status(at).type(), kind);
        EXPECT_EQ(fill_names_in(secret.parent_path()), std::vector<std::string>{"secret.mp4"});
        EXPECT_EQ(file_bytes(secret), secret_bytes);
        fs::remove(at);
    }
}

TEST_F(ArchiveFillTest, AKillAtAnyStepLeavesTheRecordingWhole)
{
    open_site();
    record_and_finish();
    const std::string before_video = file_bytes(video());
    const std::string before_info = file_bytes(info_path_for(rec_.base));
    // A fill run in this test program again, which ends itself as the fill passes `step`, as a
    // kill there would.
    auto kill_at = [&](const char* step) {
        test::ScopedEnv die_at("KAVRE_FILL_DIE_AT", step);
        test::ScopedEnv base("KAVRE_FILL_BASE", rec_.base.string());
        test::ScopedEnv tools("KAVRE_FILL_TOOLS", (dir_ / "tools").string());
        auto run = run_output_blocking(Command(fs::read_symlink("/proc/self/exe").string(),
                                               {"--gtest_filter=ArchiveFillKilled.DiesAtItsStep"}),
                                       std::chrono::seconds(240));
        ASSERT_TRUE(run.ok());
        EXPECT_EQ(run->status.code, 3) << run->out << run->err;
    };
    // The video and the record agree: the recording's own, or the filled video (its 76 s) with
    // a record that says both spans and describes it.
    auto expect_agree = [&](bool filled) {
        const std::string now_info = file_bytes(info_path_for(rec_.base));
        if (!filled) {
            EXPECT_EQ(file_bytes(video()), before_video);
            EXPECT_EQ(now_info, before_info);
            return;
        }
        auto info = read_recording_info(info_path_for(rec_.base));
        ASSERT_TRUE(info.ok());
        EXPECT_EQ(info->archive_fill.spans.size(), 2u) << now_info;
        ASSERT_TRUE(info->made);
        EXPECT_EQ(info->made->size_bytes, fs::file_size(video()));
        EXPECT_NEAR(test::media_length(video()), 76, 0.2);
    };
    // Each kill before the rename leaves the recording as it was, and the next start clears
    // what the fill left.
    for (const char* step : {"fetched", "joined", "checked"}) {
        SCOPED_TRACE(step);
        kill_at(step);
        auto settled = settle_fill_work(fill_place_of(rec_.base));
        ASSERT_TRUE(settled) << settled.error().full_text();
        expect_agree(false);
        EXPECT_FALSE(fs::exists(path_with_suffix(rec_.base, ".fill")));
    }

    // A joined video whose outage span holds its pictures at another size (as many of them, so
    // its index counts right) is refused by the fill's check, and the recording stays as it was.
    set_fill_step_hook([this](std::string_view step) {
        if (step != "joined")
            return;
        const fs::path work = path_with_suffix(rec_.base, ".fill");
        const std::string span = (work / "fill1.ts").string();
        const std::string smaller = (work / "fill1.small.ts").string();
        auto ffmpeg = [](std::vector<std::string> args) {
            auto run = run_output_blocking(Command("/usr/bin/ffmpeg", std::move(args)));
            ASSERT_TRUE(run.ok() && run->status.success()) << (run.ok() ? run->err : "");
        };
        ffmpeg({"-v", "error", "-i", span, "-map", "0", "-vf", "scale=256:144", "-fps_mode",
                "passthrough", "-c:v", "libx264", "-preset", "ultrafast", "-c:a", "copy", "-f",
                "mpegts", smaller});
        fs::rename(smaller, span);
        ffmpeg({"-v", "error", "-y", "-f", "concat", "-safe", "0", "-i",
                (work / "join.txt").string(), "-c", "copy", "-f", "mp4",
                (work / "filled.mp4").string()});
    });
    FillOutcome refused = fill();
    set_fill_step_hook({});
    EXPECT_EQ(refused.result, FillResult::Failed);
    EXPECT_EQ(refused.sentence, "The filled video's pictures weren't the archive's as planned, so "
                                "the recording was left as it was.");
    expect_agree(false);
    EXPECT_FALSE(fs::exists(path_with_suffix(rec_.base, ".fill")));

    // What a fill killed before its rename (its record noted) left behind doesn't stop the next
    // one.
    kill_at("noted");
    FillOutcome outcome = fill();
    EXPECT_EQ(outcome.result, FillResult::Filled) << outcome.sentence.value_or("");
    expect_agree(true);
    std::ofstream(video(), std::ios::binary | std::ios::trunc) << before_video;
    std::ofstream(info_path_for(rec_.base), std::ios::binary | std::ios::trunc) << before_info;

    // A kill between the rename and the record's write: the next try says the fill without
    // fetching or filling again, and so does the next start (on the same files kept aside).
    kill_at("placed");
    const fs::path save = rec_.base.parent_path();
    const fs::path kept = dir_ / "killed";
    fs::copy(save, kept, fs::copy_options::recursive);
    const std::size_t requests = site_->server().requests().size();
    outcome = fill();
    EXPECT_EQ(outcome.result, FillResult::Filled) << outcome.sentence.value_or("");
    EXPECT_EQ(outcome.sentence, "0:06 at the start and 0:20 at 0:00:36 filled from the archive");
    EXPECT_EQ(site_->server().requests().size(), requests);
    expect_agree(true);
    EXPECT_FALSE(fs::exists(path_with_suffix(rec_.base, ".fill")));
    fs::remove_all(save);
    fs::rename(kept, save);
    auto settled = settle_fill_work(fill_place_of(rec_.base));
    ASSERT_TRUE(settled) << settled.error().full_text();
    ASSERT_TRUE(*settled);
    EXPECT_EQ((*settled)->archive_fill.spans.size(), 2u);
    expect_agree(true);
    EXPECT_FALSE(fs::exists(path_with_suffix(rec_.base, ".fill")));
}

// The child of the test above; does nothing in a run of its own.
TEST(ArchiveFillKilled, DiesAtItsStep)
{
    const char* step = std::getenv("KAVRE_FILL_DIE_AT");
    if (!step)
        GTEST_SKIP() << "run by AKillAtAnyStepLeavesTheRecordingWhole";
    const fs::path base = std::getenv("KAVRE_FILL_BASE");
    auto info = read_recording_info(info_path_for(base));
    ASSERT_TRUE(info.ok());
    const std::string wanted = step;
    set_fill_step_hook([wanted](std::string_view passed) {
        if (passed == wanted)
            _exit(3);
    });
    FillRequest request;
    request.place = fill_place_of(base);
    request.tools = std::getenv("KAVRE_FILL_TOOLS");
    request.info = *info;
    FillOutcome outcome = test::run_value(test::cut_runtime().executor(),
                                          fill_from_archive(std::move(request)), 240s);
    _exit(outcome.result == FillResult::Filled ? 0 : 1);
}

} // namespace
} // namespace kavre
