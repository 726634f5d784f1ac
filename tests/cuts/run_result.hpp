#pragma once
// Runs a task that gives a Result from a test and hands the Result back.

#include "app/error.hpp"
#include "support/run.hpp"

#include <chrono>
#include <optional>

namespace kavre::test {

template <class T>
Result<T> run_result(const Executor& ex, Task<Result<T>> task,
                     std::chrono::milliseconds limit = std::chrono::seconds(120))
{
    auto out = run_value<std::optional<Result<T>>>(
        ex,
        [](Task<Result<T>> t) -> Task<std::optional<Result<T>>> {
            auto value = co_await std::move(t);
            co_return std::optional<Result<T>>(std::move(value));
        }(std::move(task)),
        limit);
    if (!out)
        return box_text_error("the task didn't end in time");
    return std::move(*out);
}

} // namespace kavre::test
