#include "shell/gtk_shell.hpp"

#include "app/log.hpp"

#include <libnotify/notify.h>

namespace kavre {

Notifier::Notifier() : thread_([this] { run(); }) {}

Notifier::~Notifier()
{
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_one();
    thread_.join();
}

void Notifier::show(std::string title, std::string body)
{
    {
        std::lock_guard lock(mutex_);
        queue_.emplace_back(std::move(title), std::move(body));
    }
    wake_.notify_one();
}

void Notifier::run()
{
    bool ready = false;
    for (;;) {
        std::pair<std::string, std::string> next;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            if (stopping_)
                break;
            next = std::move(queue_.front());
            queue_.pop_front();
        }
        if (!ready && !(ready = notify_init("kavre"))) {
            log_warn("notification failed: {}", "the notification library didn't start");
            continue;
        }
        // Servers may read the body as markup; stream titles come from the sites.
        char* body = g_markup_escape_text(next.second.c_str(), -1);
        NotifyNotification* n =
            notify_notification_new(next.first.c_str(), body, "app.kavre.recorder");
        g_free(body);
        notify_notification_set_hint(n, "desktop-entry",
                                     g_variant_new_string("app.kavre.recorder"));
        GError* error = nullptr;
        if (!notify_notification_show(n, &error)) {
            log_warn("notification failed: {}", error != nullptr ? error->message : "unknown");
            if (error != nullptr)
                g_error_free(error);
        }
        g_object_unref(n);
    }
    if (ready)
        notify_uninit();
}

}  // namespace kavre
