// Recording information files on arbitrary bytes: no crash, no hang, and a record that reads is
// written in a form that reads again to the same record.
#include "library/recording_info.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto parsed = kavre::parse_recording_info(text);
    if (!parsed)
        return 0;
    auto again = kavre::parse_recording_info(kavre::recording_info_text(*parsed));
    if (!again || *again != *parsed)
        std::abort();
    return 0;
}
