#include "cuts/cut_names.hpp"

#include "library/names.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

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

    // Two reservations of one name get two stems, each with its own work folder.
    auto first = reserve_cut_output(settings, "Chan", "twitch", "Same", t, "cut 0.00.00-0.00.10");
    auto second = reserve_cut_output(settings, "Chan", "twitch", "Same", t, "cut 0.00.00-0.00.10");
    ASSERT_TRUE(first.ok() && second.ok());
    EXPECT_NE(*first, *second);
    EXPECT_TRUE(fs::is_directory(path_with_suffix(*first, ".parts")));
    EXPECT_TRUE(fs::is_directory(path_with_suffix(*second, ".parts")));
    EXPECT_EQ(file_name_string(*second), "Same (cut 0.00.00-0.00.10) (2)");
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
