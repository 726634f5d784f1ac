#include "shell/notifier.hpp"

#include "app/log.hpp"
#include "shell/gtk_shell.hpp"

#include <libnotify/notify.h>

#include <atomic>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace kavre {

namespace {

constexpr const char* kNotifierApplicationId = "app.kavre.recorder";
constexpr const char* kServerName = "org.freedesktop.Notifications";

// What the notification server can do, as its capabilities say.
struct ServerCaps {
    bool actions = false;
    bool body_markup = false;
};

// nullopt when the server didn't answer (none running yet): asked again next time.
std::optional<ServerCaps> read_server_caps()
{
    GList* caps = notify_get_server_caps();
    if (caps == nullptr)
        return std::nullopt;
    ServerCaps out;
    for (GList* c = caps; c != nullptr; c = c->next) {
        const std::string_view cap(static_cast<const char*>(c->data));
        out.actions = out.actions || cap == "actions";
        out.body_markup = out.body_markup || cap == "body-markup";
    }
    g_list_free_full(caps, g_free);
    return out;
}

// Whether the session bus can start a server for `name` when a call comes for it.
bool activatable(GDBusConnection* bus, const char* name)
{
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "ListActivatableNames", nullptr, G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, 5000,
        nullptr, nullptr);
    if (reply == nullptr)
        return false;
    GVariantIter* names = nullptr;
    g_variant_get(reply, "(as)", &names);
    bool found = false;
    const char* each = nullptr;
    while (!found && g_variant_iter_next(names, "&s", &each))
        found = std::string_view(each) == name;
    g_variant_iter_free(names);
    g_variant_unref(reply);
    return found;
}

} // namespace

struct Notifier::Impl {
    std::function<void(const std::string& place)> open_window;
    std::function<void()> quit;
    std::function<void()> server_changed;
    std::function<void(const NoticeAction& action)> act;
    std::atomic<NotificationServer> server{NotificationServer::Unknown};
    GMainContext* context = g_main_context_new();
    GMainLoop* loop = g_main_loop_new(context, FALSE);
    std::thread thread;
    // The rest belongs to the notifier thread.
    bool ready = false;
    std::optional<ServerCaps> caps;
    guint name_watch = 0;
    // Shown with actions: each stays alive until the server closes it, since its actions
    // arrive through it.
    std::vector<NotifyNotification*> kept;
    // The standing notices while the server shows them (a reference of each): the background
    // notice, with or without actions, which the next one replaces and the window's return
    // withdraws; and the tray notice, which the tray's end and the quit withdraw.
    NotifyNotification* background = nullptr;
    NotifyNotification* tray = nullptr;

    void run();
    bool start_library();
    // Asks the server for its capabilities (a server that the bus starts on demand is started).
    void ask_server();
    void set_server(NotificationServer now);
    void watch_server();
    void show(const std::string& title, const std::string& body, Offer offer,
              const std::string& place, const NoticeAction* action = nullptr);
    // Shows `slot`'s notice, in place of the one still shown; with `only_if_shown`, nothing when
    // none is shown. UntilSeen: without a timeout, its Open showing the Library.
    void show_standing(NotifyNotification*& slot, const std::string& title, const std::string& body,
                       Offer offer, bool only_if_shown, NoticeStay stay);
    void withdraw(NotifyNotification*& slot);
    void close_kept();
    // Gives `n` this title and body, the body escaped where the server reads markup, and the
    // actions `offer` adds where the server has them (in place of any it had), which open the
    // window on `place` (none when empty). Answers whether it carries actions.
    bool fill(NotifyNotification* n, const std::string& title, const std::string& body, Offer offer,
              const std::string& place = {}, const NoticeAction* action = nullptr);
};

