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
// How long after the watcher is seen an indicator must have found it, and how often a missed
// one is replaced.
constexpr guint kTrayMissCheckMs = 1500;
constexpr int kTrayRebuilds = 3;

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
    // The notification server may have answered before the core was there to hear it.
    core.lifecycle().on_notification_server(notifier_.server());
    auto folder = write_tray_icons();
    if (!folder) {
        log_warn("couldn't create the tray icon: {}", folder.error().full_text());
        return;
    }
    icon_folder_ = folder->string();
    // The indicator library gets its own session-bus connection and, apart from it, hears
    // whether the desktop's watcher exists; if the watcher's answer comes first it never shows
    // the icon. With the connection made here both answers are immediate, and should the icon
    // still miss the watcher, watch_tray_host sets it up again.
    GError* error = nullptr;
    tray_bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (error != nullptr)
        g_error_free(error);
    const std::string title = std::string(kTrayName);
    make_indicator(kTrayIcons[0], title.c_str(), "Not recording", "Watch list is empty", {});
    has_tray_.store(true);
    watch_tray_host();
}

namespace {

// The items of one action on the recordings: a plain item on the one recording, or an item with
// a submenu naming each when there are several; none without recordings.
void add_recording_action(GtkWidget* menu, const char* text, std::string_view prefix,
                          const std::vector<TrayRecording>& recordings, gpointer core)
{
    if (recordings.empty())
        return;
    const auto connect = [core, prefix](GtkWidget* widget, const std::string& id) {
        g_object_set_data_full(G_OBJECT(widget), "kavre-id",
                               g_strdup((std::string(prefix) + id).c_str()), g_free);
        g_signal_connect(widget, "activate", G_CALLBACK(on_menu_item), core);
    };
    GtkWidget* item = menu_item(menu, text, true);
    if (recordings.size() == 1) {
        connect(item, recordings.front().id);
        return;
    }
    GtkWidget* submenu = gtk_menu_new();
    for (const auto& recording : recordings)
        connect(menu_item(submenu, recording.name.c_str(), true), recording.id);
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), submenu);
}

} // namespace

// A fresh menu for each indicator, and for each change of the recordings it acts on: the
// indicator library keeps its own records on the menu's items.
GtkWidget* GtkShell::build_tray_menu(const char* status, const char* watching,
                                     const std::string& unfinished, GtkWidget*& open_item)
{
    GtkWidget* menu = gtk_menu_new();
    struct Item {
        const char* id;
        const char* text;
        bool enabled;
        bool separator_before;
    };
    const std::string open = "Open " + std::string(kTrayName);
    // The "didn't finish" item leads the status lines: choosing it shows the Library.
    const std::array<Item, 6> items{{
        {"open", open.c_str(), true, false},
        {"unfinished", unfinished.c_str(), true, true},
        {"status", status, false, false},
        {"watching", watching, false, false},
        {"check", "Check watch list now", true, false},
        {"quit", "Quit", true, true},
    }};
    open_item = nullptr;
    for (const auto& item : items) {
        if (item.separator_before)
            gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
        if (std::string_view(item.id) == "check") {
            add_recording_action(menu, "Mark this moment", kTrayMarkPrefix, tray_recordings_,
                                 core_);
            add_recording_action(menu, tray_last_minutes_.c_str(), kTrayLastMinutesPrefix,
                                 tray_recordings_, core_);
        }
        GtkWidget* widget = menu_item(menu, item.text, item.enabled);
        g_object_set_data(G_OBJECT(widget), "kavre-id", const_cast<char*>(item.id));
        g_signal_connect(widget, "activate", G_CALLBACK(on_menu_item), core_);
        if (std::string_view(item.id) == "open")
            open_item = widget;
        else if (std::string_view(item.id) == "status")
            status_item_ = widget;
        else if (std::string_view(item.id) == "watching")
            watching_item_ = widget;
        else if (std::string_view(item.id) == "unfinished")
            unfinished_item_ = widget;
    }
    gtk_widget_show_all(menu);
    gtk_widget_set_visible(unfinished_item_, unfinished.empty() ? FALSE : TRUE);
    return menu;
}

void GtkShell::make_indicator(const char* icon, const char* title, const char* status,
                              const char* watching, const std::string& unfinished)
{
    GtkWidget* open_item = nullptr;
    GtkWidget* menu = build_tray_menu(status, watching, unfinished, open_item);

    indicator_ = app_indicator_new_with_path("app.kavre.recorder", icon,
                                             APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                             icon_folder_.c_str());
    app_indicator_set_title(indicator_, title);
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
}

