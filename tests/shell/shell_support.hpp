#pragma once
// What the shell's smoke tests share: a run of a program with its output read by line, the
// environment of a private home, and a fake status-notifier watcher on the test's session bus.

#include "support/temp_dir.hpp"

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

struct _XDisplay; // Xlib's Display, whose header's macros stay out of the tests

namespace kavre::test {

using EnvChanges = std::map<std::string, std::optional<std::string>>;

// This process's environment with `changes` applied (a value sets, nullopt removes).
[[nodiscard]] std::vector<std::string> environment(const EnvChanges& changes);

// A home of its own (HOME and the XDG folders below `dir`/home), so nothing reaches the user's
// folders or another run, and no test-copy variables.
[[nodiscard]] EnvChanges private_home(const TempDir& dir);

// A test copy in `dir`: private_home with the data and configuration folders below `dir`, and
// settings whose library (and save folder) is `dir`/library.
[[nodiscard]] EnvChanges test_copy(const TempDir& dir);

// One run of a program with its output (standard output and error together) read by line.
class Program {
public:
    Program(const std::string& path, const std::vector<std::string>& args,
            const std::vector<std::string>& env);
    ~Program();
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    [[nodiscard]] pid_t pid() const { return pid_; }
    // Reads until a line holds `text`; how long after the start that line came, or nullopt
    // after three minutes. A wait that gives up says so at the head of output().
    std::optional<std::chrono::milliseconds> wait_for(const std::string& text);
    // Reads until `n` lines hold `text`; false after `patience`, said as wait_for says it.
    bool wait_for_count(const std::string& text, std::size_t n,
                        std::chrono::milliseconds patience = std::chrono::minutes(3));
    [[nodiscard]] bool saw(const std::string& text) const;
    [[nodiscard]] std::size_t count(const std::string& text) const;
    // The exit status once the program ended, reading its output to the end.
    std::optional<int> wait_exit();
    [[nodiscard]] std::string output() const;

private:
    bool read_some(std::chrono::steady_clock::time_point deadline);
    void gave_up(const std::string& what, std::chrono::milliseconds patience);

    pid_t pid_ = -1;
    int fd_ = -1;
    bool exited_ = false;
    std::chrono::steady_clock::time_point started_;
    std::string partial_;
    std::string waits_; // the waits that gave up, a line each
    std::vector<std::pair<std::string, std::chrono::milliseconds>> lines_;
};

// Runs a helper program (xdotool, xprop, ...) from PATH to its end; its output, or nullopt
// when it failed.
[[nodiscard]] std::optional<std::string> run_tool(const std::vector<std::string>& argv);

// The program's visible top-level window, as xdotool finds it (waiting up to three minutes).
[[nodiscard]] std::optional<std::string> visible_window(pid_t pid);

// Asks the window to close as a window manager does (WM_DELETE_WINDOW); false without a display.
bool request_close(const std::string& window);

// Destroys the X window from outside (XDestroyWindow), as another X client can; false without a
// display.
bool destroy_window(const std::string& window);

// Holds the X server for this test's own connection while it lives (XGrabServer): the requests
// of every other client wait at the server until it ends, as on a machine too busy to serve them
// in time, while events still reach them. What the test asks through it goes ahead at once.
class ServerGrab {
public:
    ServerGrab();
    ~ServerGrab(); // lets the server go, and with it the other clients' waiting requests
    ServerGrab(const ServerGrab&) = delete;
    ServerGrab& operator=(const ServerGrab&) = delete;

    // As request_close and destroy_window, through the holding connection; false without one.
    bool request_close(const std::string& window);
    bool destroy(const std::string& window);

private:
    ::_XDisplay* display_ = nullptr;
};

// While it lives, the root window names a window manager's check window (_NET_SUPPORTING_WM_CHECK,
// supporting no hints), as under a window manager. GDK then asks the server nothing more about
// the window manager: without one it asks again every 15 s while it draws.
class FakeWindowManagerCheck {
public:
    FakeWindowManagerCheck();
    ~FakeWindowManagerCheck(); // the check window goes with the connection
    FakeWindowManagerCheck(const FakeWindowManagerCheck&) = delete;
    FakeWindowManagerCheck& operator=(const FakeWindowManagerCheck&) = delete;

    // False when the X server couldn't be reached.
    [[nodiscard]] bool in_place() const { return display_ != nullptr; }

private:
    ::_XDisplay* display_ = nullptr;
};

// One of a program's top-level X windows.
struct TopWindow {
    std::string id;    // decimal, as xdotool gives it
    bool plug = false; // an embeddable window (_XEMBED_INFO): a tray icon without a tray host
    std::string name;  // the instance part of its WM_CLASS; empty when it has none
};

// The program's top-level X windows (children of the root whose _NET_WM_PID is `pid`), shown
// or not; empty without a display.
[[nodiscard]] std::vector<TopWindow> top_level_windows(pid_t pid);

// Owns org.kde.StatusNotifierWatcher on the session bus while it lives, as a desktop's tray
// host does, and records the items that register with it.
class FakeTrayWatcher {
public:
    FakeTrayWatcher();
    ~FakeTrayWatcher();
    FakeTrayWatcher(const FakeTrayWatcher&) = delete;
    FakeTrayWatcher& operator=(const FakeTrayWatcher&) = delete;

    // The bus names or object paths of the registered items so far.
    [[nodiscard]] std::vector<std::string> items() const;

    // What a host shows of an item: its title (the tooltip's text), its icon's description
    // (which some hosts show beside the title) and its menu's labels, top to bottom.
    struct ItemTexts {
        std::string title;
        std::string icon_description;
        std::vector<std::string> labels;
    };
    // The first registered item's texts, read over the session bus; nullopt when they can't be.
    // Items the menu hides are left out, as a host leaves them out.
    [[nodiscard]] std::optional<ItemTexts> first_item_texts() const;
    // Chooses the first registered item's menu item labelled `label`, as a host does when the
    // user clicks it; false when there is none or the item didn't answer.
    bool click(const std::string& label) const;
    // Gives up the watcher's bus name, as a desktop's panel that ends does.
    void end();

    struct State;

private:
    // Where a menu item's click goes: the item's bus name, its menu's path and the labels' ids.
    struct ClickTarget {
        std::string name;
        std::string menu;
        std::vector<int> ids;
    };
    [[nodiscard]] std::optional<ItemTexts> read_first_item(ClickTarget* target) const;

    std::shared_ptr<State> state_;
};

} // namespace kavre::test
