/*
 * Walks a byte stream through a small state machine, taking header bytes one at a time and
 * payloads in a single jump, and stops at the frame that passes a limit. The place reached is kept
 * in members, so a head, a frame header or a payload may be split between calls at any byte. Bytes
 * must therefore come in stream order, each once.
 */
#include "chat/connectors/ws_frame_counter.hpp"

#include <algorithm>

namespace kavre {

// A frame: one byte of FIN and opcode, one of MASK and a 7-bit length (126: two more length
// bytes follow; 127: eight more), four mask bytes when masked, then the payload (RFC 6455 5.2).
std::size_t WsFrameCounter::feed(std::string_view bytes, TimePoint now)
{
    if (over())
        return 0;
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto byte = static_cast<unsigned char>(bytes[i]);
        switch (part_) {
        case Part::HttpHead: {
            static constexpr std::string_view kEnd = "\r\n\r\n";
            // A mismatched "\r" may itself begin the end mark: in "\r\n\r\r\n\r\n" the fourth byte
            // sets the match back to 1 and the last three complete it.
            if (byte == static_cast<unsigned char>(kEnd[head_end_]))
                ++head_end_;
            else
                head_end_ = byte == '\r' ? 1 : 0;
            if (head_end_ == kEnd.size())
                part_ = Part::First;
            ++i;
            break;
        }
        case Part::First:
            // Judged before `i` moves on, so the new frame's first byte is left out of the result.
            if (carried_nothing_) {
                carried_nothing_ = false;
                if (!empty_.count(now)) {
                    passed_ = Limit::EmptyFrames;
                    return i;
                }
            }
            // Opcodes from 8 up are control frames: they may come between the frames of a
            // message and belong to none.
            control_ = (byte & 0x0F) >= 8;
            final_ = (byte & 0x80) != 0;
            if (!control_) {
                // The final frame is counted too, before FIN zeroes the count: with a limit of 3,
                // a message's fourth data frame stops the stream.
                if (++frames_ > max_frames_) {
                    passed_ = Limit::MessageFrames;
                    return i;
                }
                if (final_)
                    frames_ = 0;
            }
            part_ = Part::Length;
            ++i;
            break;
        case Part::Length: {
            masked_ = (byte & 0x80) != 0;
            const unsigned length = byte & 0x7F;
            ++i;
            payload_left_ = 0;
            if (length == 126 || length == 127) {
                header_left_ = length == 126 ? 2 : 8;
                part_ = Part::ExtendedLength;
            } else {
                payload_left_ = length;
                length_done();
            }
            break;
        }
        case Part::ExtendedLength:
            // The length comes high byte first: 0x01 then 0x2C gives 1 * 256 + 44 = 300.
            payload_left_ = (payload_left_ << 8) | byte;
            ++i;
            if (--header_left_ == 0)
                length_done();
            break;
        case Part::Mask:
            ++i;
            if (--header_left_ == 0)
                part_ = payload_left_ == 0 ? Part::First : Part::Payload;
            break;
        case Part::Payload: {
            // A payload may outlast this chunk: with 1000 bytes due and 300 at hand, 700 are left
            // for the next call.
            const auto skip = std::min<std::uint64_t>(payload_left_, bytes.size() - i);
            i += static_cast<std::size_t>(skip);
            payload_left_ -= skip;
            if (payload_left_ == 0)
                part_ = Part::First;
            break;
        }
        }
    }
    return bytes.size();
}

// Runs once a frame, when its whole length is known, and chooses the next part. The flags from the
// first two header bytes must be set by then.
void WsFrameCounter::length_done()
{
    if (control_) {
        carried_nothing_ = true;
    } else {
        // Emptiness is judged on the whole message: fragments of 0, 5 and 0 bytes add up to 5, so
        // it carried something. Control frames in between leave the sum alone.
        message_bytes_ += payload_left_;
        if (final_) {
            carried_nothing_ = message_bytes_ == 0;
            message_bytes_ = 0;
        }
    }
    if (masked_) {
        header_left_ = 4;
        part_ = Part::Mask;
    } else {
        part_ = payload_left_ == 0 ? Part::First : Part::Payload;
    }
}

} // namespace kavre
