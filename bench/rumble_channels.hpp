#pragma once
// Live Rumble channels on a stand-in site for the benches that run the built program: each
// channel's livestreams page names the one local HLS stream (asked with "?channel=<i>", so each
// capture is its own), its thumbnails on the stand-in site too, so nothing leaves 127.0.0.1.

#include "platforms/page_builders.hpp"
#include "support/local_http_server.hpp"
#include "support/tools_fixture.hpp"
#include "watcher/watchlist.hpp"

#include <cstdint>
#include <string>

namespace kavre::bench {

// `count` channels "c/<slug><i>" shown as "<shown> <i>", with stream ids from `first_id` on,
// served by `site`; the watch list that names them.
inline WatchList serve_live_rumble_channels(test::LocalHttpServer& site,
                                            const test::LiveHlsStream& stream, int count,
                                            std::uint64_t first_id, const std::string& slug,
                                            const std::string& shown)
{
    WatchList list;
    for (int i = 0; i < count; ++i) {
        const std::string login = "c/" + slug + std::to_string(i);
        const std::uint64_t id = first_id + static_cast<std::uint64_t>(i);
        Channel c = default_channel(UtcTime{});
        c.platform = "rumble";
        c.login = login;
        c.display_name = shown + " " + std::to_string(i);
        list.channels.push_back(c);
        std::string item = test::rumble_item(id, true, "v5" + slug + "-stream" + std::to_string(i));
        const std::string placeholder =
            "https://rumble.com/live-hls/" + std::to_string(id) + "/playlist.m3u8";
        item.replace(item.find(placeholder), placeholder.size(),
                     stream.playlist_url() + "?channel=" + std::to_string(i));
        const std::string cdn = "https://1a-1791.com";
        for (std::size_t at; (at = item.find(cdn)) != std::string::npos;)
            item.replace(at, cdn.size(), site.url(""));
        const std::string page = test::rumble_page(R"({"page":1,"items":[)" + item + "]}", 20000);
        site.route("GET", "/" + login + "/livestreams", [page](const test::ServedRequest&) {
            return test::ServedResponse::text(200, page, "text/html");
        });
    }
    return list;
}

} // namespace kavre::bench
