#include "cuts/cut_names.hpp"

#include "cuts/live_cut.hpp"
#include "library/names.hpp"
#include "support/lock_holder.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <functional>
#include <limits>
#include <sys/stat.h>

namespace kavre {
namespace {

namespace fs = std::filesystem;

TEST(CutTimeTexts, ClocksAndWords)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        double secs;
        const char* clock;
        const char* words;
    };
    for (const Case& c : std::vector<Case>{{3725.4, "1:02:05", "1 h 2 min"},
                                           {-3, "0:00:00", "0 s"},
                                           {nan, "0:00:00", "0 s"},
                                           {360000, "100:00:00", "100 h 0 min"},
                                           {59.4, "0:00:59", "59 s"},
                                           {59.5, "0:01:00", "1 min"},
                                           {89, "0:01:29", "1 min"},
                                           {90, "0:01:30", "2 min"},
                                           {3599, "0:59:59", "60 min"},
                                           {3600, "1:00:00", "1 h 0 min"}}) {
        EXPECT_EQ(format_clock(c.secs), c.clock) << c.secs;
        EXPECT_EQ(format_duration_words(c.secs), c.words) << c.secs;
    }
    EXPECT_EQ(format_clock_for_name(3725), "1.02.05");
    EXPECT_EQ(format_clock(1e30), "5124095576030431:00:15");
}

// A span refused for holding no picture names an end the user can type that holds one: the
// first whole second after the picture, never the second the picture is in (an end there, as
// the user may have picked, holds nothing).
TEST(CutTimeTexts, ARefusedSpanNamesAnEndThatHoldsThePicture)
{
    const std::string head(kNoPictureInSpanHead);
    for (const auto& [at, end] : std::vector<std::pair<double, const char*>>{{2.0, "0:00:03"},
                                                                             {2.04, "0:00:03"},
                                                                             {1.9996, "0:00:03"},
                                                                             {2.9, "0:00:03"},
                                                                             {0, "0:00:01"},
                                                                             {3599.5, "1:00:00"}}) {
        EXPECT_EQ(no_picture_in_span_text(at), head + " Try an end of " + end + " or later.") << at;
    }
    EXPECT_EQ(no_picture_in_span_text(std::nullopt), kNoPictureInSpanText);
}

TEST(CutRange, FirstFailingRuleWins)
{
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double start, end, length;
        std::optional<std::string> message;
    };
    for (const Case& c :
         std::vector<Case>{{-1, 10, 0, "Pick a start and an end time."},
                           {0, inf, 0, "Pick a start and an end time."},
                           {20, 10, 0, "The end has to be after the start."},
                           {10, 10.9, 0, "A cut has to be at least a second long."},
                           // A second of decimal times, whose difference in binary falls a
                           // hair short of 1.
                           {31.3, 32.3, 0, std::nullopt},
                           {5000, 5001, 3600, "The broadcast is only 1:00:00 long."},
                           {5000, 5001, 0, std::nullopt},
                           {0, 1, 3600, std::nullopt}}) {
        EXPECT_EQ(check_cut_range(c.start, c.end, c.length), c.message) << c.start;
    }
}

TEST(CutOutputName, LabelEndsTheLastPieceAndTakenStemsAreSkipped)
{
    test::TempDir dir;
    Settings settings;
    settings.save_folder = dir.path();
    settings.naming_pattern = "{channel}/{title}";
    const UtcTime t{};
    fs::path stem =
        cut_output_name(settings, "Chan", "twitch", "Game: night  ", t, "cut 1.02.05-1.12.05");
    EXPECT_EQ(stem, dir / "Chan" / "Game_ night (cut 1.02.05-1.12.05)");

    // Two reservations of one name get two stems, each with its own work folder, marked and
    // locked for the job's life.
    auto first = reserve_cut_output(settings, "Chan", "twitch", "Same", t, "cut 0.00.00-0.00.10");
    auto second = reserve_cut_output(settings, "Chan", "twitch", "Same", t, "cut 0.00.00-0.00.10");
    ASSERT_TRUE(first.ok() && second.ok());
    EXPECT_NE(first->stem, second->stem);
    EXPECT_EQ(file_name_string(second->stem), "Same (cut 0.00.00-0.00.10) (2)");
    for (const CutReservation* r : {&*first, &*second}) {
        const fs::path marker = path_with_suffix(r->stem, ".parts") / kCutMarkerName;
        EXPECT_TRUE(r->marker.held());
        EXPECT_EQ(r->marker.path(), marker);
        test::LockHolder other("file", marker);
        EXPECT_EQ(other.line(), "refused " + std::to_string(EWOULDBLOCK));
    }
}

