#pragma once
// A stand-in for a tool that notes the CPU and I/O priority each of its starts was given, then
// runs the real tool with the same arguments: for tests of which runs give way to captures.

#include "support/temp_dir.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

namespace kavre::test {

// The note of a start in the background (ChildPriority::Background) made from this process:
// its niceness 10 over ours (at most 19) and ionice's words for the lowest best-effort level.
inline std::string background_priority_note()
{
    errno = 0;
    const int own = ::getpriority(PRIO_PROCESS, 0);
    return std::to_string(std::min(own + 10, 19)) + " best-effort: prio 7";
}

// `program` (e.g. "ffmpeg") in `folder`: a script that appends "<niceness> <ionice's words>" to
// the notes ("10 best-effort: prio 7"), as coreutils' nice and util-linux's ionice tell them
// without arguments, and then becomes `real`.
class PriorityNotingTool {
public:
    PriorityNotingTool(const std::filesystem::path& folder, const std::string& program,
                       const std::filesystem::path& real)
        : script_(folder / program), notes_(folder / (program + ".notes"))
    {
        write_text(script_, "#!/bin/sh\necho \"$(nice) $(ionice)\" >> '" + notes_.string() +
                                "'\nexec '" + real.string() + "' \"$@\"\n");
        std::filesystem::permissions(script_, std::filesystem::perms::owner_all);
    }

    [[nodiscard]] const std::filesystem::path& path() const { return script_; }
    // One line per start, in the order they started.
    [[nodiscard]] std::vector<std::string> notes() const
    {
        std::vector<std::string> lines;
        if (!std::filesystem::exists(notes_))
            return lines;
        std::istringstream in(read_text(notes_));
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }

private:
    std::filesystem::path script_;
    std::filesystem::path notes_;
};

} // namespace kavre::test
