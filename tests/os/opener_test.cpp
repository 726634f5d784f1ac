#include "os/opener.hpp"

#include "app/async.hpp"
#include "app/process.hpp"
#include "support/temp_dir.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <thread>

namespace kavre {
namespace {

namespace fs = std::filesystem;

// GLib reads the XDG folders once per process, so every test of this file shares one desktop:
// a player for video/mp4 and a file manager for folders, each a script that writes its argument
// to a file, made the defaults by mimeapps.list, with no system applications in sight.
class TestDesktop : public ::testing::Environment {
public:
    // The bus address set here leads nowhere, so a test that starts no bus of its own finds none
    // instead of reaching the session of whoever runs the tests.
    void SetUp() override
    {
        const fs::path apps = root() / "data/applications";
        fs::create_directories(apps);
        fs::create_directories(root() / "config");
        fs::create_directories(root() / "system");
        for (const char* name : {"player", "folders"}) {
            const fs::path script = root() / (std::string(name) + ".sh");
            // The script writes to a temporary name and renames it, because wait_for_output reads
            // the file as soon as it exists and must not catch it half written.
            test::write_text(
                script,
                "#!/bin/sh\nprintf '%s' \"$1\" > \"$0.out.tmp\" && mv \"$0.out.tmp\" \"$0.out\"\n");
            fs::permissions(script, fs::perms::owner_all);
        }
        test::write_text(apps / "kavre-test-player.desktop",
                         "[Desktop Entry]\nType=Application\nName=Test player\nExec=" +
                             (root() / "player.sh").string() + " %f\nMimeType=video/mp4;\n");
        test::write_text(apps / "kavre-test-folders.desktop",
                         "[Desktop Entry]\nType=Application\nName=Test folders\nExec=" +
                             (root() / "folders.sh").string() + " %f\nMimeType=inode/directory;\n");
        test::write_text(root() / "config/mimeapps.list",
                         "[Default Applications]\nvideo/mp4=kavre-test-player.desktop\n"
                         "inode/directory=kavre-test-folders.desktop\n");
        ::setenv("XDG_DATA_HOME", (root() / "data").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (root() / "config").c_str(), 1);
        ::setenv("XDG_DATA_DIRS", (root() / "system").c_str(), 1);
        ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/kavre-test-bus", 1);
    }

