#include "shell/gtk_shell.hpp"

#include "app/file_scope.hpp"
#include "app/files.hpp"
#include "app/folders.hpp"
#include "app/ids.hpp"
#include "app/json_writer.hpp"
#include "app/log.hpp"
#include "commands/core.hpp"

#include <boost/asio/post.hpp>
#include <libsoup/soup.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>

namespace kavre {

namespace {

constexpr std::string_view kAppPrefix = "kavre://app/";
constexpr std::uint64_t kMaxServedFileBytes = 64ull << 20;
// How often the page's web process and the network process look at their memory, in seconds.
constexpr double kWebMemoryPollSeconds = 60.0;
// The page is reloaded after at most this many ends of its web process within the window.
constexpr int kMaxWebProcessEnds = 3;
constexpr gint64 kWebProcessEndWindowUs = 60'000'000;

// Scripts, styles, fonts and images only from the program's own page; images also from data
// addresses and the page's file access; the bridge is the only way out.
constexpr const char* kContentPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data: kavre-file:; font-src 'self' data:; connect-src 'none'; "
    "frame-src 'none'; object-src 'none'; base-uri 'none'; form-action 'none'";

const char* content_type_for(std::string_view path)
{
    auto ends = [&](std::string_view s) { return path.ends_with(s); };
    if (ends(".html"))
        return "text/html";
    if (ends(".js"))
        return "text/javascript";
    if (ends(".css"))
        return "text/css";
    if (ends(".png"))
        return "image/png";
    if (ends(".svg"))
        return "image/svg+xml";
    if (ends(".woff2"))
        return "font/woff2";
    return "application/octet-stream";
}

// A GtkPlug, without gtkx.h (whose Xlib macros would clash with the program's names).
bool is_plug(GtkWidget* widget)
{
    const GType plug = g_type_from_name("GtkPlug");
    return plug != 0 && G_TYPE_CHECK_INSTANCE_TYPE(widget, plug);
}

// The widget inside `toplevel` that holds the program's input: GTK's grab of the window's group,
// or a device grab; nullptr when none does.
GtkWidget* input_holder(GtkWidget* toplevel, GtkWindowGroup* group, GdkSeat* seat)
{
    auto inside = [toplevel](GtkWidget* w) {
        return w != nullptr && (w == toplevel || gtk_widget_is_ancestor(w, toplevel));
    };
    if (GtkWidget* grab = gtk_window_group_get_current_grab(group); inside(grab))
        return grab;
    for (GdkDevice* device : {gdk_seat_get_pointer(seat), gdk_seat_get_keyboard(seat)}) {
        GtkWidget* grab =
            device != nullptr ? gtk_window_group_get_current_device_grab(group, device) : nullptr;
        if (inside(grab))
            return grab;
    }
    return nullptr;
}

// A popup whose X window another client destroyed while it held the program's input keeps GTK's
// grab, and every click and key of the program goes on to the popup that is gone: the page's
// drop-down list does (WebKit's own popup window with GTK's grab and a seat grab; GTK's menus,
// the page's context menu among them, close by themselves when their window goes). It is sent
// Escape, as the user would press it, so its owner closes it as usual (WebKit tells the page the
// list closed and destroys the popup); whatever it still holds after that is let go. The type of
// what held the input, or nullptr when nothing did. The caller keeps a reference to `toplevel`.
const char* let_go_of_input(GtkWidget* toplevel)
{
    if (!GTK_IS_WINDOW(toplevel) || !gtk_widget_get_realized(toplevel))
        return nullptr;
    GtkWindowGroup* group =
        GTK_WINDOW_GROUP(g_object_ref(gtk_window_get_group(GTK_WINDOW(toplevel))));
    GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(toplevel));
    const char* held = nullptr;
    if (GtkWidget* holder = input_holder(toplevel, group, seat)) {
        held = G_OBJECT_TYPE_NAME(holder);
        GdkEvent* escape = gdk_event_new(GDK_KEY_PRESS);
        escape->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(toplevel)));
        escape->key.send_event = TRUE;
        escape->key.time = GDK_CURRENT_TIME;
        escape->key.keyval = GDK_KEY_Escape;
        if (GdkDevice* keyboard = gdk_seat_get_keyboard(seat))
            gdk_event_set_device(escape, keyboard);
        // Straight to its handlers: gtk_widget_event drops an event of a window that is gone.
        gboolean handled = FALSE;
        g_signal_emit_by_name(toplevel, "event", escape, &handled);
        if (!handled)
            g_signal_emit_by_name(toplevel, "key-press-event", escape, &handled);
        gdk_event_free(escape);
        while (GtkWidget* left = input_holder(toplevel, group, seat)) {
            gtk_grab_remove(left);
            for (GdkDevice* device : {gdk_seat_get_pointer(seat), gdk_seat_get_keyboard(seat)})
                if (device != nullptr &&
                    gtk_window_group_get_current_device_grab(group, device) == left)
                    gtk_device_grab_remove(left, device);
            if (input_holder(toplevel, group, seat) == left)
                break; // nothing more to let go of
        }
    }
    g_object_unref(group);
    return held;
}

