#pragma once
// What several benchmarks share: sizes from the environment, the process's peak memory, a task
// run to its end, the benchmark program run again as a child, and running the curl program as
// the yardstick.

#include "app/async.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <optional>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <type_traits>
#include <vector>

extern char** environ;

namespace kavre::bench {

// The size named in megabytes by `variable`, or `fallback_mb`, in bytes.
inline std::uint64_t size_from_env(const char* variable, std::uint64_t fallback_mb)
{
    const char* mb = std::getenv(variable);
    return (mb ? std::strtoull(mb, nullptr, 10) : fallback_mb) * 1024 * 1024;
}

// The process's peak resident size in MB (ru_maxrss counts KiB).
inline double peak_rss_mb()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// Runs `task` on a strand of `ex` and blocks until it answers; an exception that escapes the task
// comes out of this call. (The value is wrapped, since asio's futures need a default-constructible
// one.)
template <class T> T run_task(const Executor& ex, Task<T> task)
{
    if constexpr (std::is_void_v<T>) {
        asio::co_spawn(asio::make_strand(ex), std::move(task), asio::use_future).get();
    } else {
        auto wrapped = [](Task<T> t) -> Task<std::optional<T>> {
            auto value = co_await std::move(t);
            co_return std::optional<T>(std::move(value));
        };
        return std::move(
            *asio::co_spawn(asio::make_strand(ex), wrapped(std::move(task)), asio::use_future)
                 .get());
    }
}

// Runs this benchmark program again with `args` (its standard error dropped) and reads the number
// it prints first; negative when it failed. `seconds`, when given, gets how long it ran.
inline double run_self_for_number(const std::string& args, double* seconds = nullptr)
{
    std::error_code ec;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    const std::string command = self.string() + " " + args + " 2>/dev/null";
    const auto t0 = std::chrono::steady_clock::now();
    std::FILE* child = ::popen(command.c_str(), "r");
    if (child == nullptr)
        return -1;
    char buffer[64] = {};
    const bool got = std::fgets(buffer, sizeof buffer, child) != nullptr;
    if (::pclose(child) != 0 || !got)
        return -1;
    if (seconds != nullptr)
        *seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return std::strtod(buffer, nullptr);
}

// Runs `curl -s -o OUTPUT URL` and waits; true when it exited 0.
inline bool run_curl(const std::string& url, const std::string& output)
{
    std::vector<std::string> argv = {"curl", "-s", "-o", output, url};
    std::vector<char*> args;
    for (auto& a : argv)
        args.push_back(a.data());
    args.push_back(nullptr);
    pid_t pid = 0;
    int status = 0;
    return posix_spawnp(&pid, "curl", nullptr, nullptr, args.data(), environ) == 0 &&
           waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

} // namespace kavre::bench
