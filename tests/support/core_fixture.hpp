#pragma once
// The program's core with fake ports (desktop, shell, autostart) in this test program's own
// folders, on a run time and a command thread of its own, and calls through its router as the
// page makes them.

#include "app/folders.hpp"
#include "app/settings.hpp"
#include "commands/core.hpp"
#include "support/fake_shell.hpp"
#include "support/router_call.hpp"
#include "support/run.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

namespace kavre::test {

class CoreFixture : public ::testing::Test {
protected:
    // The default settings with the save folder "videos" in the test's folder.
    [[nodiscard]] Settings test_settings() const
    {
        Settings s = settings_default();
        s.save_folder = dir_ / "videos";
        return s;
    }

    // Removes the configuration folder, writes `settings` as the settings file and builds the
    // core.
    void make_core(const Settings& settings)
    {
        std::error_code ec;
        std::filesystem::remove_all(config_dir(), ec);
        write_text(settings_path(), *settings_file_text(settings));
        core_ = std::make_unique<Core>(CorePorts{desktop_, shell_, autostart_}, rt_.executor(),
                                       commands_.executor());
    }

    // The core's tasks hold its ports: the loops stop before the fakes go.
    void TearDown() override
    {
        rt_.stop();
        commands_.stop();
    }

    // The answer's JSON, or "err:" and the rejection's text.
    std::string call(std::string name, std::string args = "{}", bool bridge = false,
                     std::chrono::milliseconds limit = std::chrono::seconds(60))
    {
        return call_command(core_->router(), rt_.executor(), std::move(name), std::move(args),
                            bridge, limit);
    }

    TempDir dir_;
    Runtime rt_{2};
    Runtime commands_{1};
    FakeDesktop desktop_;
    FakeShell shell_;
    XdgAutostart autostart_{dir_ / "config", {}};
    std::unique_ptr<Core> core_;
};

} // namespace kavre::test
