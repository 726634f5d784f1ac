// The strict reader and the settings reader on arbitrary bytes: no crash, no hang, and a record
// that reads is written back in a form that reads again to the same record.
#include "app/settings.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto parsed = kavre::parse_settings(text);
    if (!parsed)
        return 0;
    kavre::Settings s = kavre::normalize_settings(std::move(parsed).value());
    auto written = kavre::settings_file_text(s);
    if (!written)
        return 0;
    auto again = kavre::parse_settings(*written);
    if (!again || kavre::normalize_settings(std::move(again).value()) != s)
        std::abort();
    return 0;
}
