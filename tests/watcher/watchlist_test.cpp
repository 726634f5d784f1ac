/*
 * Checks how the watch list file is read and written, using real files in a temporary directory.
 * Reading has three outcomes: a missing file quietly gives an empty list, an unreadable or
 * malformed one is moved to a .broken name with one warning, and a well-formed one is repaired in
 * memory. Writing is checked against exact text, which is then loaded again and must give an equal
 * list. Tests that count log lines rely on the logs being cleared first.
 */
#include "watcher/watchlist.hpp"

#include "app/files.hpp"
#include "support/fake_shell.hpp"
#include "support/hostile_files.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace kavre {
namespace {

namespace fs = std::filesystem;
using test::read_text;
using test::TempDir;
using test::write_text;

const UtcTime kNow = *parse_rfc3339("2026-03-01T10:00:00Z");

class WatchListFile : public ::testing::Test {
protected:
    // Runs before each test, so log_lines() holds only what that test caused.
    void SetUp() override { fs::remove_all(logs_dir()); }
    TempDir dir_;
    // Built from dir_, so it must be declared after it.
    fs::path path_ = dir_ / "watchlist.json";
};

TEST_F(WatchListFile, MissingFileIsAnEmptyListSilently)
{
    WatchList list = load_watch_list(path_, kNow);
    EXPECT_EQ(list, WatchList{});
    EXPECT_EQ(list.version, 1u);
    EXPECT_TRUE(test::log_lines().empty());
}

TEST_F(WatchListFile, EmptyContainersAreEmptyListsWithoutAWarning)
{
    // In the array form the first element is the version, so [1] is a list with no channels. The
    // color key is unknown, and its nested value has to be skipped whole.
    for (std::string_view text : {"{}", "[]", " [1] ", "{\"color\": [1, {\"x\": 2}]}"}) {
        SCOPED_TRACE(text);
        write_text(path_, text);
        EXPECT_EQ(load_watch_list(path_, kNow), WatchList{});
        EXPECT_TRUE(fs::exists(path_));
    }
    EXPECT_TRUE(test::log_lines().empty());
}

TEST_F(WatchListFile, BrokenFilesAreMovedAsideReplacingAnOlderOne)
{
    struct Case {
        std::string_view text;
        // When empty, only the common start of the warning is checked.
        std::string_view warning;
    };
    constexpr Case kCases[] = {
        {"  \n", "watch list file is broken (EOF while parsing a value at line 2 column 0); "
                 "moving it aside"},
        {R"([{"login": "foo"}])", ""},
        {R"({"version": "1"})", ""},
        {R"({"version": 1, "version": 1})", ""},
        {R"({"channels": [{"login": "a", "buffer_minutes": -5}]})", ""},
        {R"({"channels": [{"login": "a", "buffer_minutes": 2.5}]})", ""},
        {R"({"channels": [{"login": "a", "login": "b"}]})", ""},
        {R"({"channels": [{"login": "a", "auto_record": null}]})", ""},
        {R"({"channels": []} x)", ""},
    };
    // Seeds an older copy, so even the first case has to replace an existing .broken file.
    write_text(dir_ / "watchlist.json.broken", "older");
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.text);
        // Cleared per case, since each one must log exactly one line.
        fs::remove_all(logs_dir());
        write_text(path_, c.text);
        EXPECT_EQ(load_watch_list(path_, kNow), WatchList{});
        EXPECT_FALSE(fs::exists(path_));
        EXPECT_EQ(read_text(dir_ / "watchlist.json.broken"), c.text);
        auto lines = test::log_lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_TRUE(lines[0].starts_with("[warn] watch list file is broken (")) << lines[0];
        if (!c.warning.empty()) {
            EXPECT_EQ(lines[0], "[warn] " + std::string(c.warning));
        }
    }
}

TEST_F(WatchListFile, FifosDeviceLinksAndOversizeFilesAreMovedAside)
{
    for (const auto& c : test::hostile_files()) {
        SCOPED_TRACE(c.name);
        fs::remove_all(logs_dir());
        // Removed each round, so that finding it afterwards proves this round's move and not the
        // last one's.
        fs::remove_all(dir_ / "watchlist.json.broken");
        test::place_hostile_file(path_, c.kind, kStateFileLimit);
        EXPECT_EQ(load_watch_list(path_, kNow), WatchList{});
        // symlink_status looks at the link itself; fs::exists(path_) alone would follow it to its
        // target.
        EXPECT_FALSE(fs::exists(fs::symlink_status(path_)));
        EXPECT_TRUE(fs::exists(fs::symlink_status(dir_ / "watchlist.json.broken")));
        auto lines = test::log_lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_TRUE(lines[0].starts_with("[warn] watch list file can't be read (")) << lines[0];
    }
}

