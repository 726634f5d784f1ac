#include "os/opener.hpp"

#include <gio/gio.h>

#include <memory>
#include <string_view>

namespace kavre::os {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kVideoType = "video/mp4";
constexpr std::string_view kFolderType = "inode/directory";
// Long enough for a file manager that D-Bus starts on demand to come up.
constexpr int kShowItemsTimeoutMs = 10'000;

struct Unref {
    void operator()(gpointer p) const
    {
        if (p != nullptr)
            g_object_unref(p);
    }
};
template <class T> using GPtr = std::unique_ptr<T, Unref>;

std::string take_message(GError* error, std::string_view fallback)
{
    if (error == nullptr)
        return std::string(fallback);
    std::string text = error->message;
    g_error_free(error);
    return text;
}

std::string file_uri(const fs::path& path)
{
    GPtr<GFile> file(g_file_new_for_path(path.c_str()));
    gchar* uri = g_file_get_uri(file.get());
    std::string text = uri;
    g_free(uri);
    return text;
}

} // namespace

// The launch spawns without keeping the child: GLib's spawner forks twice, so the application
// is re-parented and reaped by the system, and it has no parent-death signal, so it outlives
// this process.
std::optional<std::string> launch_default_application(std::string_view type, const fs::path& path)
{
    const std::string content_type(type);
    GPtr<GAppInfo> app(g_app_info_get_default_for_type(content_type.c_str(), FALSE));
    if (!app)
        return "No application is registered as handling this file";
    GPtr<GFile> file(g_file_new_for_path(path.c_str()));
    GList files{file.get(), nullptr, nullptr};
    GError* error = nullptr;
    if (g_app_info_launch(app.get(), &files, nullptr, &error))
        return std::nullopt;
    return take_message(error, "the application couldn't be started");
}

namespace {

std::optional<std::string> show_items(const fs::path& path)
{
    GError* error = nullptr;
    // A connection of its own for each call: the shared bus object would tie later calls to the
    // bus that was current on first use.
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (address == nullptr)
        return take_message(error, "no session bus");
    GPtr<GDBusConnection> bus(g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error));
    g_free(address);
    if (!bus)
        return take_message(error, "couldn't connect to the session bus");
    const std::string uri = file_uri(path);
    const gchar* uris[] = {uri.c_str(), nullptr};
    GVariant* reply = g_dbus_connection_call_sync(
        bus.get(), "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
        "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr,
        G_DBUS_CALL_FLAGS_NONE, kShowItemsTimeoutMs, nullptr, &error);
    g_dbus_connection_close_sync(bus.get(), nullptr, nullptr);
    if (reply == nullptr)
        return take_message(error, "the file manager didn't answer");
    g_variant_unref(reply);
    return std::nullopt;
}

class DesktopOpener final : public Opener {
public:
    std::optional<std::string> play_video(const fs::path& file) override
    {
        return launch_default_application(kVideoType, file);
    }

    std::optional<std::string> reveal(const fs::path& path) override
    {
        if (!show_items(path))
            return std::nullopt;
        std::error_code ec;
        const fs::path folder = fs::is_directory(path, ec) ? path : path.parent_path();
        return launch_default_application(kFolderType, folder);
    }
};

} // namespace

Opener& desktop_opener()
{
    static DesktopOpener opener;
    return opener;
}

} // namespace kavre::os
