/*
 * Sends job events and live notifications to a fake desktop and compares what it recorded, in
 * order. Each case gets a fresh desktop, so its counts start at zero. The notification cases also
 * need a settings store, whose switch is obeyed at each call, and the failure case looks at the
 * log, where a dropped notification leaves its trace.
 */
#include "app/sinks.hpp"

#include "app/settings.hpp"

#include "support/fake_shell.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace kavre {
namespace {

using Event = test::FakeDesktop::Event;

TEST(JobSink, OnlyExactlyDoneAlsoSaysTheLibraryChanged)
{
    struct Case {
        std::string_view status;
        std::size_t events;
    };
    // "done " with a trailing space and "Done" give one event each: the status must match whole
    // and in case.
    constexpr Case kCases[] = {
        {"done", 2}, {"working", 1}, {"failed", 1}, {"done ", 1}, {"Done", 1}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.status);
        test::FakeDesktop desktop;
        emit_job(desktop, R"({"id":"j"})", c.status);
        auto events = desktop.events();
        // Stops here on a wrong count, because the lines below index into events.
        ASSERT_EQ(events.size(), c.events);
        EXPECT_EQ(events[0], (Event{"job", R"({"id":"j"})"}));
        if (c.events == 2) {
            EXPECT_EQ(events[1], (Event{"library-changed", "null"}));
        }
    }
}

TEST(NotificationSink, TitleBodyOpenActionAndTheNotificationsSwitch)
{
    test::TempDir dir;
    SettingsStore settings(settings_default(), dir / "settings.json");
    test::FakeDesktop desktop;
    notify_live(desktop, settings, "Foo", "");
    notify_live(desktop, settings, "Bar", "Late show");
    Settings off = settings_default();
    off.notifications = false;
    settings.replace_in_memory(off);
    notify_live(desktop, settings, "Baz", "x");
    // Three calls, two notifications: Foo's empty title becomes the stock sentence, and Baz came
    // after the switch went off.
    EXPECT_EQ(desktop.notifications(),
              (std::vector<test::FakeDesktop::Notification>{
                  {"Recording Foo", "They just went live."}, {"Recording Bar", "Late show"}}));
    // Each offers to open the window where the server has actions.
    EXPECT_EQ(desktop.opening_window(), desktop.notifications());
}

TEST(NotificationSink, AFailedNotificationIsLoggedAndDropped)
{
    std::filesystem::remove_all(logs_dir());
    test::TempDir dir;
    SettingsStore settings(settings_default(), dir / "settings.json");
    test::FakeDesktop desktop;
    desktop.fail_notifications = true;
    notify_live(desktop, settings, "Foo", "t");
    EXPECT_EQ(test::log_lines(),
              std::vector<std::string>{"[warn] notification failed: no notification service"});
}

} // namespace
} // namespace kavre