namespace {

struct NotificationJob {
    enum class Kind { Plain, Background, BackgroundReplace, Tray };
    Notifier::Impl* impl;
    std::string title;
    std::string body;
    Notifier::Offer offer;
    Kind kind = Kind::Plain;
    std::string place;
    NoticeStay stay = NoticeStay::AsTheServerDecides;
    NoticeAction action{};
};

// The server closes a notice whose action was picked: its closing signal may come after the
// quit that would otherwise close it once more.
constexpr const char* kActionPicked = "kavre-action-picked";

void mark_action_picked(NotifyNotification* n)
{
    g_object_set_data(G_OBJECT(n), kActionPicked, GINT_TO_POINTER(1));
}

bool action_picked(NotifyNotification* n)
{
    return g_object_get_data(G_OBJECT(n), kActionPicked) != nullptr;
}

// The place a notification's "Open" opens the window on, kept on the notification.
constexpr const char* kOpenPlace = "kavre-open-place";

void on_open(NotifyNotification* n, char*, gpointer impl)
{
    mark_action_picked(n);
    const auto* place = static_cast<const char*>(g_object_get_data(G_OBJECT(n), kOpenPlace));
    post_to_main([open = static_cast<Notifier::Impl*>(impl)->open_window,
                  where = std::string(place != nullptr ? place : "")] { open(where); });
}

// The NoticeAction a notification offers, kept on the notification.
constexpr const char* kNoticeAction = "kavre-notice-action";

void on_notice_act(NotifyNotification* n, char*, gpointer impl)
{
    mark_action_picked(n);
    const auto* action =
        static_cast<const NoticeAction*>(g_object_get_data(G_OBJECT(n), kNoticeAction));
    if (action == nullptr)
        return;
    log_info("notification action chosen: {} ({})", action->label, action->command);
    post_to_main([act = static_cast<Notifier::Impl*>(impl)->act, picked = *action] {
        if (act)
            act(picked);
    });
}

void on_notice_quit(NotifyNotification* n, char*, gpointer impl)
{
    mark_action_picked(n);
    log_info("quit chosen in a notification");
    post_to_main(static_cast<Notifier::Impl*>(impl)->quit);
}

void on_closed(NotifyNotification* n, gpointer impl)
{
    std::erase(static_cast<Notifier::Impl*>(impl)->kept, n);
    g_object_unref(n); // the closing signal holds its own reference until it returns
}

// The notification protocol's reasons for a closed notification.
const char* closed_why(gint reason)
{
    switch (reason) {
    case 1:
        return "expired";
    case 2:
        return "dismissed by the user";
    case 3:
        return "closed by a call";
    default:
        return "closed by the server";
    }
}

void on_standing_closed(NotifyNotification* n, gpointer impl)
{
    auto* self = static_cast<Notifier::Impl*>(impl);
    if (n == self->background)
        log_info("background notice closed: {}",
                 closed_why(notify_notification_get_closed_reason(n)));
    for (NotifyNotification** slot : {&self->background, &self->tray}) {
        if (*slot != n)
            continue;
        *slot = nullptr;
        g_object_unref(n);
    }
}

} // namespace

void Notifier::Impl::run()
{
    // libnotify's connection to the server is made on this thread, so the server's signals
    // (actions, closes) are delivered to this context.
    g_main_context_push_thread_default(context);
    // libnotify writes a warning of its own to standard error when no server answers; the
    // program's log keeps it beside "notification failed".
    const guint warnings = g_log_set_handler(
        "libnotify", static_cast<GLogLevelFlags>(G_LOG_LEVEL_WARNING | G_LOG_LEVEL_MESSAGE),
        +[](const char*, GLogLevelFlags, const char* message, gpointer) {
            log_info("libnotify: {}", message);
        },
        nullptr);
    ask_server();
    watch_server();
    g_main_loop_run(loop);
    if (name_watch != 0)
        g_bus_unwatch_name(name_watch);
    close_kept();
    if (ready)
        notify_uninit();
    g_log_remove_handler("libnotify", warnings);
    g_main_context_pop_thread_default(context);
}

bool Notifier::Impl::start_library()
{
    if (!ready)
        ready = notify_init("kavre");
    return ready;
}

void Notifier::Impl::ask_server()
{
    if (start_library())
        caps = read_server_caps();
    if (!caps)
        set_server(NotificationServer::None);
    else
        set_server(caps->actions ? NotificationServer::Actions : NotificationServer::Plain);
}

void Notifier::Impl::set_server(NotificationServer now)
{
    if (server.exchange(now) != now && server_changed)
        server_changed();
}

// A server that comes after the start (a desktop still starting up) is asked at once; one that
// leaves and can't be started again leaves the program without a way back to a hidden window.
void Notifier::Impl::watch_server()
{
    const auto appeared = +[](GDBusConnection*, const gchar*, const gchar*, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        if (!self->caps)
            self->ask_server();
    };
    const auto vanished = +[](GDBusConnection* bus, const gchar*, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        if (!self->caps || bus == nullptr || activatable(bus, kServerName))
            return;
        self->caps.reset();
        self->set_server(NotificationServer::None);
    };
    name_watch = g_bus_watch_name(G_BUS_TYPE_SESSION, kServerName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                  appeared, vanished, this, nullptr);
}

