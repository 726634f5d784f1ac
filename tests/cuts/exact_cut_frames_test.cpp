// Exact cuts read back picture by picture and beep by beep: every source picture carries its
// number and every sound stream beeps on exact samples, so a cut shows which pictures it holds,
// when it shows them, and whether its sound stayed with them across every junction.

#include "cuts/save_cut.hpp"

#include "support/cut_media.hpp"
#include "support/marked_media.hpp"
#include "support/run_result.hpp"
#include "support/temp_dir.hpp"
#include "support/tools_fixture.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <map>

namespace kavre {
namespace {

namespace fs = std::filesystem;

// One range of a table: each end `frames` pictures from keyframe number `key` (or from the
// file's start or end).
struct End {
    enum Anchor { Key, FileStart, FileEnd } anchor = Key;
    int key = 0;
    double frames = 0;
};

struct Range {
    const char* what;
    End start;
    End end;
};

End key(int k, double frames = 0)
{
    return {End::Key, k, frames};
}

End file_start(double frames = 0)
{
    return {End::FileStart, 0, frames};
}

End file_end(double frames = 0)
{
    return {End::FileEnd, 0, frames};
}

// The ranges every source is cut at (keyframes 3, 4 and 8 exist in every source).
std::vector<Range> file_ranges()
{
    return {
        {"on keyframes", key(3), key(8)},
        {"between keyframes", key(3, 9.4), key(8, 20.6)},
        {"the whole file", file_start(-2), file_end(2)},
        {"the first second", file_start(), file_start(30)},
        {"the last second", file_end(-30), file_end()},
        {"inside one group", key(4, 9), key(4, 27)},
        {"one picture", key(4, 9.2), key(4, 10.2)},
        {"two pictures", key(4, 9.2), key(4, 11.2)},
    };
}

// Ranges whose ends lie `frames` pictures before, then after, both their keyframes.
std::vector<Range> ranges_near_keyframes(std::initializer_list<double> distances)
{
    static std::vector<std::string> names;
    names.reserve(64);
    std::vector<Range> out;
    for (double d : distances) {
        names.push_back(fmt::format("{} frames before both keyframes", d));
        out.push_back({names.back().c_str(), key(3, -d), key(8, -d)});
        names.push_back(fmt::format("{} frames after both keyframes", d));
        out.push_back({names.back().c_str(), key(3, d), key(8, d)});
    }
    return out;
}

std::vector<Range> joined(std::vector<Range> a, const std::vector<Range>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

class MarkedCut : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(test::make_tools_folder(tools_.path())); }

    // Cuts `spec`'s source at every range and checks each cut against it.
    void cut_every_range(const test::MarkedSource& spec, const std::vector<Range>& ranges)
    {
        const fs::path source = media_ / "work.mkv";
        ASSERT_TRUE(test::make_marked_source(source, spec));
        // One run reads the source's pictures, keyframes and beeps.
        const auto whole = test::read_marked(source, spec.sound_streams);
        ASSERT_EQ(whole.errors, "");
        const auto& pictures = whole.pictures;
        ASSERT_GT(pictures.size(), 100u);
        std::vector<double> times(pictures.size());
        std::vector<double> keys;
        for (const auto& p : pictures) {
            ASSERT_EQ(p.number, &p - pictures.data()) << "the source reads back in order";
            times[p.number] = p.time;
        }
        for (double k : whole.keys)
            keys.push_back(k);
        std::sort(keys.begin(), keys.end());
        ASSERT_GE(keys.size(), 9u);
        const std::vector<std::vector<double>>& source_beeps = whole.beeps;
        const double frame = 1 / test::rate_of(spec.fps);
        const double last = times.back() + frame;
        auto place = [&](const End& e) {
            const double from = e.anchor == End::Key         ? keys[e.key]
                                : e.anchor == End::FileStart ? times.front()
                                                             : last;
            return from + e.frames * frame;
        };
        for (const Range& r : ranges) {
            const double start = place(r.start);
            const double end = place(r.end);
            SCOPED_TRACE(fmt::format("{} ({:.4f} to {:.4f})", r.what, start, end));
            check_cut(source, start, end, frame, times, keys, source_beeps);
        }
        std::printf("%zu ranges: steps within %.2f ms of the source's, beeps %.2f ms off 0.2 s at "
                    "most, sound within %.2f ms of its picture\n",
                    ranges.size(), worst_.step * 1000, worst_.beep_gap * 1000, worst_.sound * 1000);
    }

