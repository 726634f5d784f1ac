#pragma once
// The clock that timed code reads and sleeps on: the real one, or a manual one tests drive.

#include "app/async.hpp"
#include "app/time.hpp"

#include <chrono>
#include <memory>
#include <optional>

namespace kavre {

class Clock {
public:
    virtual ~Clock() = default;
    // Wall-clock time in UTC.
    [[nodiscard]] virtual UtcTime now() const = 0;
    // Monotonic time, for intervals and deadlines.
    [[nodiscard]] virtual std::chrono::steady_clock::time_point steady_now() const = 0;
    // Cancellable.
    [[nodiscard]] virtual Task<void> sleep_for(std::chrono::steady_clock::duration d) const = 0;
    // Until `steady_now()` reaches `due`; at once when it has. Cancellable.
    [[nodiscard]] virtual Task<void> sleep_until(std::chrono::steady_clock::time_point due) const;
};

// The real clocks. Any thread.
[[nodiscard]] Clock& real_clock();

// A clock that moves only when `advance` is called; sleepers wake when their time is reached.
// Any thread.
class ManualClock final : public Clock {
public:
    explicit ManualClock(UtcTime start = UtcTime{std::chrono::seconds{1'800'000'000}});
    ~ManualClock() override;

    [[nodiscard]] UtcTime now() const override;
    [[nodiscard]] std::chrono::steady_clock::time_point steady_now() const override;
    [[nodiscard]] Task<void> sleep_for(std::chrono::steady_clock::duration d) const override;
    // The due time is taken as it is: an `advance` between the caller's reading of the time and
    // this call can't make the sleep end late.
    [[nodiscard]] Task<void> sleep_until(std::chrono::steady_clock::time_point due) const override;

    void advance(std::chrono::steady_clock::duration d);
    // The number of tasks sleeping on this clock right now.
    [[nodiscard]] std::size_t sleepers() const;
    // Whether a task sleeps on this clock until exactly `due` (steady time).
    [[nodiscard]] bool has_sleeper_until(std::chrono::steady_clock::time_point due) const;

private:
    [[nodiscard]] Task<void>
    sleep_until_or_after(std::optional<std::chrono::steady_clock::time_point> due,
                         std::chrono::steady_clock::duration d) const;

    struct State;
    std::shared_ptr<State> state_;
};

} // namespace kavre
