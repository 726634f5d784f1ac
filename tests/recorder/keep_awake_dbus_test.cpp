// The D-Bus inhibitors against a fake portal and a fake login1, each on a private dbus-daemon.
#include "os/keep_awake.hpp"

#include "app/process.hpp"
#include "support/run.hpp"
#include "support/temp_dir.hpp"
#include "support/tools_fixture.hpp"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

namespace kavre {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A bus of its own: no service directories, so nothing real is ever activated on it.
class PrivateBus {
public:
    // Starts the daemon and waits for the address it prints, which can't be known earlier because
    // the daemon picks the socket's name. If it can't be started, the test is failed and the
    // address stays empty.
    explicit PrivateBus(const test::TempDir& dir, std::string_view name)
    {
        const fs::path config = dir / (std::string(name) + ".conf");
        test::write_text(config,
                         "<busconfig><type>session</type><listen>unix:tmpdir=/tmp</listen>"
                         "<auth>EXTERNAL</auth><policy context=\"default\">"
                         "<allow send_destination=\"*\" eavesdrop=\"true\"/>"
                         "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>");
        Command cmd("dbus-daemon",
                    {"--config-file=" + config.string(), "--nofork", "--print-address=1"});
        cmd.in = Stdio::Null;
        cmd.err = Stdio::Null;
        auto child = spawn_on(runtime_.executor(), std::move(cmd));
        if (!child) {
            ADD_FAILURE() << "dbus-daemon: " << child.error().full_text();
            return;
        }
        child_ = std::move(child).value();
        address_ = test::run_value(runtime_.executor(), first_line(&child_->stdout_pipe()), 10s);
        EXPECT_FALSE(address_.empty());
    }
    [[nodiscard]] const std::string& address() const { return address_; }

private:
    // A missing line becomes an empty string, which the constructor's check then reports.
    static Task<std::string> first_line(PipeReader* pipe)
    {
        auto line = co_await pipe->read_line();
        co_return line.value_or("");
    }

    // Declared before child_ and so destroyed after it: the child was spawned on this runtime's
    // executor.
    Runtime runtime_{1};
    std::optional<Child> child_;
    std::string address_;
};

// A service on a bus, answering on a thread of its own.
class FakeService {
public:
    // Returns once run() is serving or has given up, so a test can call the service straight away.
    // The thread starts in the body because it uses members declared after thread_.
    FakeService(const std::string& address, std::string name, std::string path, std::string xml)
    {
        thread_ = std::thread([=, this] { run(address, name, path, xml); });
        std::unique_lock lock(mutex_);
        ready_cv_.wait(lock, [&] { return ready_; });
    }
    ~FakeService()
    {
        // The quit goes through the service's own context, so it waits for the loop to run: a
        // g_main_loop_quit before g_main_loop_run begins is lost, and the join would never end.
        if (loop_) {
            g_main_context_invoke(
                context_,
                +[](gpointer loop) -> gboolean {
                    g_main_loop_quit(static_cast<GMainLoop*>(loop));
                    return G_SOURCE_REMOVE;
                },
                loop_);
        }
        thread_.join();
    }

