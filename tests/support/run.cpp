/*
 * Bridges a coroutine to a blocking test: the task's end, with or without an exception, arrives
 * through a promise that the test thread waits on.
 */
#include "support/run.hpp"

#include <boost/asio/strand.hpp>

#include <future>
#include <gtest/gtest.h>

namespace kavre::test {

void run_until(const Executor& ex, Task<void> task, std::chrono::milliseconds limit)
{
    // Shared with the completion handler, which may still run after a timeout has made this
    // function return.
    auto done = std::make_shared<std::promise<std::exception_ptr>>();
    auto future = done->get_future();
    // The strand keeps the task's steps from overlapping on a run time with several threads.
    asio::co_spawn(asio::make_strand(ex), std::move(task),
                   [done](std::exception_ptr e) { done->set_value(std::move(e)); });
    if (future.wait_for(limit) != std::future_status::ready) {
        ADD_FAILURE() << "task did not finish within " << limit.count() << " ms";
        // The task still runs; the test's run time stops it when it is destroyed.
        return;
    }
    if (auto e = future.get()) {
        try {
            std::rethrow_exception(e);
        } catch (const std::exception& ex_) {
            ADD_FAILURE() << "task threw: " << ex_.what();
        }
    }
}

} // namespace kavre::test
