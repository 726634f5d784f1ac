/*
 * Makes short MPEG-TS samples with ffmpeg and checks which of their sound tracks are told as AAC,
 * first from bytes in memory, then from a file. The argument lists are put together from shared
 * picture and tone inputs, and made_ts turns each into a file in the test's temporary folder and
 * returns its bytes. One of those files is read again by path at the end, so the folder has to
 * outlive the table of cases.
 */
#include "finishing/ts_sound_tracks.hpp"

#include "app/process.hpp"
#include "support/kept_media.hpp"
#include "support/temp_dir.hpp"
#include "support/tools_fixture.hpp"

#include <gtest/gtest.h>

namespace kavre {
namespace {

namespace fs = std::filesystem;

// A second of MPEG-TS made by Debian's ffmpeg from lavfi sources; `streams` are the inputs and
// codecs after the quiet head.
std::string made_ts(const fs::path& folder, const std::string& name,
                    std::vector<std::string> streams)
{
    std::vector<std::string> args{"-hide_banner", "-loglevel", "error", "-y"};
    args.insert(args.end(), streams.begin(), streams.end());
    const fs::path out = folder / name;
    // The lavfi sources used here have no end of their own. Standing after the inputs, "-t 1"
    // limits the output, and that is what makes ffmpeg stop.
    args.insert(args.end(), {"-t", "1", "-f", "mpegts", out.string()});
    auto made = test::ffmpeg_kept(folder, std::move(args), std::chrono::seconds(60));
    EXPECT_TRUE(made && made->status.success()) << (made ? made->err : "not started");
    return test::read_text(out);
}

// The sound tracks as ffmpeg numbers them, AAC or not, from the program map a capture writes
// at the start of every segment.
TEST(TsSoundTracks, TellsWhichSoundTracksAreAacInFfmpegsOrder)
{
    test::TempDir dir;
    const std::vector<std::string> pictures{"-f", "lavfi", "-i", "testsrc=size=64x48:rate=10"};
    const auto with = [&](std::vector<std::string> more) {
        std::vector<std::string> all = pictures;
        all.insert(all.end(), more.begin(), more.end());
        return all;
    };
    const std::vector<std::string> tone{"-f", "lavfi", "-i", "sine"};
    const auto tones = [&](int n) {
        std::vector<std::string> all;
        for (int i = 0; i < n; ++i)
            all.insert(all.end(), tone.begin(), tone.end());
        return all;
    };
    // Pictures are input 0 and the tones inputs 1 to 3. Without the -map options ffmpeg would keep
    // a single sound stream; "-c:a:1" counts among sound streams alone, so it is input 2 that
    // becomes mp2.
    auto three_tracks = with(tones(3));
    three_tracks.insert(three_tracks.end(),
                        {"-map", "0", "-map", "1", "-map", "2", "-map", "3", "-c:v", "mpeg2video",
                         "-c:a:0", "aac", "-c:a:1", "mp2", "-c:a:2", "aac"});
    auto aac_and_mp2 = with(tones(2));
    aac_and_mp2.insert(aac_and_mp2.end(), {"-map", "0", "-map", "1", "-map", "2", "-c:v",
                                           "mpeg2video", "-c:a:0", "aac", "-c:a:1", "mp2"});
    auto sound_alone = tones(1);
    sound_alone.insert(sound_alone.end(), {"-c:a", "mp2"});
    auto pictures_alone = with({"-c:v", "mpeg2video"});

    struct Case {
        std::string name;
        std::string bytes;
        // An empty list means a program map that names no sound; nullopt means no map could be
        // read.
        std::optional<std::vector<bool>> tracks;
    };
    const std::string aac_mp2 = made_ts(dir.path(), "aac-mp2.ts", aac_and_mp2);
    // A packet is 188 bytes: substr(100) starts mid-packet, 88 bytes before the next one, and
    // substr(0, 188) keeps just the first. 'G' is 0x47, the sync byte, so that text has a sync
    // byte at every offset.
    const std::vector<Case> cases = {
        {"AAC beside mp2", aac_mp2, std::vector<bool>{true, false}},
        {"AAC, mp2, AAC", made_ts(dir.path(), "three.ts", three_tracks),
         std::vector<bool>{true, false, true}},
        {"mp2 alone", made_ts(dir.path(), "mp2.ts", sound_alone), std::vector<bool>{false}},
        {"pictures alone", made_ts(dir.path(), "pictures.ts", pictures_alone), std::vector<bool>{}},
        {"begun inside a packet", aac_mp2.substr(100), std::vector<bool>{true, false}},
        {"not MPEG-TS", std::string(4096, 'G'), std::nullopt},
        {"cut before its program map", aac_mp2.substr(0, 188), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ts_sound_tracks(c.bytes), c.tracks);
    }
    // The mp2 track still takes number 1, so the second AAC track is 2.
    EXPECT_EQ(aac_track_numbers({true, false, true}), (std::vector<std::size_t>{0, 2}));

    // From a file, and never waiting on a FIFO put where a part was.
    EXPECT_EQ(read_ts_sound_tracks(dir / "aac-mp2.ts"), (std::vector<bool>{true, false}));
    // Nothing opens this FIFO for writing, so a plain blocking open would hang the test here.
    ASSERT_EQ(::mkfifo((dir / "fifo.ts").c_str(), 0600), 0);
    EXPECT_EQ(read_ts_sound_tracks(dir / "fifo.ts"), std::nullopt);
}

} // namespace
} // namespace kavre
