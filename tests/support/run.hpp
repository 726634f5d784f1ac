#pragma once
// Runs a coroutine on a run time from a test and waits for it with a deadline.

#include "app/async.hpp"

#include <chrono>

namespace kavre::test {

// Runs `task` on `ex` and blocks the test thread until it ends; fails the test (and returns)
// when it takes longer than `limit`. An exception from the task fails the test.
void run_until(const Executor& ex, Task<void> task,
               std::chrono::milliseconds limit = std::chrono::seconds(10));

// The same for a task with a result; the result is default-constructed on timeout.
template <class T>
T run_value(const Executor& ex, Task<T> task,
            std::chrono::milliseconds limit = std::chrono::seconds(10))
{
    T out{};
    run_until(
        ex, [](Task<T> t, T& o) -> Task<void> { o = co_await std::move(t); }(std::move(task), out),
        limit);
    return out;
}

} // namespace kavre::test
