#pragma once
// The program log: one line per message to standard error and to the daily file in the logs
// folder. Any thread; never fails; safe to call while holding any other lock.

#include <fmt/format.h>

#include <string_view>

namespace kavre {

enum class LogLevel { Info, Warn, Error };

// Writes "2026-12-13 08:01:02.345 [info] message". Control characters in the message are
// escaped ("\n", "\r", "\t", "\x1b"), so one call always writes exactly one line.
void app_log(LogLevel level, std::string_view message);

template <class... Args> void log_info(fmt::format_string<Args...> f, Args&&... args)
{
    app_log(LogLevel::Info, fmt::format(f, std::forward<Args>(args)...));
}

template <class... Args> void log_warn(fmt::format_string<Args...> f, Args&&... args)
{
    app_log(LogLevel::Warn, fmt::format(f, std::forward<Args>(args)...));
}

template <class... Args> void log_error(fmt::format_string<Args...> f, Args&&... args)
{
    app_log(LogLevel::Error, fmt::format(f, std::forward<Args>(args)...));
}

// The text form of a log line, without the line feed; exposed for tests.
[[nodiscard]] std::string format_log_line(std::string_view local_time, LogLevel level,
                                          std::string_view message);

} // namespace kavre
