/*
 * Checks how settings are read, repaired, written and kept, mostly by writing a settings.json and
 * comparing what load_settings makes of it. Readable files with odd values are repaired and stay
 * in place, files that can't be read or parsed move to settings.json.broken and give the defaults,
 * and a missing file gives the defaults without creating anything. The store tests then compare
 * SettingsStore's snapshot with the file after save and update. The default save folder depends on
 * HOME and XDG_CONFIG_HOME, so the fixture changes both for the whole process, and its tests can't
 * run side by side in one process.
 */
#include "app/settings.hpp"

#include "app/files.hpp"
#include "support/hostile_files.hpp"
#include "support/temp_dir.hpp"

#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace kavre {
namespace {

namespace fs = std::filesystem;
using test::read_text;
using test::TempDir;
using test::write_text;

// Keeps the default save folder inside the test's own HOME.
class SettingsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The value is copied because setenv may invalidate the pointer that getenv returned.
        old_home_ = std::getenv("HOME") ? std::getenv("HOME") : "";
        ::setenv("HOME", home_.path().c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (home_ / "config").c_str(), 1);
    }
    void TearDown() override
    {
        ::setenv("HOME", old_home_.c_str(), 1);
        ::unsetenv("XDG_CONFIG_HOME");
    }
    // home_ plays the user's home with its configuration, and dir_ holds the settings files under
    // test, so neither gets in the other's way.
    TempDir home_;
    TempDir dir_;
    std::string old_home_;
};

// Starts with the quote that closes the save folder, as that path is the part a test fills in. Key
// order, indentation and the lack of a final newline all count in the comparison.
constexpr std::string_view kDefaultFileTail = R"(",
  "naming_pattern": "{channel} - {date} {time} - {title}",
  "default_quality": "best",
  "save_chat_default": false,
  "clips_to_h264": false,
  "offline_grace_secs": 180,
  "network_grace_secs": 900,
  "close_to_tray": true,
  "poll_interval_secs": 30,
  "notifications": true,
  "theme": "light",
  "library_folders": [],
  "auto_delete": {
    "enabled": false,
    "max_age_days": null,
    "max_total_gb": null
  },
  "start_with_computer": false,
  "seen_whats_new": null
})";

TEST_F(SettingsTest, DefaultsUseTheVideosFolderAndWriteTheExactFile)
{
    Settings s = settings_default();
    EXPECT_EQ(s.save_folder, home_.path() / "Videos" / "Kavre");
    // Until now there was no user-dirs.dirs and the folder was "Videos" under HOME. The next call
    // must pick up the new file, so the answer can't be remembered from the first one, and $HOME
    // inside it has to be expanded.
    write_text(home_ / "config" / "user-dirs.dirs", "XDG_VIDEOS_DIR=\"$HOME/Filme\"\n");
    EXPECT_EQ(settings_default().save_folder, home_.path() / "Filme" / "Kavre");

    // A fixed path keeps the expected text free of the temporary folder's name.
    s.save_folder = "/v";
    auto text = settings_file_text(s);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text,
              "{\n  \"version\": 1,\n  \"save_folder\": \"/v" + std::string(kDefaultFileTail));
    // The compact form carries one key that the file doesn't, save_folder_warning, and it comes
    // last.
    auto compact = serialize_settings(s);
    ASSERT_TRUE(compact);
    EXPECT_TRUE(compact->starts_with(R"({"version":1,"save_folder":"/v","naming_pattern":)"));
    EXPECT_TRUE(compact->ends_with(
        R"("auto_delete":{"enabled":false,"max_age_days":null,"max_total_gb":null},)"
        R"("start_with_computer":false,"seen_whats_new":null,"save_folder_warning":null})"));
}

