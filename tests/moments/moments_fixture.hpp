#pragma once
// Recordings and chat lines for the moments tests: a recording whose video starts at kStart on
// the stream's clock, and chat lines at chosen seconds after it.

#include "app/time.hpp"
#include "chat/chat_line.hpp"
#include "library/recording_info.hpp"

#include <chrono>
#include <cmath>
#include <string>
#include <vector>

namespace kavre::test {

inline const UtcTime kStart = *parse_rfc3339("2024-03-05T08:00:00Z");

inline UtcTime after(double secs)
{
    return kStart + std::chrono::milliseconds(static_cast<std::int64_t>(std::llround(secs * 1000)));
}

// A finished recording of `length` seconds whose video second v is stream time kStart + v,
// unless `points` says otherwise ((video second, stream seconds after kStart) pairs).
inline RecordingInfo moments_recording(double length,
                                       std::vector<std::pair<double, double>> points = {{0, 0}})
{
    RecordingInfo info;
    info.id = "rec-1";
    info.status = RecordingStatus::Done;
    info.platform = "twitch";
    info.channel = "someone";
    info.channel_display = "Someone";
    info.url = "https://www.twitch.tv/someone";
    info.title = "Evening stream";
    info.quality = "best";
    info.record_started_at = kStart;
    info.duration_secs = length;
    for (auto [video, stream] : points)
        info.sync_points.push_back({video, after(stream), after(stream)});
    return info;
}

inline ChatLine msg(double secs, std::string author, std::string text = "hello there")
{
    chat::Message m;
    m.id = "m" + std::to_string(secs) + author;
    m.ts = after(secs);
    m.recv = m.ts;
    m.user.id = author;
    m.user.login = author;
    m.user.name = author;
    m.text = std::move(text);
    return m;
}

inline ChatLine event(double secs, std::string kind)
{
    chat::Event e;
    e.id = "e" + std::to_string(secs);
    e.ts = after(secs);
    e.recv = e.ts;
    e.kind = std::move(kind);
    e.user.login = "giver";
    e.user.name = "Giver";
    e.system_text = "something happened";
    return e;
}

// Steady chat: `per_bin` authors (a pool of 40) writing once in every 5-second bin of
// [from, to).
inline void steady_chat(std::vector<ChatLine>& lines, double from, double to, int per_bin)
{
    int next = 0;
    for (double t = from; t < to; t += 5) {
        for (int a = 0; a < per_bin; ++a)
            lines.push_back(msg(t + 0.5 + a * 0.1, "u" + std::to_string(next++ % 40)));
    }
}

// A burst: `authors` distinct people writing `text` at time `t`.
inline void burst(std::vector<ChatLine>& lines, double t, int authors,
                  const std::string& text = "what a play")
{
    for (int a = 0; a < authors; ++a)
        lines.push_back(msg(t + a * 0.01, "b" + std::to_string(a), text));
}

} // namespace kavre::test