void finish_error(WebKitURISchemeRequest* request, GIOErrorEnum code, const char* text)
{
    GError* error = g_error_new_literal(G_IO_ERROR, code, text);
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
}

void open_in_browser(const char* uri)
{
    const std::string_view u(uri);
    if (!u.starts_with("https://") && !u.starts_with("http://"))
        return;
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(uri, nullptr, &error)) {
        log_warn("couldn't open a link: {}", error->message);
        g_error_free(error);
    }
}

// WebKit keeps its data and cache under the user's XDG folders; a test copy keeps them in its
// own data folder, so a test leaves nothing in the home it runs in. The page's web process and
// the network process each watch their own memory: once a minute is plenty for one small page,
// and the program runs for days mostly hidden (WebKit's own default is twice as often).
WebKitWebContext* new_web_context()
{
    WebKitMemoryPressureSettings* memory = webkit_memory_pressure_settings_new();
    webkit_memory_pressure_settings_set_poll_interval(memory, kWebMemoryPollSeconds);
    // Before the network process starts: it reads them as it is launched.
    webkit_website_data_manager_set_memory_pressure_settings(memory);
    WebKitWebsiteDataManager* data = nullptr;
    if (is_test_copy()) {
        const std::filesystem::path base = data_dir() / "webkit";
        data = webkit_website_data_manager_new("base-data-directory", (base / "data").c_str(),
                                               "base-cache-directory",
                                               (base / "cache" / "kavre").c_str(), nullptr);
    }
    auto* context =
        WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data,
                                        "memory-pressure-settings", memory, nullptr));
    if (data != nullptr)
        g_object_unref(data);
    webkit_memory_pressure_settings_free(memory);
    return context;
}

std::string bridge_script(const std::string& token)
{
    GBytes* bytes =
        g_resources_lookup_data("/app/kavre/bridge.js", G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
    if (bytes == nullptr)
        return {};
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    std::string script(data, size);
    g_bytes_unref(bytes);
    const auto at = script.find("@TOKEN@");
    if (at != std::string::npos)
        script.replace(at, 7, token);
    return script;
}

} // namespace

