/*
 * Keeps one process-wide count of captures and a table of child processes under a single mutex, so
 * that a child's priority is lowered once while captures run.
 */
#include "app/capture_load.hpp"

#include "os/spawn.hpp"

#include <map>
#include <mutex>

namespace kavre {

namespace {

struct Load {
    std::mutex mutex; // guards everything below
    int captures = 0;
    std::map<int, bool> children; // pid, and whether it runs in the background
};

Load& load()
{
    static Load instance;
    return instance;
}

} // namespace

CaptureMark::CaptureMark()
{
    Load& l = load();
    std::lock_guard lock(l.mutex);
    // Only the step from 0 to 1 has children to lower; later arrivals are lowered in
    // watch_beside_captures.
    if (l.captures++ > 0)
        return;
    for (auto& [pid, lowered] : l.children) {
        if (!lowered)
            os::lower_process_priority(pid);
        lowered = true;
    }
}

CaptureMark::~CaptureMark()
{
    Load& l = load();
    std::lock_guard lock(l.mutex);
    --l.captures;
}

bool captures_running()
{
    Load& l = load();
    std::lock_guard lock(l.mutex);
    return l.captures > 0;
}

void watch_beside_captures(int pid, bool lowered)
{
    Load& l = load();
    std::lock_guard lock(l.mutex);
    if (!lowered && l.captures > 0) {
        os::lower_process_priority(pid);
        lowered = true;
    }
    l.children[pid] = lowered;
}

void reap_beside_captures(int pid, const std::function<void()>& reap)
{
    Load& l = load();
    std::lock_guard lock(l.mutex);
    // Runs under the lock, which isn't recursive, so `reap` must not call back into these
    // functions.
    reap();
    l.children.erase(pid);
}

} // namespace kavre
