#pragma once
// Chat lines that several chat tests write and read.

#include "chat/chat_line.hpp"

#include <chrono>
#include <string>

namespace kavre::test {

// 2024-05-01T12:00:05Z
inline constexpr std::int64_t kChatTime = 1714564805;

inline UtcTime chat_time(std::chrono::nanoseconds after = std::chrono::nanoseconds{0})
{
    return UtcTime{std::chrono::seconds{kChatTime}} + after;
}

// A message from "ann" at kChatTime.
inline ChatLine chat_message(std::string id, std::string text = "hi")
{
    chat::Message m;
    m.id = std::move(id);
    m.ts = chat_time();
    m.recv = m.ts;
    m.user.login = "ann";
    m.user.name = "Ann";
    m.text = std::move(text);
    return m;
}

} // namespace kavre::test
