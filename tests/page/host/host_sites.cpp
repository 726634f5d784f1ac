#include "host_sites.hpp"

#include "app/time.hpp"
#include "platforms/page_builders.hpp"
#include "support/local_http_server.hpp"
#include "support/tools_fixture.hpp"

#include <cstdlib>

namespace kavre::test {

namespace {

using Json = nlohmann::json;

// A Kick channel's API answer: its livestream while live, null while offline.
std::string kick_answer(const std::string& slug, bool live)
{
    Json answer = {{"id", 7}, {"slug", slug}, {"user", {{"username", "K_" + slug}}}};
    answer["livestream"] =
        live ? Json{{"id", 4242}, {"session_title", "On air"}, {"is_live", true}} : Json(nullptr);
    return answer.dump();
}

} // namespace

struct HostSites::Impl {
    LocalHttpServer server;
    std::unique_ptr<LiveHlsStream> stream;
    bool ok = true;

    void answer(const std::string& method, const std::string& path, int status, std::string body,
                std::string type)
    {
        server.route(method, path, [=](const ServedRequest&) {
            return ServedResponse::text(status, body, type);
        });
    }

    // A livestreams page whose entry `id` is live and plays the stream, or is over.
    std::string rumble_page(std::uint64_t id, bool live)
    {
        std::string item = rumble_item(id, live, "v" + std::to_string(id) + "-stream");
        // Went live a moment ago, not on the builder's fixed day.
        const std::string fixed_day = "2024-05-01T10:00:00+00:00";
        item.replace(item.find(fixed_day), fixed_day.size(),
                     format_rfc3339(utc_now() - std::chrono::seconds(5)));
        if (live && stream) {
            const std::string placeholder =
                "https://rumble.com/live-hls/" + std::to_string(id) + "/playlist.m3u8";
            item.replace(item.find(placeholder), placeholder.size(), stream->playlist_url());
        }
        return test::rumble_page(R"({"page":1,"items":[)" + item + "]}", 20000);
    }
};

HostSites::HostSites(bool live) : impl_(std::make_unique<Impl>())
{
    const std::string base = impl_->server.url("");
    const std::pair<const char*, std::string> addresses[] = {
        {"KAVRE_TWITCH_GQL", base + "/gql"},
        {"KAVRE_KICK_API", base + "/api"},
        {"KAVRE_YOUTUBE_WEB", base},
        {"KAVRE_RUMBLE_WEB", base},
        {"KAVRE_RUMBLE_CHAT", base},
        {"KAVRE_TWITCH_CHAT", "ws://127.0.0.1:" + std::to_string(impl_->server.port()) + "/chat"},
        {"KAVRE_7TV", base + "/7tv"},
        {"KAVRE_BTTV", base + "/bttv"},
        {"KAVRE_FFZ", base + "/ffz"},
    };
    for (const auto& [name, value] : addresses)
        ::setenv(name, value.c_str(), 1);
    if (live) {
        impl_->stream = std::make_unique<LiveHlsStream>();
        impl_->ok = impl_->stream->start();
    }
}

HostSites::~HostSites() = default;

bool HostSites::ok() const
{
    return impl_->ok;
}

std::optional<std::string> HostSites::control(const std::string& op, const Json& call)
{
    if (op == "site") {
        impl_->answer(call.value("method", std::string("GET")), call.value("path", std::string()),
                      call.value("status", 200), call.value("body", std::string()),
                      call.value("type", std::string("application/json")));
    } else if (op == "kick") {
        const std::string slug = call.value("slug", std::string());
        impl_->answer("GET", "/api/v2/channels/" + slug, 200,
                      kick_answer(slug, call.value("live", false)), "application/json");
    } else if (op == "rumble") {
        impl_->answer("GET", "/c/" + call.value("name", std::string()) + "/livestreams", 200,
                      impl_->rumble_page(call.value("id", std::uint64_t{300000001}),
                                         call.value("live", false)),
                      "text/html");
    } else if (op == "live_stream") {
        if (!impl_->stream)
            return R"({"error":"the host runs without a live stream"})";
        return Json{{"playlist", impl_->stream->playlist_url()}}.dump();
    } else if (op == "site_requests") {
        Json all = Json::array();
        for (const auto& request : impl_->server.requests())
            all.push_back({{"method", request.method}, {"path", request.path}});
        return all.dump();
    } else {
        return std::nullopt;
    }
    return "{}";
}

void HostSites::stop()
{
    if (impl_->stream)
        impl_->stream->stop();
}

} // namespace kavre::test
