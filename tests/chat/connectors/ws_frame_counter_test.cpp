#include "chat/connectors/ws_frame_counter.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>

namespace kavre {
namespace {

constexpr unsigned kText = 0x1;
constexpr unsigned kContinuation = 0x0;
constexpr unsigned kPing = 0x9;
constexpr unsigned kPong = 0xA;

// One frame as a peer sends it: FIN and opcode, the shortest length form, the mask key when
// masked, and `payload` bytes of "p".
std::string frame(bool fin, unsigned opcode, std::uint64_t payload = 0, bool masked = false)
{
    std::string out;
    out += static_cast<char>((fin ? 0x80 : 0) | opcode);
    const char mask_bit = masked ? '\x80' : '\0';
    if (payload < 126) {
        out += static_cast<char>(mask_bit | static_cast<char>(payload));
    } else if (payload <= 0xFFFF) {
        out += static_cast<char>(mask_bit | 126);
        for (int shift = 8; shift >= 0; shift -= 8)
            out += static_cast<char>((payload >> shift) & 0xFF);
    } else {
        out += static_cast<char>(mask_bit | 127);
        for (int shift = 56; shift >= 0; shift -= 8)
            out += static_cast<char>((payload >> shift) & 0xFF);
    }
    if (masked)
        out += "\x01\x02\x03\x04";
    out += std::string(payload, 'p');
    return out;
}

// A message of `frames` data frames: a text frame, then continuations, the last one final.
std::string message(int frames, std::uint64_t payload = 0)
{
    std::string out;
    for (int i = 0; i < frames; ++i)
        out += frame(i == frames - 1, i == 0 ? kText : kContinuation, payload);
    return out;
}

// With at most 3 data frames a message: what `feed` keeps of each stream, fed whole and one
// byte at a time (the reads of a real connection end anywhere in a frame). Every stream starts
// with the server's answer to the upgrade, whose bytes are no frames.
TEST(WsFrameCounterTest, StopsAtTheFirstFramePastTheLimit)
{
    const std::string head = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                             "Connection: Upgrade\r\nX-Odd: \r\r\n\x01\x01\x01\x01\r\n\r\n";
    const std::string big = frame(false, kText, 300) + frame(false, kContinuation, 70000, true) +
                            frame(false, kContinuation);
    struct Case {
        std::string name;
        std::string stream;
        std::size_t kept; // std::string::npos: all of it
    };
    const Case cases[] = {
        {"three frames fit", message(3), std::string::npos},
        {"the fourth doesn't", message(4), message(3).size()},
        {"each message counts anew", message(3) + message(3) + message(1), std::string::npos},
        {"control frames belong to no message",
         frame(false, kText) + frame(true, kPing, 4) + frame(false, kContinuation) +
             frame(true, kPong, 125, true) + frame(true, kContinuation),
         std::string::npos},
        {"long and masked payloads are skipped whole", big + frame(true, kContinuation, 3),
         big.size()},
        {"a single frame message after a stopped one is not reached", message(4) + message(1),
         message(3).size()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string stream = head + c.stream;
        const std::size_t expected =
            head.size() + (c.kept == std::string::npos ? c.stream.size() : c.kept);
        WsFrameCounter whole(3);
        EXPECT_EQ(whole.feed(stream), expected);
        EXPECT_EQ(whole.over(), expected < stream.size());

        WsFrameCounter bytewise(3);
        std::size_t kept = 0;
        for (char byte : stream)
            kept += bytewise.feed(std::string_view(&byte, 1));
        EXPECT_EQ(kept, expected);
        if (bytewise.over()) {
            EXPECT_EQ(bytewise.feed(frame(true, kText)), 0u);
        }
    }
}

// With at most 3 frames that carry nothing a second: empty messages (of one frame or several)
// and control frames count, a message with a byte doesn't, and a frame counts when the next one
// begins, which is where the stream stops. A second later the count starts again.
TEST(WsFrameCounterTest, StopsAFloodOfFramesThatCarryNothing)
{
    const std::string head = "HTTP/1.1 101 Switching Protocols\r\n\r\n";
    const std::string empty = frame(true, kText);
    const std::string pings = frame(true, kPing, 4) + frame(true, kPong, 4, true);
    const std::string x = frame(true, kText, 1);
    struct Case {
        std::string name;
        std::string stream;
        std::size_t kept; // std::string::npos: all of it
    };
    const Case cases[] = {
        {"three empty frames", empty + empty + empty + x, std::string::npos},
        {"the fourth, once the next frame begins", empty + empty + empty + empty + x,
         4 * empty.size()},
        {"pings and pongs count", pings + empty + empty + x, pings.size() + 2 * empty.size()},
        {"an empty message of two frames counts once", message(2) + message(2) + message(2) + x,
         std::string::npos},
        {"messages with bytes don't count", x + x + x + x + x + empty + x, std::string::npos},
    };
    using namespace std::chrono_literals;
    const WsFrameCounter::TimePoint t0{1h};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WsFrameCounter counter(4096, 3);
        const std::size_t expected =
            head.size() + (c.kept == std::string::npos ? c.stream.size() : c.kept);
        EXPECT_EQ(counter.feed(head + c.stream, t0), expected);
        EXPECT_EQ(counter.passed(), expected < head.size() + c.stream.size()
                                        ? WsFrameCounter::Limit::EmptyFrames
                                        : WsFrameCounter::Limit::None);
    }

    // Each empty frame counts as the next begins: the third feed's first frame counts the one
    // before it in a new second.
    WsFrameCounter paced(4096, 3);
    std::size_t kept = paced.feed(head + empty + empty + empty, t0); // 1, 2
    kept += paced.feed(empty, t0 + 999ms);                           // 3
    kept += paced.feed(empty + empty, t0 + 1s);                      // a new second: 1, 2
    EXPECT_FALSE(paced.over());
    kept += paced.feed(empty + empty, t0 + 1500ms); // 3, then 4 as the second frame begins
    EXPECT_EQ(paced.passed(), WsFrameCounter::Limit::EmptyFrames);
    EXPECT_EQ(kept, head.size() + 7 * empty.size());
    EXPECT_EQ(paced.feed(x, t0 + 5s), 0u);
}

} // namespace
} // namespace kavre
