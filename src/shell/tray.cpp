#include "shell/gtk_shell.hpp"

#include "app/files.hpp"
#include "app/folders.hpp"
#include "app/log.hpp"
#include "app/tray.hpp"
#include "commands/core.hpp"

#include <array>

namespace kavre {

namespace {

constexpr std::array<const char*, 2> kTrayIcons = {"kavre-tray-idle", "kavre-tray-recording"};

// The status-notifier host loads icons by name from a folder on disk, so the two PNG files the
// program carries are written there (only when their bytes differ).
Result<std::filesystem::path> write_tray_icons()
{
    const std::filesystem::path folder = data_dir() / "icons";
    for (const char* name : kTrayIcons) {
        const std::string resource = std::string("/app/kavre/icons/") + name + ".png";
        GBytes* bytes =
            g_resources_lookup_data(resource.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
        if (bytes == nullptr)
            return box_formatted_error("the icon " + std::string(name) + " isn't in the program");
        // The size is known only once g_bytes_get_data has run: two statements, not one call.
        gsize size = 0;
        const auto* bytes_data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
        const std::string_view data(bytes_data, size);
        const auto target = folder / (std::string(name) + ".png");
        auto existing = read_file(target);
        Status written;
        if (!existing || *existing != data)
            written = write_file_atomically(target, data);
        g_bytes_unref(bytes);
        if (!written)
            return std::move(written).error();
    }
    return folder;
}

GtkWidget* menu_item(GtkWidget* menu, const char* text, bool enabled)
{
    GtkWidget* item = gtk_menu_item_new_with_label(text);
    gtk_widget_set_sensitive(item, enabled ? TRUE : FALSE);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    return item;
}

void on_menu_item(GtkMenuItem* item, gpointer core)
{
    const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "kavre-id"));
    if (id != nullptr)
        static_cast<Core*>(core)->lifecycle().on_tray_menu(id);
}

} // namespace

void GtkShell::build_tray(Core& core)
{
    core_ = &core;
    auto folder = write_tray_icons();
    if (!folder) {
        log_warn("couldn't create the tray icon: {}", folder.error().full_text());
        return;
    }
    GtkWidget* menu = gtk_menu_new();
    struct Item {
        const char* id;
        const char* text;
        bool enabled;
        bool separator_before;
    };
    constexpr std::array<Item, 5> kItems{{
        {"open", "Open kavre", true, false},
        {"status", "Not recording", false, true},
        {"watching", "Watch list is empty", false, false},
        {"check", "Check watch list now", true, false},
        {"quit", "Quit", true, true},
    }};
    GtkWidget* open_item = nullptr;
    for (const auto& item : kItems) {
        if (item.separator_before)
            gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
        GtkWidget* widget = menu_item(menu, item.text, item.enabled);
        g_object_set_data(G_OBJECT(widget), "kavre-id", const_cast<char*>(item.id));
        g_signal_connect(widget, "activate", G_CALLBACK(on_menu_item), &core);
        if (std::string_view(item.id) == "open")
            open_item = widget;
        else if (std::string_view(item.id) == "status")
            status_item_ = widget;
        else if (std::string_view(item.id) == "watching")
            watching_item_ = widget;
    }
    gtk_widget_show_all(menu);

    indicator_ =
        app_indicator_new_with_path("app.kavre.recorder", kTrayIcons[0],
                                    APP_INDICATOR_CATEGORY_APPLICATION_STATUS, folder->c_str());
    app_indicator_set_title(indicator_, "kavre by vuxo");
    app_indicator_set_menu(indicator_, GTK_MENU(menu));
    // No left click and no tooltip in the indicator protocol: the middle click opens the
    // window, and the title carries the tooltip's text.
    app_indicator_set_secondary_activate_target(indicator_, open_item);
    g_signal_connect(indicator_, APP_INDICATOR_SIGNAL_CONNECTION_CHANGED,
                     G_CALLBACK(+[](AppIndicator*, gboolean connected, gpointer self) {
                         static_cast<GtkShell*>(self)->on_tray_connection(connected != FALSE);
                     }),
                     this);
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
    has_tray_.store(true);
}

// The indicator reports a change of its host; only real changes are logged (a start without a
// host is reported once by the lifecycle, and the quit says nothing about the tray).
void GtkShell::on_tray_connection(bool connected)
{
    if (tray_connected_.exchange(connected) == connected)
        return;
    if (connected)
        log_info("tray shown by the desktop");
    else
        log_info("tray no longer shown: the status-notifier host went away");
    if (core_ != nullptr)
        core_->lifecycle().on_tray_host(connected);
}

void GtkShell::set_tray(TrayView view)
{
    post_to_main([this, view = std::move(view)] {
        if (indicator_ == nullptr)
            return;
        gtk_menu_item_set_label(GTK_MENU_ITEM(status_item_), view.status.c_str());
        gtk_menu_item_set_label(GTK_MENU_ITEM(watching_item_), view.watching.c_str());
        app_indicator_set_icon_full(indicator_, kTrayIcons[view.recording ? 1 : 0],
                                    view.status.c_str());
        app_indicator_set_title(indicator_, view.tooltip.c_str());
    });
}

} // namespace kavre
