#pragma once
// Deadlines for awaitables: race an operation against a timer or a signal with `||`.

#include "app/async.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <optional>
#include <variant>

namespace kavre {

// The operation's result, or nullopt when `limit` passed first (the operation is cancelled).
template <class T>
Task<std::optional<T>> with_timeout(Task<T> op, std::chrono::steady_clock::duration limit)
{
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    auto first = co_await (std::move(op) || timer.async_wait(asio::use_awaitable));
    if (first.index() == 0)
        co_return std::get<0>(std::move(first));
    co_return std::nullopt;
}

// True when the operation finished, false when `limit` passed first.
inline Task<bool> with_timeout(Task<void> op, std::chrono::steady_clock::duration limit)
{
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    auto first = co_await (std::move(op) || timer.async_wait(asio::use_awaitable));
    co_return first.index() == 0;
}

// The operation's result, or nullopt when `stop` was set first (the operation is cancelled).
template <class T> Task<std::optional<T>> unless_stopped(Task<T> op, const Signal& stop)
{
    using namespace asio::experimental::awaitable_operators;
    auto first = co_await (std::move(op) || stop.wait());
    if (first.index() == 0)
        co_return std::get<0>(std::move(first));
    co_return std::nullopt;
}

// Sleeps for `d` unless `stop` is set first; true when the whole sleep passed.
inline Task<bool> sleep_unless_stopped(std::chrono::steady_clock::duration d, const Signal& stop)
{
    using namespace asio::experimental::awaitable_operators;
    if (stop.is_set())
        co_return false;
    auto first = co_await (sleep_for(d) || stop.wait());
    co_return first.index() == 0;
}

} // namespace kavre
