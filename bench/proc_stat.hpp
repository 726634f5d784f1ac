#pragma once
// A process's /proc/<pid>/stat for the benches that weigh what the program and its children
// cost: the fields after the command's closing parenthesis, and its own CPU time.

#include <unistd.h>

#include <fstream>
#include <string>
#include <sys/types.h>
#include <vector>

namespace kavre::bench {

// The fields of /proc/<pid>/stat after the command's closing parenthesis (the state first);
// none when the process is gone.
inline std::vector<std::string> proc_stat_fields(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(in, line);
    std::vector<std::string> fields;
    const auto close = line.rfind(')');
    if (close == std::string::npos || close + 2 > line.size())
        return fields;
    std::string field;
    for (char c : line.substr(close + 2)) {
        if (c == ' ') {
            fields.push_back(field);
            field.clear();
        } else {
            field += c;
        }
    }
    fields.push_back(field);
    return fields;
}

// The process's user and system time (all its threads; not its reaped children's), in seconds.
inline double process_cpu_seconds(pid_t pid)
{
    const auto f = proc_stat_fields(pid);
    if (f.size() < 13)
        return 0;
    return (std::stod(f[11]) + std::stod(f[12])) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

} // namespace kavre::bench
