// An MP4 index read from arbitrary bytes, as finishing reads a file it finds at a video's name:
// no crash, no hang, no read past the file; a length that reads is a number, and the samples of
// every track read as at most what was asked.
#include "os/spawn.hpp"
#include "tools/mp4_index.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    kavre::os::UniqueFd file{::memfd_create("mp4-index-fuzz", MFD_CLOEXEC)};
    if (!file.valid() || ::write(file.get(), data, size) != static_cast<ssize_t>(size))
        return 0;
    auto index = kavre::read_mp4_index(file.get());
    if (!index)
        return 0;
    if (index->length_secs && std::isnan(*index->length_secs))
        std::abort();
    for (const auto& track : index->tracks) {
        auto samples = kavre::read_mp4_samples(file.get(), track, 4);
        if (samples && samples->size() > 4)
            std::abort();
    }
    return 0;
}