bool Notifier::Impl::fill(NotifyNotification* n, const std::string& title, const std::string& body,
                          Offer offer, const std::string& place, const NoticeAction* action)
{
    if (!caps)
        ask_server();
    const bool markup = caps && caps->body_markup;
    const bool actions = offer != Offer::Nothing && caps && caps->actions;
    // A server that reads markup would take "<" and "&" in stream titles as markup.
    char* escaped = markup ? g_markup_escape_text(body.c_str(), -1) : nullptr;
    notify_notification_update(n, title.c_str(), markup ? escaped : body.c_str(),
                               kNotifierApplicationId);
    g_free(escaped);
    notify_notification_set_hint(n, "desktop-entry", g_variant_new_string(kNotifierApplicationId));
    notify_notification_clear_actions(n);
    g_object_set_data_full(G_OBJECT(n), kOpenPlace,
                           place.empty() ? nullptr : g_strdup(place.c_str()), g_free);
    if (actions) {
        // "default" is the click on the notification itself, and its one "Open": a server that
        // draws the default action as a button (xfce4-notifyd) shows it as the "Open" button,
        // one that doesn't opens the window on a click. A second action labelled "Open" would
        // be a second button there, and the protocol has no capability that tells them apart.
        notify_notification_add_action(n, "default", "Open", on_open, this, nullptr);
        if (offer == Offer::OpenAndQuit)
            notify_notification_add_action(n, "quit", "Quit", on_notice_quit, this, nullptr);
        if (offer == Offer::OpenAndAct && action != nullptr) {
            g_object_set_data_full(
                G_OBJECT(n), kNoticeAction, new NoticeAction(*action),
                +[](gpointer data) { delete static_cast<NoticeAction*>(data); });
            notify_notification_add_action(n, "act", action->label.c_str(), on_notice_act, this,
                                           nullptr);
        }
    }
    return actions;
}

void Notifier::Impl::show(const std::string& title, const std::string& body, Offer offer,
                          const std::string& place, const NoticeAction* action)
{
    if (!start_library()) {
        log_warn("notification failed: {}", "the notification library didn't start");
        return;
    }
    NotifyNotification* n = notify_notification_new("", nullptr, nullptr);
    const bool actions = fill(n, title, body, offer, place, action);
    GError* error = nullptr;
    if (!notify_notification_show(n, &error)) {
        log_warn("notification failed: {}", error != nullptr ? error->message : "unknown");
        g_clear_error(&error);
        g_object_unref(n);
        return;
    }
    if (!actions) {
        g_object_unref(n);
        return;
    }
    g_signal_connect(n, "closed", G_CALLBACK(on_closed), this);
    kept.push_back(n);
}

void Notifier::Impl::show_standing(NotifyNotification*& slot, const std::string& title,
                                   const std::string& body, Offer offer, bool only_if_shown,
                                   NoticeStay stay)
{
    if (only_if_shown && slot == nullptr)
        return;
    if (!start_library()) {
        log_warn("notification failed: {}", "the notification library didn't start");
        return;
    }
    // Shown again, the same notification replaces itself on the server.
    const bool fresh = slot == nullptr;
    NotifyNotification* n = fresh ? notify_notification_new("", nullptr, nullptr) : slot;
    const bool until_seen = stay == NoticeStay::UntilSeen;
    fill(n, title, body, offer, until_seen ? std::string(kLibraryPlaceJson) : std::string());
    // A server such as dunst expires a notice after its own timeout unless told otherwise; a
    // notice that names what didn't finish must stay until the window shows it.
    notify_notification_set_timeout(n, until_seen ? NOTIFY_EXPIRES_NEVER : NOTIFY_EXPIRES_DEFAULT);
    GError* error = nullptr;
    if (!notify_notification_show(n, &error)) {
        log_warn("notification failed: {}", error != nullptr ? error->message : "unknown");
        g_clear_error(&error);
        if (fresh)
            g_object_unref(n);
        return;
    }
    if (fresh) {
        g_signal_connect(n, "closed", G_CALLBACK(on_standing_closed), this);
        slot = n;
    }
}

void Notifier::Impl::withdraw(NotifyNotification*& slot)
{
    NotifyNotification* n = std::exchange(slot, nullptr);
    if (n == nullptr)
        return;
    g_signal_handlers_disconnect_by_data(n, this);
    GError* error = nullptr;
    if (!action_picked(n) && !notify_notification_close(n, &error)) {
        log_info("couldn't withdraw a notice: {}", error != nullptr ? error->message : "unknown");
        g_clear_error(&error);
    }
    g_object_unref(n);
}

// A notification offering to open the window goes with the program, and so do the notices that
// say it runs in the background or in the tray.
void Notifier::Impl::close_kept()
{
    withdraw(background);
    withdraw(tray);
    for (NotifyNotification* n : std::exchange(kept, {})) {
        g_signal_handlers_disconnect_by_data(n, this);
        GError* error = nullptr;
        if (!action_picked(n) && !notify_notification_close(n, &error)) {
            log_info("couldn't close a notification: {}",
                     error != nullptr ? error->message : "unknown");
            g_clear_error(&error);
        }
        g_object_unref(n);
    }
}

