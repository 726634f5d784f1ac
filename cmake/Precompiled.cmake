# Precompiled headers: Asio's coroutine machinery, fmt and the standard library are parsed once
# per program instead of once per compile unit, which is most of a unit's time. KAVRE_PCH=OFF
# builds without them (to check that every file still includes what it uses).
option(KAVRE_PCH "Precompile the common heavy headers" ON)

set(KAVRE_PCH_CORE_HEADERS
    <boost/asio/any_io_executor.hpp>
    <boost/asio/awaitable.hpp>
    <boost/asio/co_spawn.hpp>
    <boost/asio/experimental/awaitable_operators.hpp>
    <boost/asio/io_context.hpp>
    <boost/asio/post.hpp>
    <boost/asio/steady_timer.hpp>
    <boost/asio/this_coro.hpp>
    <boost/asio/thread_pool.hpp>
    <boost/asio/use_awaitable.hpp>
    <fmt/format.h>
    <algorithm>
    <chrono>
    <filesystem>
    <functional>
    <memory>
    <mutex>
    <optional>
    <string>
    <string_view>
    <variant>
    <vector>)

# kavre_precompile(<target> [TESTS]): the core's list, and for test programs GoogleTest and
# nlohmann-json too.
function(kavre_precompile target)
    if(NOT KAVRE_PCH)
        return()
    endif()
    set(headers ${KAVRE_PCH_CORE_HEADERS})
    if(ARGN STREQUAL "TESTS")
        list(APPEND headers <gtest/gtest.h> <gmock/gmock.h> <nlohmann/json.hpp>)
    endif()
    target_precompile_headers(${target} PRIVATE ${headers})
endfunction()