TEST_F(WatchListFile, ReadingRepairsLoginsNamesAndRepeats)
{
    write_text(path_, R"({
  "version": 7,
  "color": "ignored",
  "channels": [
    {"platform": "twitch", "login": " Foo\u00a0", "display_name": "  ", "quality": null,
     "added_at": "2024-01-02T03:04:05Z"},
    {"platform": "twitch", "login": "foo", "display_name": "Second", "auto_record": false},
    {"platform": "kick", "login": "FOO", "display_name": " Keep me "},
    {"platform": "rumble", "login": "   "},
    {"platform": "other-site", "login": "x", "save_chat": true, "quality": "720p",
     "last_live_at": "2025-05-05T05:05:05+02:00", "buffer_minutes": 90}
  ]
})");
    WatchList list = load_watch_list(path_, kNow);
    // The 7 in the file is not carried over.
    EXPECT_EQ(list.version, 1u);
    ASSERT_EQ(list.channels.size(), 3u);
    EXPECT_EQ(list.channels[0].login, "foo");
    // A blank display name falls back to the repaired login, whereas " Keep me " below keeps its
    // spaces.
    EXPECT_EQ(list.channels[0].display_name, "foo");
    // Shows that the first of two repeats wins, as the dropped one had false.
    EXPECT_TRUE(list.channels[0].auto_record);
    EXPECT_EQ(list.channels[0].added_at, *parse_rfc3339("2024-01-02T03:04:05Z"));
    EXPECT_EQ(list.channels[1].platform, "kick");
    EXPECT_EQ(list.channels[1].display_name, " Keep me ");
    EXPECT_EQ(list.channels[1].added_at, kNow); // absent: the time of reading
    EXPECT_EQ(list.channels[2].buffer_minutes, 90u);
    // 05:05:05 at +02:00 is 03:05:05 in UTC.
    EXPECT_EQ(list.channels[2].last_live_at, *parse_rfc3339("2025-05-05T03:05:05Z"));
    EXPECT_TRUE(fs::exists(path_)); // repairs are written by the next save, not now
}

TEST_F(WatchListFile, YoutubeChannelIdsKeepTheirCaseAndHandlesDont)
{
    // Ids are still trimmed, but only their case is kept. The twitch login that also starts with
    // UC is lowercased, so the exception depends on the platform too.
    write_text(path_, R"({"version": 1, "channels": [
    {"platform": "youtube", "login": " UCabcDEF_ghi "},
    {"platform": "youtube", "login": "@Some.Handle"},
    {"platform": "youtube", "login": "UCABCdef_ghi"},
    {"platform": "twitch", "login": "UCabcDEF"}
  ]})");
    WatchList list = load_watch_list(path_, kNow);
    std::vector<std::string> logins;
    for (const auto& c : list.channels)
        logins.push_back(c.login);
    // Two ids differing in case are two channels on the site.
    EXPECT_EQ(logins, (std::vector<std::string>{"UCabcDEF_ghi", "@some.handle", "UCABCdef_ghi",
                                                "ucabcdef"}));
}

TEST_F(WatchListFile, WritesTheExactFileAndReadsItBack)
{
    WatchList list;
    // The platform is left unset here and comes out as twitch in the text below.
    Channel a = default_channel(kNow);
    a.login = "foo";
    a.display_name = "Foo \"TV\"";
    // The half second checks that a fraction is written as .500, while whole seconds get none.
    Channel b = default_channel(*parse_rfc3339("2026-03-01T10:00:00.5Z"));
    b.platform = "youtube";
    b.login = "@bar";
    b.display_name = "Bar";
    b.auto_record = false;
    b.save_chat = true;
    b.quality = "best";
    b.last_live_at = kNow;
    b.buffer_minutes = 15;
    list.channels = {a, b};
    const std::string text = watch_list_file_text(list);
    // The first channel has null for quality and last_live_at but no buffer_minutes key at all,
    // which is written only when set.
    EXPECT_EQ(text, R"({
  "version": 1,
  "channels": [
    {
      "platform": "twitch",
      "login": "foo",
      "display_name": "Foo \"TV\"",
      "auto_record": true,
      "save_chat": false,
      "quality": null,
      "added_at": "2026-03-01T10:00:00Z",
      "last_live_at": null
    },
    {
      "platform": "youtube",
      "login": "@bar",
      "display_name": "Bar",
      "auto_record": false,
      "save_chat": true,
      "quality": "best",
      "added_at": "2026-03-01T10:00:00.500Z",
      "last_live_at": "2026-03-01T10:00:00Z",
      "buffer_minutes": 15
    }
  ]
})");
    // An empty list keeps its brackets on one line, and the file has no final newline.
    EXPECT_EQ(watch_list_file_text(WatchList{}), "{\n  \"version\": 1,\n  \"channels\": []\n}");
    write_text(path_, text);
    EXPECT_EQ(load_watch_list(path_, kNow), list);
}

TEST_F(WatchListFile, ArrayFormIsReadByPosition)
{
    // Here 3 is the version and the second element the channels. A channel may itself be an object
    // or an array, and an array gives platform, login and display name in that order, with the
    // fields after them left out.
    write_text(path_, R"([3, [{"login": "a"}, ["twitch", "b", "B"]]])");
    WatchList list = load_watch_list(path_, kNow);
    ASSERT_EQ(list.channels.size(), 2u);
    EXPECT_EQ(list.channels[1].display_name, "B");
}

} // namespace
} // namespace kavre
