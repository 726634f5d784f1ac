/*
 * Runs programs as child processes, reads their output through a pipe, and acts on them from
 * outside through X11 and the session bus. Waits in Program go through read_some, which cuts the
 * pipe's bytes into time-stamped lines that the waiting and counting methods then search, so
 * output is gathered only while a wait runs. The window helpers pass window ids around as decimal
 * strings and either run xdotool as another Program or talk to the X server directly. The fake
 * tray watcher stores registrations on its service's thread under a mutex; the test's thread
 * copies them out and calls back to the registered item over D-Bus.
 */
#include "shell_support.hpp"

#include "fake_bus_service.hpp"

#include <fmt/format.h>
#include <gio/gio.h>

#include <algorithm>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <optional>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

// Last: its macros (None, True, Status, ...) would reach the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

extern char** environ;

namespace kavre::test {

namespace {

using Clock = std::chrono::steady_clock;
// How long a wait for the program's state lasts: enough for WebKit's start and the page's first
// drawing with two cores kept busy by other work (which took over a minute at load 20-46).
constexpr auto kPatience = std::chrono::minutes(3);

} // namespace

// An inherited entry is dropped as soon as its name is in `changes`, whether it is to be set or
// removed, and the new values are appended afterwards, so a changed name can't occur twice. With
// HOME=/a inherited, {HOME: "/b"} leaves only HOME=/b, and {HOME: nullopt} leaves no HOME at all.
std::vector<std::string> environment(const EnvChanges& changes)
{
    std::vector<std::string> out;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string entry(*e);
        const std::string name = entry.substr(0, entry.find('='));
        if (!changes.contains(name))
            out.push_back(entry);
    }
    for (const auto& [name, value] : changes)
        if (value)
            out.push_back(name + "=" + *value);
    return out;
}

// The nullopt entries take out variables that the calling shell may have set; leaving them off the
// map would let environment() pass them through.
EnvChanges private_home(const TempDir& dir)
{
    return {{"HOME", (dir / "home").string()},
            {"XDG_CONFIG_HOME", (dir / "home/.config").string()},
            {"XDG_DATA_HOME", (dir / "home/.local/share").string()},
            {"XDG_CACHE_HOME", (dir / "home/.cache").string()},
            {"XDG_CONFIG_DIRS", (dir / "etc-xdg").string()},
            // A desktop session has its accessibility bus running; starting one here for each
            // run would only measure that bus's own start.
            {"NO_AT_BRIDGE", "1"},
            {"KAVRE_DATA_DIR", std::nullopt},
            {"KAVRE_CONFIG_DIR", std::nullopt},
            {"KAVRE_SELFTEST", std::nullopt},
            {"KAVRE_TEST_RECORDING", std::nullopt},
            {"KAVRE_TEST_PAGE_SCRIPT", std::nullopt}};
}

// The settings file is written right here, not when the program starts. A caller that wants other
// settings writes the same file again after this call, as start_recording_shown does.
EnvChanges test_copy(const TempDir& dir)
{
    write_text(dir / "config/settings.json",
               "{\"save_folder\": \"" + (dir / "library").string() + "\"}");
    auto env = private_home(dir);
    // Replaces the nullopt that private_home put under this name; the other KAVRE variables stay
    // removed until the caller sets them.
    env["KAVRE_DATA_DIR"] = (dir / "data").string();
    env["KAVRE_CONFIG_DIR"] = (dir / "config").string();
    return env;
}

