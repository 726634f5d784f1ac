/*
 * Registers the page's commands by passing the same router and dependencies to one function per
 * family; a new family has to be added to this list.
 */
#include "commands/page_commands.hpp"

#include "commands/activity.hpp"

namespace kavre {

void register_page_commands(Router& router, const CommandDeps& deps)
{
    register_recording_commands(router, deps);
    register_cut_commands(router, deps);
    register_moment_commands(router, deps);
    register_channel_commands(router, deps);
    register_library_commands(router, deps);
    register_settings_commands(router, deps);
    register_app_commands(router, deps);
    register_activity_commands(router, deps);
    register_fill_commands(router, deps);
}

} // namespace kavre
