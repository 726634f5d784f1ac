/*
 * Stands in for the desktop and the shell in tests: calls are noted in lists under a mutex and
 * nothing is shown. Code under test may call from its own threads while the test reads, as the
 * readers hand out copies. Public fields set beforehand steer the answers, such as a failing
 * notification, a missing tray or the folder picked. A separate reader gives the day's log lines
 * for checks on what was logged.
 */
#pragma once
// Fakes of the desktop shell's two ports that record what they were asked, and a reader of
// this test's log lines.

#include "app/desktop.hpp"
#include "app/folders.hpp"
#include "app/shell_port.hpp"
#include "app/time.hpp"

#include <atomic>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace kavre::test {

// A richer notification notes its own detail and then passes on to a plainer method, ending in
// show_notification. One offering to quit therefore appears in offering_quit(), opening_window()
// and notifications(), and a test can check at whichever level it needs.
class FakeDesktop final : public Desktop {
public:
    struct Event {
        std::string name;
        std::string payload;
        bool operator==(const Event&) const = default;
    };
    struct Notification {
        std::string title;
        std::string body;
        bool stays = false; // a background notice of NoticeStay::UntilSeen
        bool operator==(const Notification&) const = default;
    };

    void emit(std::string_view name, std::string payload_json) override
    {
        // The name arrives as a view, so an owning string is stored; the caller's text may be gone
        // when the test looks.
        std::lock_guard lock(mutex_);
        events_.push_back({std::string(name), std::move(payload_json)});
    }
    Status show_notification(const std::string& title, const std::string& body) override
    {
        std::lock_guard lock(mutex_);
        // Noted before the failure is decided, so a notification that fails is still listed.
        // `stays` is left false here even for one that is to stay; only offering_quit() and
        // replaced() carry that flag.
        notifications_.push_back({title, body});
        if (fail_notifications)
            return box_text_error("no notification service");
        return {};
    }
    Status show_notification_opening_window(const std::string& title,
                                            const std::string& body) override
    {
        {
            // The inner scope releases the lock before the next method takes it again. std::mutex
            // isn't recursive, so holding it across the call would deadlock.
            std::lock_guard lock(mutex_);
            opening_window_.push_back({title, body});
        }
        return show_notification(title, body);
    }
    Status show_notification_opening_at(const std::string& title, const std::string& body,
                                        const std::string& place_json) override
    {
        {
            std::lock_guard lock(mutex_);
            places_.push_back(place_json);
        }
        return show_notification_opening_window(title, body);
    }
    Status show_notification_offering(const std::string& title, const std::string& body,
                                      const NoticeAction& action) override
    {
        {
            std::lock_guard lock(mutex_);
            actions_.push_back(action);
        }
        return show_notification_opening_window(title, body);
    }
    Status show_notification_offering_quit(const std::string& title, const std::string& body,
                                           NoticeStay stay) override
    {
        {
            std::lock_guard lock(mutex_);
            offering_quit_.push_back({title, body, stay == NoticeStay::UntilSeen});
        }
        return show_notification_opening_window(title, body);
    }
    // Goes only into replaced(): it isn't passed on, so the counts of notifications() and
    // offering_quit() don't grow.
    void replace_notification_offering_quit(const std::string& title, const std::string& body,
                                            NoticeStay stay) override
    {
        std::lock_guard lock(mutex_);
        replaced_.push_back({title, body, stay == NoticeStay::UntilSeen});
    }
    Status show_tray_notice(const std::string& title, const std::string& body) override
    {
        {
            std::lock_guard lock(mutex_);
            // A tray notice passes straight to show_notification, so it is in notifications() but
            // not in opening_window().
            ++tray_notices_;
        }
        return show_notification(title, body);
    }
    void withdraw_tray_notice() override
    {
        std::lock_guard lock(mutex_);
        // Counts each request, whether or not a notice was shown before.
        ++tray_withdrawals_;
    }
    NotificationServer notification_server() const override { return server; }
    bool window_hidden() const override { return hidden.load(); }
    std::vector<Event> events() const
    {
        std::lock_guard lock(mutex_);
        return events_;
    }
    std::vector<Notification> notifications() const
    {
        std::lock_guard lock(mutex_);
        return notifications_;
    }

    // Those of notifications() that were to open the window.
    std::vector<Notification> opening_window() const
    {
        std::lock_guard lock(mutex_);
        return opening_window_;
    }

