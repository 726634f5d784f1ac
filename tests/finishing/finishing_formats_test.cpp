// Parts of another format than the recording's, or with one more stream than the others, joined
// with ordinary parts: every part's pictures can be shown, its sound plays at its own speed, the
// video decodes without an error, and the record says which part was converted and why.
#include "finishing/finishing.hpp"

#include "finishing/finishing_fixture.hpp"
#include "finishing/finishing_formats.hpp"
#include "support/cut_media.hpp"
#include "support/log_to_temp.hpp"
#include "support/marked_media.hpp"
#include "support/media_measure.hpp"
#include "support/tone.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <iostream>

namespace kavre::finishing_test {
namespace {

using test::decode_errors;
using test::largest_step;
using test::media_length;
using test::packet_times;
using test::probe_count;
using ::testing::HasSubstr;
using ::testing::Not;

// Three attempts of one-second segments whose clock runs on, the middle (or the first) of another
// format or with one more stream. After the finish every part's first picture stream is there and
// decodes, each part's 440 Hz tone is still 440 Hz where that part lies, nothing fails to decode,
// and the converted part's record says why it was converted; a stream left out is logged.
TEST_F(Finishing, APartOfAnotherFormatOrWithOneMoreStreamJoinsTheOthers)
{
    const auto shape = [](std::string prefix, double from, int secs = 10) {
        ClockSegments s;
        s.prefix = std::move(prefix);
        s.secs = secs;
        s.from = from;
        s.sample_rate = 48000;
        s.size = "320x180";
        return s;
    };
    const auto with = [](ClockSegments s, auto change) {
        change(s);
        return s;
    };
    const ClockSegments first = shape("first", 0);
    const ClockSegments last = shape("last", 20);
    struct Case {
        std::string name;
        std::vector<ClockSegments> parts;
        std::size_t odd;       // the part of another format or with one more stream
        std::string converted; // the record's reason; empty: nothing converted
        std::string left_out;  // the log's words for the stream left out
    };
    const std::string kHevc = "its pictures are hevc, the recording's h264";
    const std::string kMp3 =
        "its sound is mp3 48000 Hz 1 channel, the recording's aac 48000 Hz 1 channel";
    const std::vector<Case> cases{
        {"HEVC between H.264",
         {first, with(shape("hevc", 10), [](auto& s) { s.picture_codec = "libx265"; }), last},
         1,
         kHevc,
         ""},
        {"MPEG-2 between H.264",
         {first, with(shape("mpeg2", 10), [](auto& s) { s.picture_codec = "mpeg2video"; }), last},
         1,
         "its pictures are mpeg2video, the recording's h264",
         ""},
        {"H.264 after HEVC",
         {with(shape("hevc0", 0), [](auto& s) { s.picture_codec = "libx265"; }), shape("mid", 10),
          last},
         0,
         kHevc,
         ""},
        {"MP3 between AAC",
         {first, with(shape("mp3", 10), [](auto& s) { s.sound_codec = "libmp3lame"; }), last},
         1,
         kMp3,
         ""},
        {"6 s of MP3 alone between AAC",
         {first,
          with(shape("mp3alone", 10, 6),
               [](auto& s) {
                   s.sound_codec = "libmp3lame";
                   s.sound_alone = true;
               }),
          shape("after", 16)},
         1,
         kMp3,
         ""},
        {"AAC at 44.1 kHz between 48 kHz",
         {first, with(shape("slow", 10), [](auto& s) { s.sample_rate = 44100; }), last},
         1,
         "its sound is aac 44100 Hz 1 channel, the recording's aac 48000 Hz 1 channel",
         ""},
        {"two AAC tracks",
         {first, with(shape("twoaac", 10), [](auto& s) { s.extra = "sound"; }), last},
         1,
         "",
         "sound stream 2 (aac)"},
        {"AAC beside MP2",
         {first, with(shape("mp2", 10), [](auto& s) { s.extra = "mp2"; }), last},
         1,
         "",
         "sound stream 2 (mp2)"},
        {"two picture streams",
         {first, with(shape("twopic", 10), [](auto& s) { s.extra = "pictures"; }), last},
         1,
         "",
         "picture stream 1 (h264)"},
    };
    const fs::path segments = dir_ / "segments";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::LogToTemp log;
        start_over();
        std::uint64_t pictures = 0;
        for (std::size_t i = 0; i < c.parts.size(); ++i) {
            const ClockSegments& p = c.parts[i];
            const fs::path folder = segments / p.prefix;
            if (!fs::exists(folder))
                clock_segments(folder, p);
            std::vector<fs::path> files;
            for (const auto& e : fs::directory_iterator(folder))
                files.push_back(e.path());
            std::sort(files.begin(), files.end());
            add_part_bytes(static_cast<std::uint32_t>(i + 1), joined_bytes(files), p.secs);
            if (!p.sound_alone)
                pictures += probe_count(dir_ / request_.info.parts.back().file, "v:0", false);
        }

        const FinishOutcome out = finish();
        if (!out.status.ok()) {
            ADD_FAILURE() << out.status.error().full_text();
            continue;
        }
        const fs::path video = video_path_for(base_);
        EXPECT_EQ(decode_errors(video), "");
        EXPECT_EQ(probe_count(video, "v", true), pictures);
        double at = 0;
        for (const auto& p : c.parts) {
            SCOPED_TRACE(p.prefix);
            EXPECT_NEAR(test::tone_at(video, at + 1, p.secs - 2), 440, 3);
            at += p.secs;
        }
        ASSERT_EQ(out.info.parts.size(), c.parts.size());
        for (std::size_t i = 0; i < c.parts.size(); ++i) {
            const std::optional<std::string> want =
                i == c.odd && !c.converted.empty() ? std::optional(c.converted) : std::nullopt;
            EXPECT_EQ(out.info.parts[i].converted, want) << i;
        }
        const std::string odd = (dir_ / out.info.parts[c.odd].file).string();
        if (!c.converted.empty()) {
            EXPECT_THAT(log.text(), HasSubstr("converting \"" + odd +
                                              "\" to the recording's format: " + c.converted));
        }
        if (!c.left_out.empty()) {
            EXPECT_THAT(log.text(), HasSubstr("[warn] left out of the video: " + c.left_out +
                                              " of \"" + odd + "\""));
        }
    }
}

// A converted part lies in the video as a part that wasn't converted does: the video runs as long
// as its parts from its first time on, and at every joint, converted or not, the pictures step by
// no more than a picture past their own spacing and the sound by no more than two of its frames.
// Most live encoders send pictures without B-frames; x264's own settings make them, which start a
// copy's pictures a few pictures after its first sound.
TEST_F(Finishing, AConvertedPartLeavesNoGapAtItsJoints)
{
    const auto part = [](std::string name, double from, std::string codec, bool bframes = false) {
        test::ToneSource s;
        s.name = std::move(name);
        s.from = from;
        s.codec = std::move(codec);
        s.bframes = bframes;
        return s;
    };
    struct Case {
        std::vector<test::ToneSource> parts;
        bool converted; // the middle part is
    };
    const std::vector<Case> cases{
        {{part("h264a", 0, "libx264"), part("hevcb", 10, "libx265"), part("h264c", 20, "libx264")},
         true},
        {{part("hevca", 0, "libx265"), part("h264b", 10, "libx264"), part("hevcc", 20, "libx265")},
         true},
        {{part("h264ba", 0, "libx264", true), part("hevcbb", 10, "libx265", true),
          part("h264bc", 20, "libx264", true)},
         true},
        {{part("h264ba", 0, "libx264", true), part("h264bb", 10, "libx264", true),
          part("h264bc", 20, "libx264", true)},
         false},
    };
    constexpr double kPicture = 1.0 / 25;
    constexpr double kSoundFrame = 1024.0 / 48000;
    constexpr double kSlack = 0.002;
    const fs::path sources = dir_ / "sources";
    for (const auto& c : cases) {
        const std::string name = c.parts[0].name + "-" + c.parts[1].name;
        SCOPED_TRACE(name);
        start_over();
        double parts_length = 0;
        for (std::size_t i = 0; i < c.parts.size(); ++i) {
            const fs::path source = test::make_tone_source(sources, c.parts[i]);
            add_part_bytes(static_cast<std::uint32_t>(i + 1), test::read_text(source),
                           c.parts[i].secs);
            parts_length += media_length(source);
        }
        const FinishOutcome out = finish();
        ASSERT_TRUE(out.status.ok()) << out.status.error().full_text();
        EXPECT_EQ(out.info.parts[1].converted.has_value(), c.converted);
        const fs::path video = video_path_for(base_);
        const std::vector<double> picture_times = packet_times(video, "v:0");
        const std::vector<double> sound_times = packet_times(video, "a:0");
        ASSERT_FALSE(picture_times.empty() || sound_times.empty());
        // From the video's first time: a copy of one part starts its B-frame pictures late too.
        const double length =
            media_length(video) - std::min(picture_times.front(), sound_times.front());
        const auto pictures = largest_step(picture_times);
        const auto sound = largest_step(sound_times);
        std::cout << fmt::format("{}: the video {:.3f} s for {:.3f} s of parts; the largest "
                                 "step of the pictures {:.3f} s at {:.2f} s, of the sound {:.3f} s "
                                 "at {:.2f} s\n",
                                 name, length, parts_length, pictures.first, pictures.second,
                                 sound.first, sound.second);
        EXPECT_LE(length, parts_length + kPicture);
        EXPECT_LE(pictures.first, 2 * kPicture + kSlack) << "at " << pictures.second;
        EXPECT_LE(sound.first, 2 * kSoundFrame + kSlack) << "at " << sound.second;
    }
}

// Parts cut from one running encoding with B-frames (x264's own settings), as a packager cuts a
// live stream or a reconnect leaves it: they share one clock, and each part's sound starts a few
// pictures before its first picture is shown. The video lays each part where that clock puts it:
// at every joint the pictures step by no more than one picture past their spacing and the sound by
// no more than two of its frames, the video is as long as the parts, and played back to back the
// sound lies where the parts' clock puts it, within a frame.
TEST_F(Finishing, PartsCutFromOneRunningEncodingLieWhereTheirClockPutsThem)
{
    constexpr double kPicture = 1.0 / 25;
    constexpr double kSoundFrame = 1024.0 / 48000;
    constexpr double kSlack = 0.002;
    struct Case {
        int parts;
        int secs;
    };
    for (const Case c : {Case{3, 10}, Case{10, 3}}) {
        const std::string name = fmt::format("{} parts of {} s", c.parts, c.secs);
        SCOPED_TRACE(name);
        start_over();
        const fs::path folder = dir_ / fmt::format("running{}", c.parts);
        fs::create_directories(folder);
        make_media(folder / "s%03d.ts",
                   {"-f",
                    "lavfi",
                    "-i",
                    fmt::format("testsrc2=s=320x180:r=25:d={}", c.parts * c.secs),
                    "-f",
                    "lavfi",
                    "-i",
                    fmt::format("sine=frequency=440:d={}:sample_rate=48000", c.parts * c.secs),
                    "-c:v",
                    "libx264",
                    "-pix_fmt",
                    "yuv420p",
                    "-g",
                    "25",
                    "-c:a",
                    "aac",
                    "-ac",
                    "1",
                    "-f",
                    "segment",
                    "-segment_time",
                    std::to_string(c.secs),
                    "-segment_format",
                    "mpegts"});
        std::vector<double> parts_sound;
        double first = 0;
        double end = 0;
        for (int i = 0; i < c.parts; ++i) {
            const fs::path file = folder / fmt::format("s{:03}.ts", i);
            ASSERT_TRUE(fs::exists(file)) << file;
            add_part_bytes(static_cast<std::uint32_t>(i + 1), test::read_text(file), c.secs);
            const std::vector<double> sound = packet_times(file, "a:0");
            const std::vector<double> pictures = packet_times(file, "v:0");
            ASSERT_FALSE(sound.empty() || pictures.empty());
            const double starts = std::min(sound.front(), pictures.front());
            if (i == 0)
                first = starts;
            end = starts + media_length(file);
            parts_sound.insert(parts_sound.end(), sound.begin(), sound.end());
        }
        const double parts_length = end - first;
        const FinishOutcome out = finish();
        ASSERT_TRUE(out.status.ok()) << out.status.error().full_text();
        const fs::path video = video_path_for(base_);
        const std::vector<double> picture_times = packet_times(video, "v:0");
        const std::vector<double> sound_times = packet_times(video, "a:0");
        ASSERT_FALSE(picture_times.empty() || sound_times.empty());
        const double length =
            media_length(video) - std::min(picture_times.front(), sound_times.front());
        const auto pictures = largest_step(picture_times);
        const auto sound = largest_step(sound_times);
        // Each sound frame's time from the first, in the video and in the parts.
        ASSERT_EQ(sound_times.size(), parts_sound.size());
        double off = 0;
        double off_at = 0;
        for (std::size_t i = 0; i < sound_times.size(); ++i) {
            const double d = std::abs((sound_times[i] - sound_times.front()) -
                                      (parts_sound[i] - parts_sound.front()));
            if (d > off) {
                off = d;
                off_at = sound_times[i];
            }
        }
        std::cout << fmt::format("{}: the video {:.3f} s for {:.3f} s of parts; the largest "
                                 "step of the pictures {:.3f} s at {:.2f} s, of the sound {:.3f} s "
                                 "at {:.2f} s; the sound {:.3f} s off its place at {:.2f} s\n",
                                 name, length, parts_length, pictures.first, pictures.second,
                                 sound.first, sound.second, off, off_at);
        EXPECT_NEAR(length, parts_length, kPicture);
        EXPECT_LE(pictures.first, 2 * kPicture + kSlack) << "at " << pictures.second;
        EXPECT_LE(sound.first, 2 * kSoundFrame + kSlack) << "at " << sound.second;
        EXPECT_LE(off, kSoundFrame) << "at " << off_at;
    }
}

// A conversion that ffmpeg can't make is told by the part it was for and why, in words: the card
// names the part's file and the reason, the record's error and the log keep ffmpeg's own line (a
// count of repeated lines is no reason), and the parts stay as they were.
TEST_F(FinishingWithFakeFfmpeg, AConversionThatFailsNamesItsPartAndWhy)
{
    const auto shape = [](std::string prefix, double from, std::string codec) {
        ClockSegments s;
        s.prefix = std::move(prefix);
        s.secs = 3;
        s.from = from;
        s.sample_rate = 48000;
        s.size = "160x90";
        s.picture_codec = std::move(codec);
        return s;
    };
    const std::vector<ClockSegments> parts{shape("a", 0, "libx264"), shape("b", 3, "libx264"),
                                           shape("mpeg2", 6, "mpeg2video")};
    struct Case {
        std::string name;
        std::string says; // what the conversion's ffmpeg says before it exits with 1
        std::string reason;
        std::string plain;
    };
    const std::vector<Case> cases{
        {"no encoder", "Unknown encoder 'libx264'\n", "Unknown encoder 'libx264'",
         "the encoder it needs (libx264) isn't in the ffmpeg Kavre uses"},
        {"abandoned",
         "Error while decoding stream #0:0: Invalid data found when processing input\n"
         "    Last message repeated 2 times\n",
         "Error while decoding stream #0:0: Invalid data found when processing input",
         "ffmpeg stopped converting it"},
    };
    const fs::path segments = dir_ / "segments";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::LogToTemp log;
        start_over();
        std::vector<std::string> bytes;
        for (std::size_t i = 0; i < parts.size(); ++i) {
            bytes.push_back(joined_bytes(clock_segments(segments / parts[i].prefix, parts[i])));
            add_part_bytes(static_cast<std::uint32_t>(i + 1), bytes.back(), parts[i].secs);
        }
        const fs::path says = dir_ / "says.txt";
        test::write_text(says, c.says);
        use_script(fmt::format("case \" $* \" in *\" -c:v:0 \"*) cat \"{}\" >&2; exit 1;; esac\n"
                               "exec /usr/bin/ffmpeg \"$@\"\n",
                               says.string()));
        const FinishOutcome out = finish();
        ASSERT_FALSE(out.status.ok());
        const fs::path odd = dir_ / out.info.parts[2].file;
        EXPECT_EQ(out.info.failure,
                  fmt::format("Kavre couldn't convert the recorded part \"{}\" to the recording's "
                              "format: {}.",
                              odd.filename().string(), c.plain));
        const std::string error = out.status.error().full_text();
        EXPECT_THAT(error, HasSubstr(fmt::format(
                               "couldn't convert \"{}\" to the recording's format (its pictures "
                               "are mpeg2video, the recording's h264): ffmpeg: {}",
                               odd.string(), c.reason)));
        EXPECT_THAT(error, Not(HasSubstr("Last message repeated")));
        EXPECT_THAT(log.text(), HasSubstr(c.reason));
        EXPECT_FALSE(out.info.parts[2].converted);
        for (std::size_t i = 0; i < parts.size(); ++i)
            EXPECT_EQ(test::read_text(dir_ / out.info.parts[i].file), bytes[i]) << i;
        EXPECT_FALSE(fs::exists(video_path_for(base_)));
    }
}

