#pragma once
// Whether captures are running: the work that gives way to them (ChildPriority::BesideCaptures)
// runs in the background only meanwhile, and at the program's own priority when nothing records,
// so a Stop or a quit doesn't wait for it at a pace other work on the machine sets. Any thread.

#include <functional>

namespace kavre {

// One running capture, counted from its making to its end. The first of them lowers every
// running child of work beside captures into the background.
class CaptureMark {
public:
    CaptureMark();
    ~CaptureMark();
    CaptureMark(const CaptureMark&) = delete;
    CaptureMark& operator=(const CaptureMark&) = delete;
};

[[nodiscard]] bool captures_running();

// A child of work beside captures, started in the background (`lowered`) or not: one that wasn't
// is lowered now when a capture runs, or when one starts while it lives.
void watch_beside_captures(int pid, bool lowered);
// Runs `reap`, the reap of a watched child, and forgets `pid` with no lowering in between: a
// pid the system hands out again after the reap is never lowered.
void reap_beside_captures(int pid, const std::function<void()>& reap);

} // namespace kavre
