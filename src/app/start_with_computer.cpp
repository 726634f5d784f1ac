/*
 * Turns starting at log-in on or off through the AutostartService and keeps the saved setting in
 * step with it. set_start_with_computer refuses a test copy before touching anything, then changes
 * the entry, reads its state back and stores that. When the change itself fails, the setting is
 * left as it was.
 */
#include "app/start_with_computer.hpp"

#include "app/log.hpp"

#include <cstdlib>
#include <system_error>

namespace kavre {

namespace fs = std::filesystem;

namespace {

Status change_entry(AutostartService& service, bool on)
{
    if (on) {
        auto program = program_path_for_startup();
        if (!program)
            return std::move(program).error();
        return service.enable(*program);
    }
    // An entry that is already off needs no disable, so turning it off twice succeeds.
    auto enabled = service.is_enabled();
    if (!enabled || !*enabled)
        return {};
    return service.disable();
}

} // namespace

Result<fs::path> program_path_for_startup()
{
    if (const char* image = std::getenv("APPIMAGE"); image != nullptr) {
        fs::path p(image);
        if (p.is_absolute())
            return p;
    }
    std::error_code ec;
    fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (ec)
        return box_io_error_with_context("couldn't find the program's own path", ec);
    return self;
}

bool start_with_computer_enabled(AutostartService& service)
{
    auto enabled = service.is_enabled();
    return enabled && *enabled;
}

Result<Settings> set_start_with_computer(SettingsStore& settings, AutostartService& service,
                                         bool on, bool test_copy)
{
    if (test_copy)
        return box_formatted_error("Couldn't change that: " + std::string(kTestCopyStartupRefusal));
    if (auto st = change_entry(service, on); !st)
        return box_formatted_error("Couldn't change that: " + st.error().full_text());
    // Read back instead of copied from `on`, so the setting holds what the service reports after
    // the change.
    const bool now_on = start_with_computer_enabled(service);
    log_info("start with computer: {}", now_on);
    return settings.update([now_on](Settings& s) -> Status {
        s.start_with_computer = now_on;
        return {};
    });
}

} // namespace kavre