// The C callbacks of GTK and WebKit signals, each forwarding to the shell.
struct ShellCallbacks {
    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self)
    {
        auto* shell = static_cast<GtkShell*>(self);
        Lifecycle& life = shell->core_->lifecycle();
        if (life.on_close_request() == Lifecycle::Answer::Proceed &&
            life.on_exit_request() == Lifecycle::Answer::Proceed)
            shell->exit(0);
        // The window is never destroyed: hidden or not, the page stays loaded.
        return TRUE;
    }

    // GTK destroys a window whose X window went from outside; the shell never destroys it.
    static void on_window_destroy(GtkWidget*, gpointer self)
    {
        static_cast<GtkShell*>(self)->window_destroyed();
    }

    // Every GDK event of the program, ahead of GTK's own handling.
    static void on_gdk_event(GdkEvent* event, gpointer self)
    {
        if (event->type == GDK_DESTROY &&
            static_cast<GtkShell*>(self)->keep_destroyed_window(event))
            return;
        gtk_main_do_event(event);
    }

    // The window's "quit" action (Ctrl+Q): the orderly quit, on every desktop, asked first
    // while something records.
    static void on_quit_action(GSimpleAction*, GVariant*, gpointer self)
    {
        auto* shell = static_cast<GtkShell*>(self);
        if (shell->core_ == nullptr)
            return;
        log_info("quit chosen in the window");
        shell->core_->lifecycle().ask_quit();
    }

    static void on_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self)
    {
        JSCValue* value = webkit_javascript_result_get_js_value(result);
        if (!jsc_value_is_string(value))
            return;
        char* text = jsc_value_to_string(value);
        const std::size_t size = std::strlen(text);
        // Refused here already, so an oversize message is neither copied nor handed on.
        if (size > kMaxPageMessageBytes)
            log_warn("page message refused: {} bytes, over the limit of {}", size,
                     kMaxPageMessageBytes);
        else
            static_cast<GtkShell*>(self)->on_page_message(std::string(text, size));
        g_free(text);
    }

    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                     WebKitPolicyDecisionType type, gpointer)
    {
        if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE)
            return FALSE;
        auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
        WebKitNavigationAction* action =
            webkit_navigation_policy_decision_get_navigation_action(navigation);
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        const std::string_view u = uri != nullptr ? uri : "";
        if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && u.starts_with(kAppPrefix)) {
            webkit_policy_decision_use(decision);
            return TRUE;
        }
        // Anything else leaves the program's page: a link the user clicked goes to the user's
        // browser instead. WebKit's own user-gesture flag is not enough: script run by the
        // program (every reply and event) counts as a gesture, and so does everything it
        // starts. A link click opens when the user's own input made it, however long the page
        // took to get to it: WebKit gives a navigation a mouse button only when a trusted click
        // started it, the user's click or the activation of a link by their Enter, and never
        // for script's click().
        webkit_policy_decision_ignore(decision);
        if (!u.starts_with("https://") && !u.starts_with("http://"))
            return TRUE;
        const bool clicked = webkit_navigation_action_get_navigation_type(action) ==
                                 WEBKIT_NAVIGATION_TYPE_LINK_CLICKED &&
                             webkit_navigation_action_get_mouse_button(action) != 0;
        if (clicked)
            open_in_browser(uri);
        else
            log_info("an outside link wasn't opened: it didn't come from a click");
        return TRUE;
    }

    static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer)
    {
        return nullptr;
    }

    static gboolean on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*,
                                    WebKitHitTestResult* hit, gpointer)
    {
        // Only editable fields keep their menu (cut, copy, paste).
        return webkit_hit_test_result_context_is_editable(hit) ? FALSE : TRUE;
    }

    static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self)
    {
        if (event == WEBKIT_LOAD_STARTED)
            static_cast<GtkShell*>(self)->page_.page_loading();
        // A test copy may run a script of its test in the page, the way replies are run.
        const char* script = std::getenv("KAVRE_TEST_PAGE_SCRIPT");
        if (event == WEBKIT_LOAD_FINISHED && script != nullptr && is_test_copy())
            webkit_web_view_evaluate_javascript(view, script, -1, nullptr, nullptr, nullptr,
                                                nullptr, nullptr);
    }

    static void on_web_process_terminated(WebKitWebView* view,
                                          WebKitWebProcessTerminationReason reason, gpointer self)
    {
        const char* why = reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "out of memory";
        // A web process that can't start at all (a sandbox that fails after all) would be
        // reloaded for ever: after a few ends within a minute the page is left alone.
        auto* shell = static_cast<GtkShell*>(self);
        const gint64 now = g_get_monotonic_time();
        if (now - shell->first_end_us_ > kWebProcessEndWindowUs) {
            shell->first_end_us_ = now;
            shell->recent_ends_ = 0;
        }
        if (++shell->recent_ends_ > kMaxWebProcessEnds) {
            log_error("the page's web process ended ({}) {} times within a minute; not reloading",
                      why, shell->recent_ends_);
            return;
        }
        log_warn("the page's web process ended ({}); reloading", why);
        webkit_web_view_reload(view);
    }

    static void serve_app(WebKitURISchemeRequest* request, gpointer self)
    {
        static_cast<GtkShell*>(self)->serve_app(request);
    }

    static void serve_file(WebKitURISchemeRequest* request, gpointer self)
    {
        static_cast<GtkShell*>(self)->serve_file(request);
    }
};

