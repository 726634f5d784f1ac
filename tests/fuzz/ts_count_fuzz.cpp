// A part's own count over arbitrary bytes, as finishing counts whatever a capture left: no crash,
// no hang, no read past the file; a count it gives holds no more packets than the file has
// bytes.
#include "os/spawn.hpp"
#include "tools/ts_count.hpp"

#include <fmt/format.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    kavre::os::UniqueFd file{::memfd_create("ts-count-fuzz", MFD_CLOEXEC)};
    if (!file.valid() || ::write(file.get(), data, size) != static_cast<ssize_t>(size))
        return 0;
    const auto counts = kavre::count_ts_packets(fmt::format("/proc/self/fd/{}", file.get()));
    if (!counts)
        return 0;
    for (const auto& stream : *counts)
        if (stream.packets > size)
            std::abort();
    return 0;
}