TEST_F(SettingsTest, ChatSubtitlesAreWrittenOnlyWhenChangedAndReadBack)
{
    Settings s = settings_default();
    s.save_folder = "/v";
    // The defaults (on, right, medium) leave both forms as they are without the setting.
    auto plain = settings_file_text(s);
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->find("chat_subtitles"), std::string::npos);

    s.chat_subtitles.side = "left";
    auto text = settings_file_text(s);
    ASSERT_TRUE(text);
    // Changing one value writes the whole group, and it goes behind seen_whats_new so that the
    // keys before it keep their places.
    EXPECT_NE(text->find("\"seen_whats_new\": null,\n  \"chat_subtitles\": {\n    \"enabled\": "
                         "true,\n    \"side\": \"left\",\n    \"size\": \"medium\"\n  }\n}"),
              std::string::npos)
        << *text;
    auto compact = serialize_settings(s);
    ASSERT_TRUE(compact);
    EXPECT_NE(compact->find(R"("chat_subtitles":{"enabled":true,"side":"left","size":"medium"},)"
                            R"("save_folder_warning":null})"),
              std::string::npos)
        << *compact;
    auto back = parse_settings(*text);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->chat_subtitles, s.chat_subtitles);

    struct Case {
        std::string_view json;
        ChatSubtitlesSetting expected;
    };
    // A missing or unknown word falls back to its own default and leaves the rest alone: "top"
    // gives "right" and "huge" gives "medium", while the file as a whole is still accepted.
    const Case cases[] = {
        {R"({"chat_subtitles": {"enabled": false}})", {false, "right", "medium"}},
        {R"({"chat_subtitles": {"side": "top", "size": "huge"}})", {true, "right", "medium"}},
        {R"({"chat_subtitles": {"side": "left", "size": "small"}})", {true, "left", "small"}},
        {R"({"chat_subtitles": {"size": "large"}})", {true, "right", "large"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        write_text(dir_ / "settings.json", c.json);
        EXPECT_EQ(load_settings(dir_ / "settings.json").chat_subtitles, c.expected);
    }
}

TEST_F(SettingsTest, LoadsRepairedValues)
{
    struct Case {
        std::string_view json;
        std::function<void(const Settings&)> check;
    };
    // Numbers are held to their range: a poll interval of 5 becomes 20 and 5000 becomes 600. Words
    // must match exactly, so "Dark" counts as unknown and gives "light". A pattern made only of
    // blanks, the wide space U+2003 included, gives the default, but blanks around real text stay.
    const Case cases[] = {
        {R"({})", [](const Settings& s) { EXPECT_EQ(s, normalize_settings(settings_default())); }},
        {R"({"poll_interval_secs": 5})",
         [](const Settings& s) { EXPECT_EQ(s.poll_interval_secs, 20u); }},
        {R"({"poll_interval_secs": 5000})",
         [](const Settings& s) { EXPECT_EQ(s.poll_interval_secs, 600u); }},
        {R"({"offline_grace_secs": 1, "network_grace_secs": 99999})",
         [](const Settings& s) {
             EXPECT_EQ(s.offline_grace_secs, 10u);
             EXPECT_EQ(s.network_grace_secs, 21600u);
         }},
        {R"({"theme": "Dark"})", [](const Settings& s) { EXPECT_EQ(s.theme, "light"); }},
        {R"({"theme": "system"})", [](const Settings& s) { EXPECT_EQ(s.theme, "system"); }},
        {R"({"naming_pattern": "   "})",
         [](const Settings& s) { EXPECT_EQ(s.naming_pattern, kDefaultNamingPattern); }},
        {"{\"naming_pattern\": \"\\u2003\\t\"}",
         [](const Settings& s) { EXPECT_EQ(s.naming_pattern, kDefaultNamingPattern); }},
        {R"({"naming_pattern": " {title} "})",
         [](const Settings& s) { EXPECT_EQ(s.naming_pattern, " {title} "); }},
        {R"({"default_quality": ""})",
         [](const Settings& s) { EXPECT_EQ(s.default_quality, "best"); }},
        {R"({"save_folder": "/e/Videos", "library_folders": ["/d/Rec", "/d//Rec/./", "", "/D/rec", "/e/Videos/"]})",
         [](const Settings& s) {
             // "/d//Rec/./" is the same folder as "/d/Rec" once cleaned up, the empty entry is
             // dropped, and "/e/Videos/" is already the save folder. "/D/rec" stays because case
             // matters in paths.
             EXPECT_EQ(s.library_folders, (std::vector<fs::path>{"/d/Rec", "/D/rec"}));
         }},
        {R"({"auto_delete": {"enabled": true}})",
         [](const Settings& s) { EXPECT_FALSE(s.auto_delete.enabled); }},
        {R"({"auto_delete": {"enabled": true, "max_age_days": 0}})",
         [](const Settings& s) {
             // Automatic deletion stays on because it has a limit, even one that needs repair. The
             // row above has neither limit, so there it is switched off.
             EXPECT_TRUE(s.auto_delete.enabled);
             EXPECT_EQ(s.auto_delete.max_age_days, 1u);
         }},
        {R"({"auto_delete": {"enabled": true, "max_age_days": 9000, "max_total_gb": 0.5}})",
         [](const Settings& s) {
             // 9000 days are cut to 3650 and 0.5 GB is raised to 1, each on its own.
             EXPECT_EQ(s.auto_delete.max_age_days, 3650u);
             EXPECT_EQ(s.auto_delete.max_total_gb, 1.0);
         }},
        {R"({"auto_delete": {"enabled": true, "max_total_gb": 5000000}})",
         [](const Settings& s) { EXPECT_EQ(s.auto_delete.max_total_gb, 1000000.0); }},
        {R"({"version": 7, "unknown": {"x": [1, 2]}})",
         [](const Settings& s) { EXPECT_EQ(s.version, 1u); }},
        {R"({"seen_whats_new": null})", [](const Settings& s) { EXPECT_FALSE(s.seen_whats_new); }},
        {R"([1, "/a", "p"])",
         [](const Settings& s) {
             // An array is read by position: version, save folder, naming pattern. Places missing
             // at the end keep their defaults, as the quality shows.
             EXPECT_EQ(s.save_folder, "/a");
             EXPECT_EQ(s.naming_pattern, "p");
             EXPECT_EQ(s.default_quality, "best");
         }},
        {" \r\n\t{\"close_to_tray\": false} \n",
         [](const Settings& s) { EXPECT_FALSE(s.close_to_tray); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        write_text(dir_ / "settings.json", c.json);
        Settings s = load_settings(dir_ / "settings.json");
        c.check(s);
        // Repair happens in the loaded record; the file isn't moved aside for it.
        EXPECT_TRUE(fs::exists(dir_ / "settings.json"));
        EXPECT_FALSE(fs::exists(dir_ / "settings.json.broken"));
    }
}

// "Save the last N minutes" keeps 5 minutes unless the file says otherwise; only another value is
// written, in the file and the page's form, and it is held to 1 to 60.
TEST_F(SettingsTest, LastMinutesAreWrittenOnlyWhenNotTheDefault)
{
    const struct {
        std::string_view json;
        std::string_view written; // the file's tail after "seen_whats_new"
    } cases[] = {
        {R"({"save_folder": "/v"})", "null\n}"},
        {R"({"save_folder": "/v", "last_minutes": 5})", "null\n}"},
        {R"({"save_folder": "/v", "last_minutes": 10})", "null,\n  \"last_minutes\": 10\n}"},
        {R"({"save_folder": "/v", "last_minutes": 0})", "null,\n  \"last_minutes\": 1\n}"},
        {R"({"save_folder": "/v", "last_minutes": 600})", "null,\n  \"last_minutes\": 60\n}"},
    };
    // Each case goes once around: load, write, parse, write again. 0 is raised to 1 and 600 cut to
    // 60 before writing, and a plain 5 is left out even when the file spelled it out.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        write_text(dir_ / "settings.json", c.json);
        const Settings s = load_settings(dir_ / "settings.json");
        auto text = settings_file_text(s);
        ASSERT_TRUE(text);
        EXPECT_TRUE(text->ends_with("\"seen_whats_new\": " + std::string(c.written))) << *text;
        auto again = parse_settings(*text);
        ASSERT_TRUE(again);
        // Writing what was just read must give the same text, so repeated saves don't change the
        // file.
        EXPECT_EQ(settings_file_text(*again).value_or(""), *text);
        auto page = serialize_settings(s);
        ASSERT_TRUE(page);
        EXPECT_EQ(page->find("last_minutes") != std::string::npos,
                  c.written.find("last_minutes") != std::string::npos);
    }
}

TEST_F(SettingsTest, BrokenFilesMoveAsideAndGiveDefaults)
{
    // Here the whole file is refused, not one value: 5.0 is not an integer, -5 doesn't fit an
    // unsigned number, 4294967296 is one more than 32 bits hold, and a repeated key or text after
    // the closing brace breaks the form. Compare "version": 7 above, which parses and is merely
    // repaired.
    const std::string_view cases[] = {
        "",
        "null",
        "\xEF\xBB\xBF{}",
        R"({"poll_interval_secs": 5.0})",
        R"({"poll_interval_secs": -5})",
        R"({"version": 4294967296})",
        R"({"theme": "dark", "theme": "light"})",
        R"({} x)",
        R"({"notifications": "yes"})",
        R"({"naming_pattern": null})",
        R"([1, "/a", "p", "best", false, false, 1, 2, true, 30, true, "light", [], [], false, null, 5, 7])",
    };
    for (auto text : cases) {
        SCOPED_TRACE(text);
        write_text(dir_ / "settings.json", text);
        Settings s = load_settings(dir_ / "settings.json");
        EXPECT_EQ(s, settings_default());
        EXPECT_FALSE(fs::exists(dir_ / "settings.json"));
        // The file keeps its exact bytes under the new name. The next round's file takes the place
        // of this one, so an existing .broken file must not stop the move.
        EXPECT_EQ(read_text(dir_ / "settings.json.broken"), text);
    }
}

TEST_F(SettingsTest, MissingFileGivesDefaultsAndCreatesNothing)
{
    Settings s = load_settings(dir_ / "nested" / "settings.json");
    EXPECT_EQ(s, settings_default());
    EXPECT_FALSE(fs::exists(dir_ / "nested"));
}

TEST_F(SettingsTest, UnreadableFileIsKeptAsideNotOverwritten)
{
    if (::geteuid() == 0)
        GTEST_SKIP() << "root reads every file; a folder stands in for an unreadable file below";
    write_text(dir_ / "settings.json", R"({"theme": "dark"})");
    // Renaming needs rights on the folder, not on the file, so a file that nobody may read can
    // still be moved aside.
    fs::permissions(dir_ / "settings.json", fs::perms::none);
    Settings s = load_settings(dir_ / "settings.json");
    EXPECT_EQ(s, settings_default());
    EXPECT_TRUE(fs::exists(dir_ / "settings.json.broken"));
    // The moved file kept its empty permissions, so the test has to grant itself reading before it
    // can compare the contents.
    fs::permissions(dir_ / "settings.json.broken", fs::perms::owner_read);
    EXPECT_EQ(read_text(dir_ / "settings.json.broken"), R"({"theme": "dark"})");
}

TEST_F(SettingsTest, SettingsPathThatIsAFolderCountsAsUnreadable)
{
    // The inner folder shows that the move takes a filled folder along as a whole.
    fs::create_directories(dir_ / "settings.json" / "inner");
    Settings s = load_settings(dir_ / "settings.json");
    EXPECT_EQ(s, settings_default());
    EXPECT_TRUE(fs::is_directory(dir_ / "settings.json.broken" / "inner"));
}

TEST_F(SettingsTest, FifosDeviceLinksAndOversizeFilesMoveAsideWithoutBlocking)
{
    for (const auto& c : test::hostile_files()) {
        SCOPED_TRACE(c.name);
        // Removes the last round's result, so that the check below can only find the file placed
        // in this round.
        fs::remove_all(dir_ / "settings.json.broken");
        test::place_hostile_file(dir_ / "settings.json", c.kind, kStateFileLimit);
        // An ordinary open of a FIFO for reading waits for a writer, and none ever comes here, so
        // the load must find out what it has without such a wait.
        EXPECT_EQ(load_settings(dir_ / "settings.json"), settings_default());
        // symlink_status looks at the link itself. Following it would ask about the target, which
        // says nothing about whether the link was moved.
        EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ / "settings.json")));
        EXPECT_TRUE(fs::exists(fs::symlink_status(dir_ / "settings.json.broken")));
    }
}

