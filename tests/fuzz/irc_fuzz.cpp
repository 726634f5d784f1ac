// Twitch chat frames on arbitrary bytes: the frame split, the tokenizer and the conversion never
// crash, and every chat line produced serializes and reads back equal.
// Seeds: tests/fuzz/seeds/irc/, one line of each shape of ../shared/corpus/twitch-irc/*.txt.
#include "app/utf8.hpp"
#include "chat/chat_line.hpp"
#include "chat/connectors/twitch_irc.hpp"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view frame(reinterpret_cast<const char*>(data), size);
    const kavre::UtcTime recv{std::chrono::seconds{1'700'000'000}};
    const bool valid = kavre::is_valid_utf8(frame);
    for (std::string_view text : kavre::twitch_frame_lines(frame)) {
        auto msg = kavre::parse_irc_line(text);
        if (!msg)
            continue;
        (void)kavre::irc_prefix_nick(msg->prefix());
        auto line = kavre::twitch_message_to_chat_line(*msg, recv);
        if (!line)
            continue;
        std::string written = kavre::serialize_chat_line(*line);
        written.pop_back();
        auto back = kavre::deserialize_chat_line(written);
        // Text that isn't UTF-8 is written with U+FFFD, so only valid input must come back
        // equal (the socket only lets valid text frames through).
        if (!back || (valid && *back != *line))
            std::abort();
    }
    return 0;
}
