// Pasted text through the address parser and the link recognisers: no crash, no hang, and an
// address written back in its normal form reads again to the same form.
#include "platforms/address.hpp"
#include "platforms/links.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto url = kavre::parse_web_address(text)) {
        (void)url->path_segments();
        (void)url->query_pairs();
        const std::string href = url->href();
        auto again = kavre::parse_web_address(href);
        if (!again || again->href() != href)
            std::abort();
    }
    (void)kavre::parse_channel_link(text);
    (void)kavre::parse_time_offset(text);
    (void)kavre::link_start_offset(text);
    (void)kavre::link_host(text);
    (void)kavre::describe_unsupported_link(text);
    (void)kavre::redact_addresses(text);
    return 0;
}