    // The pictures [first, stop) of the range: those shown from within half a frame of its
    // start to within half a frame of its end, an end within half a frame of a keyframe
    // moving onto it.
    static std::pair<int, int> expected_pictures(const std::vector<double>& times,
                                                 const std::vector<double>& keys, double start,
                                                 double end, double frame)
    {
        const double e = frame / 2 + 1e-6;
        auto index_from = [&](double t) {
            for (double k : keys)
                if (std::abs(k - t) <= e)
                    return static_cast<int>(std::lower_bound(times.begin(), times.end(), k - 1e-6) -
                                            times.begin());
            return static_cast<int>(std::lower_bound(times.begin(), times.end(), t - e) -
                                    times.begin());
        };
        return {index_from(start), index_from(end)};
    }

    void check_cut(const fs::path& source, double start, double end, double frame,
                   const std::vector<double>& times, const std::vector<double>& keys,
                   const std::vector<std::vector<double>>& source_beeps)
    {
        auto got = test::run_result(
            rt_.executor(),
            save_cut(tools_.path(), source, target_, {}, start, end, CutMode::Exact),
            std::chrono::seconds(120));
        ASSERT_TRUE(got.ok()) << got.error().full_text();

        const auto [first, stop] = expected_pictures(times, keys, start, end, frame);
        // One run gives the cut's pictures, its beeps and its decoding errors.
        const auto reading = test::read_marked(target_, static_cast<int>(source_beeps.size()));
        EXPECT_EQ(reading.errors, "");
        const auto& cut = reading.pictures;
        ASSERT_FALSE(cut.empty());
        std::vector<int> numbers;
        for (const auto& p : cut)
            numbers.push_back(p.number);
        std::vector<int> wanted;
        for (int n = first; n < stop; ++n)
            wanted.push_back(n);
        if (numbers != wanted) {
            const auto [differ, _] =
                std::mismatch(numbers.begin(), numbers.end(), wanted.begin(), wanted.end());
            const auto at = differ - numbers.begin();
            ADD_FAILURE() << "the cut holds " << numbers.size() << " pictures, " << numbers.front()
                          << " to " << numbers.back() << "; wanted " << first << " to " << stop - 1
                          << "; first difference at picture " << at << " of the cut ("
                          << (differ == numbers.end() ? -1 : *differ) << ")";
        }

        // Every step between two pictures is the source's step between them, to the millisecond.
        double worst_step = 0;
        for (std::size_t i = 1; i < cut.size(); ++i) {
            const int a = cut[i - 1].number;
            const int b = cut[i].number;
            if (a < 0 || b < 0 || b >= static_cast<int>(times.size()) || b != a + 1)
                continue;
            worst_step = std::max(
                worst_step, std::abs((cut[i].time - cut[i - 1].time) - (times[b] - times[a])));
        }
        EXPECT_LE(worst_step, 0.001);
        worst_.step = std::max(worst_.step, worst_step);

        for (std::size_t s = 0; s < source_beeps.size(); ++s) {
            SCOPED_TRACE(fmt::format("sound stream {}", s));
            auto beeps = reading.beeps[s];
            // The cut's first sound packet decodes without the one before it, so a beep right
            // at its start is heard late: it is left out.
            if (!beeps.empty() && beeps.front() < cut.front().time + 0.03)
                beeps.erase(beeps.begin());
            for (std::size_t i = 1; i < beeps.size(); ++i) {
                EXPECT_NEAR(beeps[i] - beeps[i - 1], test::kBeepPeriod, 0.002)
                    << "between the beeps at " << beeps[i - 1] << " and " << beeps[i];
                worst_.beep_gap = std::max(worst_.beep_gap,
                                           std::abs(beeps[i] - beeps[i - 1] - test::kBeepPeriod));
            }
            for (double off : test::sound_offsets(cut, times, beeps, source_beeps[s])) {
                EXPECT_LE(std::abs(off), 0.011) << "sound off its picture by " << off;
                worst_.sound = std::max(worst_.sound, std::abs(off));
            }
        }
    }

