#pragma once
// Runs a task that gives a Result from a test and hands the Result back.

#include "app/error.hpp"
#include "support/run.hpp"

#include <chrono>
#include <optional>

namespace kavre::test {

// The run time of the cut tests, shared by all of them and never torn down: the process
// spawner posts a child's start back to its caller's executor and lets go of its copy of the
// executor only afterwards, so a run time destroyed right after a spawn would be touched late.
inline Runtime& cut_runtime()
{
    static Runtime* runtime = new Runtime(2);
    return *runtime;
}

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