// A cut that starts late moves onto the name of the span it holds: its work folder goes, with
// what it holds and its lock, onto a name no other cut holds.
TEST(CutOutputName, AMovedReservationTakesItsWorkFolderAndLockToAFreeName)
{
    test::TempDir dir;
    Settings settings;
    settings.save_folder = dir.path();
    settings.naming_pattern = "{channel}/{title}";
    const UtcTime t{};
    auto asked = reserve_cut_output(settings, "Chan", "kick", "Show", t, cut_label("cut", 0.5, 4));
    ASSERT_TRUE(asked.ok());
    EXPECT_EQ(file_name_string(asked->stem), "Show (cut 0.00.01-0.00.04)");
    const fs::path asked_work = path_with_suffix(asked->stem, ".parts");
    test::write_text(asked_work / "work.mkv", "video");
    // Another cut holds the name of the span already.
    auto other = reserve_cut_output(settings, "Chan", "kick", "Show", t, cut_label("cut", 2, 4));
    ASSERT_TRUE(other.ok());

    ASSERT_TRUE(
        rename_cut_reservation(*asked, settings, "Chan", "kick", "Show", t, cut_label("cut", 2, 4))
            .ok());
    EXPECT_EQ(file_name_string(asked->stem), "Show (cut 0.00.02-0.00.04) (2)");
    EXPECT_FALSE(fs::exists(asked_work));
    const fs::path work = path_with_suffix(asked->stem, ".parts");
    EXPECT_EQ(test::read_text(work / "work.mkv"), "video");
    EXPECT_TRUE(asked->marker.held());
    test::LockHolder lock("file", work / kCutMarkerName);
    EXPECT_EQ(lock.line(), "refused " + std::to_string(EWOULDBLOCK));
    EXPECT_TRUE(fs::exists(path_with_suffix(other->stem, ".parts") / kCutMarkerName));
    EXPECT_EQ(late_start_note(2.4),
              "The video has no picture before 0:00:02, so the cut starts there.");
}

// What a cut leaves when it is killed: the fetched window in its work folder and the
// temporaries beside it.
const char* const kTemporaries[] = {".mp4.part.mp4", ".part.mp4", ".chat.jsonl.part", ".part.jpg"};

void leave_cut_files(const fs::path& stem)
{
    test::write_text(path_with_suffix(stem, ".parts") / "work.mkv", "video");
    for (const char* temporary : kTemporaries)
        test::write_text(path_with_suffix(stem, temporary), "x");
}

void expect_cut_files(const fs::path& stem, bool there)
{
    EXPECT_EQ(fs::exists(path_with_suffix(stem, ".parts") / "work.mkv"), there) << stem;
    for (const char* temporary : kTemporaries)
        EXPECT_EQ(fs::exists(path_with_suffix(stem, temporary)), there) << stem << temporary;
}

