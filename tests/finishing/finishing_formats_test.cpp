// Parts of another format than the recording's, or with one more stream than the others, joined
// with ordinary parts: every part's pictures can be shown, its sound plays at its own speed, the
// video decodes without an error, and the record says which part was converted and why.
#include "finishing/finishing.hpp"

#include "finishing/finishing_fixture.hpp"
#include "finishing/finishing_formats.hpp"
#include "support/log_to_temp.hpp"
#include "support/tone.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kavre::finishing_test {
namespace {

using ::testing::HasSubstr;

// What ffprobe reads of the streams `select` names in `media`: their packets, or with `decode`
// the frames its decoders make of them.
std::uint64_t probe_count(const fs::path& media, const std::string& select, bool decode)
{
    const std::string entry = decode ? "nb_read_frames" : "nb_read_packets";
    auto probed =
        run_output_blocking(Command(test::debian_tool("ffprobe"),
                                    {"-v", "error", "-select_streams", select,
                                     decode ? "-count_frames" : "-count_packets", "-show_entries",
                                     "stream=" + entry, "-of", "flat", "file:" + media.string()}),
                            std::chrono::seconds(120));
    EXPECT_TRUE(probed && probed->status.success()) << (probed ? probed->err : "not started");
    if (!probed)
        return 0;
    // "streams.stream.0.nb_read_frames=\"750\"": the streams' own section, not a program's.
    std::uint64_t sum = 0;
    std::istringstream lines(probed->out);
    for (std::string line; std::getline(lines, line);) {
        const auto equals = line.find("=\"");
        if (line.starts_with("streams.stream.") && equals != std::string::npos &&
            line.find(entry) != std::string::npos && std::isdigit(line[equals + 2]))
            sum += std::stoull(line.substr(equals + 2));
    }
    return sum;
}

// The errors ffmpeg's decoders report over the whole of `media`: none for a video that plays.
std::string decode_errors(const fs::path& media)
{
    auto ran = run_output_blocking(
        Command(test::debian_tool("ffmpeg"),
                {"-v", "error", "-nostdin", "-i", "file:" + media.string(), "-f", "null", "-"}),
        std::chrono::seconds(120));
    EXPECT_TRUE(ran) << "not started";
    return ran ? ran->err : std::string("not started");
}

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
