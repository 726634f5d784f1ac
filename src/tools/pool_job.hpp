#pragma once
// Internal to src/tools: runs a job on the blocking pool through `blocking` without handing it
// a lambda that owns memory. GCC 12 destroys twice (a) the init-capture of the coroutine lambda
// inside `blocking` and (b) a lambda with owning captures built inside a co_await expression as
// a coroutine's argument. So: name the job first, then `co_await run_on_pool(std::move(job))`;
// the job stays in this coroutine's frame and `blocking` gets a lambda holding only a pointer.

#include "app/async.hpp"

#include <type_traits>

namespace kavre {

template <class F>
Task<std::invoke_result_t<F&>> run_on_pool(F job)
{
    F* held = &job;
    co_return co_await blocking([held] { return (*held)(); });
}

} // namespace kavre