void post_to_main(std::function<void()> fn)
{
    auto* boxed = new std::function<void()>(std::move(fn));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

GtkShell::GtkShell(GtkApplication* app)
    : app_(app), page_([this] { post_to_main([this] { drain_page(); }); }),
      notifier_(
          [this](const std::string& place) {
              if (core_ == nullptr)
                  return;
              core_->lifecycle().show_main_window();
              if (!place.empty())
                  emit("go-page", place);
          },
          [this] {
              if (core_ != nullptr)
                  core_->lifecycle().begin_quit();
          },
          [this] {
              emit_desktop_facts();
              post_to_main([this] {
                  if (core_ != nullptr)
                      core_->lifecycle().on_notification_server(notifier_.server());
              });
          },
          [this](const NoticeAction& action) { run_notice_action(action); })
{
}

GtkShell::~GtkShell()
{
    ending_ = true;
    gdk_event_handler_set(
        +[](GdkEvent* event, gpointer) { gtk_main_do_event(event); }, nullptr, nullptr);
    if (window_ != nullptr)
        g_signal_handlers_disconnect_by_data(window_, this);
    if (content_ != nullptr) {
        g_signal_handlers_disconnect_by_data(content_, this);
        g_object_unref(content_);
    }
    if (context_ != nullptr)
        g_object_unref(context_);
    if (tray_check_ != 0)
        g_source_remove(tray_check_);
    if (tray_watch_ != 0)
        g_bus_unwatch_name(tray_watch_);
    if (indicator_ != nullptr) {
        // The core is gone by now: the indicator's last signals must not reach it.
        g_signal_handlers_disconnect_by_data(indicator_, this);
        g_object_unref(indicator_);
    }
    if (tray_bus_ != nullptr)
        g_object_unref(tray_bus_);
}

void GtkShell::build_window(Executor commands, bool sandbox)
{
    commands_ = std::move(commands);
    token_ = new_uuid();
    page_uri_ = std::string(kAppPrefix) + "index.html";
    if (is_test_copy() && std::getenv("KAVRE_SELFTEST") != nullptr)
        page_uri_ += "#selftest";
    const char* quit_keys[] = {"<Primary>q", nullptr};
    gtk_application_set_accels_for_action(app_, "win.quit", quit_keys);

    context_ = new_web_context();
    if (sandbox)
        webkit_web_context_set_sandbox_enabled(context_, TRUE);
    webkit_web_context_set_cache_model(context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    webkit_web_context_register_uri_scheme(context_, "kavre", ShellCallbacks::serve_app, this,
                                           nullptr);
    webkit_web_context_register_uri_scheme(context_, std::string(kFileScheme).c_str(),
                                           ShellCallbacks::serve_file, this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
    webkit_security_manager_register_uri_scheme_as_secure(security, "kavre");
    webkit_security_manager_register_uri_scheme_as_secure(security,
                                                          std::string(kFileScheme).c_str());

    content_ = webkit_user_content_manager_new();
    g_signal_connect(content_, "script-message-received::kavre",
                     G_CALLBACK(ShellCallbacks::on_message), this);
    webkit_user_content_manager_register_script_message_handler(content_, "kavre");
    const std::string script = bridge_script(token_);
    const char* allow[] = {"kavre://app/*", nullptr};
    WebKitUserScript* user_script =
        webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(content_, user_script);
    webkit_user_script_unref(user_script);
    gdk_event_handler_set(ShellCallbacks::on_gdk_event, this, nullptr);
    make_window();
}

void GtkShell::make_window()
{
    window_ = gtk_application_window_new(app_);
    gtk_window_set_title(GTK_WINDOW(window_), "kavre by vuxo");
    gtk_window_set_default_size(GTK_WINDOW(window_), 980, 720);
    gtk_widget_set_size_request(window_, 420, 480);
    if (GdkPixbuf* icon =
            gdk_pixbuf_new_from_resource("/app/kavre/icons/app.kavre.recorder.png", nullptr)) {
        gtk_window_set_icon(GTK_WINDOW(window_), icon);
        g_object_unref(icon);
    }
    g_signal_connect(window_, "delete-event", G_CALLBACK(ShellCallbacks::on_delete), this);
    g_signal_connect(window_, "destroy", G_CALLBACK(ShellCallbacks::on_window_destroy), this);
    // Ctrl+Q quits. An accelerator of the window's own action: GTK's window tries accelerators
    // before the focused widget, so the web view (which takes every other key) never sees it.
    GSimpleAction* quit = g_simple_action_new("quit", nullptr);
    g_signal_connect(quit, "activate", G_CALLBACK(ShellCallbacks::on_quit_action), this);
    g_action_map_add_action(G_ACTION_MAP(window_), G_ACTION(quit));
    g_object_unref(quit);

    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
    webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    // A small page of text and buttons: software drawing is enough, keeps GPU drivers out of
    // the program's memory and draws under a virtual X server too.
    webkit_settings_set_hardware_acceleration_policy(settings,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, is_test_copy());

    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_,
                                         "user-content-manager", content_, "settings", settings,
                                         nullptr));
    g_object_unref(settings);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(ShellCallbacks::on_decide_policy), this);
    g_signal_connect(view_, "create", G_CALLBACK(ShellCallbacks::on_create), this);
    g_signal_connect(view_, "context-menu", G_CALLBACK(ShellCallbacks::on_context_menu), this);
    g_signal_connect(view_, "load-changed", G_CALLBACK(ShellCallbacks::on_load_changed), this);
    g_signal_connect(view_, "web-process-terminated",
                     G_CALLBACK(ShellCallbacks::on_web_process_terminated), this);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    page_.set_window_hidden(true); // until show_window
    gtk_widget_show(GTK_WIDGET(view_));
}