TEST_F(SettingsTest, RelativeFoldersAreDropped)
{
    // "~/x" counts as relative: the tilde is shell notation and isn't expanded here. Of the four
    // library folders only "/srv/old" is absolute and stays.
    write_text(
        dir_ / "settings.json",
        R"({"save_folder": ".", "library_folders": [".", "videos/old", "/srv/old", "~/x"]})");
    Settings s = load_settings(dir_ / "settings.json");
    EXPECT_EQ(s.save_folder, home_.path() / "Videos" / "Kavre");
    EXPECT_EQ(s.library_folders, std::vector<fs::path>{"/srv/old"});

    Settings relative = settings_default();
    relative.save_folder = "Kavre";
    EXPECT_EQ(normalize_settings(relative).save_folder, home_.path() / "Videos" / "Kavre");

    // Without a home folder the default itself is relative: it is read against the folder the
    // program started in.
    ::unsetenv("XDG_CONFIG_HOME");
    ::setenv("HOME", "relative-home", 1);
    const fs::path fallback = settings_default().save_folder;
    EXPECT_TRUE(fallback.is_absolute()) << fallback;
    EXPECT_EQ(fallback, fs::current_path() / "relative-home" / "Videos" / "Kavre");
}

TEST_F(SettingsTest, SaveRepairsWritesAndInstalls)
{
    // The folder "cfg" doesn't exist yet, so the save has to create it.
    SettingsStore store(settings_default(), dir_ / "cfg" / "settings.json");
    Settings next = store.snapshot();
    next.auto_delete = {true, std::nullopt, 100.0};
    next.poll_interval_secs = 1;
    auto saved = store.save(next);
    ASSERT_TRUE(saved);
    // save returns the record as repaired, not as passed in, and the snapshot and the file must
    // both agree with that.
    EXPECT_EQ(saved->poll_interval_secs, 20u);
    EXPECT_EQ(store.snapshot(), *saved);
    const std::string text = read_text(dir_ / "cfg" / "settings.json");
    // The limit is a floating-point number and keeps its ".0" in the file even when whole.
    EXPECT_NE(text.find("\"max_total_gb\": 100.0"), std::string::npos);
    EXPECT_NE(text.back(), '\n');
    EXPECT_FALSE(fs::exists(dir_ / "cfg" / "settings.json.tmp"));
    EXPECT_EQ(load_settings(dir_ / "cfg" / "settings.json"), *saved);
}

