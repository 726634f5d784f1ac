#pragma once
// Fixtures of the site-access tests: environment variables set for one test, a data folder of
// its own (so its log lines can be read back), and a loop the test drives by hand.

#include "app/async.hpp"
#include "app/folders.hpp"
#include "support/fake_ytdlp.hpp"
#include "support/temp_dir.hpp"
#include "support/tools_fixture.hpp"

#include "app/error.hpp"
#include "support/run.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace kavre::test {

// A data folder for one test: the log goes there, and its lines can be read back.
class TestDataDir {
public:
    TestDataDir() : env_("KAVRE_DATA_DIR", dir_.path().string()) {}
    [[nodiscard]] const std::filesystem::path& path() const { return dir_.path(); }
    // Every log line written since the folder was made.
    [[nodiscard]] std::string log() const
    {
        std::string text;
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(logs_dir(), ec))
            if (entry.path().extension() == ".log")
                text += read_text(entry.path());
        return text;
    }

private:
    TempDir dir_;
    ScopedEnv env_;
};

// An io_context run only when the test says so, on the test's thread.
class HandLoop {
public:
    template <class T> std::future<T> start(Task<T> task)
    {
        return asio::co_spawn(io_, std::move(task), asio::use_future);
    }
    // Runs every handler that is ready now.
    void settle()
    {
        io_.restart();
        io_.poll();
    }
    [[nodiscard]] asio::io_context& io() { return io_; }

private:
    asio::io_context io_;
};

// Runs a task with a result on `ex` and waits for it (10 s at most).
template <class T> std::optional<T> run_result(const Executor& ex, Task<T> task)
{
    std::optional<T> out;
    run_until(
        ex,
        [](Task<T> t, std::optional<T>& o) -> Task<void> {
            o.emplace(co_await std::move(t));
        }(std::move(task), out),
        std::chrono::seconds(20));
    return out;
}

template <class T> bool is_ready(const std::future<T>& f)
{
    return f.wait_for(std::chrono::seconds{0}) == std::future_status::ready;
}

} // namespace kavre::test