void GtkShell::window_destroyed()
{
    show_when_made_ = show_when_made_ || !page_.window_hidden();
    window_ = nullptr;
    view_ = nullptr;
    if (ending_)
        return;
    // The page is gone with its view: what comes for it now waits for the new page's listen.
    page_.page_loading();
    log_warn("the window was destroyed from outside; making a new one");
    // After the destruction has run its course: the old window's last signals go first.
    post_to_main([this] {
        if (ending_ || window_ != nullptr)
            return;
        make_window();
        if (page_asked_)
            webkit_web_view_load_uri(view_, page_uri_.c_str());
        if (core_ != nullptr)
            core_->lifecycle().on_window_remade();
        if (std::exchange(show_when_made_, false))
            show_window();
    });
}

bool GtkShell::keep_destroyed_window(GdkEvent* event)
{
    GtkWidget* widget = gtk_get_event_widget(event);
    if (widget == nullptr || widget == window_ || gtk_widget_get_parent(widget) != nullptr)
        return false;
    const char* type = G_OBJECT_TYPE_NAME(widget);
    const bool shown = gtk_widget_get_visible(widget);
    // Its owner may destroy it when it lets go of the input (WebKit destroys its closed list).
    g_object_ref(widget);
    bool destroyed = false;
    const gulong watch = g_signal_connect(
        widget, "destroy",
        G_CALLBACK(+[](GtkWidget*, gpointer flag) { *static_cast<bool*>(flag) = true; }),
        &destroyed);
    if (const char* held = let_go_of_input(widget))
        log_warn("a popup of the program ({}) was destroyed from outside while it held the input; "
                 "it is closed, and the window takes input again",
                 held);
    else
        log_warn("a window of the program ({}) was destroyed from outside; it is kept", type);
    // A widget its owner was already destroying emits no second "destroy"; its disposal takes
    // every handler with it, ours too.
    if (destroyed || !g_signal_handler_is_connected(widget, watch)) {
        g_object_unref(widget);
        return true;
    }
    g_signal_handler_disconnect(widget, watch);
    // GTK would destroy it, and whoever made it would then hold a pointer to freed memory (the
    // tray library's fallback icon does). Unrealized, it stays whole and makes a new X window
    // when it is shown again.
    gtk_widget_hide(widget);
    gtk_widget_unrealize(widget);
    if (GTK_IS_DIALOG(widget))
        gtk_dialog_response(GTK_DIALOG(widget), GTK_RESPONSE_DELETE_EVENT); // as if closed
    else if (shown && is_plug(widget))
        gtk_widget_show(widget); // the tray's fallback icon, back for a tray that embeds it
    g_object_unref(widget);
    return true;
}

