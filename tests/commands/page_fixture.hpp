#pragma once
// The core with fake ports and a fake opener, in this test program's own folders, and calls
// through its router as the page makes them.

#include "app/folders.hpp"
#include "app/json_writer.hpp"
#include "commands/core.hpp"
#include "cuts/pending.hpp"
#include "library/library_files.hpp"
#include "support/fake_shell.hpp"
#include "support/router_call.hpp"
#include "support/run.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <mutex>

namespace kavre::test {

// Records what it was asked to open and answers `failure` when set.
class FakeOpener final : public os::Opener {
public:
    std::optional<std::string> play_video(const std::filesystem::path& file) override
    {
        std::lock_guard lock(mutex_);
        played.push_back(file);
        return failure;
    }
    std::optional<std::string> reveal(const std::filesystem::path& path) override
    {
        std::lock_guard lock(mutex_);
        revealed.push_back(path);
        return failure;
    }

    std::vector<std::filesystem::path> played;
    std::vector<std::filesystem::path> revealed;
    std::optional<std::string> failure;

private:
    std::mutex mutex_;
};

class PageTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::filesystem::remove_all(config_dir());
        std::filesystem::remove(pending_cuts_path());
        settings_.save_folder = dir_ / "videos";
        write_text(settings_path(), *settings_file_text(settings_));
        core_ = std::make_unique<Core>(CorePorts{desktop_, shell_, autostart_}, rt_.executor(),
                                       commands_.executor());
        core_->seams().opener = &opener_;
    }

    void TearDown() override
    {
        rt_.stop();
        commands_.stop();
    }

    // The answer's JSON, or "err:" and the rejection's text.
    std::string call(std::string name, std::string args = "{}", bool bridge = false)
    {
        return call_command(core_->router(), rt_.executor(), std::move(name), std::move(args),
                            bridge);
    }

    // The names of the events the page got, in order.
    std::vector<std::string> event_names() const
    {
        std::vector<std::string> names;
        for (const auto& e : desktop_.events())
            names.push_back(e.name);
        return names;
    }

    Settings settings_ = settings_default();
    TempDir dir_;
    Runtime rt_{2};
    Runtime commands_{1};
    FakeDesktop desktop_;
    FakeShell shell_;
    FakeOpener opener_;
    XdgAutostart autostart_{dir_ / "config", {}};
    std::unique_ptr<Core> core_;
};

// A JSON string as the page gets it.
inline std::string js(std::string_view text)
{
    std::string out;
    json::append_quoted(out, text);
    return out;
}

} // namespace kavre::test
