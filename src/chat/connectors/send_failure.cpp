/*
 * Reads on after a failed send, so that a frame still to come can tell how the stream ended; the
 * original failure is the fallback.
 */
#include "chat/connectors/send_failure.hpp"

#include <chrono>

namespace kavre {

namespace {

constexpr int kDrainFrames = 64;
constexpr auto kDrainLimit = std::chrono::seconds(1);

} // namespace

bool is_chat_send_failure(const AppError& error)
{
    return error.head().kind == ErrorKind::WebSocket;
}

Task<FrameOutcome> after_chat_send_failure(ChatSocket& socket, FrameOutcome failed,
                                           std::function<Task<FrameOutcome>(ChatFrame)> handle)
{
    for (int i = 0; i < kDrainFrames; ++i) {
        auto frame = co_await socket.receive_within(kDrainLimit);
        if (!frame)
            break;
        auto end = co_await handle(std::move(*frame));
        // The handler may itself fail to send while answering a frame; that end is passed over and
        // reading goes on.
        if (end && !is_chat_send_failure(end))
            co_return end;
    }
    co_return failed;
}

} // namespace kavre