// An indicator that missed the watcher never makes its proxy for it, so its "connected"
// property stays false while the watcher is there. It is checked a while after the watcher is
// seen, and replaced a few times at most.
void GtkShell::watch_tray_host()
{
    if (tray_bus_ == nullptr)
        return;
    const auto appeared = +[](GDBusConnection*, const gchar*, const gchar*, gpointer self) {
        static_cast<GtkShell*>(self)->tray_host_seen_ = true;
        static_cast<GtkShell*>(self)->check_tray_later();
    };
    const auto vanished = +[](GDBusConnection*, const gchar*, gpointer self) {
        static_cast<GtkShell*>(self)->tray_host_seen_ = false;
    };
    tray_watch_ = g_bus_watch_name_on_connection(tray_bus_, "org.kde.StatusNotifierWatcher",
                                                 G_BUS_NAME_WATCHER_FLAGS_NONE, appeared, vanished,
                                                 this, nullptr);
}

void GtkShell::check_tray_later()
{
    if (tray_check_ != 0)
        g_source_remove(tray_check_);
    tray_check_ = g_timeout_add(
        kTrayMissCheckMs,
        +[](gpointer self) -> gboolean {
            auto* shell = static_cast<GtkShell*>(self);
            shell->tray_check_ = 0;
            shell->check_tray_missed();
            return G_SOURCE_REMOVE;
        },
        this);
}

void GtkShell::check_tray_missed()
{
    if (indicator_ == nullptr || !tray_host_seen_ || tray_connected_.load())
        return;
    gboolean connected = FALSE;
    g_object_get(indicator_, "connected", &connected, nullptr);
    if (connected != FALSE || tray_rebuilds_ >= kTrayRebuilds)
        return;
    ++tray_rebuilds_;
    log_warn("tray: the icon missed the desktop's status-notifier watcher; setting it up again");
    const std::string icon = app_indicator_get_icon(indicator_);
    const char* title = app_indicator_get_title(indicator_);
    const std::string title_text = title != nullptr ? title : "";
    const std::string status = gtk_menu_item_get_label(GTK_MENU_ITEM(status_item_));
    const std::string watching = gtk_menu_item_get_label(GTK_MENU_ITEM(watching_item_));
    const std::string unfinished = gtk_widget_get_visible(unfinished_item_) != FALSE
                                       ? gtk_menu_item_get_label(GTK_MENU_ITEM(unfinished_item_))
                                       : "";
    // A missed indicator holds a reference to itself, so it is disposed by hand: that takes
    // its object off the bus, where the new one puts its own at the same path.
    g_signal_handlers_disconnect_by_data(indicator_, this);
    g_object_run_dispose(G_OBJECT(indicator_));
    g_object_unref(indicator_);
    make_indicator(icon.c_str(), title_text.c_str(), status.c_str(), watching.c_str(), unfinished);
    check_tray_later();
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
    emit_desktop_facts();
}

void GtkShell::set_tray(TrayView view)
{
    post_to_main([this, view = std::move(view)] {
        if (indicator_ == nullptr)
            return;
        const bool items_changed =
            view.recordings != tray_recordings_ ||
            (!view.recordings.empty() && view.last_minutes != tray_last_minutes_);
        tray_last_minutes_ = view.last_minutes;
        if (items_changed) {
            // The recordings' items changed: a new menu carries them.
            tray_recordings_ = view.recordings;
            GtkWidget* open_item = nullptr;
            GtkWidget* menu = build_tray_menu(view.status.c_str(), view.watching.c_str(),
                                              view.unfinished, open_item);
            app_indicator_set_menu(indicator_, GTK_MENU(menu));
            app_indicator_set_secondary_activate_target(indicator_, open_item);
        }
        gtk_menu_item_set_label(GTK_MENU_ITEM(status_item_), view.status.c_str());
        gtk_menu_item_set_label(GTK_MENU_ITEM(watching_item_), view.watching.c_str());
        gtk_menu_item_set_label(GTK_MENU_ITEM(unfinished_item_), view.unfinished.c_str());
        gtk_widget_set_visible(unfinished_item_, view.unfinished.empty() ? FALSE : TRUE);
        // The title alone carries the status line: a host that shows the icon's description
        // beside the title would show the line twice.
        app_indicator_set_icon_full(indicator_, kTrayIcons[view.recording ? 1 : 0], "");
        app_indicator_set_title(indicator_, view.tooltip.c_str());
    });
}

} // namespace kavre
