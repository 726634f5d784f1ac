/*
 * Decides where site requests go and sends them under one set of rules. Each origin function pairs
 * an address with a flag telling whether it came from the environment, and the caller passes that
 * flag on to send_site_request. There check_site_address lets plain http through only when the
 * flag is set, so the address and its flag must stay together.
 */
#include "platforms/site_client.hpp"

#include "app/utf8.hpp"
#include "platforms/address.hpp"
#include "platforms/links.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>

namespace kavre {

namespace {

// An empty value still counts as set and becomes the address, while a value that isn't valid UTF-8
// is ignored in favour of the fallback.
SiteOrigin origin_from_env(const char* name, std::string fallback)
{
    if (const char* value = std::getenv(name); value && is_valid_utf8(value))
        return SiteOrigin{value, true};
    return SiteOrigin{std::move(fallback), false};
}

} // namespace

// The host is tested first, so a relative address gets its own message and not the one about
// https. Addresses go into the errors in redacted form.
Status check_site_address(std::string_view address, bool overridden)
{
    auto url = parse_web_address(address);
    if (!url || !url->has_host())
        return box_url_error("relative URL without a base: " + redact_address(address));
    if (url->scheme == "https" || (overridden && url->scheme == "http"))
        return {};
    return box_url_error("site requests go over https only: " + redact_address(address));
}

std::string_view site_user_agent()
{
    // Adjacent literals join at compile time, so the view points to static storage and stays valid
    // for the whole run.
    return "Kavre/" KAVRE_VERSION;
}

HttpClient build_site_http_client()
{
    HttpClientOptions options;
    options.user_agent = std::string(site_user_agent());
    options.connect_timeout = std::chrono::seconds{8};
    options.total_timeout = std::chrono::seconds{15};
    options.cookies = true;
    options.body_limit = kSiteBodyLimit;
    return HttpClient(std::move(options));
}

SiteOrigin twitch_gql_endpoint()
{
    return origin_from_env("KAVRE_TWITCH_GQL", "https://gql.twitch.tv/gql");
}

SiteOrigin kick_api_base()
{
    return origin_from_env("KAVRE_KICK_API", "https://" + std::string(kKickHost) + "/api");
}

SiteOrigin youtube_web_origin()
{
    return origin_from_env("KAVRE_YOUTUBE_WEB", "https://www." + std::string(kYoutubeHost));
}

SiteOrigin twitch_web_origin()
{
    return origin_from_env("KAVRE_TWITCH_WEB", "https://www.twitch.tv");
}

SiteOrigin kick_web_origin()
{
    return origin_from_env("KAVRE_KICK_WEB", "https://" + std::string(kKickHost));
}

SiteOrigin rumble_web_origin()
{
    return origin_from_env("KAVRE_RUMBLE_WEB", "https://" + std::string(kRumbleHost));
}

SiteOrigin rumble_chat_origin()
{
    return origin_from_env("KAVRE_RUMBLE_CHAT", "https://web7.rumble.com");
}

Task<Result<HttpResponse>> send_site_request(HttpClient client, HttpRequest request,
                                             bool overridden)
{
    // Must come before the parse below, which is dereferenced without a test because this check
    // has already parsed the same address.
    if (auto checked = check_site_address(request.url, overridden); !checked)
        co_return std::move(checked).error();
    // Copied out now, since the request is moved into send and the host is wanted for the error
    // afterwards.
    std::string host = parse_web_address(request.url)->host.value_or("");
    auto response = co_await client.send(std::move(request));
    // Only an oversized answer gets extra context; other failures pass through as they came.
    if (!response && exceeded_body_limit(response.error()))
        co_return std::move(response).error().context(
            fmt::format("answer too large from {}", host));
    co_return response;
}

std::string body_text(std::string body)
{
    if (is_valid_utf8(body))
        return body;
    return utf8_lossy(body);
}

} // namespace kavre
