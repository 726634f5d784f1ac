/*
 * Loads one processor with shell loops and can confine the test program to it as well. The
 * constructor picks the processor, and the command heads and the pinning reuse that choice. Linux
 * keeps affinity per thread, so pinning and restoring walk the thread list in /proc.
 */
#include "support/busy_core.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <fmt/format.h>

extern char** environ; // NOLINT: the C library's name

namespace kavre::test {

namespace {

// Every thread of this program, by id.
std::vector<pid_t> own_threads()
{
    std::vector<pid_t> tids;
    DIR* tasks = ::opendir("/proc/self/task");
    if (tasks == nullptr)
        return tids;
    while (const dirent* entry = ::readdir(tasks))
        if (entry->d_name[0] != '.')
            tids.push_back(static_cast<pid_t>(std::atoi(entry->d_name)));
    ::closedir(tasks);
    return tids;
}

} // namespace

pid_t start_quiet(const std::vector<std::string>& argv)
{
    // The pointers borrow the strings of `argv`, which must hold at least the program's name.
    std::vector<char*> args;
    for (const auto& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str())); // NOLINT: posix_spawn's signature
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    // posix_spawnp returns its error number, and the pid can't be relied on after a failure, so it
    // is set back to -1.
    if (::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0)
        pid = -1;
    ::posix_spawn_file_actions_destroy(&actions);
    return pid;
}

void end_quietly(pid_t pid)
{
    // kill() takes 0 and negative ids as process groups or, for -1, every process it may signal,
    // so a failed start must stop here.
    if (pid <= 0)
        return;
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
}

BusyCore::BusyCore(int loops)
{
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    // The highest set bit wins: with processors 0, 2 and 5 allowed, `cpu_` ends as 5. It stays 0
    // when the mask can't be read.
    if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0)
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
            if (CPU_ISSET(cpu, &allowed))
                cpu_ = cpu;
    for (int i = 0; i < loops; ++i) {
        // taskset and nice each replace themselves with the next program, so the pid kept is the
        // shell's own and killing it ends the loop.
        std::vector<std::string> argv = pinned(0);
        argv.insert(argv.end(), {"sh", "-c", "while :; do :; done"});
        loops_.push_back(start_quiet(argv));
    }
}

BusyCore::~BusyCore()
{
    // The threads are listed afresh, because those started meanwhile inherited the narrow mask.
    if (pinned_program_)
        for (const pid_t tid : own_threads())
            (void)::sched_setaffinity(tid, sizeof before_, &before_);
    for (const pid_t pid : loops_)
        end_quietly(pid);
}

std::vector<std::string> BusyCore::pinned(int nice) const
{
    return {"taskset", "-c", std::to_string(cpu_), "nice", "-n", std::to_string(nice)};
}

std::string BusyCore::pinned_text(int nice) const
{
    return fmt::format("taskset -c {} nice -n {}", cpu_, nice);
}

void BusyCore::pin_program()
{
    // Only the first call saves the mask; a later one would save the single processor as the state
    // to restore.
    if (!pinned_program_)
        (void)::sched_getaffinity(0, sizeof before_, &before_);
    pinned_program_ = true;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu_, &one);
    for (const pid_t tid : own_threads())
        (void)::sched_setaffinity(tid, sizeof one, &one);
}

} // namespace kavre::test
