// watchlist.json on arbitrary bytes: no crash, no hang, and a repaired list is written in a form
// that reads again to the same list and needs no further repair.
#include "watcher/watchlist.hpp"

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const kavre::UtcTime now{std::chrono::seconds(1'700'000'000)};
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto parsed = kavre::parse_watch_list(text, now);
    if (!parsed)
        return 0;
    const kavre::WatchList repaired = kavre::repair_watch_list(std::move(parsed).value());
    auto again = kavre::parse_watch_list(kavre::watch_list_file_text(repaired), now);
    if (!again || *again != repaired || kavre::repair_watch_list(*again) != repaired)
        std::abort();
    return 0;
}
