// Checksum listings on arbitrary bytes: no crash, no hang, and a hash found is the lower-case
// form of text that stands in the listing.
#include "tools/tool_download.hpp"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string_view text(reinterpret_cast<const char*>(data), size);
    // The first line names the file looked up; the rest is the listing.
    const std::size_t end = text.find('\n');
    const std::string_view name = text.substr(0, end);
    const std::string_view listing =
        end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    for (std::string_view wanted : {name, std::string_view("yt-dlp"),
                                    std::string_view("ffmpeg-n7.1-linux64-gpl-7.1.tar.xz")}) {
        const auto hash = kavre::find_listed_checksum(listing, wanted);
        if (!hash)
            continue;
        std::string lower(listing);
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        if (lower.find(*hash) == std::string::npos)
            std::abort();
    }
    return 0;
}
