#pragma once
// The HTTP client of the site requests (live probes, the watch loop's Twitch batches, Kick chat
// lookups, cut jobs' window fetches) and the addresses those requests go to.

#include "app/async.hpp"
#include "app/error.hpp"
#include "app/http.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace kavre {

// "Kavre/0.3.0-beta.1": the User-Agent of every site request, and yt-dlp's on the Rumble road.
[[nodiscard]] std::string_view site_user_agent();

// The largest site page or API answer, counted decoded.
inline constexpr std::uint64_t kSiteBodyLimit = 16 * 1024 * 1024;

// A new client: that user agent, 8 s to connect, 15 s for a whole request (body included), bodies
// up to kSiteBodyLimit, and its own in-memory cookie store. Copies share the store and the
// connections. Any thread.
[[nodiscard]] HttpClient build_site_http_client();

// Where a site's requests go. Each is read from the environment on every call, so tests can
// point a request at a local server; the links a probe returns never use them.
struct SiteOrigin {
    std::string address;
    bool overridden = false; // plain http is accepted only then
};
// KAVRE_TWITCH_GQL (the whole endpoint), else Twitch's GraphQL endpoint.
[[nodiscard]] SiteOrigin twitch_gql_endpoint();
// KAVRE_KICK_API when set to valid text (even empty; used as it stands), else Kick's API base.
[[nodiscard]] SiteOrigin kick_api_base();
// KAVRE_YOUTUBE_WEB (scheme and host), else "https://www.youtube.com".
[[nodiscard]] SiteOrigin youtube_web_origin();
// KAVRE_TWITCH_WEB (scheme and host), else "https://www.twitch.tv": the archive listing's pages.
[[nodiscard]] SiteOrigin twitch_web_origin();
// KAVRE_KICK_WEB (scheme and host), else "https://kick.com": the archive listing's pages.
[[nodiscard]] SiteOrigin kick_web_origin();
// KAVRE_RUMBLE_WEB (scheme and host), else "https://rumble.com".
[[nodiscard]] SiteOrigin rumble_web_origin();
// KAVRE_RUMBLE_CHAT (scheme and host of the chat stream), else "https://web7.rumble.com".
[[nodiscard]] SiteOrigin rumble_chat_origin();

// An address error unless `address` is absolute and https (http too when `overridden`).
[[nodiscard]] Status check_site_address(std::string_view address, bool overridden);

// Sends a request to a site. The address must be absolute and https (http too when `origin`
// was overridden); any other address fails with an address error before anything is sent.
// Any status is a response; only failures to send are errors. An answer past the body limit fails
// as "answer too large from {host}" over the HTTP body error.
[[nodiscard]] Task<Result<HttpResponse>> send_site_request(HttpClient client, HttpRequest request,
                                                           bool overridden);

// The body as text: UTF-8, invalid bytes replaced (copied only when there are some).
[[nodiscard]] std::string body_text(std::string body);

} // namespace kavre
