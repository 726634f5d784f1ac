#pragma once
// What several benchmarks share: sizes from the environment, the process's peak memory, and
// running the curl program as the yardstick.

#include <cstdint>
#include <cstdlib>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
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

}  // namespace kavre::bench