Notifier::Notifier(std::function<void(const std::string& place)> open_window,
                   std::function<void()> quit, std::function<void()> server_changed,
                   std::function<void(const NoticeAction& action)> act)
    : impl_(std::make_unique<Impl>())
{
    impl_->act = std::move(act);
    impl_->open_window = std::move(open_window);
    impl_->quit = std::move(quit);
    impl_->server_changed = std::move(server_changed);
    impl_->thread = std::thread([impl = impl_.get()] { impl->run(); });
}

Notifier::~Notifier()
{
    // Queued behind every show asked for so far: the context runs its sources in order.
    g_main_context_invoke(
        impl_->context,
        +[](gpointer loop) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(loop));
            return G_SOURCE_REMOVE;
        },
        impl_->loop);
    impl_->thread.join();
    g_main_loop_unref(impl_->loop);
    g_main_context_unref(impl_->context); // drops the notifications never shown
}

NotificationServer Notifier::server() const
{
    return impl_->server.load();
}

namespace {

void post_notification_job(GMainContext* context, NotificationJob* job)
{
    g_main_context_invoke_full(
        context, G_PRIORITY_DEFAULT,
        +[](gpointer data) -> gboolean {
            const auto* j = static_cast<NotificationJob*>(data);
            Notifier::Impl& impl = *j->impl;
            switch (j->kind) {
            case NotificationJob::Kind::Plain:
                impl.show(j->title, j->body, j->offer, j->place,
                          j->offer == Notifier::Offer::OpenAndAct ? &j->action : nullptr);
                break;
            case NotificationJob::Kind::Background:
            case NotificationJob::Kind::BackgroundReplace:
                impl.show_standing(impl.background, j->title, j->body, Notifier::Offer::OpenAndQuit,
                                   j->kind == NotificationJob::Kind::BackgroundReplace, j->stay);
                break;
            case NotificationJob::Kind::Tray:
                impl.show_standing(impl.tray, j->title, j->body, Notifier::Offer::Nothing, false,
                                   NoticeStay::AsTheServerDecides);
                break;
            }
            return G_SOURCE_REMOVE;
        },
        job, +[](gpointer data) { delete static_cast<NotificationJob*>(data); });
}

} // namespace

void Notifier::show(std::string title, std::string body, Offer offer, std::string place)
{
    post_notification_job(impl_->context,
                          new NotificationJob{impl_.get(), std::move(title), std::move(body), offer,
                                              NotificationJob::Kind::Plain, std::move(place)});
}

void Notifier::show_offering(std::string title, std::string body, NoticeAction action)
{
    auto* job = new NotificationJob{impl_.get(),
                                    std::move(title),
                                    std::move(body),
                                    Offer::OpenAndAct,
                                    NotificationJob::Kind::Plain,
                                    {}};
    job->action = std::move(action);
    post_notification_job(impl_->context, job);
}

void Notifier::show_background(std::string title, std::string body, NoticeStay stay)
{
    post_notification_job(impl_->context, new NotificationJob{impl_.get(),
                                                              std::move(title),
                                                              std::move(body),
                                                              Offer::OpenAndQuit,
                                                              NotificationJob::Kind::Background,
                                                              {},
                                                              stay});
}

void Notifier::replace_background(std::string title, std::string body, NoticeStay stay)
{
    post_notification_job(impl_->context,
                          new NotificationJob{impl_.get(),
                                              std::move(title),
                                              std::move(body),
                                              Offer::OpenAndQuit,
                                              NotificationJob::Kind::BackgroundReplace,
                                              {},
                                              stay});
}

void Notifier::withdraw_background()
{
    g_main_context_invoke(
        impl_->context,
        +[](gpointer impl) -> gboolean {
            auto* self = static_cast<Impl*>(impl);
            self->withdraw(self->background);
            return G_SOURCE_REMOVE;
        },
        impl_.get());
}

void Notifier::show_tray(std::string title, std::string body)
{
    post_notification_job(impl_->context, new NotificationJob{impl_.get(),
                                                              std::move(title),
                                                              std::move(body),
                                                              Offer::Nothing,
                                                              NotificationJob::Kind::Tray,
                                                              {}});
}

void Notifier::withdraw_tray()
{
    g_main_context_invoke(
        impl_->context,
        +[](gpointer impl) -> gboolean {
            auto* self = static_cast<Impl*>(impl);
            self->withdraw(self->tray);
            return G_SOURCE_REMOVE;
        },
        impl_.get());
}

} // namespace kavre
