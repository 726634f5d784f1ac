// The wrapper's event lines on arbitrary bytes: no crash, no hang, and a line read as a "seg"
// event gives the same event when its JSON is read on its own.
#include "tools/segment_event.hpp"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string line(kavre::kWrapperEventMarker);
    line.append(reinterpret_cast<const char*>(data), size);
    auto event = kavre::read_wrapper_line(line);
    if (!event || !*event || !(*event)->segment)
        return 0;
    std::string_view json = std::string_view(line).substr(kavre::kWrapperEventMarker.size());
    while (json.ends_with('\n') || json.ends_with('\r'))
        json.remove_suffix(1);
    auto alone = kavre::read_segment_event(json);
    if (!alone || *alone != *(*event)->segment)
        std::abort();
    return 0;
}