TEST(CutLeftovers, AKilledCutsFilesGoAtTheNextStartAndNothingElseDoes)
{
    test::TempDir dir;
    Settings s = settings_default();
    s.save_folder = dir / "videos";
    s.library_folders = {dir / "older"};

    test::LockHolder killed("cut", s.save_folder);
    test::LockHolder running("cut", s.save_folder);   // another copy's cut, still going
    test::LockHolder saved("cut", s.save_folder);     // killed after its information file
    test::LockHolder elsewhere("cut", dir / "older"); // outside the save folder's tree
    for (const auto* h : {&killed, &running, &saved, &elsewhere})
        ASSERT_TRUE(h->holds()) << h->line();
    const fs::path killed_stem = killed.what();
    for (const auto* h : {&killed, &running, &saved, &elsewhere})
        leave_cut_files(h->what());
    test::write_text(info_path_for(saved.what()), "{}");
    // A recording whose base is the killed cut's stem and ".part": "<stem>.part.mp4" and
    // "<stem>.part.jpg" are its video and picture.
    test::write_text(info_path_for(path_with_suffix(killed_stem, ".part")), "{}");
    // A recording's parts whose information file is gone: no marker, so never a cut's.
    const fs::path recording = s.save_folder / "Chan" / "rec.parts" / "part001.ts";
    test::write_text(recording, "ts");
    killed.kill();
    saved.kill();
    elsewhere.kill();

    EXPECT_EQ(remove_stale_cut_files(s), 1u);
    EXPECT_FALSE(fs::exists(path_with_suffix(killed_stem, ".parts")));
    for (const char* temporary : {".mp4.part.mp4", ".chat.jsonl.part"})
        EXPECT_FALSE(fs::exists(path_with_suffix(killed_stem, temporary))) << temporary;
    for (const char* file : {".part.mp4", ".part.jpg"})
        EXPECT_TRUE(fs::exists(path_with_suffix(killed_stem, file))) << file;
    expect_cut_files(running.what(), true);
    expect_cut_files(saved.what(), true);
    expect_cut_files(elsewhere.what(), true);
    EXPECT_TRUE(fs::exists(recording));

    // Once the other copy's cut ends without cleaning up, its folder is a leftover too.
    running.let_go();
    EXPECT_EQ(remove_stale_cut_files(s), 1u);
    expect_cut_files(running.what(), false);
    expect_cut_files(saved.what(), true);
    EXPECT_TRUE(fs::exists(recording));
}

std::vector<std::string> listing(const fs::path& folder)
{
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// A work folder's marker is locked in the folder itself: a link at "<stem>.parts" is never
// followed (the marked folder it leads to is another cut's, wherever it is), and a marker that
// can't be locked counts as held. Such a folder, its target and the stem's temporaries stay.
TEST(CutLeftovers, AMarkerThatCantBeLockedInTheFolderItselfKeepsEverything)
{
    struct Case {
        const char* name;
        std::function<void(const fs::path& work, const fs::path& elsewhere)> make;
    };
    const Case cases[] = {
        {"the work folder a link to a marked folder",
         [](const fs::path& work, const fs::path& elsewhere) {
             test::write_text(elsewhere / kCutMarkerName, "");
             test::write_text(elsewhere / "work.mkv", "video");
             fs::create_directory_symlink(elsewhere, work);
         }},
        {"the marker a FIFO",
         [](const fs::path& work, const fs::path&) {
             fs::create_directories(work);
             ASSERT_EQ(::mkfifo((work / kCutMarkerName).c_str(), 0600), 0);
         }},
        {"the marker a link to a file",
         [](const fs::path& work, const fs::path& elsewhere) {
             fs::create_directories(work);
             test::write_text(elsewhere / "a.lock", "");
             fs::create_symlink(elsewhere / "a.lock", work / kCutMarkerName);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        const fs::path stem = dir / "videos" / "Show (cut 0.00.00-0.00.10)";
        const fs::path work = path_with_suffix(stem, ".parts");
        const fs::path elsewhere = dir / "elsewhere";
        fs::create_directories(elsewhere);
        fs::create_directories(stem.parent_path());
        c.make(work, elsewhere);
        for (const char* temporary : kTemporaries)
            test::write_text(path_with_suffix(stem, temporary), "x");
        const auto before = listing(elsewhere);

        EXPECT_FALSE(remove_abandoned_cut_folder(work));
        EXPECT_NE(fs::symlink_status(work).type(), fs::file_type::not_found);
        for (const char* temporary : kTemporaries)
            EXPECT_TRUE(fs::exists(path_with_suffix(stem, temporary))) << temporary;
        EXPECT_EQ(listing(elsewhere), before);
    }
}

TEST(CutOutputName, AnUnwritableSaveFolderIsTheFolderError)
{
    test::TempDir dir;
    test::write_text(dir / "file", "x");
    Settings settings;
    settings.save_folder = dir / "file";
    settings.naming_pattern = "{title}";
    auto reserved = reserve_cut_output(settings, "c", "twitch", "t", UtcTime{}, "cut");
    ASSERT_FALSE(reserved.ok());
    EXPECT_EQ(reserved.error().os_code(), ENOTDIR);
}

} // namespace
} // namespace kavre