    // The places the notifications of opening_window() that open on one open the window on.
    std::vector<std::string> places() const
    {
        std::lock_guard lock(mutex_);
        return places_;
    }

    // The actions of the notifications of opening_window() that offer one, in order.
    std::vector<NoticeAction> actions() const
    {
        std::lock_guard lock(mutex_);
        return actions_;
    }

    // Those of opening_window() that also offer to quit.
    std::vector<Notification> offering_quit() const
    {
        std::lock_guard lock(mutex_);
        return offering_quit_;
    }

    // Those of offering_quit() put in place of the one shown, only while it was.
    std::vector<Notification> replaced() const
    {
        std::lock_guard lock(mutex_);
        return replaced_;
    }
    // How often the tray notice was shown (also in notifications()) and taken back.
    std::size_t tray_notices() const
    {
        std::lock_guard lock(mutex_);
        return tray_notices_;
    }
    std::size_t tray_withdrawals() const
    {
        std::lock_guard lock(mutex_);
        return tray_withdrawals_;
    }

    // This and `server` are plain fields read without protection from a write by the test, so set
    // them before other threads use the fake. `hidden` is atomic and may change while they run.
    bool fail_notifications = false;
    NotificationServer server = NotificationServer::None;
    std::atomic<bool> hidden{false}; // the window, as window_hidden answers

private:
    mutable std::mutex mutex_;
    std::vector<Event> events_;
    std::vector<Notification> notifications_;
    std::vector<Notification> opening_window_;
    std::vector<Notification> offering_quit_;
    std::vector<std::string> places_;
    std::vector<NoticeAction> actions_;
    std::vector<Notification> replaced_;
    std::size_t tray_notices_ = 0;
    std::size_t tray_withdrawals_ = 0;
};

// Calls are kept as short texts in one list, such as "show", "hide" or "exit 0", so their order
// across methods can be checked. Tray views go to a list of their own.
class FakeShell final : public ShellPort {
public:
    void show_window() override
    {
        // record() has released the lock by the time on_show runs, so the hook may call back into
        // this fake. The call is already in the list then.
        record("show");
        if (on_show)
            on_show();
    }
    void hide_window() override { record("hide"); }
    bool has_tray() const override { return tray; }
    // The tray counts as shown only when there is one and something hosts it; turning off
    // tray_host alone tests a tray nobody sees.
    bool tray_shown() const override { return tray && tray_host; }
    void set_tray(TrayView view) override
    {
        std::lock_guard lock(mutex_);
        trays_.push_back(std::move(view));
    }
    // Only noted: the program goes on and control returns to the caller.
    void exit(int code) override { record("exit " + std::to_string(code)); }
    void inhibit_logout(std::string reason) override { record("inhibit " + reason); }
    void pick_folder(std::string title,
                     std::function<void(std::optional<std::filesystem::path>)> done) override
    {
        record("pick " + title);
        // Answers at once, before pick_folder returns, so code under test must cope with `done`
        // running inside its own call. Without a value set in `picked`, it gets an empty optional.
        done(picked);
    }

    std::vector<std::string> calls() const
    {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    std::vector<TrayView> trays() const
    {
        std::lock_guard lock(mutex_);
        return trays_;
    }
    std::size_t count(const std::string& call) const
    {
        std::lock_guard lock(mutex_);
        std::size_t n = 0;
        // Compares whole texts: "exit" doesn't count "exit 0".
        for (const auto& c : calls_)
            n += c == call ? 1 : 0;
        return n;
    }

    bool tray = true;
    bool tray_host = true;
    std::optional<std::filesystem::path> picked;
    // Runs inside each show_window, as something the user does the moment the window is asked
    // to show.
    std::function<void()> on_show;

private:
    void record(std::string call)
    {
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(call));
    }

    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
    std::vector<TrayView> trays_;
};

// Today's log lines of this test program, without their time stamps ("[info] quitting").
inline std::vector<std::string> log_lines()
{
    // The file is chosen by the local date at the moment of the call, so a test running over
    // midnight reads only the new day's file. A file that can't be opened gives an empty list.
    std::ifstream in(logs_dir() / (local_date(utc_now()) + ".log"));
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(in, line)) {
        // Cuts at the first space followed by a bracket and keeps the bracket; later brackets in
        // the message stay. A line without one is kept whole.
        const auto bracket = line.find(" [");
        lines.push_back(bracket == std::string::npos ? line : line.substr(bracket + 1));
    }
    return lines;
}

} // namespace kavre::test
