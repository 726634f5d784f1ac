// The tools manifest reader on arbitrary bytes: no crash, no hang, and a manifest that reads is
// written in a form that reads again to the same manifest.
#include "tools/manifest.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto parsed = kavre::parse_manifest(text);
    if (!parsed)
        return 0;
    auto again = kavre::parse_manifest(kavre::manifest_text(*parsed));
    if (!again || *again != *parsed)
        std::abort();
    return 0;
}
