// kavre-file addresses on arbitrary bytes: no crash, no hang, and an address that reads gives an
// absolute path.
#include "app/file_scope.hpp"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string_view text(reinterpret_cast<const char*>(data), size);
    for (const std::string& address :
         {std::string(text), std::string("kavre-file://") + std::string(text)}) {
        const auto path = kavre::file_address_path(address);
        if (path && !path->is_absolute())
            std::abort();
    }
    return 0;
}
