#pragma once
// Absolute web addresses, read the way browsers read them (the WHATWG URL rules): scheme and host
// in lower case, internationalised hosts in their ASCII form, IPv4 and IPv6 hosts normalised,
// default ports dropped, "." and ".." path segments resolved, unsafe bytes percent-encoded.
// Also the redaction of credentials and tokens in addresses before they reach logs and files.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kavre {

using QueryPairs = std::vector<std::pair<std::string, std::string>>;

struct WebAddress {
    std::string scheme;   // lower case, without ":"
    std::string username; // percent-encoded
    std::string password; // percent-encoded
    // The serialised host: a lower-case ASCII domain, a dotted IPv4 address, an IPv6 address in
    // brackets, or an opaque host of a non-special scheme. Absent for "mailto:x"-like addresses.
    std::optional<std::string> host;
    std::optional<std::uint16_t> port; // absent when missing or the scheme's default
    // "/a/b" for hierarchical paths (special schemes always have at least "/"); the whole text
    // after the scheme for an opaque path ("mailto:x" gives "x").
    std::string path;
    bool opaque_path = false;
    std::optional<std::string> query;    // without "?", percent-encoded
    std::optional<std::string> fragment; // without "#", percent-encoded

    // The normalised form: "https://example.com/a%20b?x=1".
    [[nodiscard]] std::string href() const;
    // True when the host is present and not empty.
    [[nodiscard]] bool has_host() const { return host && !host->empty(); }
    // The non-empty pieces of the path split at "/", still percent-encoded.
    [[nodiscard]] std::vector<std::string> path_segments() const;
    // The query read as form data ("+" is a space, percent escapes decoded, invalid UTF-8
    // replaced), pair by pair in order; empty without a query.
    [[nodiscard]] QueryPairs query_pairs() const;
};

// Parses an absolute address; nullopt when it has no scheme or breaks the rules (a bad host,
// port or IPv6 literal). White space and control characters around it are ignored, and tabs
// and line breaks inside it are dropped, as browsers do.
[[nodiscard]] std::optional<WebAddress> parse_web_address(std::string_view text);

// Resolves `reference` against `base` as a link in a page at `base` is followed: an absolute
// reference stands alone, "//host/x" keeps the base's scheme, "/x" its origin, "?q" its path,
// "#f" all but the fragment, and any other text replaces the base path's last segment ("."
// and ".." resolved). nullopt when the base has an opaque path and the reference isn't
// absolute, or when the result doesn't parse.
[[nodiscard]] std::optional<WebAddress> resolve_web_address(const WebAddress& base,
                                                            std::string_view reference);

// Whether a scheme (in lower case) is one of the URL rules' special schemes, whose addresses
// have a host and a hierarchical path: http, https, ws, wss, ftp, file.
[[nodiscard]] bool is_special_scheme(std::string_view scheme);

// Form data ("a=1&b=x+y") as pairs, decoded.
[[nodiscard]] QueryPairs parse_form_data(std::string_view text);

// The address with its user-info and query replaced by "***", for logs and stored failure
// texts: "https://u:p@host/x?token=1#f" gives "https://***@host/x?***#f". Text that doesn't
// parse is returned as it stands.
[[nodiscard]] std::string redact_address(std::string_view address);
// Redacts every "scheme://..." address inside free text (an error message, a log detail); the
// rest of the text is kept byte for byte.
[[nodiscard]] std::string redact_addresses(std::string_view text);

} // namespace kavre