void GtkShell::load_page()
{
    post_to_main([this] {
        page_asked_ = true;
        if (view_ != nullptr && webkit_web_view_get_uri(view_) == nullptr)
            webkit_web_view_load_uri(view_, page_uri_.c_str());
    });
}

void GtkShell::on_page_message(std::string text)
{
    const char* uri = view_ != nullptr ? webkit_web_view_get_uri(view_) : nullptr;
    if (uri == nullptr || !std::string_view(uri).starts_with(kAppPrefix))
        return;
    asio::post(commands_, [this, load = page_.page_load(), text = std::move(text)] {
        handle_page_message(load, text);
    });
}

void GtkShell::handle_page_message(std::uint64_t load, const std::string& text)
{
    auto message = parse_page_message(text);
    if (!message) {
        log_warn("page message refused: {}", message.error().full_text());
        return;
    }
    if (message->token != token_)
        return;
    if (message->kind == PageMessage::Kind::Listen) {
        page_.page_listening(load);
        return;
    }
    const std::uint64_t id = message->id;
    const auto route =
        message->kind == PageMessage::Kind::Bridge ? &Router::dispatch_bridge : &Router::dispatch;
    (core_->router().*route)(std::move(message->name), std::move(message->args_json),
                             [this, id](Answer answer) {
                                 if (answer) {
                                     page_.answer(id, true, std::move(answer).value());
                                     return;
                                 }
                                 std::string text_json;
                                 json::append_quoted(text_json, answer.error().full_text());
                                 page_.answer(id, false, std::move(text_json));
                             });
}

