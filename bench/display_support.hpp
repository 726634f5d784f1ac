#pragma once
// For the benchmarks of the real program: without an X server, the benchmark runs itself again
// under xvfb-run and dbus-run-session, so it has a display and a session bus of its own.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

namespace kavre::bench {

// Returns only when there is a display, or with 1 when xvfb-run couldn't be started.
inline int run_with_a_display(int argc, char** argv)
{
    if (std::getenv("DISPLAY") != nullptr)
        return 0;
    // xvfb-run -a -s ... dbus-run-session -- this program with its arguments.
    std::vector<std::string> args = {
        "xvfb-run",      "-a", "-s", "-screen 0 1280x900x24", "dbus-run-session", "--",
        "/proc/self/exe"};
    char self[4096];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n > 0)
        args.back() = std::string(self, static_cast<std::size_t>(n));
    for (int i = 1; i < argc; ++i)
        args.emplace_back(argv[i]);
    std::vector<char*> exec_args;
    for (auto& a : args)
        exec_args.push_back(a.data());
    exec_args.push_back(nullptr);
    ::execvp("xvfb-run", exec_args.data());
    std::perror("xvfb-run");
    return 1;
}

} // namespace kavre::bench

// The main() of such a benchmark: a display first, then Google Benchmark's own main.
#define KAVRE_BENCHMARK_MAIN_WITH_A_DISPLAY()                                                      \
    int main(int argc, char** argv)                                                                \
    {                                                                                              \
        if (const int failed = kavre::bench::run_with_a_display(argc, argv))                       \
            return failed;                                                                         \
        benchmark::Initialize(&argc, argv);                                                        \
        benchmark::RunSpecifiedBenchmarks();                                                       \
        benchmark::Shutdown();                                                                     \
        return 0;                                                                                  \
    }
