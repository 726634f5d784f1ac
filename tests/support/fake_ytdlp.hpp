#pragma once
// A stand-in for yt-dlp where the real one would have to reach a site: a shell script, put in
// place through KAVRE_YTDLP, that records its arguments and answers what the test scripted.

#include "support/temp_dir.hpp"
#include "support/tools_fixture.hpp"

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace kavre::test {

class FakeYtdlp {
public:
    FakeYtdlp()
    {
        write_text(dir_ / "yt-dlp", R"(#!/bin/sh
d=$(dirname "$0")
for a in "$@"; do printf '%s\n' "$a"; done > "$d/args"
[ -f "$d/err" ] && cat "$d/err" >&2
[ -f "$d/out" ] && cat "$d/out"
exit $(cat "$d/exit")
)");
        std::filesystem::permissions(dir_ / "yt-dlp", std::filesystem::perms::owner_all);
        answer("{}");
    }

    // The next runs print `json` and exit 0.
    void answer(const std::string& json)
    {
        write_text(dir_ / "out", json);
        std::filesystem::remove(dir_ / "err");
        write_text(dir_ / "exit", "0");
    }
    // The next runs print `error_output` on standard error and exit with `status`.
    void fail(const std::string& error_output, int status = 1)
    {
        std::filesystem::remove(dir_ / "out");
        write_text(dir_ / "err", error_output);
        write_text(dir_ / "exit", std::to_string(status));
    }
    // The arguments of the last run, one per element; empty before the first.
    [[nodiscard]] std::vector<std::string> last_args() const
    {
        std::vector<std::string> out;
        std::ifstream in(dir_ / "args");
        for (std::string line; std::getline(in, line);)
            out.push_back(line);
        return out;
    }
    [[nodiscard]] bool ran() const { return std::filesystem::exists(dir_ / "args"); }

private:
    TempDir dir_;
    ScopedEnv env_{"KAVRE_YTDLP", (dir_ / "yt-dlp").string()};
};

} // namespace kavre::test
