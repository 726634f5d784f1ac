#pragma once
// A stand-in for yt-dlp where the real one would have to reach a site (a local stream reported
// as live, an offline channel, a network failure, a hang): a shell script, put in place through
// KAVRE_YTDLP for the life of the object, that records its arguments and its process id and
// answers what the test scripted in its control files. The answer may change between runs.

#include "support/temp_dir.hpp"
#include "support/tools_fixture.hpp"

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/stat.h>

namespace kavre::test {

class FakeYtdlp {
public:
    FakeYtdlp()
    {
        write_text(dir_ / "yt-dlp", R"(#!/bin/sh
d=$(dirname "$0")
echo $$ > "$d/pid"
for a in "$@"; do printf '%s\n' "$a"; done > "$d/args"
[ -f "$d/err" ] && cat "$d/err" >&2
[ -f "$d/out" ] && cat "$d/out"
if [ -f "$d/hang" ]; then exec sleep 30; fi
exit $(cat "$d/exit")
)");
        ::chmod((dir_ / "yt-dlp").c_str(), 0755);
        answer("{}");
    }

    // The next runs print `json` and exit 0.
    void answer(std::string_view json)
    {
        write_text(dir_ / "out", json);
        std::filesystem::remove(dir_ / "err");
        write_text(dir_ / "exit", "0");
    }
    // The next runs print `error_output` on standard error and exit with `status`.
    void fail(std::string_view error_output, int status = 1)
    {
        std::filesystem::remove(dir_ / "out");
        write_text(dir_ / "err", error_output);
        write_text(dir_ / "exit", std::to_string(status));
    }
    // The next runs hang after writing their process id.
    void hang() { write_text(dir_ / "hang", ""); }

    // The arguments of the last run, one per element; empty before the first.
    [[nodiscard]] std::vector<std::string> last_args() const
    {
        std::vector<std::string> out;
        std::ifstream in(dir_ / "args");
        for (std::string line; std::getline(in, line);)
            out.push_back(line);
        return out;
    }
    [[nodiscard]] std::vector<std::string> args() const { return last_args(); }
    [[nodiscard]] bool ran() const { return std::filesystem::exists(dir_ / "args"); }
    [[nodiscard]] int pid() const { return std::stoi(read_text(dir_ / "pid")); }

private:
    TempDir dir_;
    ScopedEnv env_{"KAVRE_YTDLP", (dir_ / "yt-dlp").string()};
};

} // namespace kavre::test
