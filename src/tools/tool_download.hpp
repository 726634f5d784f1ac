#pragma once
// The installer's network side: the HTTP client of a run, streamed downloads into the staging
// folder with their SHA-256 computed on the way, checksum listings and their lookup, and the
// test redirection of the release addresses.

#include "app/async.hpp"
#include "app/error.hpp"
#include "app/http.hpp"
#include "tools/install_progress.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kavre {

// "Kavre/0.3.0-beta.1", 15 s to connect, 60 s for the head and between body reads, no overall
// limit (a download takes as long as data keeps flowing), 10 redirects, no cookies, no body
// limit of the client (downloads keep their own caps).
[[nodiscard]] HttpClientOptions tools_http_options();
[[nodiscard]] HttpClient build_tools_http_client();

// The most a tool download may bring when its size is not known beforehand.
inline constexpr std::uint64_t kMaxToolDownloadBytes = 1ull << 30;

// GETs `url` into `target` (created or truncated only once a status below 400 has come; its
// folder must exist) and gives the SHA-256 of the bytes written. The request asks for the
// identity encoding; whatever encoding comes, more than `max_bytes` of (decoded) body ends the
// transfer with "the download from URL is larger than N MiB". Byte progress goes to `progress`
// at most every 150 ms, then once more at the end with the total raised to the bytes received.
// A status of 400 and above: "downloading URL" over the status error. The file is closed in
// every case, and removed on every failure.
[[nodiscard]] Task<Result<std::string>>
download_to_file(HttpClient client, std::string url, std::filesystem::path target,
                 InstallProgress progress, std::uint64_t max_bytes = kMaxToolDownloadBytes);

// A small text (a checksum listing), decoded as UTF-8 with invalid bytes replaced. A status of
// 400 and above is the status error alone. Bodies past 8 MiB are refused: no listing is that big.
[[nodiscard]] Task<Result<std::string>> fetch_text(HttpClient client, std::string url);

// The hash listed for `name` ("HASH  NAME" or "HASH *NAME" lines), lower-cased; nullopt when
// no line names it. The first matching line wins; the name is compared exactly.
[[nodiscard]] std::optional<std::string> find_listed_checksum(std::string_view listing,
                                                              std::string_view name);

// `address` with its scheme and host replaced by KAVRE_TOOLS_BASE when that variable is set and
// this is a test copy (KAVRE_DATA_DIR or KAVRE_CONFIG_DIR set); unchanged otherwise. The path
// stays, so a fixture tree on 127.0.0.1 mirrors the release layouts.
[[nodiscard]] std::string tools_release_address(std::string address);

} // namespace kavre
