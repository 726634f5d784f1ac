#include "app/app_context.hpp"

#include <utility>

namespace kavre {

AppContext::AppContext(std::filesystem::path tools_dir, std::shared_ptr<SettingsStore> settings,
                       Desktop& desktop)
    : tools_dir_(std::move(tools_dir)), settings_(std::move(settings)), desktop_(&desktop)
{
}

} // namespace kavre
