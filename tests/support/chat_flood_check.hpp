#pragma once
// The reconnect loop around a connection whose server floods it with frames that carry no chat
// line: what a Twitch and a Kick connection alike must do about it.

#include "chat/connectors/idle_frame_cap.hpp"
#include "chat/reconnect.hpp"
#include "support/chat_capture_fixture.hpp"
#include "support/scripted_ws_server.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace kavre::test {

// Runs `connection` in the reconnect loop against `server`, whose first connection floods and
// whose second stays quiet: the first ends within the cap, the loop logs it once ("chat {label}:
// ...; reconnecting") and waits its back-off (1 s after a first short connection) on the clock
// before it connects again; the chat file tells both ends.
inline void expect_flood_ends_and_loop_waits(CaptureFixture& capture, ScriptedWsServer& server,
                                             ChatConnection connection, const std::string& label)
{
    using namespace std::chrono_literals;
    auto future = start_task(capture.runtime.executor(),
                             [](ChatLoopSetup setup, ChatConnection c) -> Task<bool> {
                                 co_await run_chat_reconnect_loop(std::move(setup), std::move(c));
                                 co_return true;
                             }(capture.loop_setup(label), std::move(connection)));
    ASSERT_TRUE(server.wait_for(WsRecord::Kind::Closed, 0));
    ASSERT_TRUE(asleep_until(capture.clock, capture.clock.steady_now() + 1s));
    EXPECT_FALSE(server.wait_for(WsRecord::Kind::Open, 1, 100ms));
    capture.clock.advance(1s);
    ASSERT_TRUE(server.wait_for(WsRecord::Kind::Open, 1));
    ASSERT_TRUE(eventually([&] { return capture.status->connected.load(); }));
    capture.stop();
    EXPECT_EQ(result_within(future), true);

    const auto ends = capture.lines_of<chat::Disconnected>();
    ASSERT_EQ(ends.size(), 2u);
    EXPECT_EQ(ends[0].reason, kIdleFrameFloodText);
    const std::string log = capture.log.text();
    const std::string warned =
        "chat " + label + ": " + std::string(kIdleFrameFloodText) + "; reconnecting";
    const auto first = log.find(warned);
    ASSERT_NE(first, std::string::npos) << log;
    EXPECT_EQ(log.find(warned, first + 1), std::string::npos);
}

} // namespace kavre::test