    // The largest misses seen over a table, reported with its result.
    struct Worst {
        double step = 0;
        double beep_gap = 0;
        double sound = 0;
    } worst_;
    test::TempDir tools_;
    test::TempDir media_;
    test::TempDir out_;
    fs::path target_ = out_ / "cut.mp4";
    Runtime& rt_ = test::cut_runtime();
};

TEST_F(MarkedCut, MatroskaAt30)
{
    cut_every_range({"30", 24, test::MarkedForm::Matroska, 1, {}}, file_ranges());
}

TEST_F(MarkedCut, MatroskaAt30NearKeyframes)
{
    cut_every_range({"30", 24, test::MarkedForm::Matroska, 1, {}},
                    ranges_near_keyframes({0.5, 1, 1.5, 2, 3}));
}

TEST_F(MarkedCut, FetchedAt30WithTwoSoundStreams)
{
    cut_every_range({"30", 24, test::MarkedForm::Fetched, 2, {}},
                    joined(file_ranges(), ranges_near_keyframes({0.5, 1.5})));
}

TEST_F(MarkedCut, FetchedAt2997)
{
    cut_every_range({"30000/1001", 24, test::MarkedForm::Fetched, 1, {}}, file_ranges());
}

TEST_F(MarkedCut, FetchedAt2997NearKeyframes)
{
    cut_every_range({"30000/1001", 24, test::MarkedForm::Fetched, 1, {}},
                    ranges_near_keyframes({0.5, 1, 1.5, 2, 3}));
}

TEST_F(MarkedCut, Mp4At25)
{
    cut_every_range({"25", 24, test::MarkedForm::Mp4, 1, {}},
                    joined(file_ranges(), ranges_near_keyframes({0.5, 1.5})));
}

TEST_F(MarkedCut, Mp4WithIrregularKeyframesAndTwoSoundStreams)
{
    cut_every_range({"30",
                     24,
                     test::MarkedForm::Mp4,
                     2,
                     {0, 1.3, 2.0, 4.7, 5.1, 8.0, 9.9, 10.4, 13.0, 16.6, 17.0, 19.5}},
                    joined(file_ranges(), ranges_near_keyframes({0.5, 1.5})));
}

// A fast cut copies from the keyframe at or before its start, with its sound from there: the
// file it makes decodes without a word from ffmpeg, whatever the rate, the keyframes and the
// container. A Matroska work file (as the window fetch writes one) tells its keyframes from its
// own index, without ffprobe.
TEST_F(MarkedCut, FastCutStartsOnAKeyframeWithItsSound)
{
    struct Case {
        const char* what;
        test::MarkedForm form;
        bool ffprobe;
    };
    for (const Case& c : {Case{"fetched, without ffprobe", test::MarkedForm::Fetched, false},
                          Case{"MP4", test::MarkedForm::Mp4, true}}) {
        SCOPED_TRACE(c.what);
        const fs::path source =
            media_ / (c.form == test::MarkedForm::Mp4 ? "work.mp4" : "work.mkv");
        ASSERT_TRUE(test::make_marked_source(
            source, {"30000/1001",
                     24,
                     c.form,
                     2,
                     {0, 1.3, 2.0, 4.7, 5.1, 8.0, 9.9, 10.4, 13.0, 16.6, 17.0, 19.5}}));
        const auto whole = test::read_marked(source, 2);
        ASSERT_FALSE(whole.pictures.empty());
        std::vector<double> times;
        for (const auto& p : whole.pictures)
            times.push_back(p.time);
        std::vector<double> keys = whole.keys;
        std::sort(keys.begin(), keys.end());
        const fs::path ffprobe = tools_ / "ffmpeg" / "ffprobe";
        const fs::path aside = tools_ / "ffprobe.aside";
        if (!c.ffprobe)
            fs::rename(ffprobe, aside);
        for (auto [start, end] :
             {std::pair{8.374, 20.252}, std::pair{1.2, 4.75}, std::pair{10.45, 12.0}}) {
            SCOPED_TRACE(fmt::format("{} to {}", start, end));
            auto got = test::run_result(
                rt_.executor(),
                save_cut(tools_.path(), source, target_, {}, start, end, CutMode::Fast),
                std::chrono::seconds(120));
            ASSERT_TRUE(got.ok()) << got.error().full_text();
            EXPECT_FALSE(got->reencoded);
            const auto reading = test::read_marked(target_, 2);
            EXPECT_EQ(reading.errors, "");
            ASSERT_FALSE(reading.pictures.empty());
            const double key = *std::prev(std::upper_bound(keys.begin(), keys.end(), start + 1e-6));
            EXPECT_NEAR(times[reading.pictures.front().number], key, 1e-6);
            for (int s = 0; s < 2; ++s) {
                ASSERT_FALSE(reading.beeps[s].empty());
                for (double off :
                     test::sound_offsets(reading.pictures, times, reading.beeps[s], whole.beeps[s]))
                    EXPECT_LE(std::abs(off), 0.011) << "sound off its picture by " << off;
            }
        }
        if (!c.ffprobe)
            fs::rename(aside, ffprobe);
    }
}

// The context ffmpeg names in a message with its address ("[h264 @ 0x55d0c3a1e2c0]"), which
// differs from run to run, left out.
std::string ffmpeg_text_without_addresses(std::string text)
{
    for (auto at = text.find("@ 0x"); at != std::string::npos; at = text.find("@ 0x", at + 4)) {
        auto end = at + 4;
        while (end < text.size() && std::isxdigit(static_cast<unsigned char>(text[end])))
            ++end;
        text.erase(at + 4, end - (at + 4));
    }
    return text;
}

// Garbage over the payloads of packets [from, to) of one stream (by PID) of an MPEG-TS, their
// headers and the packets that start a PES packet kept (the demuxer drops a PES packet whose
// header is garbage, and its decoder never sees the damage).
std::string ts_with_garbled_packets(std::string bytes, int pid, int from, int to)
{
    int seen = 0;
    for (std::size_t at = 0; at + 188 <= bytes.size(); at += 188) {
        const int packet_pid = ((static_cast<unsigned char>(bytes[at + 1]) & 0x1f) << 8) |
                               static_cast<unsigned char>(bytes[at + 2]);
        if (packet_pid != pid || seen++ < from || seen > to ||
            (static_cast<unsigned char>(bytes[at + 1]) & 0x40) != 0)
            continue;
        for (std::size_t i = 8; i < 188; ++i)
            bytes[at + i] = static_cast<char>((at * 131 + i * 71) & 0xff);
    }
    return bytes;
}

// The cut tests read a file's decoding errors in the run that reads its pictures and beeps: a
// clean file reads clean, and a damaged one gives what a decoding run of its own prints. (The
// sound decoder's errors come out the same on every run; the picture decoder's threads make its
// errors on a damaged file differ from run to run, so there only their presence is compared.)
TEST(MarkedReading, ReportsTheErrorsOfADamagedFile)
{
    test::TempDir dir;
    const fs::path file = dir / "stream.ts";
    ASSERT_TRUE(test::make_marked_source(file, {"30", 4, test::MarkedForm::MpegTs, 1, {}}));
    const auto clean = test::read_marked(file, 1);
    EXPECT_EQ(clean.errors, "");
    EXPECT_EQ(clean.pictures.size(), 120u);
    const std::string bytes = test::read_text(file);

    const fs::path sound = dir / "sound.ts";
    test::write_text(sound, ts_with_garbled_packets(bytes, 0x101, 20, 40));
    const std::string sound_errors = test::decode_errors(sound);
    EXPECT_NE(sound_errors.find("Error while decoding stream #0:1"), std::string::npos)
        << sound_errors;
    EXPECT_EQ(ffmpeg_text_without_addresses(test::read_marked(sound, 1).errors),
              ffmpeg_text_without_addresses(sound_errors));

    const fs::path pictures = dir / "pictures.ts";
    test::write_text(pictures, ts_with_garbled_packets(bytes, 0x100, 150, 200));
    EXPECT_NE(test::decode_errors(pictures), "");
    EXPECT_NE(test::read_marked(pictures, 1).errors, "");

    // A stream left out of the reading is named.
    EXPECT_NE(test::read_marked(file, 0).errors.find("1 of the file's 2 streams"),
              std::string::npos);
}

} // namespace
} // namespace kavre
