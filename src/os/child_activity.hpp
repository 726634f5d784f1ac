#pragma once
// How a running process (or a thread of the program) gets on, read from /proc: the processor
// time it has used, the bytes it has read, and the time it spent ready to run but waiting for a
// processor. Two samples tell a process that works, one that waits its turn on a busy machine
// (starved), and one that sleeps with nothing to do: only the last has stalled.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

namespace kavre::os {

// One look at a process or thread. The times are the kernel's running totals.
struct ActivitySample {
    // Processor time, user and system ("utime" + "stime" of stat), in nanoseconds at the clock
    // tick's grain: a process's counts every thread it ever had.
    std::uint64_t cpu_ns = 0;
    // Processor time and the time runnable but waiting for a processor (schedstat's first two
    // fields), nanoseconds, summed over the threads alive now; both 0 without schedstat.
    std::uint64_t run_ns = 0;
    std::uint64_t wait_ns = 0;
    // Bytes read so far, by any call ("rchar" of io).
    std::uint64_t read_bytes = 0;
    // A thread of it is runnable at this moment (state "R" of its stat): running or queued for a
    // processor. The kernel adds a thread's wait to its schedstat only once it gets a processor,
    // so a thread kept waiting shows no wait until then; this shows it meanwhile.
    bool runnable = false;
};

// A process, every thread of it; none once it is gone or can't be read. Reads a few small /proc
// files, once per thread for the schedstat.
[[nodiscard]] std::optional<ActivitySample> sample_process(int pid);
// One thread of this program, by its id (gettid); none once it has ended.
[[nodiscard]] std::optional<ActivitySample> sample_own_thread(int tid);

// Processor time below this between two samples is a sleeping process's own upkeep (a timer's
// wake-up), not work.
inline constexpr std::uint64_t kWorkedRunNs = 2'000'000;
// A wait for a processor below this is no sign of a busy machine.
inline constexpr std::uint64_t kStarvedWaitNs = 10'000'000;

// What a process did between two samples.
struct ActivityStep {
    bool worked = false; // its processor time grew (kWorkedRunNs, or a clock tick)
    bool read = false;   // it read bytes
    // It waited for a processor longer than it ran (kStarvedWaitNs at least), or it is runnable
    // now and ran less than that since the last look: it is queued behind other work.
    bool starved = false;

    // Progressed (it worked or read) or waited for the machine: not stalled.
    [[nodiscard]] bool busy() const { return worked || read || starved; }
};

[[nodiscard]] ActivityStep compare_activity(const ActivitySample& before,
                                            const ActivitySample& after);

// Watches one process through its samples and keeps how long it has stalled: the time between
// samples in which it neither progressed nor waited for a processor, counted from its last
// progress. A wait for the machine pauses that count; a sample that can't be taken (the process
// is ending) counts as progress. Not thread-safe: one watcher, one task.
class ChildActivity {
public:
    using Sampler = std::function<std::optional<ActivitySample>()>;

    explicit ChildActivity(Sampler sample, std::chrono::steady_clock::time_point now =
                                               std::chrono::steady_clock::now());

    // Takes a sample at `now` and answers the step since the last one.
    ActivityStep look(std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());
    [[nodiscard]] std::chrono::steady_clock::duration stalled() const { return stalled_; }
    // The last step found it waiting for a processor.
    [[nodiscard]] bool starved() const { return starved_; }
    // The bytes read at the last sample; none when it couldn't be taken.
    [[nodiscard]] std::optional<std::uint64_t> read_bytes() const
    {
        return last_ ? std::optional<std::uint64_t>(last_->read_bytes) : std::nullopt;
    }

private:
    Sampler sample_;
    std::optional<ActivitySample> last_;
    std::chrono::steady_clock::time_point at_;
    std::chrono::steady_clock::duration stalled_{};
    bool starved_ = false;
};

} // namespace kavre::os