Program::Program(const std::string& path, const std::vector<std::string>& args,
                 const std::vector<std::string>& env)
{
    int fds[2];
    // Close-on-exec keeps both pipe ends out of the started program, and out of any other program
    // started meanwhile. The copies that dup2 makes at 1 and 2 don't carry the flag, so the child
    // keeps just those.
    if (::pipe2(fds, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    std::vector<char*> argv;
    // The pointers borrow from `path`, `args` and `env`, which outlive the spawn call; the casts
    // only satisfy its signature. Both arrays need the closing null pointer.
    argv.push_back(const_cast<char*>(path.c_str()));
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : env)
        envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    // Taken before the spawn, so the times kept with the lines include the program's own start.
    started_ = Clock::now();
    const int spawned =
        posix_spawnp(&pid_, path.c_str(), &actions, nullptr, argv.data(), envp.data());
    // The parent's write end must be closed as well: while it is open, reading never reaches the
    // end of the output and wait_exit would run to its deadline.
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    fd_ = fds[0];
    // posix_spawnp returns its error instead of setting errno. The destructor doesn't run when a
    // constructor throws, so the read end is closed here.
    if (spawned != 0) {
        ::close(fd_);
        throw std::runtime_error("spawn " + path);
    }
}

Program::~Program()
{
    // Once wait_exit has reaped the child, its pid may belong to another process, so it must not
    // be signalled again. Otherwise the kill can't be caught, and the blocking waitpid leaves no
    // zombie behind.
    if (pid_ > 0 && !exited_) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    ::close(fd_);
}

std::optional<std::chrono::milliseconds> Program::wait_for(const std::string& text)
{
    const auto deadline = Clock::now() + kPatience;
    // Each call starts at the first line kept, so a line that came before the call satisfies it at
    // once. Within the call `i` stays where it was across reads, so no line is searched twice.
    for (std::size_t i = 0;;) {
        while (i < lines_.size()) {
            if (lines_[i].first.find(text) != std::string::npos)
                return lines_[i].second;
            ++i;
        }
        // Also false when the output ends, so a program that quits early ends this wait without
        // using up the whole patience.
        if (!read_some(deadline)) {
            gave_up(fmt::format("a line holding \"{}\"", text), kPatience);
            return std::nullopt;
        }
    }
}

bool Program::wait_for_count(const std::string& text, std::size_t n,
                             std::chrono::milliseconds patience)
{
    const auto deadline = Clock::now() + patience;
    // Lines from before the call count too, and n = 0 succeeds without reading anything.
    while (count(text) < n)
        if (!read_some(deadline)) {
            gave_up(fmt::format("{} lines holding \"{}\" (saw {})", n, text, count(text)),
                    patience);
            return false;
        }
    return true;
}

void Program::gave_up(const std::string& what, std::chrono::milliseconds patience)
{
    // The cast drops fractions of a second: three minutes read as 180 s, 1500 ms as 1 s.
    waits_ += fmt::format("gave up waiting {} s for {}\n",
                          std::chrono::duration_cast<std::chrono::seconds>(patience).count(), what);
}

bool Program::saw(const std::string& text) const
{
    return count(text) > 0;
}

std::size_t Program::count(const std::string& text) const
{
    // Counts lines, not occurrences: a line holding the text twice adds one. Nothing is read here,
    // so only what earlier waits took from the pipe is seen.
    std::size_t n = 0;
    for (const auto& l : lines_)
        n += l.first.find(text) != std::string::npos ? 1 : 0;
    return n;
}

std::optional<int> Program::wait_exit()
{
    const auto deadline = Clock::now() + kPatience;
    // Draining comes before reaping: a child blocked on a full pipe could never exit. The end of
    // the output needs every holder of the write end gone, including processes the child started
    // and left running.
    while (read_some(deadline)) {
    }
    for (;;) {
        int status = 0;
        // WNOHANG keeps the deadline in force. If it passes, exited_ stays false and the
        // destructor kills the child.
        const pid_t r = ::waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            exited_ = true;
            // A death by signal is reported as a shell does it: SIGKILL, 9, gives 137.
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        if (Clock::now() > deadline)
            return std::nullopt;
        ::usleep(20'000); // the pipe is closed; only the reaping is left
    }
}

std::string Program::output() const
{
    // What a wait gave up on heads the output, so a failure says what it waited for.
    std::string out = waits_;
    for (const auto& l : lines_)
        out += l.first + "\n";
    return out;
}

// True means that bytes arrived, not that a line was completed, so callers loop and look again.
// False covers the deadline, the end of the output and errors alike.
bool Program::read_some(Clock::time_point deadline)
{
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // A negative timeout would make poll wait without limit, so a deadline already passed has to
    // be caught first.
    if (left.count() <= 0)
        return false;
    pollfd p{fd_, POLLIN, 0};
    // A closed write end also wakes poll; the read below then returns 0, which is how the end of
    // the output shows.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0)
        return false;
    char buf[4096];
    const ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n <= 0)
        return false;
    partial_.append(buf, static_cast<std::size_t>(n));
    // One read can end in the middle of a line or bring several. With "ab" left over and
    // "c\nde\nf" read, "abc" and "de" become lines and "f" waits in partial_ for its newline.
    for (auto nl = partial_.find('\n'); nl != std::string::npos; nl = partial_.find('\n')) {
        lines_.emplace_back(
            partial_.substr(0, nl),
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started_));
        partial_.erase(0, nl + 1);
    }
    return true;
}