TEST_F(SettingsTest, FailedSaveKeepsTheRunningRecord)
{
    // A plain file in the folder's place makes the write fail for root too, which taking away
    // permissions wouldn't.
    write_text(dir_ / "blocker", "a file where the folder should be");
    SettingsStore store(settings_default(), dir_ / "blocker" / "settings.json");
    Settings next = store.snapshot();
    next.theme = "dark";
    auto saved = store.save(next);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().full_text(), "Couldn't save settings: Not a directory (os error 20)");
    // The running record may change only after the file was written; otherwise the program would
    // go on with settings that are gone at the next start.
    EXPECT_EQ(store.snapshot().theme, "light");
}

TEST_F(SettingsTest, PathsThatAreNotTextAreRefused)
{
    SettingsStore store(settings_default(), dir_ / "settings.json");
    Settings bad = store.snapshot();
    // The byte 0xff never occurs in UTF-8, though Linux allows it in a path. JSON text can't carry
    // it, so save and serialize_settings both have to refuse.
    bad.library_folders.push_back("/videos/\xff");
    auto saved = store.save(bad);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().full_text(),
              "Couldn't save settings: a folder path isn't valid UTF-8 text");
    // The refusal comes before anything is written, so no partial file appears.
    EXPECT_FALSE(fs::exists(dir_ / "settings.json"));
    EXPECT_FALSE(serialize_settings(bad));
}

TEST_F(SettingsTest, ConcurrentChangesAreNeverLost)
{
    SettingsStore store(settings_default(), dir_ / "settings.json");
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        // t is captured by value because the loop goes on changing it while the threads run.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 10; ++i) {
                // The change is made inside update, on the store's current record. With a separate
                // snapshot and save, two threads could start from the same record and the later
                // save would drop the other's folder.
                auto r = store.update([&](Settings& s) {
                    // Each name is used once, such as "/f3_7", because repeated folders are
                    // dropped on repair and would upset the count.
                    s.library_folders.push_back("/f" + std::to_string(t) + "_" + std::to_string(i));
                    return Status{};
                });
                ASSERT_TRUE(r);
            }
        });
    }
    for (auto& th : threads)
        th.join();
    // Eight threads with ten folders each make 80, and the file must hold as many as the running
    // record.
    EXPECT_EQ(store.snapshot().library_folders.size(), 80u);
    EXPECT_EQ(load_settings(dir_ / "settings.json").library_folders.size(), 80u);
}

} // namespace
} // namespace kavre