    // Guards calls, pipe_read and ready_, which the service thread writes. A test must hold it
    // while it reads the first two.
    std::mutex mutex_;
    std::vector<std::string> calls; // "Method(args)" as GVariant prints them
    int pipe_read = -1;             // the fake logind's end of the lock

private:
    void run(const std::string& address, const std::string& name, const std::string& path,
             const std::string& xml)
    {
        GMainContext* context = g_main_context_new();
        // GDBus hands an object's calls to the context that was the thread default when the object
        // was registered. Without this push first, the loop below would not see them.
        g_main_context_push_thread_default(context);
        GDBusConnection* c = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        if (c == nullptr) {
            ADD_FAILURE() << "can't reach the private bus at " << address;
            {
                // Ready is reported on failure too, or the constructor would wait for ever. loop_
                // stays null, so the destructor skips the quit and just joins.
                std::lock_guard lock(mutex_);
                ready_ = true;
            }
            ready_cv_.notify_all();
            g_main_context_pop_thread_default(context);
            g_main_context_unref(context);
            return;
        }
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml.c_str(), nullptr);
        static const GDBusInterfaceVTable vtable{&FakeService::on_call, nullptr, nullptr, {}};
        // The first interface goes on the service's own path and a later one on that path with
        // /request/1 added, which is the path on_call hands out.
        for (int i = 0; node->interfaces[i] != nullptr; ++i) {
            const std::string object = i == 0 ? path : path + "/request/1";
            g_dbus_connection_register_object(c, object.c_str(), node->interfaces[i], &vtable, this,
                                              nullptr, nullptr);
        }
        // The name is requested after the objects are in place, so a caller that finds the name
        // also finds what it calls.
        GVariant* owned = g_dbus_connection_call_sync(
            c, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "RequestName", g_variant_new("(su)", name.c_str(), 0u), nullptr, G_DBUS_CALL_FLAGS_NONE,
            5000, nullptr, nullptr);
        if (owned)
            g_variant_unref(owned);
        context_ = context;
        loop_ = g_main_loop_new(context, FALSE);
        {
            // context_ and loop_ are set before this lock is taken, so the constructor's wait
            // makes them visible to the destructor, which reads them without the lock.
            std::lock_guard lock(mutex_);
            ready_ = true;
        }
        ready_cv_.notify_all();
        g_main_loop_run(loop_);
        g_main_loop_unref(loop_);
        g_dbus_node_info_unref(node);
        g_object_unref(c);
        g_main_context_pop_thread_default(context);
        g_main_context_unref(context);
    }

    // Runs on the service thread. The call is recorded before it is answered, so a caller that has
    // its reply can count on finding the call in the list.
    static void on_call(GDBusConnection*, const gchar*, const gchar* object, const gchar*,
                        const gchar* method, GVariant* params, GDBusMethodInvocation* invocation,
                        gpointer self_ptr)
    {
        auto* self = static_cast<FakeService*>(self_ptr);
        // FALSE leaves out type annotations, so a uint32 of 4 prints as 4. The parameters are a
        // tuple, so a call without arguments gives "Close()".
        gchar* printed = g_variant_print(params, FALSE);
        {
            std::lock_guard lock(self->mutex_);
            self->calls.push_back(std::string(method) + printed);
        }
        g_free(printed);
        const std::string m = method;
        // Both services name their method Inhibit; four string arguments mark the login1 one.
        if (m == "Inhibit" && g_variant_is_of_type(params, G_VARIANT_TYPE("(ssss)"))) {
            int fds[2];
            EXPECT_EQ(::pipe(fds), 0);
            {
                std::lock_guard lock(self->mutex_);
                self->pipe_read = fds[0];
            }
            // The list takes over the write end and closes it when its last reference goes, after
            // the reply is sent. The caller's copy is then what keeps the pipe open, and the test
            // polls for its end.
            GUnixFDList* list = g_unix_fd_list_new_from_array(&fds[1], 1);
            // The 0 is an index into the descriptor list, not a descriptor.
            g_dbus_method_invocation_return_value_with_unix_fd_list(invocation,
                                                                    g_variant_new("(h)", 0), list);
            g_object_unref(list);
        } else if (m == "Inhibit") {
            const std::string request = std::string(object) + "/request/1";
            g_dbus_method_invocation_return_value(invocation,
                                                  g_variant_new("(o)", request.c_str()));
        } else {
            g_dbus_method_invocation_return_value(invocation, nullptr);
        }
    }

    std::thread thread_;
    GMainContext* context_ = nullptr; // the service thread's; set with loop_
    GMainLoop* loop_ = nullptr;
    std::condition_variable ready_cv_;
    bool ready_ = false;
};

// The order matters: run() puts the first interface on the portal's path and the second on the
// request's.
constexpr const char* kPortalXml =
    "<node><interface name='org.freedesktop.portal.Inhibit'><method name='Inhibit'>"
    "<arg type='s' direction='in'/><arg type='u' direction='in'/>"
    "<arg type='a{sv}' direction='in'/><arg type='o' direction='out'/></method></interface>"
    "<interface name='org.freedesktop.portal.Request'><method name='Close'/></interface></node>";
