// The reader of where a part's format changes over arbitrary bytes, as finishing reads whatever a
// capture left: no crash, no hang; every change lies on a packet boundary inside the bytes, after
// the one before, with a head of whole packets; bytes fed in slices give the same changes as bytes
// fed whole; and the maps to leave out lie on packet boundaries inside the bytes.
#include "tools/ts_changes.hpp"
#include "tools/ts_packets.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const auto changes = kavre::ts_changes(bytes);
    std::uint64_t last = 0;
    for (const auto& change : changes) {
        if (change.byte == 0 || change.byte <= last || change.byte >= size ||
            change.byte % kavre::kTsPacket != 0 || change.head.size() % kavre::kTsPacket != 0 ||
            change.head.size() > 2 * kavre::kTsPacket)
            std::abort();
        last = change.byte;
    }
    // Slices of a length the first byte chooses.
    const std::size_t slice = size == 0 ? 1 : 1 + data[0] % 251;
    kavre::TsChangeReader reader;
    for (std::size_t at = 0; at < size; at += slice)
        if (!reader.feed(bytes.substr(at, slice)))
            break;
    if (reader.changes() != changes)
        std::abort();
    for (const std::uint64_t map : reader.other_maps())
        if (map >= size || map % kavre::kTsPacket != 0)
            std::abort();
    return 0;
}