// A part of `secs` seconds with one stream of pictures of `pictures` (none when empty) and one
// of sound of `sound` at `rate`.
CarriedPart carried(double secs, std::string pictures, std::string sound, std::uint32_t rate)
{
    CarriedPart part;
    part.tally.length_secs = secs;
    if (!pictures.empty()) {
        TalliedStream s;
        s.index = 0;
        s.kind = "video";
        s.codec = std::move(pictures);
        s.width = 640;
        s.height = 360;
        s.packets = 25;
        part.tally.streams.push_back(s);
    }
    TalliedStream a;
    a.index = 1;
    a.kind = "audio";
    a.codec = std::move(sound);
    a.sample_rate = rate;
    a.channels = 2;
    a.packets = 40;
    part.tally.streams.push_back(a);
    return part;
}

// The recording's format is the one most of its seconds hold, not most of its parts; the parts of
// one format each make no fit.
TEST(FinishingFormats, TheRecordingsFormatIsTheOneMostOfItsSecondsHold)
{
    using finishing::plan_fits;
    using finishing::recording_formats;
    const std::vector<CarriedPart> parts{carried(5, "h264", "aac", 48000),
                                         carried(30, "hevc", "aac", 44100),
                                         carried(5, "h264", "aac", 48000)};
    const auto formats = recording_formats(parts);
    EXPECT_EQ(formats.pictures, "hevc");
    ASSERT_TRUE(formats.sound);
    EXPECT_EQ(formats.sound->sample_rate, 44100u);
    const auto fits = plan_fits(parts, formats);
    ASSERT_EQ(fits.size(), 3u);
    ASSERT_TRUE(fits[0] && fits[2]);
    EXPECT_FALSE(fits[1]);
    EXPECT_EQ(fits[0]->converted, "its pictures are h264, the recording's hevc; its sound is aac "
                                  "48000 Hz 2 channels, the recording's aac 44100 Hz 2 channels");

    // A tie goes to the earlier part; a codec no encoder makes is made H.264.
    EXPECT_EQ(
        recording_formats({carried(10, "vp9", "aac", 48000), carried(10, "h264", "aac", 48000)})
            .pictures,
        "h264");
    EXPECT_EQ(
        recording_formats({carried(10, "hevc", "aac", 48000), carried(10, "h264", "aac", 48000)})
            .pictures,
        "hevc");
    const std::vector<CarriedPart> alike{carried(10, "h264", "aac", 48000),
                                         carried(10, "", "aac", 48000),
                                         carried(4, "h264", "aac", 48000)};
    for (const auto& fit : plan_fits(alike, recording_formats(alike)))
        EXPECT_FALSE(fit);
}

