#pragma once
// Follows the frame headers in the bytes a WebSocket client reads and counts the data frames of
// the message in progress, so that a peer can't keep one message open with endless empty
// continuation frames (which cost no bytes and so pass any size limit). Pure byte work: the chat
// wire (ws_wire.cpp) feeds it everything it reads, from the HTTP answer to the upgrade request
// on: the frames begin after that answer's head (its first empty line; a 101 answer has no
// body).

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kavre {

class WsFrameCounter {
public:
    // A message may have at most this many data frames (the first and its continuations).
    explicit WsFrameCounter(std::size_t max_frames_per_message)
        : max_frames_(max_frames_per_message)
    {
    }

    // Follows `bytes`, the next ones of the stream. Gives how many of them come before the first
    // byte of the data frame past the limit: bytes.size() while the limit holds. Once the limit
    // is passed, every call gives 0.
    [[nodiscard]] std::size_t feed(std::string_view bytes);
    [[nodiscard]] bool over() const { return over_; }

private:
    enum class Part : std::uint8_t { HttpHead, First, Length, ExtendedLength, Mask, Payload };
    std::size_t max_frames_;
    std::size_t frames_ = 0; // data frames of the message in progress
    Part part_ = Part::HttpHead;
    unsigned head_end_ = 0; // bytes of "\r\n\r\n" matched so far
    bool masked_ = false;
    unsigned header_left_ = 0;       // bytes left of the extended length or of the mask
    std::uint64_t payload_left_ = 0; // bytes of the payload still to skip
    bool over_ = false;

    void length_done();
};

} // namespace kavre