std::optional<std::string> run_tool(const std::vector<std::string>& argv)
{
    // `argv` must not be empty. The empty change set hands on this process's environment, so the
    // tool sees the same display and session bus.
    Program tool(argv.front(), std::vector<std::string>(argv.begin() + 1, argv.end()),
                 environment({}));
    const auto code = tool.wait_exit();
    // A tool that ran out of time, died by a signal or returned non-zero gives nullopt; the
    // destructor ends one that is still running.
    if (!code || *code != 0)
        return std::nullopt;
    return tool.output();
}

std::optional<std::string> visible_window(pid_t pid)
{
    // xdotool ends with an X error when a window it reads goes away during its search (the tray
    // icon's, when the tray host ends): the search is made again while the patience lasts.
    const auto deadline = Clock::now() + kPatience;
    // Each round is a whole xdotool run, and --sync makes that run itself wait for a match, so the
    // short sleep matters only after a failed or empty one.
    do {
        auto found = run_tool(
            {"xdotool", "search", "--sync", "--onlyvisible", "--pid", std::to_string(pid)});
        // xdotool prints one window id a line; the first is taken.
        if (found && !found->empty())
            return found->substr(0, found->find('\n'));
        ::usleep(100'000);
    } while (Clock::now() < deadline);
    return std::nullopt;
}

namespace {

// Sends WM_DELETE_WINDOW to `window`, as a window manager does, without flushing.
bool send_close(Display* display, const std::string& window)
{
    // A close request is a WM_PROTOCOLS client message whose first long names the protocol and
    // whose second is the time. Format 32 makes Xlib read the data as longs.
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = static_cast<Window>(std::stoul(window));
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    // With an empty event mask the server delivers the event to the client that created the
    // window, whatever events that client selected.
    return XSendEvent(display, event.xclient.window, False, NoEventMask, &event) != 0;
}

} // namespace

bool request_close(const std::string& window)
{
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr)
        return false;
    // True says that the request was sent, not that the window closed or that the program agreed
    // to it.
    const bool sent = send_close(display, window);
    XCloseDisplay(display); // flushes the event
    return sent;
}

bool destroy_window(const std::string& window)
{
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr)
        return false;
    XDestroyWindow(display, static_cast<Window>(std::stoul(window)));
    // Waits until the server has handled the destruction, so the window is gone when this returns.
    XSync(display, False);
    XCloseDisplay(display);
    return true;
}

ServerGrab::ServerGrab() : display_(XOpenDisplay(nullptr))
{
    if (display_ != nullptr) {
        XGrabServer(display_);
        // XGrabServer only queues its request; the round trip makes sure that the grab holds
        // before the constructor returns.
        XSync(display_, False);
    }
}

ServerGrab::~ServerGrab()
{
    if (display_ == nullptr)
        return;
    XUngrabServer(display_);
    XCloseDisplay(display_); // flushes the ungrab
}

bool ServerGrab::request_close(const std::string& window)
{
    if (display_ == nullptr || !send_close(display_, window))
        return false;
    // This connection stays open, so no XCloseDisplay sends the event off as in the free function;
    // without the XSync it could sit in Xlib's buffer.
    XSync(display_, False);
    return true;
}

bool ServerGrab::destroy(const std::string& window)
{
    if (display_ == nullptr)
        return false;
    XDestroyWindow(display_, static_cast<Window>(std::stoul(window)));
    XSync(display_, False);
    return true;
}

FakeWindowManagerCheck::FakeWindowManagerCheck()
{
    // With no client left the X server resets, and refuses connections while it does: the
    // first connection after a test's program ended may come too early.
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while ((display_ = XOpenDisplay(nullptr)) == nullptr && Clock::now() < deadline)
        ::usleep(50'000);
    if (display_ == nullptr)
        return;
    const Window root = DefaultRootWindow(display_);
    // Never mapped, so it doesn't appear on the screen; only its id is needed.
    const Window check = XCreateSimpleWindow(display_, root, -10, -10, 1, 1, 0, 0, 0);
    const Atom check_atom = XInternAtom(display_, "_NET_SUPPORTING_WM_CHECK", False);
    // The check window must carry the property too, naming itself: clients compare the two to tell
    // a running window manager from a leftover property on the root.
    for (const Window w : {check, root})
        XChangeProperty(display_, w, check_atom, XA_WINDOW, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&check), 1);
    const std::string name = "kavre-test";
    XChangeProperty(display_, check, XInternAtom(display_, "_NET_WM_NAME", False),
                    XInternAtom(display_, "UTF8_STRING", False), 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(name.data()),
                    static_cast<int>(name.size()));
    XChangeProperty(display_, root, XInternAtom(display_, "_NET_SUPPORTED", False), XA_ATOM, 32,
                    PropModeReplace, nullptr, 0);
    // Puts the properties in place before the constructor returns, so a program started next finds
    // them.
    XSync(display_, False);
}

