#pragma once
// A point in time written as RFC 3339 text, for test data.

#include "app/time.hpp"

#include <gtest/gtest.h>
#include <string_view>

namespace kavre::test {

inline UtcTime at(std::string_view text)
{
    auto t = parse_rfc3339(text);
    EXPECT_TRUE(t) << text;
    return t.value_or(UtcTime{});
}

} // namespace kavre::test
