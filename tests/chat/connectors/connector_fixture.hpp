#pragma once
// Shared pieces of the chat connector tests: a run time with a manual clock, tasks whose result
// the test thread waits for, and the proxy variables cleared for every chat-socket test.

#include "app/async.hpp"
#include "app/clock.hpp"
#include "support/tools_fixture.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <thread>

namespace kavre::test {

// The four proxy variables cleared for one test (a test sets its own after).
struct NoProxyEnv {
    ScopedEnv a{"HTTPS_PROXY", std::nullopt};
    ScopedEnv b{"https_proxy", std::nullopt};
    ScopedEnv c{"ALL_PROXY", std::nullopt};
    ScopedEnv d{"all_proxy", std::nullopt};
};

// Starts `task` on `ex`; the future gets its result.
template <class T>
std::future<T> start_task(const Executor& ex, Task<T> task)
{
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    spawn_detached(ex, "test task",
                   [](Task<T> t, std::shared_ptr<std::promise<T>> p) -> Task<void> {
                       p->set_value(co_await std::move(t));
                   }(std::move(task), promise));
    return future;
}

// Waits for a task's result; fails the test when it takes longer than `limit`.
template <class T>
std::optional<T> result_within(std::future<T>& future,
                               std::chrono::milliseconds limit = std::chrono::seconds(20))
{
    if (future.wait_for(limit) != std::future_status::ready) {
        ADD_FAILURE() << "the task didn't end in time";
        return std::nullopt;
    }
    return future.get();
}

// Polls `done` on the test thread (the work happens on the run time) until it holds.
template <class F>
bool eventually(F done, std::chrono::milliseconds limit = std::chrono::seconds(10))
{
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

} // namespace kavre::test
