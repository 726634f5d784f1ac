// What finishing takes on trust and what it doesn't: a count that failed is no count, whatever
// ffprobe's words, and a file at the video's name is the recording's video only when it is the
// one the record says a finish made.
#include "finishing/finishing.hpp"

#include "finishing/finishing_checks.hpp"
#include "finishing/finishing_fixture.hpp"
#include "support/refused_sound.hpp"

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kavre::finishing_test {
namespace {

// An ffprobe that can't open any part, as a broken one does: its last line is the one ffprobe
// gives a file of no container it knows.
class FinishingWithFailingFfprobe : public Finishing {
protected:
    void SetUp() override
    {
        Finishing::SetUp();
        const fs::path script = dir_ / "failing-ffprobe";
        test::write_text(script, "#!/bin/sh\nfor last; do :; done\n"
                                 "echo \"$last: Invalid data found when processing input\" >&2\n"
                                 "exit 1\n");
        fs::permissions(script, fs::perms::owner_all);
        failing_.emplace("KAVRE_FFPROBE", script.string());
    }

    std::optional<test::ScopedEnv> failing_;
};

// Parts of the shape captures give (counted by the program itself beside ffprobe's look at
// their streams) and of another (counted by ffprobe alone) hold pictures and sound that ffmpeg
// copies: an ffprobe that fails on them is a count that failed, never parts that hold no media.
// The finish fails with the count's sentence and keeps the parts; a short copy at the video's
// name is never taken for the video.
TEST_F(FinishingWithFailingFfprobe, ACountThatFailedIsNoCountOfNoMedia)
{
    const fs::path folder = dir_ / "segments";
    const std::string captured = joined_bytes(clock_segments(folder, {"a", 10, 0}));
    const std::string short_copy = (dir_ / "short.mp4").string();
    struct Case {
        std::string name;
        bool captures_shape;
        bool short_copy_at_name;
    };
    const Case cases[] = {
        {"a capture's parts", true, false},
        {"a capture's parts, a short copy at the name", true, true},
        {"parts of another shape", false, false},
        {"parts of another shape, a short copy at the name", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir_ / "Chan - Rec.parts");
        fs::remove(video_path_for(base_));
        request_.info.parts.clear();
        if (c.captures_shape) {
            add_part_bytes(1, captured, 10.0);
        } else {
            add_part(1, 0);
            add_part(2, 1);
        }
        std::string at_name;
        if (c.short_copy_at_name) {
            make_media(short_copy, {"-i", (dir_ / request_.info.parts[0].file).string(),
                                    "-frames:v", "5", "-c", "copy", "-f", "mp4"});
            at_name = test::read_text(short_copy);
            test::write_text(video_path_for(base_), at_name);
        }

        const FinishOutcome out = finish();
        EXPECT_FALSE(out.status.ok());
        EXPECT_TRUE(out.info.failure);
        EXPECT_TRUE(out.info.files.video.empty());
        for (const auto& part : out.info.parts) {
            EXPECT_TRUE(fs::exists(dir_ / part.file)) << part.file;
            EXPECT_FALSE(part.left_out) << part.file;
        }
        if (c.short_copy_at_name)
            EXPECT_TRUE(test::read_text(video_path_for(base_)) == at_name); // byte for byte
        else
            EXPECT_FALSE(fs::exists(video_path_for(base_)));
    }
}

// An ffprobe that fails on the middle part alone, whose sound comes six seconds before its
// pictures (a part the program's own count leaves to ffprobe): ffmpeg reads media in it, so the
// failure is the count's, never a part of no media left out while the rest finishes.
TEST_F(Finishing, AnFfprobeThatFailsOnOnePartFailsTheFinish)
{
    const fs::path folder = dir_ / "segments";
    auto middle = clock_segments(folder, {"b", 6, 10, true});
    const auto pictures = clock_segments(folder, {"c", 10, 16});
    middle.insert(middle.end(), pictures.begin(), pictures.end());
    add_part_bytes(1, joined_bytes(clock_segments(folder, {"a", 10, 0})), 10.0);
    add_part_bytes(2, joined_bytes(middle), 16.0);
    add_part_bytes(3, joined_bytes(clock_segments(folder, {"d", 10, 26})), 10.0);
    const fs::path script = dir_ / "ffprobe-failing-on-part002";
    // ffprobe reads a part through its standard input ("/proc/self/fd/0"): that names it.
    test::write_text(script, "#!/bin/sh\nfor last; do :; done\n"
                             "case \"$last $(readlink /proc/self/fd/0)\" in *part002.ts*)\n"
                             "echo \"$last: Invalid data found when processing input\" >&2\n"
                             "exit 1;; esac\nexec /usr/bin/ffprobe \"$@\"\n");
    fs::permissions(script, fs::perms::owner_all);
    test::ScopedEnv failing{"KAVRE_FFPROBE", script.string()};

    const FinishOutcome out = finish();
    ASSERT_FALSE(out.status.ok());
    EXPECT_THAT(out.status.error().full_text(),
                ::testing::HasSubstr("couldn't count the pictures of \"" +
                                     (dir_ / "Chan - Rec.parts/part002.ts").string()));
    // ffprobe's own word on the part: the parts' fault, said as such.
    EXPECT_EQ(out.info.failure,
              "Kavre couldn't read the recorded parts to check the joined video against them.");
    EXPECT_FALSE(has_tag(out.info, kTagFinishTimedOut));
    for (const auto& part : out.info.parts) {
        EXPECT_TRUE(fs::exists(dir_ / part.file)) << part.file;
        EXPECT_FALSE(part.left_out) << part.file;
    }
    EXPECT_FALSE(fs::exists(video_path_for(base_)));
    EXPECT_FALSE(fs::exists(path_with_suffix(base_, ".converting.mp4")));
}

// The recording's own video, left at its name by a kill after it took the name and before the
// record said "done", is the video whatever its parts' sound came to (frames the conversion
// refused, a part's sound left out) and whichever parts a kill during their removal left. Any
// other file there stays as it is byte for byte, with the parts, and the card says to move it
// away: a splice that keeps each part's first and last second with another source between, or
// the whole recording and a second more, with every part there or some gone.
TEST_F(Finishing, AFileAtTheVideosNameIsTakenOnlyWhenItIsTheVideoTheFinishMade)
{
    const fs::path folder = dir_ / "segments";
    const auto own = clock_segments(folder, {"r", 30, 0});
    // Another source of the same size, length and packets, a second longer.
    const auto other = clock_segments(folder, {"o", 31, 0, false, 660, "testsrc"});
    ASSERT_EQ(own.size(), 30u);
    ASSERT_EQ(other.size(), 31u);
    const auto slice = [](const std::vector<fs::path>& from, std::size_t first, std::size_t end) {
        return std::vector<fs::path>(from.begin() + static_cast<std::ptrdiff_t>(first),
                                     from.begin() + static_cast<std::ptrdiff_t>(end));
    };
    const auto then = [](std::vector<fs::path> a, const std::vector<fs::path>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    // An MP4 of the segments' bytes one after the other, by stream copy.
    const auto video_of = [&](const std::vector<fs::path>& segments) {
        const fs::path ts = dir_ / "made.ts";
        const fs::path mp4 = dir_ / "made.mp4";
        test::write_text(ts, joined_bytes(segments));
        make_media(mp4, {"-i", ts.string(), "-c", "copy", "-bsf:a", "aac_adtstoasc", "-f", "mp4"});
        return test::read_text(mp4);
    };
    // Each 10-s part's first and last second, another source's eight between.
    std::vector<fs::path> splice;
    for (std::size_t i = 0; i < 30; i += 10)
        splice = then(then(then(splice, slice(own, i, i + 1)), slice(other, i + 1, i + 9)),
                      slice(own, i + 9, i + 10));
    const std::string spliced = video_of(splice);
    const std::string longer = video_of(then(own, slice(other, 30, 31)));

    // Three recordings of three 10-s parts: plain, with five sound frames of the second part
    // refused by the conversion, and with every one of them refused (its sound left out).
    struct Recording {
        std::vector<std::string> parts;
        RecordingInfo record = {}; // as the finish left it
        std::string video = {};    // the video it made
    };
    const auto part_bytes = [&](std::size_t i) { return joined_bytes(slice(own, i, i + 10)); };
    Recording plain{{part_bytes(0), part_bytes(10), part_bytes(20)}};
    Recording refused{
        {part_bytes(0), test::with_refused_sound(part_bytes(10), 200, 5), part_bytes(20)}};
    Recording silent{
        {part_bytes(0), test::with_refused_sound(part_bytes(10), 0, 0), part_bytes(20)}};
    for (Recording* r : {&plain, &refused, &silent}) {
        start_over();
        for (std::uint32_t i = 0; i < 3; ++i)
            add_part_bytes(i + 1, r->parts[i], 10.0);
        const FinishOutcome made = finish();
        ASSERT_TRUE(made.status.ok()) << made.status.error().full_text();
        r->record = made.info;
        r->video = test::read_text(video_path_for(base_));
    }
    ASSERT_TRUE(refused.record.parts[1].sound_refused);
    EXPECT_EQ(refused.record.parts[1].sound_refused->frames, 5u);
    EXPECT_EQ(silent.record.parts[1].sound_left_out, "none of its sound frames could be read");

    struct Case {
        std::string name;
        const Recording* recording;
        std::string at_name;
        std::vector<std::uint32_t> gone; // parts a kill during their removal took
        bool taken;
    };
    const Case cases[] = {
        {"the own video", &plain, plain.video, {}, true},
        {"the own video, five sound frames refused", &refused, refused.video, {}, true},
        {"the own video, a part's sound left out", &silent, silent.video, {}, true},
        {"the own video, part 1 gone", &plain, plain.video, {1}, true},
        {"the own video, part 2 gone", &plain, plain.video, {2}, true},
        {"the own video, parts 1 and 3 gone, sound refused", &refused, refused.video, {1, 3}, true},
        {"a splice", &plain, spliced, {}, false},
        {"a splice, part 1 gone", &plain, spliced, {1}, false},
        {"a splice, part 2 gone", &plain, spliced, {2}, false},
        {"a splice, part 3 gone", &plain, spliced, {3}, false},
        {"the whole recording and a second more", &plain, longer, {}, false},
        {"another recording's own video", &plain, refused.video, {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        start_over();
        for (std::uint32_t i = 0; i < 3; ++i)
            add_part_bytes(i + 1, c.recording->parts[i], 10.0);
        for (const std::uint32_t gone : c.gone)
            fs::remove(dir_ / part_file_for("Chan - Rec", gone));
        request_.info = c.recording->record;
        test::write_text(video_path_for(base_), c.at_name);

        const FinishOutcome out = finish();
        EXPECT_EQ(out.status.ok(), c.taken) << (out.status ? "" : out.status.error().full_text());
        EXPECT_TRUE(test::read_text(video_path_for(base_)) == c.at_name); // byte for byte
        for (std::uint32_t i = 1; i <= 3; ++i)
            EXPECT_EQ(fs::exists(dir_ / part_file_for("Chan - Rec", i)),
                      std::find(c.gone.begin(), c.gone.end(), i) == c.gone.end());
        if (c.taken) {
            EXPECT_EQ(out.info.files.video, "Chan - Rec.mp4");
            EXPECT_EQ(out.info.duration_secs, c.recording->record.duration_secs);
        } else {
            EXPECT_EQ(out.info.failure, kNotTheVideoMade);
        }
    }
}

// What the finish made is in the record, saved through the caller, before the video takes its
// name: a kill after the rename leaves a record that knows the video. A record that can't be
// saved keeps the video from its name, and the parts stay.
TEST_F(Finishing, WhatTheFinishMadeIsSavedBeforeTheVideoTakesItsName)
{
    struct Saved {
        std::vector<RecordingInfo> records;
        bool named = false;      // the video was at its name when the record was saved
        bool converting = false; // the checked video was at its converting name
    };
    for (const bool saves : {true, false}) {
        SCOPED_TRACE(saves);
        start_over();
        add_part(1, 0);
        add_part(2, 1);
        auto saved = std::make_shared<Saved>();
        request_.save_record = [saved, saves, video = video_path_for(base_),
                                converting = path_with_suffix(base_, ".converting.mp4")](
                                   RecordingInfo info) -> Task<Status> {
            saved->records.push_back(std::move(info));
            saved->named = fs::exists(video);
            saved->converting = fs::exists(converting);
            return [](bool ok) -> Task<Status> {
                if (!ok)
                    co_return box_io_error(EIO);
                co_return Status{};
            }(saves);
        };

        const FinishOutcome out = finish();
        ASSERT_EQ(saved->records.size(), 1u);
        EXPECT_FALSE(saved->named);
        EXPECT_TRUE(saved->converting);
        const auto& made = saved->records[0].made;
        ASSERT_TRUE(made);
        EXPECT_EQ(made->index_sha256.size(), 64u);
        EXPECT_EQ(out.info.made, made);
        EXPECT_EQ(saved->records[0].parts, request_.info.parts);
        EXPECT_TRUE(fs::exists(dir_ / "Chan - Rec.parts/part002.ts"));
        EXPECT_FALSE(fs::exists(path_with_suffix(base_, ".converting.mp4")));
        EXPECT_EQ(out.status.ok(), saves);
        if (saves) {
            EXPECT_EQ(made->size_bytes, fs::file_size(video_path_for(base_)));
        } else {
            EXPECT_FALSE(fs::exists(video_path_for(base_)));
            EXPECT_EQ(out.info.failure, "Kavre couldn't save the recording's information file, "
                                        "so it didn't put the video in place.");
        }
    }
}

// Another user's id: the tests run as root, and another owner is what matters.
constexpr uid_t kTheirUid = 65534;

// A file only the program's user may read: a copy of `media` in a folder of its own, both closed
// to everybody else.
fs::path private_file(const fs::path& folder, const fs::path& media)
{
    fs::create_directories(folder);
    fs::permissions(folder, fs::perms::owner_all);
    const fs::path file = folder / "private.ts";
    fs::copy_file(media, file);
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
    return file;
}

// A part that is a link to a file elsewhere is left out unread, and its Part says why; files in
// the work folder that neither the record nor the program's part naming names are no parts, a
// link among them too. Nothing of theirs is read, changed or removed.
TEST_F(Finishing, APartThatIsALinkAndFilesNotNamedAsPartsAreLeftOutUnread)
{
    add_part(1, 0);
    add_part(2, 1);
    add_part(3, 0);
    const fs::path secret = private_file(dir_ / "private", media_->path() / "part2.ts");
    const std::string secret_bytes = test::read_text(secret);
    const fs::path work = dir_ / "Chan - Rec.parts";
    fs::remove(work / "part002.ts");
    fs::create_symlink(secret, work / "part002.ts");
    fs::create_symlink(secret, work / "zz999.ts");
    fs::copy_file(secret, work / "other.ts");
    const PacketCounts first = count_packets(work / "part001.ts");
    const PacketCounts third = count_packets(work / "part003.ts");

    const FinishOutcome out = finish();
    ASSERT_TRUE(out.status.ok()) << out.status.error().full_text();
    const PacketCounts video = count_packets(video_path_for(base_));
    EXPECT_EQ(video.pictures, first.pictures + third.pictures);
    EXPECT_EQ(video.sound, first.sound + third.sound);
    ASSERT_EQ(out.info.parts.size(), 3u);
    EXPECT_FALSE(out.info.parts[0].left_out);
    EXPECT_EQ(out.info.parts[1].left_out, "it is a link, and a link is never followed");
    EXPECT_FALSE(out.info.parts[2].left_out);
    EXPECT_EQ(test::read_text(secret), secret_bytes);
    EXPECT_TRUE(fs::is_symlink(work / "part002.ts"));
    EXPECT_TRUE(fs::is_symlink(work / "zz999.ts"));
}

// Another user's folder at the work folder's name, with a link to a private file and a video of
// their own named as the parts: the finish reads nothing in it, says why on the card, and leaves
// it as it is.
TEST_F(Finishing, AnotherUsersFolderAtTheWorkFoldersNameIsNeverRead)
{
    add_part(1, 0);
    add_part(2, 1);
    const fs::path secret = private_file(dir_ / "private", media_->path() / "part2.ts");
    const fs::path work = dir_ / "Chan - Rec.parts";
    fs::rename(work, dir_ / "aside");
    fs::create_directories(work);
    fs::create_symlink(secret, work / "part001.ts");
    fs::copy_file(media_->path() / "part1.ts", work / "part002.ts");
    for (const auto& name : {work / "part002.ts", work})
        ASSERT_EQ(::lchown(name.c_str(), kTheirUid, kTheirUid), 0);
    const std::string theirs = test::read_text(work / "part002.ts");

    const FinishOutcome out = finish();
    EXPECT_FALSE(out.status.ok());
    EXPECT_EQ(out.info.failure,
              "The folder where its recorded parts belong is another user's, so Kavre left it as "
              "it is and made no video from it. Put the recording's own parts folder back in its "
              "place, then choose Try again.");
    EXPECT_FALSE(fs::exists(video_path_for(base_)));
    EXPECT_FALSE(fs::exists(path_with_suffix(base_, ".converting.mp4")));
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(work))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"part001.ts", "part002.ts"}));
    EXPECT_EQ(test::read_text(work / "part002.ts"), theirs);
}

} // namespace
} // namespace kavre::finishing_test
