/*
 * Turns starting with the computer on and off against an autostart folder inside a temporary home,
 * then checks the entry file, the settings and the log. The entry and the saved setting have to
 * agree: a change reaches settings.json after the entry was dealt with, and a refused change
 * leaves no settings file behind. The fixture gives each case its own home, so a case starts
 * without an entry or saved settings.
 */
#include "app/start_with_computer.hpp"

#include "support/fake_shell.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace kavre {
namespace {

namespace fs = std::filesystem;

// The entry lives in this temporary HOME's configuration folder.
class StartWithComputerTest : public ::testing::Test {
protected:
    // The cases share one log folder, and the exact comparison of log lines would also see those
    // of earlier cases.
    void SetUp() override { fs::remove_all(logs_dir()); }
    test::TempDir home_;
    // home_ is declared first because members are initialised in order and both this service and
    // the store build their paths from it.
    XdgAutostart service_{home_ / ".config", {home_ / "etc-xdg"}};
    SettingsStore settings_{settings_default(), home_ / "settings.json"};
};

TEST_F(StartWithComputerTest, OnWritesTheEntryForThisProgramAndSavesTheStateReadBack)
{
    // The last argument says whether this is a test copy. It is false here although is_test_copy()
    // is true in this program, since true would refuse the change.
    auto saved = set_start_with_computer(settings_, service_, true, false);
    ASSERT_TRUE(saved) << saved.error().full_text();
    EXPECT_TRUE(saved->start_with_computer);
    EXPECT_TRUE(settings_.snapshot().start_with_computer);
    EXPECT_NE(test::read_text(home_ / "settings.json").find("\"start_with_computer\": true"),
              std::string::npos);

    const std::string entry =
        test::read_text(home_ / ".config/autostart/app.kavre.recorder.desktop");
    // The link resolves to the running program, so the entry must name this very binary, quoted by
    // exec_argument and followed by --hidden.
    const fs::path self = fs::read_symlink("/proc/self/exe");
    EXPECT_NE(entry.find("Exec=" + exec_argument(self.native()) + " --hidden\n"), std::string::npos)
        << entry;
    EXPECT_EQ(test::log_lines(), std::vector<std::string>{"[info] start with computer: true"});
}

TEST_F(StartWithComputerTest, OffRemovesTheEntryAndOffAgainChangesNothing)
{
    ASSERT_TRUE(set_start_with_computer(settings_, service_, true, false));
    auto saved = set_start_with_computer(settings_, service_, false, false);
    ASSERT_TRUE(saved);
    EXPECT_FALSE(saved->start_with_computer);
    EXPECT_FALSE(fs::exists(home_ / ".config/autostart/app.kavre.recorder.desktop"));
    // No entry is left to remove the second time, and that must still count as success.
    saved = set_start_with_computer(settings_, service_, false, false);
    ASSERT_TRUE(saved);
    EXPECT_FALSE(saved->start_with_computer);
    EXPECT_FALSE(start_with_computer_enabled(service_));
}

TEST_F(StartWithComputerTest, OnReplacesAnOffEntryOfTheUser)
{
    // The user's own "off" entry written earlier: turning on replaces it.
    test::write_text(home_ / ".config/autostart/app.kavre.recorder.desktop",
                     "[Desktop Entry]\nHidden=true\n");
    // The file exists, yet it counts as off: Hidden=true decides, not the mere presence of an
    // entry.
    EXPECT_FALSE(start_with_computer_enabled(service_));
    auto saved = set_start_with_computer(settings_, service_, true, false);
    ASSERT_TRUE(saved);
    EXPECT_TRUE(saved->start_with_computer);
}

TEST_F(StartWithComputerTest, ATestCopyRefusesAndTouchesNothing)
{
    ASSERT_TRUE(is_test_copy()); // the test programs run with their own folders
    for (bool on : {true, false}) {
        auto saved = set_start_with_computer(settings_, service_, on, is_test_copy());
        ASSERT_FALSE(saved);
        EXPECT_EQ(saved.error().full_text(),
                  "Couldn't change that: this is a test copy of Kavre (it has its own data "
                  "folder), so it leaves the real start-up setting alone");
    }
    EXPECT_FALSE(fs::exists(home_ / ".config/autostart"));
    EXPECT_FALSE(fs::exists(home_ / "settings.json"));
}

TEST_F(StartWithComputerTest, AnEntryThatCantBeWrittenIsRefusedWithItsChain)
{
    // A plain file in the folder's place makes the write fail whatever the user's permissions are,
    // even for root.
    test::write_text(home_ / ".config/autostart", "a file where the folder should be");
    auto saved = set_start_with_computer(settings_, service_, true, false);
    ASSERT_FALSE(saved);
    // Just the fixed head of the message is compared; the cause after the last colon is left open.
    EXPECT_TRUE(saved.error().full_text().starts_with(
        "Couldn't change that: couldn't write the autostart entry: "))
        << saved.error().full_text();
    EXPECT_FALSE(fs::exists(home_ / "settings.json"));
}

} // namespace
} // namespace kavre
