#pragma once
// The seeded chat-line generator of the chat and moments benchmarks: a realistic mix of about
// 470-byte messages (a user, badges, emotes, some replies), sub events and moderation lines.

#include "app/time.hpp"
#include "chat/chat_line.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>

namespace kavre::bench {

// `min` to `max` letters, digits and underscores.
inline std::string word(std::mt19937_64& rng, std::size_t min, std::size_t max)
{
    static constexpr std::string_view kLetters = "abcdefghijklmnopqrstuvwxyz0123456789_";
    std::string out(std::uniform_int_distribution<std::size_t>(min, max)(rng), 'a');
    for (char& c : out)
        c = kLetters[rng() % kLetters.size()];
    return out;
}

// A user with one to three badges, and months of subscription on every other one.
inline chat::User user(std::mt19937_64& rng)
{
    chat::User u;
    u.id = std::to_string(rng() % 900'000'000 + 100'000'000);
    u.login = word(rng, 4, 16);
    u.name = u.login;
    if (u.name[0] >= 'a' && u.name[0] <= 'z')
        u.name[0] = static_cast<char>(u.name[0] - 'a' + 'A');
    u.color = "#1E90FF";
    static const char* kSets[] = {"subscriber", "vip", "moderator", "bits", "premium"};
    for (std::size_t i = 0, n = 1 + rng() % 3; i < n; ++i)
        u.badges.push_back({kSets[rng() % 5], std::to_string(rng() % 48)});
    if (rng() % 2)
        u.sub_months = static_cast<std::uint32_t>(rng() % 60);
    return u;
}

// Line `i` of the mix: 90 % messages, 7 % sub events, 3 % moderation, all at `t`. With
// `recv_lag` a message's receive time trails `t` by up to 0.9 s (one more draw from `rng`).
inline ChatLine make_chat_line(std::mt19937_64& rng, std::size_t i, UtcTime t, bool recv_lag)
{
    const auto pick = rng() % 100;
    if (pick < 90) {
        chat::Message m;
        m.id = fmt::format("{:08x}-{:04x}-{:04x}-{:04x}-{:012x}", rng() % 0xffffffff, i % 0xffff,
                           rng() % 0xffff, rng() % 0xffff, rng() % 0xffffffffffff);
        m.ts = t;
        m.recv = recv_lag ? t + std::chrono::milliseconds(rng() % 900) : t;
        m.user = user(rng);
        std::string text;
        for (std::size_t w = 0, n = 4 + rng() % 14; w < n; ++w)
            text += (w ? " " : "") + word(rng, 2, 9);
        text += " PogChamp";
        m.text = text;
        const std::uint64_t at = text.size() - 8;
        m.emotes.push_back(
            {"305954156", "PogChamp", at, at + 8,
             "https://static-cdn.jtvnw.net/emoticons/v2/305954156/default/dark/1.0"});
        if (rng() % 5 == 0)
            m.reply_to = chat::Reply{"6b0e2f27-4c8d-4a8b-9d1f-1b2c3d4e5f60", word(rng, 4, 12),
                                     word(rng, 10, 60)};
        if (rng() % 40 == 0)
            m.bits = rng() % 1000;
        if (rng() % 9 == 0)
            m.first_msg = true;
        return m;
    }
    if (pick < 97) {
        chat::Event e;
        e.id = word(rng, 36, 36);
        e.ts = t;
        e.recv = t;
        e.kind = rng() % 2 ? "sub" : "subgift";
        e.user = user(rng);
        e.system_text = e.user.name + " subscribed at Tier 1. They've subscribed for 5 months!";
        e.params = {{"cumulative_months", "5"}, {"sub_plan", "1000"}, {"streak", "2"}};
        return e;
    }
    chat::Moderation m;
    m.ts = t;
    m.recv = t;
    m.action = rng() % 2 ? "timeout" : "delete";
    m.target_login = word(rng, 4, 16);
    m.target_msg_id = word(rng, 36, 36);
    if (m.action == "timeout")
        m.duration_secs = 600;
    return m;
}

} // namespace kavre::bench
