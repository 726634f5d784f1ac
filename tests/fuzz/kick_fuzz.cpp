// Kick chat frames on arbitrary bytes: the line split and the reading of each line (the event
// parser included) never crash, and every chat line produced serializes and reads back equal.
// Seeds: tests/fuzz/seeds/kick/, the webhook bodies of ../shared/corpus/kick-chat/kicklib-webhooks
// wrapped as publications (once as an object and once as a JSON string) and the server's replies.
#include "chat/chat_line.hpp"
#include "chat/connectors/kick.hpp"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view frame(reinterpret_cast<const char*>(data), size);
    const kavre::UtcTime recv{std::chrono::seconds{1'700'000'000}};
    for (std::string_view text : kavre::kick_frame_lines(frame)) {
        auto read = kavre::read_kick_server_line(text, 3, recv);
        if (!read.line)
            continue;
        std::string written = kavre::serialize_chat_line(*read.line);
        written.pop_back();
        auto back = kavre::deserialize_chat_line(written);
        if (!back || *back != *read.line)
            std::abort();
    }
    return 0;
}