FakeWindowManagerCheck::~FakeWindowManagerCheck()
{
    if (display_ == nullptr)
        return;
    const Window root = DefaultRootWindow(display_);
    // The root window outlives this connection, so its properties have to be deleted by hand, or
    // they would name a window that no longer exists.
    XDeleteProperty(display_, root, XInternAtom(display_, "_NET_SUPPORTING_WM_CHECK", False));
    XDeleteProperty(display_, root, XInternAtom(display_, "_NET_SUPPORTED", False));
    XCloseDisplay(display_);
}

namespace {

bool has_property(Display* display, Window window, const char* name)
{
    Atom type = 0;
    int format = 0;
    unsigned long items = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    // Asks for at most one 32-bit unit, since only the property's existence matters: the type
    // comes back as 0 when the window has none.
    const int got =
        XGetWindowProperty(display, window, XInternAtom(display, name, False), 0, 1, False,
                           AnyPropertyType, &type, &format, &items, &after, &data);
    if (data != nullptr)
        XFree(data);
    return got == Success && type != 0;
}

std::optional<long> window_pid(Display* display, Window window)
{
    Atom type = 0;
    int format = 0;
    unsigned long items = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    const int got =
        XGetWindowProperty(display, window, XInternAtom(display, "_NET_WM_PID", False), 0, 1, False,
                           XA_CARDINAL, &type, &format, &items, &after, &data);
    std::optional<long> pid;
    // Xlib hands out format-32 items as longs, even where a long has 64 bits, hence the cast. A
    // property of another type returns no items and so gives no pid.
    if (got == Success && data != nullptr && items == 1 && format == 32)
        pid = *reinterpret_cast<long*>(data);
    if (data != nullptr)
        XFree(data);
    return pid;
}

std::string class_name(Display* display, Window window)
{
    XClassHint hint{};
    if (XGetClassHint(display, window, &hint) == 0)
        return {};
    // Xlib allocates the two strings separately; the name is copied before both are freed.
    std::string name = hint.res_name != nullptr ? hint.res_name : "";
    if (hint.res_name != nullptr)
        XFree(hint.res_name);
    if (hint.res_class != nullptr)
        XFree(hint.res_class);
    return name;
}

// A window may go between the listing and a question about it: such errors are expected here.
int ignore_x_error(Display*, XErrorEvent*)
{
    // Xlib ignores this value. What counts is that the handler returns, because the default one
    // ends the process.
    return 0;
}

} // namespace

std::vector<TopWindow> top_level_windows(pid_t pid)
{
    std::vector<TopWindow> out;
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr)
        return out;
    // The handler is process-wide, not tied to this connection, so the previous one is kept and
    // put back.
    const XErrorHandler before = XSetErrorHandler(ignore_x_error);
    Window root = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    if (XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count) != 0) {
        for (unsigned int i = 0; i < count; ++i) {
            // An empty optional differs from any number, so windows without a _NET_WM_PID are
            // skipped as well.
            if (window_pid(display, children[i]) != static_cast<long>(pid))
                continue;
            out.push_back({std::to_string(children[i]),
                           has_property(display, children[i], "_XEMBED_INFO"),
                           class_name(display, children[i])});
        }
        if (children != nullptr)
            XFree(children);
    }
    // Brings in errors still under way while the ignoring handler is set; after the restore they
    // would reach the previous one.
    XSync(display, False);
    XSetErrorHandler(before);
    XCloseDisplay(display);
    return out;
}

