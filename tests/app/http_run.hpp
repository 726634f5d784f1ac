#pragma once
// Helpers of the HTTP client's tests: one test loop, a task run on it, quick clients.

#include "app/http.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>

namespace kavre::test {

using namespace std::chrono_literals;

// One loop for the whole test program, never destroyed: the transfer thread may still be inside
// its post of a result when the awaiting task has already seen it, and it runs until the
// program's last moment, after a loop held in a static would already be gone (the program's run
// time stops its transfers before it goes; this loop doesn't).
inline asio::io_context& test_loop()
{
    static auto* io = new asio::io_context;
    return *io;
}

// Runs `task` on the test loop in this thread until it ends; fails the test past `limit`.
template <class T> T run(Task<T> task, std::chrono::steady_clock::duration limit = 10s)
{
    asio::io_context& io = test_loop();
    io.restart();
    std::optional<T> out;
    asio::co_spawn(
        io, [&]() -> Task<void> { out.emplace(co_await std::move(task)); }, asio::detached);
    io.run_for(limit);
    if (!out)
        throw std::runtime_error("the task didn't finish in time");
    return std::move(*out);
}

inline HttpClient quick_client(HttpClientOptions options = {})
{
    options.user_agent = "Kavre/0.3.0-beta.1";
    options.connect_timeout = 2s;
    return HttpClient(std::move(options));
}

inline HttpRequest get_request(std::string url)
{
    HttpRequest r;
    r.url = std::move(url);
    return r;
}

inline std::string big_body(std::size_t bytes)
{
    std::string s(bytes, '\0');
    for (std::size_t i = 0; i < bytes; ++i)
        s[i] = static_cast<char>('a' + i % 26);
    return s;
}

} // namespace kavre::test
