#include "app/notify.hpp"

#include <memory>
#include <mutex>
#include <utility>

namespace kavre {

namespace {

std::mutex sink_mutex; // guards `sink`; held only to copy or swap the pointer
std::shared_ptr<const NotificationSink> sink;

} // namespace

void set_notification_sink(NotificationSink next)
{
    auto installed = next ? std::make_shared<const NotificationSink>(std::move(next)) : nullptr;
    std::lock_guard lock(sink_mutex);
    sink = std::move(installed);
}

void notify(std::string title, std::string body)
{
    std::shared_ptr<const NotificationSink> current;
    {
        std::lock_guard lock(sink_mutex);
        current = sink;
    }
    // Called outside the lock, so a sink may itself notify or replace the sink.
    if (current)
        (*current)(std::move(title), std::move(body));
}

} // namespace kavre
