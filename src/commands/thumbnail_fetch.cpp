/*
 * Fetches a picture over the network and returns it as a data address that holds the picture
 * itself. The address is checked before the request and again after redirects, and the type is
 * decided from the first bytes of the body. Every failure ends in nullopt, so the caller can go on
 * without a picture.
 */
#include "commands/thumbnail_fetch.hpp"

#include "app/http.hpp"
#include "app/log.hpp"

#include <array>

namespace kavre {

bool thumbnail_address_allowed(std::string_view url, bool allow_loopback_http)
{
    if (url.starts_with("https://") && url.size() > 8)
        return true;
    if (!allow_loopback_http)
        return false;
    constexpr std::string_view loopback = "http://127.0.0.1";
    if (!url.starts_with(loopback))
        return false;
    const std::string_view rest = url.substr(loopback.size());
    // The host must end here: an address going on with ":8080/a.jpg" passes, while a host ending
    // in .10 leaves "0" and is refused.
    return rest.empty() || rest.front() == ':' || rest.front() == '/';
}

std::optional<std::string_view> sniff_image_type(std::string_view bytes)
{
    if (bytes.starts_with("\xFF\xD8\xFF"))
        return "image/jpeg";
    if (bytes.starts_with("\x89PNG\r\n\x1A\n"))
        return "image/png";
    // RIFF is a container for other formats too, so the name at offset 8 decides. The size test
    // comes first because substr throws when the offset is past the end.
    if (bytes.size() >= 12 && bytes.starts_with("RIFF") && bytes.substr(8, 4) == "WEBP")
        return "image/webp";
    return std::nullopt;
}

std::string image_data_address(std::string_view type, std::string_view bytes)
{
    static constexpr char kDigits[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out = "data:";
    out += type;
    out += ";base64,";
    // Each started group of 3 bytes takes 4 characters: 10 bytes give (10 + 2) / 3 * 4 = 16.
    out.reserve(out.size() + (bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        // The cast to uint8_t comes first because char may be signed, and a byte such as 0xFF
        // would otherwise spread ones over the higher bits.
        const auto n = (std::uint32_t(std::uint8_t(bytes[i])) << 16) |
                       (std::uint32_t(std::uint8_t(bytes[i + 1])) << 8) |
                       std::uint32_t(std::uint8_t(bytes[i + 2]));
        out += kDigits[(n >> 18) & 63];
        out += kDigits[(n >> 12) & 63];
        out += kDigits[(n >> 6) & 63];
        out += kDigits[n & 63];
    }
    const std::size_t left = bytes.size() - i;
    // One or two bytes left are padded to a full group: "M" becomes "TQ==" and "Ma" becomes
    // "TWE=".
    if (left > 0) {
        std::uint32_t n = std::uint32_t(std::uint8_t(bytes[i])) << 16;
        if (left == 2)
            n |= std::uint32_t(std::uint8_t(bytes[i + 1])) << 8;
        out += kDigits[(n >> 18) & 63];
        out += kDigits[(n >> 12) & 63];
        out += left == 2 ? kDigits[(n >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

Task<std::optional<std::string>> fetch_thumbnail_data(std::string url, ThumbnailFetchLimits limits)
{
    if (!thumbnail_address_allowed(url, limits.allow_loopback_http))
        co_return std::nullopt;
    HttpClientOptions options;
    options.cookies = false;
    // The same deadline bounds the connecting and the whole exchange, so a slow connection leaves
    // less time for the body.
    options.connect_timeout = limits.deadline;
    options.total_timeout = limits.deadline;
    options.body_limit = limits.max_bytes;
    options.max_redirects = 5;
    // A fresh client per picture: nothing shared with the sites' sessions.
    const HttpClient client(std::move(options));
    HttpRequest request;
    request.url = url;
    request.headers = {{"Accept", "image/webp,image/png,image/jpeg"}};
    auto sent = client.send(std::move(request));
    Result<HttpResponse> response = co_await std::move(sent);
    if (!response) {
        log_warn("broadcast picture not fetched: {}", response.error().full_text());
        co_return std::nullopt;
    }
    if (response->status != 200) {
        log_warn("broadcast picture not fetched: status {}", response->status);
        co_return std::nullopt;
    }
    // Over https all the way: the client refuses a step down to http, and a test copy's
    // loopback answer may not move elsewhere.
    if (!thumbnail_address_allowed(response->final_url, limits.allow_loopback_http))
        co_return std::nullopt;
    // The server's stated type isn't consulted, so the type written into the data address matches
    // the leading bytes.
    auto type = sniff_image_type(response->body);
    if (!type) {
        log_warn("broadcast picture not fetched: not a JPEG, PNG or WebP picture");
        co_return std::nullopt;
    }
    co_return image_data_address(*type, response->body);
}

} // namespace kavre
