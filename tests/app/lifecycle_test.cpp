#include "app/lifecycle.hpp"

#include "support/fake_shell.hpp"
#include "support/run.hpp"
#include "support/temp_dir.hpp"

#include <algorithm>
#include <gtest/gtest.h>
#include <mutex>
#include <optional>

namespace kavre {
namespace {

namespace fs = std::filesystem;
using test::FakeDesktop;
using test::FakeShell;

bool has_line(const std::string& line)
{
    auto lines = test::log_lines();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// A recordings table of pretend recordings: each finishes when the test says so.
struct Recordings {
    struct Entry {
        std::string name;
        Signal stop;
        bool converting = false; // stopped, its parts being joined
        FinishWait wait{std::make_shared<std::atomic<bool>>(false), Signal{}};
        // How the finish ended, set before the finished flag: nothing when saved.
        std::shared_ptr<std::optional<UnfinishedRecording>> failed =
            std::make_shared<std::optional<UnfinishedRecording>>();
    };
    mutable std::mutex mutex;
    std::vector<Entry> entries;

    void add(std::string name)
    {
        std::lock_guard lock(mutex);
        entries.push_back(Entry{std::move(name), Signal{}, {}});
        entries.back().wait.finished = std::make_shared<std::atomic<bool>>(false);
        entries.back().wait.outcome = [failed = entries.back().failed] { return *failed; };
    }
    // Entry i was stopped and is being saved.
    void convert(std::size_t i)
    {
        std::lock_guard lock(mutex);
        entries[i].converting = true;
    }
    void finish(std::size_t i)
    {
        std::lock_guard lock(mutex);
        entries[i].wait.finished->store(true);
        entries[i].wait.finished_signal.set();
    }
    // Finishes entry i with a failed finish whose parts are kept.
    void fail(std::size_t i, UnfinishedRecording why)
    {
        std::lock_guard lock(mutex);
        *entries[i].failed = std::move(why);
        entries[i].wait.finished->store(true);
        entries[i].wait.finished_signal.set();
    }
    bool stopped(std::size_t i) const
    {
        std::lock_guard lock(mutex);
        return entries[i].stop.is_set();
    }

    CoreHooks hooks()
    {
        CoreHooks h;
        h.count_running_recordings = [this] {
            std::lock_guard lock(mutex);
            return static_cast<std::size_t>(
                std::count_if(entries.begin(), entries.end(),
                              [](const Entry& e) { return !e.wait.finished->load(); }));
        };
        h.count_converting_recordings = [this] {
            std::lock_guard lock(mutex);
            return static_cast<std::size_t>(
                std::count_if(entries.begin(), entries.end(), [](const Entry& e) {
                    return e.converting && !e.wait.finished->load();
                }));
        };
        h.running_recording_names = [this] {
            std::lock_guard lock(mutex);
            std::vector<std::string> names;
            for (const auto& e : entries)
                if (!e.converting && !e.wait.finished->load())
                    names.push_back(e.name);
            return names;
        };
        h.stop_running_recordings = [this] {
            std::lock_guard lock(mutex);
            std::vector<FinishWait> waits;
            for (auto& e : entries) {
                if (e.wait.finished->load())
                    continue;
                e.stop.set();
                waits.push_back(e.wait);
            }
            return waits;
        };
        h.wake_watch_loop = [this] { ++wakes; };
        h.watched_channel_count = [this] {
            std::lock_guard lock(mutex);
            return watched;
        };
        h.record_from_command_line = [this](std::string link, std::vector<std::string>) {
            records.push_back(std::move(link));
        };
        return h;
    }

    int wakes = 0;
    std::vector<std::string> records;
    std::size_t watched = 0; // mutex
};

class LifecycleTest : public ::testing::Test {
protected:
    void SetUp() override { fs::remove_all(logs_dir()); }

    Lifecycle make(Settings s = settings_default())
    {
        settings_ = std::make_shared<SettingsStore>(std::move(s), dir_ / "settings.json");
        return Lifecycle(recordings_.hooks(), settings_, shell_, desktop_, rt_.executor());
    }
    void wait_for_exit()
    {
        test::run_until(rt_.executor(), [](FakeShell& shell) -> Task<void> {
            while (shell.count("exit 0") == 0)
                co_await sleep_for(std::chrono::milliseconds(5));
        }(shell_));
    }

    test::TempDir dir_;
    Runtime rt_{2};
    Recordings recordings_;
    FakeShell shell_;
    FakeDesktop desktop_;
    std::shared_ptr<SettingsStore> settings_;
};

TEST_F(LifecycleTest, CloseToTrayHidesAndShowsTheNoticeOnlyTheFirstTime)
{
    Lifecycle life = make();
    EXPECT_EQ(life.on_close_request(), Lifecycle::Answer::Hold);
    EXPECT_EQ(life.on_close_request(), Lifecycle::Answer::Hold);
    EXPECT_EQ(shell_.count("hide"), 2u);
    EXPECT_EQ(
        desktop_.notifications(),
        (std::vector<FakeDesktop::Notification>{
            {"Kavre is still running",
             "It keeps watching and recording from the tray. Quit from the tray icon's menu."}}));
    EXPECT_EQ(desktop_.tray_notices(), 1u);
    EXPECT_TRUE(has_line("[info] window hidden to tray"));
    EXPECT_EQ(shell_.count("exit 0"), 0u);
}

// The tray notice points at the tray icon's menu: it is taken back once no host shows the icon,
// and when the program quits.
TEST_F(LifecycleTest, TheTrayNoticeIsWithdrawnWhenTheTrayGoesAndAtTheQuit)
{
    for (const bool tray_goes : {true, false}) {
        SCOPED_TRACE(tray_goes);
        FakeShell shell;
        FakeDesktop desktop;
        Recordings recordings;
        recordings.add("A");
        Lifecycle life(recordings.hooks(),
                       std::make_shared<SettingsStore>(settings_default(), dir_ / "s.json"), shell,
                       desktop, rt_.executor());
        EXPECT_EQ(life.on_close_request(), Lifecycle::Answer::Hold);
        ASSERT_EQ(desktop.tray_notices(), 1u);
        EXPECT_EQ(desktop.tray_withdrawals(), 0u);
        if (tray_goes) {
            shell.tray_host = false;
            life.on_tray_host(false);
        } else {
            life.begin_quit();
        }
        EXPECT_EQ(desktop.tray_withdrawals(), 1u);
        recordings.finish(0);
        if (!tray_goes) {
            // The quit task ends the program through the shell: it must have done so before
            // the shell and the rest of this round go.
            test::run_until(rt_.executor(), [](FakeShell& s) -> Task<void> {
                while (s.count("exit 0") == 0)
                    co_await sleep_for(std::chrono::milliseconds(2));
            }(shell));
        }
    }
}

TEST_F(LifecycleTest, TrayNoticeIsSpentEvenWhileNotificationsAreOff)
{
    Settings s = settings_default();
    s.notifications = false;
    Lifecycle life = make(s);
    EXPECT_EQ(life.on_close_request(), Lifecycle::Answer::Hold);
    (void)settings_->update([](Settings& x) -> Status {
        x.notifications = true;
        return {};
    });
    EXPECT_EQ(life.on_close_request(), Lifecycle::Answer::Hold);
    EXPECT_TRUE(desktop_.notifications().empty());
}

TEST(CloseAction, FollowsTheSettingTheTrayHostAndTheNotificationServer)
{
    using enum NotificationServer;
    struct Case {
        bool close_to_tray;
        bool tray_shown;
        NotificationServer server;
        CloseAction action;
    };
    const Case kCases[] = {
        {true, true, None, CloseAction::HideToTray},
        {true, true, Actions, CloseAction::HideToTray},
        {true, false, Actions, CloseAction::HideInBackground},
        {true, false, Plain, CloseAction::HideInBackground},
        {true, false, None, CloseAction::Quit},
        {true, false, Unknown, CloseAction::Quit},
        {false, true, Actions, CloseAction::Quit},
        {false, false, Plain, CloseAction::Quit},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(testing::Message() << c.close_to_tray << c.tray_shown << int(c.server));
        EXPECT_EQ(close_action(c.close_to_tray, c.tray_shown, c.server), c.action);
    }
}

// A pasted link records off the watch list: the notice counts what records as well as what is
// watched, names what is being saved apart, and says first which finishes failed.
TEST(BackgroundNotice, CountsRecordingsAndChannelsAndOffersToOpenAndQuitOnlyWhereTheServerCan)
{
    using enum NotificationServer;
    struct Case {
        BackgroundNews news;
        NotificationServer server;
        std::string body;
    };
    const Case kCases[] = {
        {{0, 0},
         Actions,
         "Watching no channels. Open or quit Kavre from here, or launch it again."},
        {{1, 0}, Actions, "Watching 1 channel. Open or quit Kavre from here, or launch it again."},
        {{2, 0},
         Plain,
         "Watching 2 channels. Launch Kavre again to open the window, where Ctrl+Q quits."},
        {{12, 0},
         None,
         "Watching 12 channels. Launch Kavre again to open the window, where Ctrl+Q quits."},
        {{0, 1}, Actions, "Recording 1 stream. Open or quit Kavre from here, or launch it again."},
        {{0, 2},
         Plain,
         "Recording 2 streams. Launch Kavre again to open the window, where Ctrl+Q quits."},
        {{1, 1},
         Actions,
         "Recording 1 stream and watching 1 channel. Open or quit Kavre from here, or launch it "
         "again."},
        {{3, 2},
         Plain,
         "Recording 2 streams and watching 3 channels. Launch Kavre again to open the window, "
         "where Ctrl+Q quits."},
        {{0, 0, 1},
         Actions,
         "Saving 1 recording. Open or quit Kavre from here, or launch it again."},
        {{2, 1, 3},
         Plain,
         "Recording 1 stream, saving 3 recordings and watching 2 channels. Launch Kavre again to "
         "open the window, where Ctrl+Q quits."},
        {{1, 0, 1, {"Foo"}},
         Actions,
         "The recording of Foo didn't finish. Saving 1 recording and watching 1 channel. Open or "
         "quit Kavre from here, or launch it again."},
        {{0, 0, 0, {"Foo", "Bar", "Baz"}},
         Actions,
         "The recordings of Foo, Bar and Baz didn't finish. Watching no channels. Open or quit "
         "Kavre from here, or launch it again."},
        {{0, 2, 0, {"A", "B", "C", "D"}},
         Plain,
         "4 recordings didn't finish. Recording 2 streams. Launch Kavre again to open the window, "
         "where Ctrl+Q quits."},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.body);
        EXPECT_EQ(background_notice_body(c.news, c.server), c.body);
    }
}

// No status-notifier host, but a notification server: every close hides the window and sends
// the background notice offering Open and Quit, recording or not, and whatever the notifications
// setting says (the notice is the window's one trace); nothing quits.
TEST_F(LifecycleTest, WithoutATrayHostEachCloseHidesWithTheBackgroundNotice)
{
    for (const auto server : {NotificationServer::Actions, NotificationServer::Plain}) {
        for (const bool notifications : {true, false}) {
            SCOPED_TRACE(testing::Message() << int(server) << notifications);
            FakeShell shell;
            shell.tray_host = false;
            FakeDesktop desktop;
            desktop.server = server;
            recordings_.add("A");
            Settings settings = settings_default();
            settings.notifications = notifications;
            Lifecycle life(recordings_.hooks(),
                           std::make_shared<SettingsStore>(settings, dir_ / "s.json"), shell,
                           desktop, rt_.executor());
            EXPECT_EQ(life.on_close_request(), Lifecycle::Answer::Hold);
            EXPECT_EQ(life.on_close_request(), Lifecycle::Answer::Hold);
            EXPECT_EQ(shell.calls(), (std::vector<std::string>{"hide", "hide"}));
            EXPECT_FALSE(life.quitting());
            const FakeDesktop::Notification notice{
                std::string(kBackgroundNoticeTitle),
                background_notice_body({0, recordings_.hooks().count_running_recordings()},
                                       server)};
            EXPECT_EQ(desktop.offering_quit(), (std::vector{notice, notice}));
            EXPECT_EQ(desktop.notifications().size(), 2u);
        }
    }
    EXPECT_TRUE(
        has_line("[info] window hidden: no tray host, Kavre keeps running in the background"));
    for (std::size_t i = 0; i < 4; ++i)
        EXPECT_FALSE(recordings_.stopped(i));
}

// No tray host and no notification server: nothing would show the program, so a close quits
// in order and says why, with or without recordings.
TEST_F(LifecycleTest, WithoutATrayHostOrANotificationServerACloseQuitsAndSaysSo)
{
    shell_.tray_host = false; // the icon exists, but nothing shows it
    Lifecycle life = make();
    EXPECT_EQ(life.on_close_request(), Lifecycle::Answer::Hold);
    EXPECT_EQ(shell_.calls(), std::vector<std::string>{"exit 0"});
    EXPECT_TRUE(has_line("[info] window closed: no tray host and no notification server to keep "
                         "Kavre running in the background"));
    EXPECT_TRUE(has_line("[info] quitting"));
    EXPECT_TRUE(desktop_.notifications().empty());
}

// A close that would quit while something records asks first, as Ctrl+Q does, and the log says
// why the close quits: "Keep running in the background" is off, or nothing would show the
// program (no tray host and no notification server, as when the server ended after a hide).
TEST_F(LifecycleTest, ACloseThatWouldQuitWhileRecordingAsksFirstAndSaysWhy)
{
    using enum NotificationServer;
    struct Case {
        bool close_to_tray;
        bool tray_host;
        NotificationServer server;
        std::string_view why;
    };
    const Case kCases[] = {
        {false, true, Actions, kCloseQuitsSettingOffLine},
        {false, false, Plain, kCloseQuitsSettingOffLine},
        {true, false, None, kCloseQuitsNothingShowsLine},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.why);
        fs::remove_all(logs_dir());
        FakeShell shell;
        shell.tray_host = c.tray_host;
        FakeDesktop desktop;
        desktop.server = c.server;
        Recordings recordings;
        recordings.add("A");
        Settings settings = settings_default();
        settings.close_to_tray = c.close_to_tray;
        Lifecycle life(recordings.hooks(),
                       std::make_shared<SettingsStore>(settings, dir_ / "s.json"), shell, desktop,
                       rt_.executor());
        EXPECT_EQ(life.on_close_request(), Lifecycle::Answer::Hold);
        EXPECT_FALSE(life.quitting());
        EXPECT_FALSE(recordings.stopped(0));
        EXPECT_TRUE(shell.calls().empty());
        EXPECT_EQ(desktop.events(), (std::vector<FakeDesktop::Event>{
                                        {"confirm-quit", R"({"recordings":1,"converting":0})"}}));
        EXPECT_TRUE(has_line("[info] " + std::string(c.why)));
        EXPECT_TRUE(has_line("[info] asking before quitting: 1 recording(s) running"));
        // Nothing recording: the same close quits at once.
        recordings.finish(0);
        EXPECT_EQ(life.on_close_request(), Lifecycle::Answer::Hold);
        EXPECT_EQ(shell.calls(), std::vector<std::string>{"exit 0"});
    }
}

// The no-host case waits out kTrayHostWait; the shell's smoke test runs it.
TEST_F(LifecycleTest, AHiddenStartSaysItIsInTheTrayOnceAHostShowsTheIcon)
{
    shell_.tray_host = false;
    Lifecycle life = make();
    life.start_hidden();
    life.on_tray_host(true);
    test::run_until(rt_.executor(), []() -> Task<void> {
        while (!has_line("[info] started hidden in the tray"))
            co_await sleep_for(std::chrono::milliseconds(5));
    }());
    EXPECT_FALSE(has_line(std::string("[warn] ") + std::string(kNoTrayHostLine)));
    EXPECT_EQ(shell_.count("show"), 0u);
}

TEST_F(LifecycleTest, QuitWithNothingRecordingExitsAtOnceAndRunsOnce)
{
    Lifecycle life = make();
    life.begin_quit();
    life.on_tray_menu("quit");
    life.begin_quit();
    EXPECT_EQ(shell_.calls(), std::vector<std::string>{"exit 0"});
    EXPECT_TRUE(has_line("[info] quitting"));
    EXPECT_TRUE(desktop_.events().empty());
}

TEST_F(LifecycleTest, AQuitWithTwoRecordingsSavesBothBeforeExitingAndHoldsEveryCloseMeanwhile)
{
    recordings_.add("A");
    recordings_.add("B");
    Settings s = settings_default();
    s.close_to_tray = false;
    Lifecycle life = make(s);

    life.begin_quit(); // the question's "Stop and quit"
    EXPECT_TRUE(life.saving());
    EXPECT_TRUE(has_line("[info] quitting: finishing 2 recording(s) first"));
    EXPECT_EQ(desktop_.events(), (std::vector<FakeDesktop::Event>{{"quitting", "null"}}));
    EXPECT_EQ(shell_.count("show"), 1u);
    EXPECT_EQ(shell_.count("inhibit Saving recordings before quitting"), 1u);

    // The quit task stops both; a recording that starts now is neither stopped nor waited for.
    test::run_until(rt_.executor(), [](Recordings& r) -> Task<void> {
        while (!r.stopped(0) || !r.stopped(1))
            co_await sleep_for(std::chrono::milliseconds(2));
    }(recordings_));
    recordings_.add("C");

    // While saving, closes and exits without a code are held, and a second quit does nothing.
    EXPECT_EQ(life.on_close_request(), Lifecycle::Answer::Hold);
    EXPECT_EQ(life.on_exit_request(), Lifecycle::Answer::Hold);
    life.begin_quit();
    EXPECT_EQ(shell_.count("hide"), 1u); // the window may hide to the tray; the close is held

    recordings_.finish(1);
    EXPECT_EQ(shell_.count("exit 0"), 0u);
    recordings_.finish(0);
    wait_for_exit();
    EXPECT_FALSE(recordings_.stopped(2));
    EXPECT_EQ(shell_.count("exit 0"), 1u);
    EXPECT_TRUE(has_line("[info] quitting: all saved"));
    EXPECT_EQ(desktop_.events().size(), 1u);
    EXPECT_EQ(life.on_close_request(), Lifecycle::Answer::Proceed);
}

// A finish that fails during a quit the user asked for is told: the window shows the report (why,
// and where the parts are) and the program waits until the user closes it, by the next quit or
// a close of the window. A quit the system asked for (a signal) doesn't wait for anyone.
TEST_F(LifecycleTest, AFailedFinishAtQuitIsReportedAndWaitsForTheUser)
{
    const UnfinishedRecording why{"Chan B", "The joined video came out empty or unreadable.",
                                  "/videos/Chan B.parts"};
    struct Case {
        QuitOrigin origin;
        bool closed_by_window; // else by the next quit
    };
    for (const auto& c : {Case{QuitOrigin::User, false}, Case{QuitOrigin::User, true},
                          Case{QuitOrigin::System, false}}) {
        SCOPED_TRACE(testing::Message() << int(c.origin) << c.closed_by_window);
        fs::remove_all(logs_dir());
        Recordings recordings;
        recordings.add("A");
        recordings.add("B");
        FakeShell shell;
        FakeDesktop desktop;
        Lifecycle life(recordings.hooks(),
                       std::make_shared<SettingsStore>(settings_default(), dir_ / "s.json"), shell,
                       desktop, rt_.executor());
        life.begin_quit(c.origin);
        test::run_until(rt_.executor(), [](Recordings& r) -> Task<void> {
            while (!r.stopped(0) || !r.stopped(1))
                co_await sleep_for(std::chrono::milliseconds(2));
        }(recordings));
        recordings.finish(0);
        recordings.fail(1, why);
        test::run_until(rt_.executor(), [](Lifecycle& l) -> Task<void> {
            while (l.saving())
                co_await sleep_for(std::chrono::milliseconds(2));
        }(life));
        test::run_until(rt_.executor(), []() -> Task<void> {
            while (!has_line("[warn] quitting: 1 saved, 1 didn't finish; its parts are kept"))
                co_await sleep_for(std::chrono::milliseconds(2));
        }());
        EXPECT_TRUE(has_line("[warn] quitting: Chan B didn't finish: The joined video came out "
                             "empty or unreadable. Its parts are kept in /videos/Chan B.parts"));
        EXPECT_FALSE(has_line("[info] quitting: all saved"));
        if (c.origin == QuitOrigin::System) {
            test::run_until(rt_.executor(), [](FakeShell& s) -> Task<void> {
                while (s.count("exit 0") == 0)
                    co_await sleep_for(std::chrono::milliseconds(2));
            }(shell));
            EXPECT_EQ(desktop.events().size(), 1u); // "quitting" alone
            continue;
        }
        test::run_until(rt_.executor(), [](FakeDesktop& d) -> Task<void> {
            while (d.events().size() < 2)
                co_await sleep_for(std::chrono::milliseconds(2));
        }(desktop));
        EXPECT_EQ(desktop.events().back(),
                  (FakeDesktop::Event{"quit-unfinished",
                                      R"({"saved":1,"unfinished":[{"name":"Chan B","failure":)"
                                      R"("The joined video came out empty or unreadable.",)"
                                      R"("parts_path":"/videos/Chan B.parts"}]})"}));
        EXPECT_EQ(shell.count("show"), 2u); // at the quit's start, and with the report
        EXPECT_EQ(shell.count("exit 0"), 0u);
        if (c.closed_by_window) {
            EXPECT_EQ(life.on_close_request(), Lifecycle::Answer::Proceed);
            EXPECT_EQ(life.on_exit_request(), Lifecycle::Answer::Proceed);
        } else {
            life.begin_quit();
            EXPECT_EQ(shell.count("exit 0"), 1u);
            EXPECT_TRUE(has_line("[info] quitting: the report was closed"));
        }
    }
}

// A close that comes the moment the report of a failed finish is sent to the window, while the
// quit still counts as saving, waits for the report: the window is neither hidden (the tray shows
// here) nor let go. Once the report is out, a close ends the program.
TEST_F(LifecycleTest, ACloseAsTheReportComesWaitsForIt)
{
    recordings_.add("A");
    Lifecycle life = make();
    std::optional<Lifecycle::Answer> answer;
    int shows = 0;
    // The first show is the quit's own, while it saves; the second brings the report.
    shell_.on_show = [&] {
        if (++shows == 2)
            answer = life.on_close_request();
    };
    life.begin_quit();
    test::run_until(rt_.executor(), [](Recordings& r) -> Task<void> {
        while (!r.stopped(0))
            co_await sleep_for(std::chrono::milliseconds(2));
    }(recordings_));
    recordings_.fail(0, {"Chan A", "Why.", "/videos/A.parts"});
    test::run_until(rt_.executor(), [](Lifecycle& l) -> Task<void> {
        while (l.saving())
            co_await sleep_for(std::chrono::milliseconds(2));
    }(life));
    ASSERT_EQ(shows, 2);
    EXPECT_EQ(answer, Lifecycle::Answer::Hold);
    EXPECT_EQ(shell_.count("hide"), 0u);
    EXPECT_EQ(desktop_.events().back().name, "quit-unfinished");
    EXPECT_EQ(life.on_close_request(), Lifecycle::Answer::Proceed);
    EXPECT_EQ(shell_.count("exit 0"), 0u);
    shell_.on_show = {};
}

// Ctrl+Q in the window: while something records the page asks first, with the count; with
// nothing recording it quits at once.
TEST_F(LifecycleTest, CtrlQAsksFirstWhileSomethingRecords)
{
    recordings_.add("A");
    recordings_.add("B");
    Lifecycle life = make();
    life.ask_quit();
    EXPECT_FALSE(life.quitting());
    EXPECT_FALSE(recordings_.stopped(0));
    EXPECT_EQ(desktop_.events(), (std::vector<FakeDesktop::Event>{
                                     {"confirm-quit", R"({"recordings":2,"converting":0})"}}));
    EXPECT_TRUE(has_line("[info] asking before quitting: 2 recording(s) running"));

    // One was stopped and is still being saved: the question says so.
    recordings_.convert(1);
    life.ask_quit();
    EXPECT_EQ(desktop_.events().back(),
              (FakeDesktop::Event{"confirm-quit", R"({"recordings":2,"converting":1})"}));
    EXPECT_TRUE(has_line(
        "[info] asking before quitting: 2 recording(s) running, 1 of them still being saved"));
    recordings_.finish(0);
    life.ask_quit();
    EXPECT_EQ(desktop_.events().back(),
              (FakeDesktop::Event{"confirm-quit", R"({"recordings":1,"converting":1})"}));
    EXPECT_FALSE(life.quitting());

    recordings_.finish(0);
    recordings_.finish(1);
    life.ask_quit();
    EXPECT_TRUE(life.quitting());
    EXPECT_EQ(shell_.calls(), std::vector<std::string>{"exit 0"});
}

// The trace of a hidden window goes (the tray host ends, or the notification server ends while
// no tray icon shows): the next one is given, the background notice where a server is, else the
// window. A shown window needs none.
TEST_F(LifecycleTest, WhenAHiddenWindowsTraceGoesTheNextOneIsGiven)
{
    using enum NotificationServer;
    struct Case {
        const char* what;
        bool hidden;
        NotificationServer server_after;
        std::size_t notices;
        std::size_t shows;
    };
    const Case kCases[] = {
        {"tray", true, Actions, 1, 0},   {"tray", true, Plain, 1, 0},
        {"tray", true, None, 0, 1},      {"tray", false, Actions, 0, 0},
        {"server", true, None, 0, 1},    {"server", false, None, 0, 0},
        {"server", true, Actions, 0, 0}, // a server that only changed what it offers
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(testing::Message() << c.what << c.hidden << int(c.server_after));
        FakeShell shell;
        FakeDesktop desktop;
        desktop.hidden = c.hidden;
        recordings_.add("A");
        Lifecycle life(recordings_.hooks(),
                       std::make_shared<SettingsStore>(settings_default(), dir_ / "s.json"), shell,
                       desktop, rt_.executor());
        if (std::string_view(c.what) == "tray") {
            desktop.server = c.server_after;
            life.on_notification_server(c.server_after);
            shell.tray_host = false; // the icon was shown; its host ends
            life.on_tray_host(false);
        } else {
            shell.tray_host = false; // hidden with the notice
            desktop.server = Plain;
            life.on_notification_server(Plain);
            desktop.server = c.server_after;
            life.on_notification_server(c.server_after);
        }
        EXPECT_EQ(desktop.offering_quit().size(), c.notices);
        if (c.notices > 0) {
            EXPECT_EQ(desktop.offering_quit().front().title, kBackgroundNoticeTitle);
        }
        EXPECT_EQ(shell.count("show"), c.shows);
        EXPECT_FALSE(life.quitting());
        // A window shown for it comes with the page's word on why.
        std::vector<FakeDesktop::Event> returned;
        if (c.shows > 0)
            returned.push_back(
                {"window-returned",
                 std::string(R"({"why":")") +
                     (std::string_view(c.what) == "tray" ? "tray" : "notifications") + "\"}"});
        EXPECT_EQ(desktop.events(), returned);
    }
}

// What runs changes while the window is hidden: the background notice still shown gets the new
// counts (the notifier leaves one alone that was withdrawn or closed). A shown window has none,
// and a quit under way leaves it as it is.
TEST_F(LifecycleTest, TheBackgroundNoticeIsReplacedWhenWhatRunsChanges)
{
    shell_.tray_host = false;
    desktop_.server = NotificationServer::Actions;
    desktop_.hidden = true;
    recordings_.watched = 2;
    for (int i = 0; i < 3; ++i)
        recordings_.add("R");
    Lifecycle life = make();
    life.on_running_changed();
    for (std::size_t i = 0; i < 3; ++i)
        recordings_.finish(i);
    life.on_running_changed();
    const std::string title(kBackgroundNoticeTitle);
    EXPECT_EQ(
        desktop_.replaced(),
        (std::vector<FakeDesktop::Notification>{
            {title, "Recording 3 streams and watching 2 channels. Open or quit Kavre from "
                    "here, or launch it again."},
            {title, "Watching 2 channels. Open or quit Kavre from here, or launch it again."}}));

    desktop_.hidden = false;
    life.on_running_changed();
    desktop_.hidden = true;
    life.begin_quit();
    life.on_running_changed();
    EXPECT_EQ(desktop_.replaced().size(), 2u);
}

// Hidden with notifications off, the notice is all the user sees: it counts only what records,
// as the tray and Home do, names what is being saved apart, and says that a finish failed (never
// "Watching…" alone, as if it went well) until the window shows.
TEST_F(LifecycleTest, TheBackgroundNoticeNamesWhatIsSavedApartAndAFinishThatFailed)
{
    shell_.tray_host = false;
    desktop_.server = NotificationServer::Actions;
    recordings_.watched = 1;
    recordings_.add("Foo");
    recordings_.add("Bar");
    Settings settings = settings_default();
    settings.notifications = false;
    Lifecycle life = make(settings);
    EXPECT_EQ(life.on_close_request(), Lifecycle::Answer::Hold);
    desktop_.hidden = true;
    recordings_.convert(1); // Bar stopped: being saved
    life.on_running_changed();
    // Bar's finish fails: the finish tells, then its entry ends, then the updater passes.
    life.on_finish_failed("Bar");
    recordings_.fail(1, UnfinishedRecording{"Bar",
                                            "Kavre couldn't turn the recorded parts into "
                                            "one video.",
                                            "/r/Bar.parts"});
    life.on_running_changed();
    recordings_.finish(0);
    life.on_running_changed();
    const std::string title(kBackgroundNoticeTitle);
    const std::string open = " Open or quit Kavre from here, or launch it again.";
    // The failed name brings the notice back (shown, not only replaced), and every notice that
    // names it stays until the window shows.
    EXPECT_EQ(desktop_.offering_quit(),
              (std::vector<FakeDesktop::Notification>{
                  {title, "Recording 2 streams and watching 1 channel." + open},
                  {"1 recording didn't finish",
                   "The recording of Bar didn't finish. Recording 1 stream and watching 1 "
                   "channel." +
                       open,
                   true}}));
    EXPECT_EQ(desktop_.replaced(),
              (std::vector<FakeDesktop::Notification>{
                  {title, "Recording 1 stream, saving 1 recording and watching 1 channel." + open},
                  {"1 recording didn't finish",
                   "The recording of Bar didn't finish. Watching 1 channel." + open, true}}));

    // Once the window has shown, the page says it: the next notice doesn't.
    desktop_.hidden = false;
    life.on_running_changed();
    EXPECT_EQ(life.on_close_request(), Lifecycle::Answer::Hold);
    desktop_.hidden = true;
    EXPECT_EQ(desktop_.offering_quit().back(),
              (FakeDesktop::Notification{title, "Watching 1 channel." + open}));
}

// The updater asks after every pass: the notice is replaced only when what it would say differs
// from what it was sent with, whether a close sent it or an earlier replacement did. A recording
// that starts after one pass and ends before the next changes nothing the tray saw, but the
// notice sent in between named it.
TEST_F(LifecycleTest, TheBackgroundNoticeIsReplacedOnlyWhenItsTextWouldChange)
{
    shell_.tray_host = false;
    desktop_.server = NotificationServer::Actions;
    Lifecycle life = make();
    life.on_running_changed(); // a pass while the window shows: nothing to replace
    recordings_.add("R");
    EXPECT_EQ(life.on_close_request(), Lifecycle::Answer::Hold);
    desktop_.hidden = true;
    life.on_running_changed(); // what runs is what the notice says
    recordings_.finish(0);
    life.on_running_changed();
    life.on_running_changed();
    const std::string title(kBackgroundNoticeTitle);
    EXPECT_EQ(
        desktop_.offering_quit(),
        (std::vector<FakeDesktop::Notification>{
            {title, "Recording 1 stream. Open or quit Kavre from here, or launch it again."}}));
    EXPECT_EQ(desktop_.replaced(),
              (std::vector<FakeDesktop::Notification>{
                  {title, "Watching no channels. Open or quit Kavre from here, or launch it "
                          "again."}}));
}

// A main window made again (destroyed from outside) loads its page afresh: the page is told
// again what it showed of a quit under way, the "Finishing up…" notice while recordings are
// saved and then the report of one that didn't finish. Before any quit nothing is told.
TEST_F(LifecycleTest, AWindowMadeAgainDuringTheQuitIsToldOfItAgain)
{
    recordings_.add("A");
    Lifecycle life = make();
    life.on_window_remade();
    EXPECT_TRUE(desktop_.events().empty());

    life.begin_quit();
    test::run_until(rt_.executor(), [](Recordings& r) -> Task<void> {
        while (!r.stopped(0))
            co_await sleep_for(std::chrono::milliseconds(2));
    }(recordings_));
    life.on_window_remade();
    EXPECT_EQ(desktop_.events(),
              (std::vector<FakeDesktop::Event>{{"quitting", "null"}, {"quitting", "null"}}));

    recordings_.fail(0, {"Chan A", "Why.", "/videos/A.parts"});
    test::run_until(rt_.executor(), [](FakeDesktop& d) -> Task<void> {
        while (d.events().size() < 3)
            co_await sleep_for(std::chrono::milliseconds(2));
    }(desktop_));
    const FakeDesktop::Event report{
        "quit-unfinished",
        R"({"saved":0,"unfinished":[{"name":"Chan A","failure":"Why.","parts_path":"/videos/A.parts"}]})"};
    EXPECT_EQ(desktop_.events().back(), report);
    life.on_window_remade();
    const auto events = desktop_.events();
    ASSERT_EQ(events.size(), 5u);
    EXPECT_EQ(events[3], (FakeDesktop::Event{"quitting", "null"}));
    EXPECT_EQ(events[4], report);
    EXPECT_EQ(shell_.count("exit 0"), 0u);
}

TEST_F(LifecycleTest, ExitRequestWhileRecordingBeginsTheQuitInstead)
{
    recordings_.add("A");
    Lifecycle life = make();
    EXPECT_EQ(life.on_exit_request(), Lifecycle::Answer::Hold);
    EXPECT_TRUE(life.quitting());
    recordings_.finish(0);
    wait_for_exit();
}

TEST_F(LifecycleTest, TrayMenuItems)
{
    Lifecycle life = make();
    life.on_tray_menu("open");
    life.on_tray_menu("check");
    life.on_tray_menu("status");
    life.on_tray_menu("Quit");
    EXPECT_EQ(shell_.calls(), std::vector<std::string>{"show"});
    EXPECT_EQ(recordings_.wakes, 1);
    EXPECT_FALSE(life.quitting());
    EXPECT_TRUE(desktop_.events().empty());

    // "1 recording didn't finish": the window opens on the Library, where its card is.
    life.on_tray_menu("unfinished");
    EXPECT_EQ(shell_.calls(), (std::vector<std::string>{"show", "show"}));
    EXPECT_EQ(desktop_.events(), (std::vector<FakeDesktop::Event>{{"go-page", R"("library")"}}));
}

// Where no tray icon shows and notifications are off, the background notice is the one place a
// failed finish is said: a name no notice carried yet brings it back, shown again (the notifier
// shows a notice the server expired or the user closed), titled with what it carries, and kept
// until the window shows. With a tray icon the tray says it (unfinished_unseen), and a notice
// still shown is only brought up to date.
TEST_F(LifecycleTest, AFailedNameBringsTheBackgroundNoticeBackWhereNoTrayShows)
{
    for (const bool tray : {false, true}) {
        SCOPED_TRACE(tray);
        fs::remove_all(logs_dir());
        FakeShell shell;
        shell.tray_host = tray;
        FakeDesktop desktop;
        desktop.server = NotificationServer::Actions;
        desktop.hidden = true;
        Recordings recordings;
        recordings.watched = 2;
        Settings quiet = settings_default();
        quiet.notifications = false;
        Lifecycle life(recordings.hooks(), std::make_shared<SettingsStore>(quiet, dir_ / "s.json"),
                       shell, desktop, rt_.executor());
        life.on_running_changed();
        EXPECT_EQ(life.unfinished_unseen(), 0u);
        life.on_finish_failed("Foo");
        EXPECT_EQ(life.unfinished_unseen(), 1u);
        life.on_running_changed();
        life.on_running_changed(); // nothing new: nothing sent
        life.on_finish_failed("Bar");
        life.on_running_changed();
        EXPECT_EQ(life.unfinished_unseen(), 2u);

        const std::string title(kBackgroundNoticeTitle);
        const std::string rest =
            " Watching 2 channels. Open or quit Kavre from here, or launch it again.";
        const std::vector<FakeDesktop::Notification> none;
        const std::vector<FakeDesktop::Notification> sent{
            {"1 recording didn't finish", "The recording of Foo didn't finish." + rest, true},
            {"2 recordings didn't finish", "The recordings of Foo and Bar didn't finish." + rest,
             true}};
        EXPECT_EQ(desktop.offering_quit(), tray ? none : sent);
        // The first pass, before any failure, brought the notice up to date.
        std::vector<FakeDesktop::Notification> replaced{
            {title, "Watching 2 channels. Open or quit Kavre from here, or launch it again."}};
        if (tray)
            replaced.insert(replaced.end(), sent.begin(), sent.end());
        EXPECT_EQ(desktop.replaced(), replaced);
        EXPECT_EQ(has_line("[info] background notice shown again: The recordings of Foo and Bar "
                           "didn't finish."),
                  !tray);

        // The window shows them: nothing is unseen, and the next notice names none.
        desktop.hidden = false;
        EXPECT_EQ(life.unfinished_unseen(), 0u);
        life.on_running_changed();
        desktop.hidden = true;
        EXPECT_EQ(life.unfinished_unseen(), 0u);
        life.on_running_changed();
        EXPECT_EQ(desktop.replaced().back(), replaced.front());
    }
}

// With notifications on, a failed finish says so in a notification of its own: the background
// notice still shown is brought up to date with it (titled with what it carries), but one the
// server expired or the user closed is not brought back for it, which would make a second bubble
// that says the same. A name that no notification told (notifications turned off since) still
// brings it back.
TEST_F(LifecycleTest, AFailedNameItsOwnNotificationToldDoesNotBringTheNoticeBack)
{
    shell_.tray_host = false;
    desktop_.server = NotificationServer::Actions;
    desktop_.hidden = true;
    recordings_.watched = 1;
    Lifecycle life = make();
    life.on_running_changed();
    life.on_finish_failed("Foo");
    life.on_running_changed();
    life.on_running_changed();
    const std::string rest =
        " Watching 1 channel. Open or quit Kavre from here, or launch it again.";
    EXPECT_TRUE(desktop_.offering_quit().empty());
    EXPECT_EQ(
        desktop_.replaced(),
        (std::vector<FakeDesktop::Notification>{
            {std::string(kBackgroundNoticeTitle),
             "Watching 1 channel. Open or quit Kavre from here, or launch it again."},
            {"1 recording didn't finish", "The recording of Foo didn't finish." + rest, true}}));
    EXPECT_EQ(life.unfinished_unseen(), 1u);
    EXPECT_TRUE(has_line("[info] background notice not shown again, a notification told it: The "
                         "recording of Foo didn't finish."));

    Settings quiet = settings_default();
    quiet.notifications = false;
    settings_->replace_in_memory(quiet);
    life.on_finish_failed("Bar");
    life.on_running_changed();
    EXPECT_EQ(desktop_.offering_quit(),
              (std::vector<FakeDesktop::Notification>{
                  {"2 recordings didn't finish",
                   "The recordings of Foo and Bar didn't finish." + rest, true}}));
}

// A close comes from a window on screen, whose page has shown what failed: the notice it sends
// when it hides the window names nothing, and the tray counts nothing.
TEST_F(LifecycleTest, ACloseOfTheShownWindowForgetsWhatFailedUnseen)
{
    shell_.tray_host = false;
    desktop_.server = NotificationServer::Plain;
    desktop_.hidden = true;
    Lifecycle life = make();
    life.on_finish_failed("Foo");
    // The window was shown, and is closed before the updater's next pass.
    desktop_.hidden = false;
    EXPECT_EQ(life.on_close_request(), Lifecycle::Answer::Hold);
    desktop_.hidden = true;
    EXPECT_EQ(life.unfinished_unseen(), 0u);
    EXPECT_EQ(desktop_.offering_quit(),
              (std::vector<FakeDesktop::Notification>{
                  {std::string(kBackgroundNoticeTitle),
                   "Watching no channels. Launch Kavre again to open the window, where Ctrl+Q "
                   "quits."}}));
}

TEST_F(LifecycleTest, SecondInstanceArguments)
{
    struct Case {
        std::vector<std::string> args;
        std::size_t shows;
        std::vector<std::string> records;
    };
    const Case kCases[] = {
        {{"kavre"}, 1, {}},
        {{"kavre", "--hidden"}, 0, {}},
        {{"kavre", "--Hidden"}, 1, {}},
        {{"kavre", "--hidden=1"}, 1, {}},
        {{"kavre", "--record", "https://example.com/a"}, 1, {"https://example.com/a"}},
        {{"kavre", "--hidden", "--record", "--chat"}, 0, {"--chat"}},
        {{"kavre", "--record"}, 1, {}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.args.back());
        FakeShell shell;
        Recordings recordings;
        Lifecycle life(recordings.hooks(),
                       std::make_shared<SettingsStore>(settings_default(), dir_ / "s.json"), shell,
                       desktop_, rt_.executor());
        life.on_second_instance(c.args);
        EXPECT_EQ(shell.count("show"), c.shows);
        EXPECT_EQ(recordings.records, c.records);
    }
}

} // namespace
} // namespace kavre
