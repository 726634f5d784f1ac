/*
 * Asks a site whether a channel or video is live and turns the reply into a LiveCheck.
 * probe_live_status picks a coroutine by platform; the Twitch, Kick, YouTube and Rumble ones build
 * a request on a SiteOrigin, send it through send_site_request, sort out the HTTP status and pass
 * the body to the site's parser. YouTube falls back on yt-dlp when its page can't be read, and
 * Rumble asks yt-dlp first when the link names a video. The batched Twitch query takes the same
 * steps for many logins in one request.
 */
#include "platforms/probe.hpp"

#include "app/log.hpp"
#include "platforms/generic.hpp"
#include "platforms/kick.hpp"
#include "platforms/rumble.hpp"
#include "platforms/site_client.hpp"
#include "platforms/site_text.hpp"
#include "platforms/youtube.hpp"

#include <fmt/format.h>

namespace kavre {

namespace {

// Both ends count: 400 and 599 are errors, while 399 and 600 go on to the parser.
bool is_error_status(int status)
{
    return status >= 400 && status <= 599;
}

// The error names the response's final_url, not the address the request was built with.
AppError status_error(const HttpResponse& response)
{
    return http_status_error(response.status, response.final_url);
}

// Puts an HTTP link in front of the JSON reader's error, so the text opens with the decoding
// failure and the exact fault still follows it.
AppError decoding_error(AppError cause)
{
    return std::move(cause).prepend(ErrorLink{ErrorKind::Http, "error decoding response body"});
}

// Checks run from the outside in: sending, HTTP status, JSON, then the content of the answer. Each
// step relies on the one before it, since the body is worth parsing only after a usable status.
Task<Result<LiveCheck>> twitch_status(HttpClient client, ChannelRef link)
{
    const SiteOrigin endpoint = twitch_gql_endpoint();
    HttpRequest request;
    request.method = "POST";
    request.url = endpoint.address;
    request.headers = {{"Client-ID", std::string(kTwitchClientId)},
                       {"Content-Type", "application/json"}};
    request.body = twitch_user_request_body(link.login);
    auto response = co_await send_site_request(client, std::move(request), endpoint.overridden);
    if (!response)
        co_return std::move(response).error();
    // Tested before parsing, so that an error page in HTML is reported by its status and not as a
    // JSON fault.
    if (is_error_status(response->status))
        co_return status_error(*response);
    auto answer = read_gql_resp(response->body);
    if (!answer)
        co_return decoding_error(std::move(answer).error());
    // Empty data is a failed query, while data with an empty user is a real answer saying that the
    // login doesn't exist. Swapping or merging the two tests would dereference an empty optional
    // or report a failure as a missing channel.
    if (!answer->data)
        co_return box_text_error("unexpected answer from Twitch");
    if (!answer->data->user)
        co_return LiveCheck::not_found();
    co_return twitch_user_status(std::move(*answer->data->user), link.login);
}

// The login goes into the path as it stands, after whatever base address kick_api_base gives.
Task<Result<LiveCheck>> kick_status(HttpClient client, ChannelRef link)
{
    const SiteOrigin base = kick_api_base();
    HttpRequest request;
    request.url = base.address + "/v2/channels/" + link.login;
    request.headers = {{"Accept", "application/json"}};
    auto response = co_await send_site_request(client, std::move(request), base.overridden);
    if (!response)
        co_return std::move(response).error();
    // 404 also satisfies is_error_status, so it has to be caught first; otherwise a missing
    // channel would come back as an error.
    if (response->status == 404)
        co_return LiveCheck::not_found();
    if (is_error_status(response->status))
        co_return status_error(*response);
    co_return kick_channel_status(response->body, link.login);
}

Task<Result<LiveCheck>> youtube_status(std::filesystem::path tools, HttpClient client,
                                       ChannelRef link)
{
    const SiteOrigin origin = youtube_web_origin();
    // Kept in a variable of its own because the request is moved away, and the yt-dlp fallback
    // needs the same address later.
    std::string page_url = youtube_page_url(link.login, origin.address);
    HttpRequest request;
    request.url = page_url;
    request.headers = {{"Accept-Language", "en-US,en;q=0.8"}, {"Cookie", "SOCS=CAI"}};
    auto response = co_await send_site_request(client, std::move(request), origin.overridden);
    if (!response)
        co_return std::move(response).error();
    if (response->status == 404)
        co_return LiveCheck::not_found();
    if (is_error_status(response->status))
        co_return status_error(*response);
    // Big pages are parsed on the blocking pool, never on the event loop. Only references are
    // captured (this frame outlives the call): under GCC 12, blocking() breaks captured strings.
    const std::string page = body_text(std::move(response->body));
    // page and link are read by the blocking task through references, so neither may be moved or
    // changed until this co_await is done.
    auto check = co_await blocking([&page, &link] { return parse_youtube_page(page, link.login); });
    // Whatever the parser could read ends the probe here; only an empty result goes on to yt-dlp.
    if (check)
        co_return std::move(*check);
    log_warn("youtube: couldn't read the page for {}, asking yt-dlp", link.login);
    // yt-dlp is given the very address that was fetched, an overridden origin included.
    co_return co_await youtube_ytdlp_status(std::move(tools), std::move(page_url), std::move(link));
}

// The channel of a Rumble video page, through yt-dlp's "channel_url".
Task<Result<std::string>> rumble_channel_of_video(std::filesystem::path tools, std::string url)
{
    std::vector<std::string> extras = {"--user-agent", std::string(site_user_agent())};
    auto answer = co_await run_ytdlp_probe(std::move(tools), url, std::move(extras));
    // The yt-dlp failure is flattened to its full text and boxed as a new error, which
    // rumble_status then passes on unchanged.
    if (!answer)
        co_return box_formatted_error(answer.error().full_text());
    auto channel_url = ytdlp_channel_url(*answer);
    if (!channel_url)
        co_return box_text_error("Rumble didn't say whose stream this is");
    auto channel = parse_rumble_link(*channel_url);
    // A login that starts with "video:" names a video again, not a channel. Letting it through
    // would make rumble_status build a livestreams address that has no channel in it.
    if (!channel || site_text::starts_with(channel->login, "video:"))
        co_return box_formatted_error(
            fmt::format("unexpected Rumble channel link {}", *channel_url));
    co_return std::move(channel->login);
}

// A channel link uses its login as the key and leaves video_link empty, so any live entry will do.
// For a login such as "video:abc" the channel is looked up first, and the original link is kept so
// that only that video's entry counts as live.
Task<Result<LiveCheck>> rumble_status(std::filesystem::path tools, HttpClient client,
                                      ChannelRef link)
{
    std::string key = link.login;
    std::optional<std::string> video_link;
    if (site_text::starts_with(link.login, "video:")) {
        // tools and link.url are passed as copies; the link's url is needed again once the channel
        // is known.
        auto channel = co_await rumble_channel_of_video(tools, link.url);
        if (!channel)
            co_return std::move(channel).error();
        key = std::move(*channel);
        video_link = link.url;
    }
    const SiteOrigin origin = rumble_web_origin();
    HttpRequest request;
    request.url = origin.address + "/" + key + "/livestreams";
    auto response = co_await send_site_request(client, std::move(request), origin.overridden);
    if (!response)
        co_return std::move(response).error();
    // Both statuses lie in the error range too, so this test must stay ahead of is_error_status.
    if (response->status == 404 || response->status == 410)
        co_return LiveCheck::not_found();
    if (is_error_status(response->status))
        co_return status_error(*response);
    const std::string page = body_text(std::move(response->body));
    // Looked for before parsing, because a page without a grid that mentions "rumble" reads as
    // Offline, and a challenge page must not pass for a channel that isn't live.
    if (page.find(kRumbleBlockedMarker) != std::string::npos)
        co_return box_text_error("Rumble blocked the request (\"Just a moment\" challenge)");
    // The captured references and the string_view made from video_link all point into this
    // coroutine's frame, which stays in place until the co_await is done.
    auto check = co_await blocking([&page, &key, &video_link] {
        return rumble_channel_status(
            page, key, video_link ? std::optional<std::string_view>(*video_link) : std::nullopt);
    });
    // An unreadable page is an error on this road; unlike YouTube, it has no yt-dlp fallback.
    if (!check)
        co_return box_text_error("couldn't read the Rumble channel page");
    co_return std::move(*check);
}

} // namespace

// Not a coroutine itself: it hands its arguments to the road's coroutine.
Task<Result<LiveCheck>> probe_live_status(std::filesystem::path tools_folder, HttpClient client,
                                          ChannelRef link)
{
    // Other leaves the switch and ends at generic_live_status, which gets the tools folder but no
    // HTTP client. A new platform without a case of its own would take that road too.
    switch (link.platform) {
    case Platform::Twitch:
        return twitch_status(std::move(client), std::move(link));
    case Platform::Kick:
        return kick_status(std::move(client), std::move(link));
    case Platform::Youtube:
        return youtube_status(std::move(tools_folder), std::move(client), std::move(link));
    case Platform::Rumble:
        return rumble_status(std::move(tools_folder), std::move(client), std::move(link));
    case Platform::Other:
        break;
    }
    return generic_live_status(std::move(tools_folder), std::move(link));
}

// One request carries all the logins. An error in sending, status or decoding fails the whole
// batch, so there are no partial results in those cases.
Task<Result<std::vector<TwitchBatchEntry>>> query_twitch_users(HttpClient client,
                                                               std::vector<std::string> logins)
{
    const SiteOrigin endpoint = twitch_gql_endpoint();
    HttpRequest request;
    request.method = "POST";
    request.url = endpoint.address;
    request.headers = {{"Client-ID", std::string(kTwitchClientId)},
                       {"Content-Type", "application/json"}};
    request.body = twitch_users_request_body(logins);
    auto response = co_await send_site_request(client, std::move(request), endpoint.overridden);
    if (!response)
        co_return std::move(response).error();
    if (is_error_status(response->status))
        co_return status_error(*response);
    // The text made by body_text lives only until this statement ends, so the parsed answer must
    // own its strings and not point into the body.
    auto answer = read_gql_many_resp(body_text(std::move(response->body)));
    if (!answer)
        co_return decoding_error(std::move(answer).error());
    // The result can hold fewer entries than there were logins, since users that come back empty
    // are dropped. It must be matched by login and not by position.
    co_return twitch_batch_statuses(std::move(*answer));
}

} // namespace kavre
