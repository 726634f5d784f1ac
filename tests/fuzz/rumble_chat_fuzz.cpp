// Rumble's event stream cut into pieces at boundaries drawn from the input: the splitter gives
// the events of the whole text, and every chat line parse_rumble_chat makes from them serializes
// and reads back equal. Seeds: tests/fuzz/seeds/rumble_chat/.
#include "chat/chat_line.hpp"
#include "chat/connectors/rumble_messages.hpp"
#include "chat/connectors/rumble_stream.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdlib>
#include <random>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string_view text(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> whole;
    {
        kavre::EventStreamSplitter splitter(4096, 8192);
        splitter.feed(text, whole);
    }
    std::vector<std::string> cut;
    kavre::EventStreamSplitter splitter(4096, 8192);
    std::minstd_rand random(static_cast<unsigned>(std::hash<std::string_view>{}(text)));
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t n = 1 + random() % 64;
        splitter.feed(text.substr(at, n), cut);
        at += n;
    }
    if (cut != whole)
        std::abort();

    const kavre::UtcTime start{std::chrono::seconds{1'800'000'000}};
    kavre::RumbleChatState state(start);
    for (const auto& event : whole) {
        const auto value = nlohmann::json::parse(event, nullptr, false);
        const auto lines =
            kavre::parse_rumble_chat(value.is_discarded() ? nlohmann::json() : value, state, start);
        for (const auto& line : lines) {
            std::string out = kavre::serialize_chat_line(line);
            out.pop_back();
            auto back = kavre::deserialize_chat_line(out);
            if (!back || !(*back == line))
                std::abort();
        }
    }
    return 0;
}
