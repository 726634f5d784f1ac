// The chat proxy's inputs on arbitrary bytes: a proxy variable's value and the proxy's answer
// head, fed byte by byte as the socket reads it. No crash; a head is never kept past 8,193 bytes.
#include "chat/connectors/chat_proxy.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto proxy = kavre::parse_chat_proxy_value(text)) {
        if (proxy->host.size() > text.size())
            std::abort();
    }
    kavre::ProxyHeadReader reader;
    for (char c : text) {
        const auto step = reader.push(c);
        if (reader.head().size() > 8193)
            std::abort();
        if (step == kavre::ProxyHeadReader::Step::Done) {
            (void)kavre::judge_proxy_answer(reader.head(), kavre::ProxyRefusal::NamesStatusLine);
            break;
        }
        if (step == kavre::ProxyHeadReader::Step::TooLong)
            break;
    }
    (void)kavre::judge_proxy_answer(text, kavre::ProxyRefusal::Plain);
    return 0;
}