// Lengths measured within a second of each other are a tie, which the format of the earlier part
// takes: parts recorded for as long measure a few hundredths of a second apart.
TEST(FinishingFormats, LengthsWithinASecondAreATieThatTheEarlierPartTakes)
{
    using finishing::recording_formats;
    struct Case {
        std::string name;
        std::vector<std::pair<std::string, double>> parts; // picture codec, length
        std::string pictures;
    };
    const std::vector<Case> cases{
        {"three equal parts, the middle 20 ms longer",
         {{"h264", 10.0}, {"mpeg2video", 10.02}, {"hevc", 10.0}},
         "h264"},
        {"0.9 s longer is a tie", {{"hevc", 10.0}, {"h264", 10.9}}, "hevc"},
        {"1.1 s longer is not", {{"hevc", 10.0}, {"h264", 11.1}}, "h264"},
        {"two parts of one format against one of another",
         {{"hevc", 9.5}, {"h264", 5.0}, {"h264", 5.0}},
         "hevc"},
        {"the earliest of those within a second of the longest",
         {{"mpeg2video", 10.0}, {"hevc", 11.5}, {"h264", 10.9}},
         "hevc"},
        {"far ahead", {{"h264", 5.0}, {"hevc", 30.0}, {"h264", 5.0}}, "hevc"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<CarriedPart> parts;
        for (const auto& [codec, secs] : c.parts)
            parts.push_back(carried(secs, codec, "aac", 48000));
        EXPECT_EQ(recording_formats(parts).pictures, c.pictures);
    }
    // The same for sound: 48 kHz first, 44.1 kHz 0.3 s longer.
    const auto sound = recording_formats({carried(10.0, "h264", "aac", 48000),
                                          carried(10.3, "h264", "aac", 44100)})
                           .sound;
    ASSERT_TRUE(sound);
    EXPECT_EQ(sound->sample_rate, 48000u);
}

// The check before a join refuses copies whose joined track holds another format than the
// first's: another picture codec, another sample rate.
TEST_F(Finishing, TracksOfAnotherFormatDontLineUp)
{
    const auto make = [this](const std::string& name, const std::string& codec, int rate) {
        const fs::path out = dir_ / name;
        make_media(out, {"-f", "lavfi", "-i", "testsrc=s=160x120:r=25:d=1", "-f", "lavfi", "-i",
                         fmt::format("sine=d=1:sample_rate={}", rate), "-c:v", codec, "-c:a", "aac",
                         "-f", "mp4"});
        return out;
    };
    const fs::path first = make("a.mp4", "libx264", 48000);
    const fs::path same = make("b.mp4", "libx264", 48000);
    const fs::path slow = make("c.mp4", "libx264", 44100);
    const fs::path mpeg2 = make("d.mp4", "mpeg2video", 48000);
    using finishing::JoinedTracks;
    using finishing::tracks_line_up;
    EXPECT_TRUE(tracks_line_up({first, same}, JoinedTracks::All).ok());
    const Status rate = tracks_line_up({first, slow}, JoinedTracks::All);
    ASSERT_FALSE(rate.ok());
    EXPECT_THAT(rate.error().full_text(),
                HasSubstr("holds aac 44100 Hz sound where the first part's holds aac 48000 Hz "
                          "sound"));
    EXPECT_TRUE(tracks_line_up({first, slow}, JoinedTracks::Pictures).ok());
    EXPECT_FALSE(tracks_line_up({first, slow}, JoinedTracks::Sound).ok());
    const Status codec = tracks_line_up({first, mpeg2}, JoinedTracks::Pictures);
    ASSERT_FALSE(codec.ok());
    EXPECT_THAT(codec.error().full_text(),
                HasSubstr("holds mpeg2video pictures where the first part's holds h264 pictures"));
}

} // namespace
} // namespace kavre::finishing_test
