#pragma once
// Fixtures of the site-access tests: environment variables set for one test, a data folder of
// its own (so its log lines can be read back), and a loop the test drives by hand.

#include "app/async.hpp"
#include "app/folders.hpp"
#include "support/temp_dir.hpp"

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

// Sets (or, with nullopt, removes) an environment variable until the end of the scope.
class ScopedEnv {
public:
    ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name))
    {
        if (const char* old = std::getenv(name_.c_str()))
            old_ = old;
        set(value);
    }
    ~ScopedEnv() { set(old_); }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    void set(const std::optional<std::string>& value)
    {
        if (value)
            ::setenv(name_.c_str(), value->c_str(), 1);
        else
            ::unsetenv(name_.c_str());
    }
    std::string name_;
    std::optional<std::string> old_;
};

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

// A stand-in for yt-dlp where the real one can't produce the case (a local stream reported as
// live, a hang): a shell script that records its arguments and answers with what the test set.
// KAVRE_YTDLP points at it for the life of the object.
class FakeYtdlp {
public:
    FakeYtdlp() : env_("KAVRE_YTDLP", (dir_ / "yt-dlp").string())
    {
        const std::string d = dir_.path().string();
        write_text(dir_ / "yt-dlp", "#!/bin/sh\n"
                                    "echo $$ > '" +
                                        d +
                                        "/pid'\n"
                                        "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" +
                                        d +
                                        "/args'\n"
                                        "cat '" +
                                        d +
                                        "/out'\n"
                                        "cat '" +
                                        d +
                                        "/err' >&2\n"
                                        "if [ -f '" +
                                        d +
                                        "/hang' ]; then exec sleep 30; fi\n"
                                        "exit $(cat '" +
                                        d + "/code')\n");
        ::chmod((dir_ / "yt-dlp").c_str(), 0755);
        answer("{}");
    }
    // Exit 0 with `json` on standard output.
    void answer(std::string_view json) { set(json, "", 0); }
    // Exit `code` with `err` on standard error.
    void fail(std::string_view err, int code = 1) { set("", err, code); }
    // Hangs after writing its process id.
    void hang() { write_text(dir_ / "hang", ""); }
    // The arguments of the last run, one per line as given.
    [[nodiscard]] std::vector<std::string> args() const
    {
        std::vector<std::string> out;
        std::string text = read_text(dir_ / "args");
        for (std::size_t start = 0; start < text.size();) {
            std::size_t end = text.find('\n', start);
            out.push_back(text.substr(start, end - start));
            start = end + 1;
        }
        return out;
    }
    [[nodiscard]] bool ran() const { return std::filesystem::exists(dir_ / "args"); }
    [[nodiscard]] int pid() const { return std::stoi(read_text(dir_ / "pid")); }

private:
    void set(std::string_view out, std::string_view err, int code)
    {
        write_text(dir_ / "out", out);
        write_text(dir_ / "err", err);
        write_text(dir_ / "code", std::to_string(code));
    }
    TempDir dir_;
    ScopedEnv env_;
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
