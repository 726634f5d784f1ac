// The sites' answers and pages through their readers: no crash, no hang; a site-status.json
// that reads is written back in a form that reads again to the same table.
#include "platforms/generic.hpp"
#include "platforms/health.hpp"
#include "platforms/kick.hpp"
#include "platforms/rumble.hpp"
#include "platforms/twitch.hpp"
#include "platforms/youtube.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto resp = kavre::read_gql_resp(text); resp && resp->data && resp->data->user)
        (void)kavre::twitch_user_status(std::move(*resp->data->user), "login");
    if (auto many = kavre::read_gql_many_resp(text))
        (void)kavre::twitch_batch_statuses(std::move(*many));
    (void)kavre::kick_channel_status(text, "slug");
    (void)kavre::parse_youtube_page(text, "@handle");
    (void)kavre::rumble_channel_status(text, "c/name", std::nullopt);
    (void)kavre::rumble_channel_status(text, "c/name", "https://rumble.com/v1-x.html");
    (void)kavre::generic_status_from_answer(text, kavre::ChannelRef{});
    (void)kavre::youtube_status_from_answer(text, "@handle");
    (void)kavre::ytdlp_failure_message(text);
    if (auto table = kavre::read_site_status_file(text)) {
        auto again = kavre::read_site_status_file(kavre::format_site_status_file(*table));
        if (!again || *again != *table)
            std::abort();
    }
    return 0;
}
