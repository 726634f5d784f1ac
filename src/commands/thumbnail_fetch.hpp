#pragma once
// A past broadcast's picture for the cut dialog, fetched by the program and handed to the page
// as a data: address: the page's policy loads no remote image, and widening it would let any
// image on the page reach any server.

#include "app/async.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kavre {

struct ThumbnailFetchLimits {
    std::chrono::milliseconds deadline{3000};
    std::uint64_t max_bytes = 2 * 1000 * 1000;
    // Plain http to 127.0.0.1 as well: only in a test copy.
    bool allow_loopback_http = false;
};

// Whether the program may ask `url` for a picture: https, or http://127.0.0.1 when allowed.
[[nodiscard]] bool thumbnail_address_allowed(std::string_view url, bool allow_loopback_http);

// "image/jpeg", "image/png" or "image/webp" by the first bytes; nullopt for anything else.
[[nodiscard]] std::optional<std::string_view> sniff_image_type(std::string_view bytes);

// "data:TYPE;base64,…"
[[nodiscard]] std::string image_data_address(std::string_view type, std::string_view bytes);

// One request of its own (a fresh client: no cookies, no Referer), redirects held to https by
// the client, within the deadline and the size limit. The picture as a data: address, or
// nullopt when anything is off; never fails otherwise.
[[nodiscard]] Task<std::optional<std::string>> fetch_thumbnail_data(std::string url,
                                                                    ThumbnailFetchLimits limits);

} // namespace kavre
