#pragma once
// Two tool runs at once: both tasks run to their ends on a strand of their own (asio's parallel
// waits are not safe across the run time's threads) and both results come back.

#include "app/async.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <optional>
#include <tuple>

namespace kavre {

namespace detail {

// In an optional: co_spawn hands its result over through a default-constructed value.
template <class A, class B> Task<std::optional<std::tuple<A, B>>> both_here(Task<A> a, Task<B> b)
{
    using namespace asio::experimental::awaitable_operators;
    auto both = std::move(a) && std::move(b);
    co_return co_await std::move(both);
}

} // namespace detail

// Neither task may give void. An exception from one ends the other and reaches the caller.
template <class A, class B> Task<std::tuple<A, B>> side_by_side(Task<A> a, Task<B> b)
{
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    auto both = detail::both_here(std::move(a), std::move(b));
    auto results = co_await asio::co_spawn(strand, std::move(both), asio::use_awaitable);
    co_return std::move(*results);
}

} // namespace kavre
