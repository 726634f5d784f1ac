#pragma once
// A hold on a run time's stop for work outside its loop (an HTTP transfer) that will post a
// task of that loop back: Runtime::stop asks the holder to let go, then waits until it has.

#include "app/async.hpp"

#include <cstdint>
#include <functional>

namespace kavre {

class LoopHold {
public:
    LoopHold() = default;
    // Holds the loop behind `ex`. `on_stop` runs once, on the stopping thread, when the loop
    // stops while held (at once when it already has); it should make the holder let go soon
    // and must not wait for that.
    LoopHold(const Executor& ex, std::function<void()> on_stop);
    LoopHold(LoopHold&& other) noexcept;
    LoopHold& operator=(LoopHold&& other) noexcept;
    LoopHold(const LoopHold&) = delete;
    LoopHold& operator=(const LoopHold&) = delete;
    ~LoopHold() { release(); }

    // Lets the loop's stop go on. Any thread.
    void release();

private:
    detail::PoolJobHold::Jobs* jobs_ = nullptr;
    std::uint64_t id_ = 0;
};

} // namespace kavre