    static fs::path root()
    {
        // Made on first use and kept until the process exits, so SetUp and the helpers that look
        // for output agree on one folder.
        static test::TempDir dir;
        return dir.path();
    }
};

// Registered during static initialization, so SetUp runs before any test. GoogleTest takes
// ownership of the object; it must not be deleted here.
const auto* const kDesktop = ::testing::AddGlobalTestEnvironment(new TestDesktop);

// The text a script wrote, waiting up to 10 s for it.
std::optional<std::string> wait_for_output(const std::string& script)
{
    const fs::path out = TestDesktop::root() / (script + ".sh.out");
    for (int i = 0; i < 1000; ++i) {
        if (fs::exists(out)) {
            std::ifstream in(out);
            std::string text((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
            // Removed once read, so a later wait for the same script can't be answered by an
            // earlier launch.
            fs::remove(out);
            return text;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::nullopt;
}

// Children of this process that have ended and were never reaped.
int zombie_children()
{
    int zombies = 0;
    DIR* proc = ::opendir("/proc");
    while (dirent* e = ::readdir(proc)) {
        // Entries of /proc that aren't processes, and processes that ended meanwhile, yield no
        // line here and are skipped.
        std::ifstream stat(fs::path("/proc") / e->d_name / "stat");
        std::string line;
        if (!std::getline(stat, line))
            continue;
        // The command name stands in parentheses and may itself hold spaces or parentheses, so
        // parsing starts after the last one: "42 (a) b) Z 7" leaves " Z 7", state Z and parent 7.
        const auto close = line.rfind(')');
        if (close == std::string::npos)
            continue;
        char state = 0;
        int ppid = 0;
        if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &ppid) == 2 &&
            ppid == ::getpid() && state == 'Z')
            ++zombies;
    }
    ::closedir(proc);
    return zombies;
}

TEST(Opener, PlaysWithTheDefaultVideoApplicationAndLeavesNoZombie)
{
    test::TempDir dir;
    // The content says HTML: only the type the program asks for decides the application.
    test::write_text(dir / "a film.mp4", "<html><body>not a video</body></html>");
    ASSERT_EQ(os::desktop_opener().play_video(dir / "a film.mp4"), std::nullopt);
    // The path holds a space on purpose: it has to reach the script whole, as its first argument.
    EXPECT_EQ(wait_for_output("player"), (dir / "a film.mp4").string());
    EXPECT_EQ(zombie_children(), 0);
}

TEST(Opener, ATypeWithoutADefaultApplicationGivesGiosText)
{
    test::TempDir dir;
    test::write_text(dir / "a.bin", "x");
    EXPECT_EQ(os::launch_default_application("application/x-kavre-nothing", dir / "a.bin"),
              "No application is registered as handling this file");
}

// A private session bus on which this test owns org.freedesktop.FileManager1 and records the
// items it is asked to show. Its GDBus connection runs on a thread of its own.
class FileManagerOnBus {
public:
    // Returns only once serve() has reported success or failure, so the caller can check owned()
    // straight away. If the daemon can't be spawned, no thread is started and owned() stays false.
    explicit FileManagerOnBus(const fs::path& dir) : address_("unix:path=" + (dir / "bus").string())
    {
        test::write_text(
            dir / "bus.conf",
            R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>)" + address_ +
                R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)");
        // Without forking, the daemon stays the very child that daemon_ holds.
        auto child =
            spawn_on(runtime_.executor(),
                     Command("dbus-daemon", {"--config-file=" + (dir / "bus.conf").string(),
                                             "--nofork", "--nopidfile"}));
        if (!child) {
            ADD_FAILURE() << child.error().full_text();
            return;
        }
        daemon_ = std::move(child).value();
        // The socket file shows that the daemon is listening; the wait ends after about 5 s (500
        // times 10 ms). If it never appears, connecting in serve() fails and owned() is false.
        for (int i = 0; i < 500 && !fs::exists(dir / "bus"); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
        thread_ = std::thread([this] { serve(); });
        std::unique_lock lock(mutex_);
        // This wait has no time limit, so serve() must set owned_ on every path before it enters
        // its loop or returns.
        ready_.wait(lock, [this] { return owned_.has_value(); });
    }

    ~FileManagerOnBus()
    {
        if (thread_.joinable()) {
            // The quit is handed to the loop's own context, to run where the loop runs. The join
            // must follow before any member goes away, since serve() uses them until its end.
            g_main_context_invoke(
                context_,
                [](gpointer loop) -> gboolean {
                    g_main_loop_quit(static_cast<GMainLoop*>(loop));
                    return G_SOURCE_REMOVE;
                },
                loop_);
            thread_.join();
        }
        ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/kavre-test-bus", 1);
    }

    [[nodiscard]] bool owned() const { return owned_.value_or(false); }
    [[nodiscard]] std::vector<std::string> shown() const
    {
        std::lock_guard lock(mutex_);
        return shown_;
    }

private:
    void serve()
    {
        context_ = g_main_context_new();
        // GDBus delivers method calls to the context that is the thread's default when the object
        // is registered. Without this push they would go to the global context, which nothing here
        // runs.
        g_main_context_push_thread_default(context_);
        loop_ = g_main_loop_new(context_, FALSE);
        GError* error = nullptr;
        GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
            address_.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        bool ok = bus != nullptr;
        if (ok) {
            GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(
                "<node><interface name='org.freedesktop.FileManager1'>"
                "<method name='ShowItems'><arg type='as' direction='in'/>"
                "<arg type='s' direction='in'/></method></interface></node>",
                nullptr);
            static const GDBusInterfaceVTable vtable = {
                [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                   GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self) {
                    auto* me = static_cast<FileManagerOnBus*>(self);
                    if (std::string_view(method) == "ShowItems") {
                        GVariantIter* uris = nullptr;
                        const gchar* startup = nullptr;
                        // The iterator is allocated for us and freed below; the "&s" strings point
                        // into the parameters and must not be freed.
                        g_variant_get(parameters, "(as&s)", &uris, &startup);
                        const gchar* uri = nullptr;
                        std::lock_guard lock(me->mutex_);
                        while (g_variant_iter_loop(uris, "&s", &uri))
                            me->shown_.emplace_back(uri);
                        g_variant_iter_free(uris);
                    }
                    // Sent after the items are stored, so a caller that waits for the reply finds
                    // them in shown(). The method has no results, hence the null value.
                    g_dbus_method_invocation_return_value(invocation, nullptr);
                },
                nullptr,
                nullptr,
                {}};
            // The object is registered before the name is requested, so whoever sees the name
            // taken finds the object already answering.
            ok = g_dbus_connection_register_object(bus, "/org/freedesktop/FileManager1",
                                                   node->interfaces[0], &vtable, this, nullptr,
                                                   nullptr) != 0;
            g_dbus_node_info_unref(node);
            GVariant* reply = g_dbus_connection_call_sync(
                bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                "RequestName", g_variant_new("(su)", "org.freedesktop.FileManager1", 4u), nullptr,
                G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
            ok = ok && reply != nullptr;
            if (reply != nullptr)
                g_variant_unref(reply);
        }
        {
            std::lock_guard lock(mutex_);
            owned_ = ok;
        }
        ready_.notify_all();
        // After a failure the loop is skipped and the thread goes straight to its cleanup.
        if (ok)
            g_main_loop_run(loop_);
        if (bus != nullptr) {
            g_dbus_connection_close_sync(bus, nullptr, nullptr);
            g_object_unref(bus);
        }
        if (error != nullptr)
            g_error_free(error);
        g_main_loop_unref(loop_);
        g_main_context_pop_thread_default(context_);
        g_main_context_unref(context_);
    }

    std::string address_;
    // Declared before daemon_, so it is destroyed after the child that was spawned on its
    // executor.
    Runtime runtime_{1};
    std::optional<Child> daemon_;
    std::thread thread_;
    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    mutable std::mutex mutex_;
    std::condition_variable ready_;
    // Empty until serve() has an outcome, which is what the constructor waits for; afterwards it
    // tells whether the setup worked.
    std::optional<bool> owned_;
    std::vector<std::string> shown_;
};

TEST(Opener, RevealAsksTheFileManagerOnTheSessionBusElseOpensTheFolder)
{
    test::TempDir dir;
    test::write_text(dir / "Chan/a b.mp4", "x");
    {
        FileManagerOnBus manager(dir.path());
        ASSERT_TRUE(manager.owned());
        ASSERT_EQ(os::desktop_opener().reveal(dir / "Chan/a b.mp4"), std::nullopt);
        // The file manager is given a URI, not a path, so the space in the name arrives as %20.
        EXPECT_EQ(manager.shown(),
                  std::vector<std::string>{"file://" + (dir / "Chan/a%20b.mp4").string()});
        // The folder's application must not have been started as well.
        EXPECT_FALSE(fs::exists(TestDesktop::root() / "folders.sh.out"));
    }
    // No file manager on the bus (and no bus at all): the folder opens with its application.
    ASSERT_EQ(os::desktop_opener().reveal(dir / "Chan/a b.mp4"), std::nullopt);
    EXPECT_EQ(wait_for_output("folders"), (dir / "Chan").string());
    // A folder is opened itself, not its parent: the file inside Chan and Chan alone both lead to
    // Chan.
    ASSERT_EQ(os::desktop_opener().reveal(dir / "Chan"), std::nullopt);
    EXPECT_EQ(wait_for_output("folders"), (dir / "Chan").string());
}

} // namespace
} // namespace kavre
