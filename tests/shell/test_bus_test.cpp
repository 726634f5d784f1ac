// The shell tests' session bus starts nothing of the machine: the bus these tests run on can
// activate no name at all, and a bus started with the same configuration ignores a service file
// in a folder that the machine's own session configuration reads (where a notification daemon
// puts its own), which a bus of the machine's configuration does start.
#include "shell_support.hpp"
#include "support/temp_dir.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kavre {
namespace {

namespace fs = std::filesystem;

constexpr const char* kNotifications = "org.freedesktop.Notifications";

// The names the session bus of this process can start.
std::vector<std::string> activatable_names()
{
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (bus == nullptr)
        return {"(no session bus)"};
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "ListActivatableNames", nullptr, G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, 10'000,
        nullptr, nullptr);
    std::vector<std::string> names;
    if (reply == nullptr) {
        names.emplace_back("(no answer)");
    } else {
        GVariantIter* iter = nullptr;
        const char* name = nullptr;
        g_variant_get(reply, "(as)", &iter);
        while (g_variant_iter_next(iter, "&s", &name))
            names.emplace_back(name);
        g_variant_iter_free(iter);
        g_variant_unref(reply);
    }
    g_object_unref(bus);
    return names;
}

TEST(ShellTestBus, TheTestsBusCanStartNothing)
{
    // The bus itself is the one name every bus lists.
    EXPECT_EQ(activatable_names(), std::vector<std::string>{"org.freedesktop.DBus"});
}

// A notification service of the machine, planted in the XDG data folder that a session bus
// of the machine's configuration reads: when started, it leaves a mark and fails (so the bus
// answers at once instead of waiting for the name).
struct PlantedService {
    PlantedService()
    {
        test::write_text(dir / "bin/notifier",
                         "#!/bin/sh\ntouch '" + started().string() + "'\nexit 1\n");
        fs::permissions(dir / "bin/notifier", fs::perms::owner_all);
        test::write_text(dir / "share/dbus-1/services/org.example.Notifier.service",
                         std::string("[D-BUS Service]\nName=") + kNotifications +
                             "\nExec=" + (dir / "bin/notifier").string() + "\n");
    }

    [[nodiscard]] fs::path started() const { return dir / "started"; }

    // Asks a new bus, started by dbus-run-session with `config_args`, to start the service;
    // the answer as dbus-send prints it.
    std::string ask(const std::vector<std::string>& config_args) const
    {
        std::vector<std::string> args = config_args;
        args.insert(args.end(),
                    {"--", "dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                     "/org/freedesktop/DBus", "org.freedesktop.DBus.StartServiceByName",
                     "string:" + std::string(kNotifications), "uint32:0"});
        const auto share = (dir / "share").string();
        test::Program run("dbus-run-session", args,
                          test::environment({{"XDG_DATA_HOME", share}, {"XDG_DATA_DIRS", share}}));
        (void)run.wait_exit();
        return run.output();
    }

    test::TempDir dir;
};

TEST(ShellTestBus, ABusOfTheTestsConfigurationStartsNoServiceOfTheMachine)
{
    PlantedService service;
    const std::string answer = service.ask({"--config-file=" KAVRE_TEST_BUS_CONFIG});
    EXPECT_NE(answer.find("org.freedesktop.DBus.Error.ServiceUnknown"), std::string::npos)
        << answer;
    EXPECT_FALSE(fs::exists(service.started())) << answer;

    // The same request on a bus of the machine's own session configuration starts it: the
    // planted file is where a daemon's own would be.
    const std::string machine = service.ask({});
    EXPECT_TRUE(fs::exists(service.started())) << machine;
}

} // namespace
} // namespace kavre