constexpr const char* kLogindXml =
    "<node><interface name='org.freedesktop.login1.Manager'><method name='Inhibit'>"
    "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='s' direction='in'/>"
    "<arg type='s' direction='in'/><arg type='h' direction='out'/></method></interface></node>";

// Member order is the order of work: the folder takes both configurations, and a bus needs its
// address before a variable can carry it. In destruction the variables go before the daemons.
struct Buses {
    test::TempDir dir;
    PrivateBus session{dir, "session"};
    PrivateBus system{dir, "system"};
    test::ScopedEnv session_env{"DBUS_SESSION_BUS_ADDRESS", session.address()};
    test::ScopedEnv system_env{"DBUS_SYSTEM_BUS_ADDRESS", system.address()};
};

// Both services are up, so the empty logind list at the end shows that the portal is preferred and
// login1 isn't asked as well.
TEST(SleepInhibitor, ThePortalHoldsSuspendOffUntilTheRequestIsClosed)
{
    Buses buses;
    FakeService portal(buses.session.address(), "org.freedesktop.portal.Desktop",
                       "/org/freedesktop/portal/desktop", kPortalXml);
    FakeService logind(buses.system.address(), "org.freedesktop.login1", "/org/freedesktop/login1",
                       kLogindXml);
    os::InhibitOutcome held = os::inhibit_sleep("Recording a live stream");
    ASSERT_TRUE(held.hold) << held.failure;
    EXPECT_EQ(held.via, "portal");
    held.hold.reset();
    // Read with no wait after the reset, so dropping the hold must not return before the service
    // has recorded Close.
    std::lock_guard lock(portal.mutex_);
    ASSERT_EQ(portal.calls.size(), 2u);
    EXPECT_EQ(portal.calls[0], "Inhibit('', 4, {'reason': <'Recording a live stream'>})");
    EXPECT_EQ(portal.calls[1], "Close()");
    EXPECT_TRUE(logind.calls.empty());
}

TEST(SleepInhibitor, WithoutAPortalLogindsDescriptorIsTheLock)
{
    Buses buses;
    FakeService logind(buses.system.address(), "org.freedesktop.login1", "/org/freedesktop/login1",
                       kLogindXml);
    os::InhibitOutcome held = os::inhibit_sleep("Recording a live stream");
    ASSERT_TRUE(held.hold) << held.failure;
    EXPECT_EQ(held.via, "logind");
    int lock_end = -1;
    {
        std::lock_guard lock(logind.mutex_);
        ASSERT_EQ(logind.calls.size(), 1u);
        EXPECT_EQ(logind.calls[0], "Inhibit('idle', 'Kavre', 'Recording a live stream', 'block')");
        lock_end = logind.pipe_read;
    }
    // The fake's end sees the lock end only when the hold goes.
    pollfd p{lock_end, POLLIN, 0};
    // A zero timeout asks for the state now: 0 means that nothing was written and a write end is
    // still open.
    EXPECT_EQ(::poll(&p, 1, 0), 0);
    held.hold.reset();
    // Closing the last write end raises a hangup, which poll reports though only POLLIN was asked
    // for. The read of 0 bytes then confirms end of file rather than data.
    EXPECT_EQ(::poll(&p, 1, 5000), 1);
    char c;
    EXPECT_EQ(::read(lock_end, &c, 1), 0);
    ::close(lock_end);
}

// Two ways to fail: first the buses answer but nobody owns either name, then the addresses lead
// nowhere and no connection can be made.
TEST(SleepInhibitor, NeitherAnsweringGivesTheReasons)
{
    Buses buses;
    os::InhibitOutcome held = os::inhibit_sleep("Recording a live stream");
    EXPECT_FALSE(held.hold);
    EXPECT_NE(held.failure.find("portal: "), std::string::npos);
    EXPECT_NE(held.failure.find("; logind: "), std::string::npos);

    test::ScopedEnv gone("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus");
    test::ScopedEnv gone_too("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/bus");
    EXPECT_FALSE(os::inhibit_sleep("x").hold);
}

} // namespace
} // namespace kavre
