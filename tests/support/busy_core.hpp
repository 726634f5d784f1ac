#pragma once
// A processor kept busy by other work, as a game or a build keeps a desktop's: shell loops at the
// program's own priority pinned to one processor, for tests of work that must wait its turn
// there. The loops end with the object.

#include <sched.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace kavre::test {

class BusyCore {
public:
    // `loops` busy loops on the last processor this program may run on.
    explicit BusyCore(int loops = 2);
    ~BusyCore();
    BusyCore(const BusyCore&) = delete;
    BusyCore& operator=(const BusyCore&) = delete;

    [[nodiscard]] int cpu() const { return cpu_; }
    // The head of a command line that runs a program on that processor at niceness `nice`:
    // "taskset -c <cpu> nice -n <nice>".
    [[nodiscard]] std::vector<std::string> pinned(int nice) const;
    // The same as shell text, for a stand-in script's "exec".
    [[nodiscard]] std::string pinned_text(int nice) const;
    // Pins every thread of this program to that processor until the object ends, so every child
    // started meanwhile runs there too.
    void pin_program();

private:
    int cpu_ = 0;
    std::vector<pid_t> loops_;
    bool pinned_program_ = false;
    cpu_set_t before_{};
};

// Starts `argv` (looked up in PATH) with its output thrown away; -1 when it couldn't start.
[[nodiscard]] pid_t start_quiet(const std::vector<std::string>& argv);
// Kills and reaps a process started so.
void end_quietly(pid_t pid);

} // namespace kavre::test
