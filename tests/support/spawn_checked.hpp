#pragma once
// Starting a child from a test coroutine: a failure to start fails the test.

#include "app/process.hpp"

#include <gtest/gtest.h>
#include <optional>

namespace kavre::test {

// The started child, or nullopt after recording the failure in the running test.
inline Task<std::optional<Child>> spawn_checked(Command cmd)
{
    auto child = co_await spawn(std::move(cmd));
    if (!child) {
        ADD_FAILURE() << child.error().full_text();
        co_return std::nullopt;
    }
    co_return std::move(child).value();
}

} // namespace kavre::test
