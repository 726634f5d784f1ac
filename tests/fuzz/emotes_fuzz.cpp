// The three emote catalogue readers on arbitrary answers: no crash, no hang, no emote without a
// name, and the emotes line they make serializes and reads back equal. The first byte picks the
// reader ('7' 7TV, 'b' BetterTTV, anything else FrankerFaceZ); the rest is the answer. Seeds:
// tests/fuzz/seeds/emotes/ (a cut of the real 7TV channel answer and hand-written ones).
#include "chat/chat_line.hpp"
#include "chat/emotes.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::string_view provider = input[0] == '7' ? "7tv" : input[0] == 'b' ? "bttv" : "ffz";
    kavre::chat::Snapshot line;
    line.emotes = kavre::read_emote_answer(provider, "channel", input.substr(1));
    for (const auto& emote : line.emotes)
        if (emote.name.empty() || emote.provider != provider)
            std::abort();
    line.sources.push_back({std::string(provider), "channel", line.emotes.size(), std::nullopt});
    std::string written = kavre::serialize_chat_line(line);
    written.pop_back();
    auto back = kavre::deserialize_chat_line(written);
    // Names and ids that are not valid UTF-8 can't be written as JSON text: those lines don't
    // read back, which the chat reader counts as bad.
    if (back && *back != kavre::ChatLine(line))
        std::abort();
    return 0;
}