void GtkShell::drain_page()
{
    const std::string scripts = page_.take_scripts();
    if (scripts.empty() || view_ == nullptr)
        return;
    webkit_web_view_evaluate_javascript(view_, scripts.c_str(), static_cast<gssize>(scripts.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
}

void GtkShell::serve_app(WebKitURISchemeRequest* request)
{
    const std::string_view uri = webkit_uri_scheme_request_get_uri(request);
    if (!uri.starts_with(kAppPrefix)) {
        finish_error(request, G_IO_ERROR_NOT_FOUND, "not part of the program's page");
        return;
    }
    std::string path(uri.substr(kAppPrefix.size()));
    if (const auto cut = path.find_first_of("?#"); cut != std::string::npos)
        path.resize(cut);
    if (path.empty())
        path = "index.html";
    const std::string resource = "/app/kavre/ui/" + path;
    GBytes* bytes =
        path.find("..") == std::string::npos
            ? g_resources_lookup_data(resource.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr)
            : nullptr;
    if (bytes == nullptr) {
        finish_error(request, G_IO_ERROR_NOT_FOUND, "no such file in the program's page");
        return;
    }
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    webkit_uri_scheme_response_set_content_type(response, content_type_for(path));
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    // The headers replace the response's own, so they carry the content type too.
    soup_message_headers_append(headers, "Content-Type", content_type_for(path));
    soup_message_headers_append(headers, "Content-Security-Policy", kContentPolicy);
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    webkit_uri_scheme_response_set_http_headers(response, headers); // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

void GtkShell::serve_file(WebKitURISchemeRequest* request)
{
    auto path = file_address_path(webkit_uri_scheme_request_get_uri(request));
    if (!path) {
        finish_error(request, G_IO_ERROR_INVALID_ARGUMENT, "not a file address");
        return;
    }
    // Resolving and reading touch the disk: they run on the blocking pool, and the answer comes
    // back to the GTK thread. The job reads a copy of the current roots, never the shell or the
    // core: a request still in flight at quit may outlive both.
    auto scope = std::make_shared<FileScope>();
    scope->set_roots(core_->file_scope().roots());
    g_object_ref(request);
    asio::post(blocking_pool(), [scope = std::move(scope), request, requested = std::move(*path)] {
        std::optional<std::string> bytes;
        auto real = scope->resolve(requested);
        if (real) {
            std::error_code ec;
            const auto size = std::filesystem::file_size(*real, ec);
            if (!ec && size <= kMaxServedFileBytes)
                if (auto read = read_file(*real))
                    bytes = std::move(read).value();
        }
        post_to_main([request, bytes = std::move(bytes), name = requested.filename().string()] {
            if (!bytes) {
                finish_error(request, G_IO_ERROR_PERMISSION_DENIED,
                             "not a file in the library folders");
                g_object_unref(request);
                return;
            }
            GBytes* data = g_bytes_new(bytes->data(), bytes->size());
            GInputStream* stream = g_memory_input_stream_new_from_bytes(data);
            WebKitURISchemeResponse* response =
                webkit_uri_scheme_response_new(stream, static_cast<gint64>(bytes->size()));
            gboolean uncertain = FALSE;
            char* type =
                g_content_type_guess(name.c_str(), reinterpret_cast<const guchar*>(bytes->data()),
                                     std::min<std::size_t>(bytes->size(), 4096), &uncertain);
            char* mime = g_content_type_get_mime_type(type);
            webkit_uri_scheme_response_set_content_type(
                response, mime != nullptr ? mime : "application/octet-stream");
            webkit_uri_scheme_request_finish_with_response(request, response);
            g_free(mime);
            g_free(type);
            g_object_unref(response);
            g_object_unref(stream);
            g_bytes_unref(data);
            g_object_unref(request);
        });
    });
}

void GtkShell::emit(std::string_view name, std::string payload_json)
{
    page_.event(name, std::move(payload_json));
}

Status GtkShell::show_notification(const std::string& title, const std::string& body)
{
    notifier_.show(title, body, Notifier::Offer::Nothing);
    return {};
}

Status GtkShell::show_notification_opening_window(const std::string& title, const std::string& body)
{
    notifier_.show(title, body, Notifier::Offer::Open);
    return {};
}

Status GtkShell::show_notification_opening_at(const std::string& title, const std::string& body,
                                              const std::string& place_json)
{
    notifier_.show(title, body, Notifier::Offer::Open, place_json);
    return {};
}

Status GtkShell::show_notification_offering(const std::string& title, const std::string& body,
                                            const NoticeAction& action)
{
    notifier_.show_offering(title, body, action);
    return {};
}

// A notification's action runs its command as the page would send it; a refusal is told by a
// notification of its own, since the window may be hidden.
void GtkShell::run_notice_action(const NoticeAction& action)
{
    if (core_ == nullptr)
        return;
    // "Couldn't record" for "Record".
    std::string title = "Couldn't ";
    for (const char ch : action.label)
        title += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    asio::post(commands_, [this, action, title = std::move(title)] {
        core_->router().dispatch(action.command, action.args_json, [this, title](Answer answer) {
            if (answer)
                return;
            log_warn("notification action failed: {}", answer.error().full_text());
            notifier_.show(title, answer.error().short_text(), Notifier::Offer::Open);
        });
    });
}

Status GtkShell::show_notification_offering_quit(const std::string& title, const std::string& body,
                                                 NoticeStay stay)
{
    notifier_.show_background(title, body, stay);
    return {};
}

void GtkShell::replace_notification_offering_quit(const std::string& title, const std::string& body,
                                                  NoticeStay stay)
{
    notifier_.replace_background(title, body, stay);
}

Status GtkShell::show_tray_notice(const std::string& title, const std::string& body)
{
    notifier_.show_tray(title, body);
    return {};
}

void GtkShell::withdraw_tray_notice()
{
    notifier_.withdraw_tray();
}

void GtkShell::emit_desktop_facts()
{
    emit("desktop", desktop_facts_json({tray_shown(), notifier_.server()}));
}

void GtkShell::show_window()
{
    post_to_main([this] {
        if (window_ == nullptr) {
            show_when_made_ = true; // destroyed from outside, and not made again yet
            return;
        }
        // The events that waited reach the page before it learns it is visible again.
        page_.set_window_hidden(false);
        drain_page();
        gtk_widget_show(window_);
        gtk_window_deiconify(GTK_WINDOW(window_));
        gtk_window_present(GTK_WINDOW(window_));
        log_info("window shown");
        // The notice that said where the program went has served.
        notifier_.withdraw_background();
    });
}

void GtkShell::hide_window()
{
    post_to_main([this] {
        show_when_made_ = false;
        if (window_ != nullptr) {
            gtk_widget_hide(window_);
            page_.set_window_hidden(true);
        }
    });
}

void GtkShell::exit(int code)
{
    post_to_main([this, code] {
        ending_ = true;
        exit_code_.store(code);
        g_application_quit(G_APPLICATION(app_));
    });
}

void GtkShell::inhibit_logout(std::string reason)
{
    post_to_main([this, reason = std::move(reason)] {
        const guint cookie = gtk_application_inhibit(
            app_, GTK_WINDOW(window_), GTK_APPLICATION_INHIBIT_LOGOUT, reason.c_str());
        if (cookie == 0)
            log_warn("couldn't hold off logging out while recordings are saved");
    });
}

void GtkShell::pick_folder(std::string title,
                           std::function<void(std::optional<std::filesystem::path>)> done)
{
    post_to_main([this, title = std::move(title), done = std::move(done)]() mutable {
        GtkFileChooserNative* dialog =
            gtk_file_chooser_native_new(title.c_str(), GTK_WINDOW(window_),
                                        GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
        auto* callback =
            new std::function<void(std::optional<std::filesystem::path>)>(std::move(done));
        g_object_set_data_full(G_OBJECT(dialog), "kavre-done", callback, [](gpointer data) {
            delete static_cast<std::function<void(std::optional<std::filesystem::path>)>*>(data);
        });
        g_signal_connect(
            dialog, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer) {
                auto* cb = static_cast<std::function<void(std::optional<std::filesystem::path>)>*>(
                    g_object_get_data(G_OBJECT(d), "kavre-done"));
                std::optional<std::filesystem::path> folder;
                if (response == GTK_RESPONSE_ACCEPT) {
                    if (char* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d))) {
                        folder = std::filesystem::path(name);
                        g_free(name);
                    }
                }
                (*cb)(std::move(folder));
                g_object_unref(d);
            }),
            nullptr);
        gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
    });
}

} // namespace kavre
