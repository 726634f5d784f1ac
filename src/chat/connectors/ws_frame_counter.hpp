#pragma once
// Follows the frame headers in the bytes a WebSocket client reads and counts the data frames of
// the message in progress, so that a peer can't keep one message open with endless empty
// continuation frames (which cost no bytes and so pass any size limit). It also counts what
// carries nothing to read, empty messages and control frames (pings, pongs), per second: a flood
// of them costs a core while passing every size limit. Pure byte work on the times it is given:
// the chat wire (ws_wire.cpp) feeds it everything it reads, from the HTTP answer to the upgrade
// request on: the frames begin after that answer's head (its first empty line; a 101 answer has
// no body).

#include "chat/connectors/idle_frame_cap.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kavre {

class WsFrameCounter {
public:
    using TimePoint = std::chrono::steady_clock::time_point;
    enum class Limit : std::uint8_t { None, MessageFrames, EmptyFrames };

    // A message may have at most `max_frames_per_message` data frames (the first and its
    // continuations); at most `max_empty_per_second` empty messages and control frames may come
    // within one second of the first of them (0: no such limit).
    explicit WsFrameCounter(std::size_t max_frames_per_message,
                            std::size_t max_empty_per_second = 0)
        : max_frames_(max_frames_per_message), empty_(max_empty_per_second)
    {
    }

    // Follows `bytes`, the next ones of the stream, read at `now`. Gives how many of them come
    // before the first byte of the frame past a limit: bytes.size() while the limits hold. An
    // empty message or control frame counts when the frame after it begins. Once a limit is
    // passed, every call gives 0.
    [[nodiscard]] std::size_t feed(std::string_view bytes, TimePoint now = {});
    [[nodiscard]] bool over() const { return passed_ != Limit::None; }
    // Which limit was passed.
    [[nodiscard]] Limit passed() const { return passed_; }

private:
    enum class Part : std::uint8_t { HttpHead, First, Length, ExtendedLength, Mask, Payload };
    std::size_t max_frames_;
    std::size_t frames_ = 0;          // data frames of the message in progress
    std::uint64_t message_bytes_ = 0; // payload bytes of the message in progress
    bool control_ = false;            // the frame in progress is a control frame
    bool final_ = false;              // the frame in progress has FIN set
    bool carried_nothing_ = false;    // the last whole frame was empty or a control frame
    IdleFrameCap empty_;              // such frames per second
    Part part_ = Part::HttpHead;
    unsigned head_end_ = 0; // bytes of "\r\n\r\n" matched so far
    bool masked_ = false;
    unsigned header_left_ = 0;       // bytes left of the extended length or of the mask
    std::uint64_t payload_left_ = 0; // bytes of the payload still to skip
    Limit passed_ = Limit::None;

    void length_done();
};

} // namespace kavre