// The watcher's bus work runs on a thread of its own with its own main context.
struct FakeTrayWatcher::State {
    std::mutex mutex;
    // Filled together with `senders` under the mutex, so the same index in both belongs to one
    // registration.
    std::vector<std::string> items;
    std::vector<std::string> senders;      // the unique bus name that registered each item
    std::optional<FakeBusService> service; // last: its thread ends before the rest goes
};

namespace {

// Has to agree with the callbacks: the methods return nothing, and on_get's values must have the
// types declared here ("as", "b" and "i").
constexpr const char* kWatcherXml = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";

void on_support_call(GDBusConnection* bus, const char* sender, const char* path,
                     const char* interface, const char* method, GVariant* parameters,
                     GDBusMethodInvocation* invocation, gpointer data)
{
    // Runs on the service's thread. The lock covers only the two lists and is released before the
    // signal goes out.
    auto* state = static_cast<FakeTrayWatcher::State*>(data);
    if (std::string_view(method) == "RegisterStatusNotifierItem") {
        const char* service = nullptr;
        g_variant_get(parameters, "(&s)", &service);
        {
            std::lock_guard lock(state->mutex);
            state->items.emplace_back(service);
            state->senders.emplace_back(sender != nullptr ? sender : "");
        }
        g_dbus_connection_emit_signal(bus, nullptr, path, interface, "StatusNotifierItemRegistered",
                                      g_variant_new("(s)", service), nullptr);
    }
    // Every call needs an answer, host registrations included, or the caller would wait until its
    // timeout.
    g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* on_get(GDBusConnection*, const char*, const char*, const char*, const char* name,
                 GError**, gpointer data)
{
    auto* state = static_cast<FakeTrayWatcher::State*>(data);
    const std::string_view property(name);
    if (property == "IsStatusNotifierHostRegistered")
        return g_variant_new_boolean(TRUE);
    if (property == "ProtocolVersion")
        return g_variant_new_int32(0);
    // The one declared property left is the list of items, built under the lock because the test's
    // thread may be reading it too.
    std::lock_guard lock(state->mutex);
    GVariantBuilder items;
    g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
    for (const auto& item : state->items)
        g_variant_builder_add(&items, "s", item.c_str());
    return g_variant_builder_end(&items);
}

} // namespace

FakeTrayWatcher::FakeTrayWatcher() : state_(std::make_shared<State>())
{
    // Static, so it outlives any service using it. The null entry is the property setter: all the
    // declared properties are read-only.
    static const GDBusInterfaceVTable vtable = {on_support_call, on_get, nullptr, {}};
    state_->service.emplace("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", kWatcherXml,
                            vtable, state_.get(),
                            std::chrono::duration_cast<std::chrono::seconds>(kPatience));
}

FakeTrayWatcher::~FakeTrayWatcher() = default;

void FakeTrayWatcher::end()
{
    // Only the service goes: items() still returns what was registered before, and a second call
    // does nothing.
    state_->service.reset();
}

std::vector<std::string> FakeTrayWatcher::items() const
{
    std::lock_guard lock(state_->mutex);
    return state_->items;
}

namespace {

// A method's answer over the session bus, or null.
GVariant* call_sync(GDBusConnection* bus, const std::string& name, const std::string& path,
                    const char* interface, const char* method, GVariant* parameters)
{
    // Waits at most ten seconds. The call takes over a freshly built `parameters`; the caller must
    // unref the answer. Errors are dropped and show only as null.
    return g_dbus_connection_call_sync(bus, name.c_str(), path.c_str(), interface, method,
                                       parameters, nullptr, G_DBUS_CALL_FLAGS_NONE, 10'000, nullptr,
                                       nullptr);
}

// The "label" of a dbusmenu layout item and of its children, depth first, with their ids; an
// item the menu hides ("visible" false), and what is under it, a host doesn't show.
void collect_labels(GVariant* item, std::vector<std::string>& labels,
                    std::vector<gint32>* ids = nullptr)
{
    gint32 id = 0;
    GVariant* properties = nullptr;
    GVariant* children = nullptr;
    g_variant_get(item, "(i@a{sv}@av)", &id, &properties, &children);
    // Stays TRUE when the item doesn't send the property, since dbusmenu leaves out defaults.
    gboolean visible = TRUE;
    (void)g_variant_lookup(properties, "visible", "b", &visible);
    const char* label = nullptr;
    // Items without a label, such as separators, add neither a label nor an id, which keeps both
    // lists in step. For "Open" (id 1), a hidden "Quit" (2), a separator (3) and "Stop" (4), the
    // labels are Open and Stop and the ids 1 and 4.
    if (visible != FALSE && g_variant_lookup(properties, "label", "&s", &label)) {
        labels.emplace_back(label);
        if (ids != nullptr)
            ids->push_back(id);
    }
    GVariantIter iter;
    g_variant_iter_init(&iter, children);
    while (GVariant* child = visible != FALSE ? g_variant_iter_next_value(&iter) : nullptr) {
        // The children come as an array of variants, so each is unwrapped before the recursion;
        // both references are released after it.
        GVariant* inner = g_variant_get_variant(child);
        collect_labels(inner, labels, ids);
        g_variant_unref(inner);
        g_variant_unref(child);
    }
    g_variant_unref(properties);
    g_variant_unref(children);
}

} // namespace

std::optional<FakeTrayWatcher::ItemTexts> FakeTrayWatcher::first_item_texts() const
{
    return read_first_item(nullptr);
}

bool FakeTrayWatcher::click(const std::string& label) const
{
    ClickTarget target;
    const auto texts = read_first_item(&target);
    if (!texts)
        return false;
    // With equal labels the first from the top wins. Its position also picks the id from
    // target.ids, so both must come from the same read.
    const auto at = std::find(texts->labels.begin(), texts->labels.end(), label);
    if (at == texts->labels.end())
        return false;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (bus == nullptr)
        return false;
    // The arguments are the item's id, the event's name, its data, unused here, and a time of 0.
    GVariant* done = call_sync(bus, target.name, target.menu, "com.canonical.dbusmenu", "Event",
                               g_variant_new("(isvu)", target.ids[at - texts->labels.begin()],
                                             "clicked", g_variant_new_int32(0), 0u));
    if (done != nullptr)
        g_variant_unref(done);
    g_object_unref(bus);
    return done != nullptr;
}

std::optional<FakeTrayWatcher::ItemTexts>
FakeTrayWatcher::read_first_item(ClickTarget* target) const
{
    std::string name;
    std::string path = "/StatusNotifierItem";
    {
        // The registration is copied out and the lock released before any bus call: those wait for
        // the other program, and the service's thread needs the lock meanwhile.
        std::lock_guard lock(state_->mutex);
        if (state_->items.empty())
            return std::nullopt;
        // An item registers by its object path (the sender's name is then its bus name) or by
        // its bus name.
        if (state_->items.front().starts_with('/')) {
            name = state_->senders.front();
            path = state_->items.front();
        } else {
            name = state_->items.front();
        }
    }
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (bus == nullptr)
        return std::nullopt;
    std::optional<ItemTexts> out;
    GVariant* all = call_sync(bus, name, path, "org.freedesktop.DBus.Properties", "GetAll",
                              g_variant_new("(s)", "org.kde.StatusNotifierItem"));
    if (all != nullptr) {
        GVariant* properties = g_variant_get_child_value(all, 0);
        // Properties the item doesn't send leave these defaults. The pointers borrow from
        // `properties`, which is therefore released only after `menu` has had its last use.
        const char* title = "";
        const char* description = "";
        const char* menu = nullptr;
        (void)g_variant_lookup(properties, "Title", "&s", &title);
        (void)g_variant_lookup(properties, "IconAccessibleDesc", "&s", &description);
        (void)g_variant_lookup(properties, "Menu", "&o", &menu);
        ItemTexts texts{title, description, {}};
        // Asks for the tree from the root (id 0) to full depth (-1); an empty list of names means
        // all properties. An item without a menu path gives no layout, and so nullopt in the end.
        GVariant* layout =
            menu == nullptr
                ? nullptr
                : call_sync(bus, name, menu, "com.canonical.dbusmenu", "GetLayout",
                            g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
        if (layout != nullptr) {
            // The answer is a revision number followed by the layout, so the root item is child 1.
            GVariant* root = g_variant_get_child_value(layout, 1);
            collect_labels(root, texts.labels, target != nullptr ? &target->ids : nullptr);
            if (target != nullptr) {
                target->name = name;
                target->menu = menu;
            }
            g_variant_unref(root);
            g_variant_unref(layout);
            out = std::move(texts);
        }
        g_variant_unref(properties);
        g_variant_unref(all);
    }
    // The session connection is shared within the process; this releases only the reference taken
    // above.
    g_object_unref(bus);
    return out;
}

} // namespace kavre::test
