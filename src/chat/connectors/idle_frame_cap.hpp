#pragma once
// The cap on frames that give a chat reader nothing to keep. Two readers count them: the wire
// counts empty messages and control frames as it reads bytes (ws_frame_counter.hpp), and a
// connection counts every frame that brings out no chat line (white space, a protocol line, a
// binary frame, a ping). Such frames pass every size limit: only their rate tells a link kept
// alive from a peer that spins the reader at a full core. Pure arithmetic on the times given.

#include <chrono>
#include <cstddef>
#include <string_view>

namespace kavre {

// A few such frames a minute keep a link alive, and a busy chat's protocol lines stay far below
// this; hundreds a second are a peer spinning the reader.
inline constexpr std::size_t kMaxIdleFramesPerSecond = 300;
// How a chat connection ends once the frames without a chat line pass the cap.
inline constexpr std::string_view kIdleFrameFloodText =
    "chat connection error: too many frames without a chat line in one second";

class IdleFrameCap {
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    // At most `max_per_second` frames within one second of the first of them (0: no cap).
    explicit IdleFrameCap(std::size_t max_per_second = kMaxIdleFramesPerSecond)
        : max_(max_per_second)
    {
    }

    // Counts one frame that came at `now`; false when it is past the cap. A frame a second or
    // more after the first one counted starts the count anew.
    [[nodiscard]] bool count(TimePoint now)
    {
        if (max_ == 0)
            return true;
        if (counted_ == 0 || now - window_start_ >= std::chrono::seconds(1)) {
            window_start_ = now;
            counted_ = 0;
        }
        return ++counted_ <= max_;
    }

private:
    std::size_t max_;
    std::size_t counted_ = 0; // frames since `window_start_`
    TimePoint window_start_{};
};

} // namespace kavre
