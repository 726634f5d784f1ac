#pragma once
// A test's own log: the data folder, and with it the logs folder, points at a temporary folder
// while the fixture lives, and the lines written meanwhile can be read back.

#include "support/temp_dir.hpp"

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace kavre::test {

// Points the log at a temporary data folder while a test runs.
class LogToTemp {
public:
    LogToTemp()
    {
        if (const char* old = std::getenv("KAVRE_DATA_DIR"))
            old_ = old;
        ::setenv("KAVRE_DATA_DIR", dir_.path().c_str(), 1);
    }
    ~LogToTemp()
    {
        if (old_)
            ::setenv("KAVRE_DATA_DIR", old_->c_str(), 1);
        else
            ::unsetenv("KAVRE_DATA_DIR");
    }
    LogToTemp(const LogToTemp&) = delete;
    LogToTemp& operator=(const LogToTemp&) = delete;

    [[nodiscard]] std::string text() const
    {
        std::string all;
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(dir_.path() / "logs", ec))
            all += read_text(entry.path());
        return all;
    }

private:
    TempDir dir_;
    std::optional<std::string> old_;
};

} // namespace kavre::test
