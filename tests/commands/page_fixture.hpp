#pragma once
// The core with fake ports and a fake opener, in this test program's own folders, and calls
// through its router as the page makes them.

#include "app/json_writer.hpp"
#include "cuts/pending.hpp"
#include "library/library_files.hpp"
#include "support/core_fixture.hpp"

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

class PageTest : public CoreFixture {
protected:
    void SetUp() override
    {
        std::filesystem::remove(pending_cuts_path());
        settings_ = test_settings();
        make_core(settings_);
        core_->seams().opener = &opener_;
    }

    // The names of the events the page got, in order.
    std::vector<std::string> event_names() const
    {
        std::vector<std::string> names;
        for (const auto& e : desktop_.events())
            names.push_back(e.name);
        return names;
    }

    Settings settings_;
    FakeOpener opener_;
};

// A JSON string as the page gets it.
inline std::string js(std::string_view text)
{
    std::string out;
    json::append_quoted(out, text);
    return out;
}

} // namespace kavre::test
