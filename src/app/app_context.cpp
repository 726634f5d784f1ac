/*
 * Holds the state that copies of the context share, and passes a failed recording's name to one
 * replaceable listener.
 */
#include "app/app_context.hpp"

#include <mutex>
#include <utility>

namespace kavre {

struct AppContext::Listeners {
    std::mutex mutex;
    std::function<void(std::string)> failed_out_of_view; // mutex
};

AppContext::AppContext(std::filesystem::path tools_dir, std::shared_ptr<SettingsStore> settings,
                       Desktop& desktop)
    : tools_dir_(std::move(tools_dir)), settings_(std::move(settings)), desktop_(&desktop),
      listeners_(std::make_shared<Listeners>())
{
}

void AppContext::set_failed_out_of_view(std::function<void(std::string name)> listener) const
{
    std::lock_guard lock(listeners_->mutex);
    listeners_->failed_out_of_view = std::move(listener);
}

void AppContext::tell_failed_out_of_view(std::string name) const
{
    // Copied under the lock and called outside it, so the listener may itself call
    // set_failed_out_of_view without a deadlock; one replaced meanwhile may still get this call.
    std::function<void(std::string)> listener;
    {
        std::lock_guard lock(listeners_->mutex);
        listener = listeners_->failed_out_of_view;
    }
    if (listener)
        listener(std::move(name));
}

} // namespace kavre
