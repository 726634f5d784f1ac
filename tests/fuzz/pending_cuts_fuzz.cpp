// The waiting-cuts reader and the past-video reader on arbitrary bytes: no crash, no hang; a
// list that reads is written back in a form that reads again to the same list.
#include "cuts/pending.hpp"
#include "cuts/video_info.hpp"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

// NaN never equals itself, and the writer turns it into null, which reads back as NaN.
bool same(const kavre::Pending& a, const kavre::Pending& b)
{
    auto same_number = [](double x, double y) {
        return (std::isnan(x) && std::isnan(y)) || x == y || (!std::isfinite(x) && std::isnan(y));
    };
    return a.id == b.id && a.url == b.url && a.platform == b.platform &&
           a.channel_display == b.channel_display && a.title == b.title &&
           same_number(a.start, b.start) && same_number(a.end, b.end) &&
           a.created_at == b.created_at && a.last_try == b.last_try;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)kavre::parse_video_info(kavre::Platform::Twitch, "https://example.com/v", text, 1.0);
    auto parsed = kavre::parse_pending_cuts(text);
    if (!parsed)
        return 0;
    auto again = kavre::parse_pending_cuts(kavre::pending_cuts_text(*parsed));
    if (!again || again->size() != parsed->size())
        std::abort();
    for (std::size_t i = 0; i < parsed->size(); ++i)
        if (!same((*parsed)[i], (*again)[i]))
            std::abort();
    return 0;
}
