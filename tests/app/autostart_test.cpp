/*
 * Checks the desktop entry that starts the program at login: how its path is written for Exec, the
 * entry's full text, which texts count as turned off, and how a user's entry and a system one
 * decide together. The text functions are tested from tables; the last test drives one
 * XdgAutostart over temporary folders, where each step builds on the files the step before left.
 */
#include "app/autostart.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace kavre {
namespace {

namespace fs = std::filesystem;

TEST(Autostart, ExecArgumentQuotingAndEscapes)
{
    struct Case {
        std::string_view arg, exec;
    };
    // Two layers of escaping meet here: quoting puts a backslash before a dollar sign, quote or
    // backslash, and the entry's string format doubles each backslash. So a$b gets two backslashes
    // and a single backslash becomes four. A percent sign starts a field code in Exec, so it's
    // doubled, which needs no quotes.
    constexpr Case kCases[] = {
        {"/usr/bin/kavre", "/usr/bin/kavre"},
        {"/opt/My Apps/kavre", R"("/opt/My Apps/kavre")"},
        {"/opt/a$b/kavre", R"("/opt/a\\$b/kavre")"},
        {R"(/opt/q"x/kavre)", R"("/opt/q\\"x/kavre")"},
        {R"(/opt/back\slash)", R"("/opt/back\\\\slash")"},
        {"/opt/100%/kavre", "/opt/100%%/kavre"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.arg);
        EXPECT_EQ(exec_argument(c.arg), c.exec);
    }
}

TEST(Autostart, EntryText)
{
    EXPECT_EQ(autostart_entry_text("/home/me/My Apps/kavre"),
              "[Desktop Entry]\n"
              "Type=Application\n"
              "Name=Kavre\n"
              "Comment=Records live streams from the watch list\n"
              "Exec=\"/home/me/My Apps/kavre\" --hidden\n"
              "Icon=app.kavre.recorder\n"
              "Terminal=false\n"
              "X-GNOME-Autostart-enabled=true\n");
}

TEST(Autostart, WhatTurnsAnEntryOff)
{
    struct Case {
        std::string_view text;
        bool off;
    };
    // Either key turns an entry off, but only inside the [Desktop Entry] group and outside
    // comments; spaces around the equals sign and a carriage return at the line's end don't
    // matter.
    constexpr Case kCases[] = {
        {"[Desktop Entry]\nExec=kavre\n", false},
        {"[Desktop Entry]\nHidden=true\n", true},
        {"[Desktop Entry]\nHidden = true\r\n", true},
        {"[Desktop Entry]\nHidden=false\n", false},
        {"[Desktop Entry]\nX-GNOME-Autostart-enabled=false\n", true},
        {"[Desktop Action x]\nHidden=true\n", false},
        {"# Hidden=true\n[Desktop Entry]\n", false},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(entry_turns_off(c.text), c.off);
    }
}

TEST(Autostart, UserEntryOverridesTheSystemsAndOffHidesIt)
{
    test::TempDir home;
    const fs::path system = home / "etc-xdg";
    XdgAutostart service(home / "config", {system});
    ASSERT_TRUE(service.is_enabled());
    EXPECT_FALSE(*service.is_enabled());

    test::write_text(system / "autostart" / kAutostartFileName,
                     "[Desktop Entry]\nExec=/usr/bin/kavre --hidden\n");
    EXPECT_TRUE(*service.is_enabled());

    // Turning off writes a user entry with Hidden=true; merely removing the user's entry would let
    // the system's one start the program again.
    ASSERT_TRUE(service.disable());
    EXPECT_FALSE(*service.is_enabled());
    EXPECT_EQ(test::read_text(service.user_entry()),
              "[Desktop Entry]\nType=Application\nName=Kavre\nHidden=true\n");

    ASSERT_TRUE(service.enable("/usr/bin/kavre"));
    EXPECT_TRUE(*service.is_enabled());
}

} // namespace
} // namespace kavre
