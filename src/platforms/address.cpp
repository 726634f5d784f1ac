/*
 * Parses absolute web addresses into normalized parts, writes them back as text, and hides user
 * info and queries in text meant for display. Parsing cleans the input, takes the scheme, cuts off
 * fragment and query, and then lets the scheme and the leading slashes decide how authority and
 * path are read. The parts are stored percent-encoded, so href only has to join them, while form
 * data is decoded when it is asked for. Redaction doesn't use the parser: it works on the raw
 * characters, so it also handles text that would not parse.
 */
#include "platforms/address.hpp"

#include "app/utf8.hpp"
#include "platforms/address_host.hpp"

#include <algorithm>
#include <array>
#include <charconv>

namespace kavre {

namespace {

using address_host::is_digit;
using address_host::split;

// The percent-encode sets of the URL rules, from the smallest to the largest.
enum class EncodeSet { C0Control, Fragment, Query, SpecialQuery, Path, Userinfo };

bool in_encode_set(unsigned char c, EncodeSet set)
{
    // Holds for every set: control characters, DEL and all bytes of a non-ASCII UTF-8 sequence are
    // encoded. A "%" is in none of the sets, so "%20" in the input stays "%20" instead of becoming
    // "%2520".
    if (c < 0x20 || c > 0x7E)
        return true;
    switch (set) {
    case EncodeSet::C0Control:
        return false;
    case EncodeSet::Fragment:
        return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::Query:
        return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case EncodeSet::SpecialQuery:
        return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '\'';
    case EncodeSet::Path:
        return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' || c == '`' ||
               c == '{' || c == '}';
    case EncodeSet::Userinfo:
        return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' || c == '`' ||
               c == '{' || c == '}' || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
               (c >= '[' && c <= '^') || c == '|';
    }
    return false;
}

void percent_encode_into(std::string& out, std::string_view in, EncodeSet set)
{
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (char ch : in) {
        auto c = static_cast<unsigned char>(ch);
        if (in_encode_set(c, set)) {
            out += '%';
            // One byte gives two digits, high half first: a space, 0x20, becomes "%20", and "é" in
            // UTF-8, 0xC3 0xA9, becomes "%C3%A9".
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        } else {
            out += ch;
        }
    }
}

std::string percent_decode(std::string_view in)
{
    std::string out;
    out.reserve(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        // Both digits must lie inside the text. A "%" without two hex digits after it is copied as
        // it stands, so "100%" and "%zz" come out unchanged. The result is raw bytes and may be
        // invalid UTF-8, which the callers repair with utf8_lossy.
        if (in[i] == '%' && i + 2 < in.size()) {
            int hi = hex_digit_value(in[i + 1]);
            int lo = hex_digit_value(in[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out += static_cast<char>(hi * 16 + lo);
                i += 2;
                continue;
            }
        }
        out += in[i];
    }
    return out;
}

constexpr bool is_alpha(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

std::optional<std::uint16_t> default_port(std::string_view scheme)
{
    if (scheme == "http" || scheme == "ws")
        return 80;
    if (scheme == "https" || scheme == "wss")
        return 443;
    if (scheme == "ftp")
        return 21;
    return std::nullopt;
}

bool is_forbidden_host_char(char c)
{
    switch (c) {
    case '\0':
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
        return true;
    default:
        return false;
    }
}

bool is_forbidden_domain_char(char c)
{
    auto u = static_cast<unsigned char>(c);
    // A "%" still present after decoding, as from "%zz" or "%25", makes the domain invalid.
    return is_forbidden_host_char(c) || u < 0x20 || c == '%' || u == 0x7F;
}

std::optional<std::string> parse_host(std::string_view input, bool special)
{
    if (!input.empty() && input.front() == '[') {
        // This also refuses a lone "[", whose last character is the bracket itself; the substr
        // below therefore has at least two characters to take away.
        if (input.back() != ']')
            return std::nullopt;
        return address_host::ipv6(input.substr(1, input.size() - 2));
    }
    // Hosts of other schemes are opaque: they are checked and encoded, but not decoded, mapped to
    // ASCII or read as IPv4 numbers.
    if (!special) {
        for (char c : input)
            if (is_forbidden_host_char(c))
                return std::nullopt;
        std::string out;
        percent_encode_into(out, input, EncodeSet::C0Control);
        return out;
    }
    // Decoding comes before the character check, so an encoded delimiter can't slip into the host:
    // "a%2Fb" becomes "a/b" and is refused for its slash.
    std::string domain = utf8_lossy(percent_decode(input));
    auto ascii = address_host::domain_to_ascii(domain);
    if (!ascii || ascii->empty())
        return std::nullopt;
    for (char c : *ascii)
        if (is_forbidden_domain_char(c))
            return std::nullopt;
    // Once the end looks like a number, the host is an IPv4 address or nothing; it doesn't fall
    // back to being a domain name.
    if (address_host::ends_in_a_number(*ascii))
        return address_host::ipv4(*ascii);
    return ascii;
}

// --- Paths ------------------------------------------------------------------------------------

bool is_single_dot(std::string_view s)
{
    return s == "." || s == "%2e" || s == "%2E";
}

bool is_double_dot(std::string_view s)
{
    // Encoded dots count as dots, in either letter case, so "%2E." climbs a folder just as ".."
    // does.
    std::string lower = ascii_lower(s);
    return lower == ".." || lower == ".%2e" || lower == "%2e." || lower == "%2e%2e";
}

// Reads a hierarchical path (after the authority) into segments.
std::vector<std::string> parse_path(std::string_view in, bool special)
{
    std::vector<std::string> segments;
    // Drops the leading slash, which would otherwise yield an empty first segment. An empty path
    // stays empty for other schemes, but for a special one it runs through the loop once and gives
    // one empty segment, written as "/".
    if (!in.empty() && (in.front() == '/' || (special && in.front() == '\\')))
        in.remove_prefix(1);
    else if (in.empty() && !special)
        return segments;
    std::size_t start = 0;
    for (;;) {
        std::size_t end = start;
        while (end < in.size() && in[end] != '/' && !(special && in[end] == '\\'))
            ++end;
        std::string_view raw = in.substr(start, end - start);
        const bool last = end >= in.size();
        if (is_double_dot(raw)) {
            // Extra ".." segments at the root have nothing to remove and are ignored.
            if (!segments.empty())
                segments.pop_back();
            // A final dot segment names a folder, so an empty segment keeps the trailing slash:
            // "/a/b/.." gives "a" and "", joined as "/a/", while "/a/b/../c" gives "/a/c".
            if (last)
                segments.emplace_back();
        } else if (is_single_dot(raw)) {
            if (last)
                segments.emplace_back();
        } else {
            std::string seg;
            percent_encode_into(seg, raw, EncodeSet::Path);
            segments.push_back(std::move(seg));
        }
        if (last)
            break;
        start = end + 1;
    }
    return segments;
}

// Input cleaning: control characters and spaces around the text are dropped, tabs and line
// breaks inside it removed, invalid UTF-8 replaced.
std::string clean_input(std::string_view text)
{
    // The cast matters where char is signed: bytes of UTF-8 sequences would be negative there and
    // would be trimmed as controls.
    auto is_c0_or_space = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
    while (!text.empty() && is_c0_or_space(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && is_c0_or_space(text.back()))
        text.remove_suffix(1);
    std::string out;
    out.reserve(text.size());
    for (char c : text)
        if (c != '\t' && c != '\n' && c != '\r')
            out += c;
    if (!is_valid_utf8(out))
        out = utf8_lossy(out);
    return out;
}

// Fills in username, password, port and host of `url`, whose scheme must already be set because
// the default port depends on it. On false, `url` may be partly filled, and the caller drops it.
bool parse_authority(std::string_view authority, bool special, WebAddress& url)
{
    // The last "@" ends the user info and the first ":" within it starts the password. Further
    // ones are encoded: "a@b:c:d@host" gives the name "a%40b", the password "c%3Ad" and the host
    // "host".
    std::size_t at = authority.rfind('@');
    if (at != std::string_view::npos) {
        std::string_view userinfo = authority.substr(0, at);
        std::size_t colon = userinfo.find(':');
        percent_encode_into(url.username, userinfo.substr(0, colon), EncodeSet::Userinfo);
        if (colon != std::string_view::npos)
            percent_encode_into(url.password, userinfo.substr(colon + 1), EncodeSet::Userinfo);
        authority.remove_prefix(at + 1);
    }
    // The port follows the last ":" outside brackets.
    std::size_t colon = std::string_view::npos;
    // Colons inside an IPv6 address don't count: in "[::1]:8080" the match is the one after "]",
    // leaving "[::1]" as the host.
    bool in_brackets = false;
    for (std::size_t i = 0; i < authority.size(); ++i) {
        if (authority[i] == '[')
            in_brackets = true;
        else if (authority[i] == ']')
            in_brackets = false;
        else if (authority[i] == ':' && !in_brackets) {
            colon = i;
            break;
        }
    }
    std::string_view host_text = authority.substr(0, colon);
    if (colon != std::string_view::npos) {
        std::string_view port_text = authority.substr(colon + 1);
        // An empty port, as in "host:", is accepted and means none was given.
        if (!port_text.empty()) {
            if (!std::all_of(port_text.begin(), port_text.end(), is_digit))
                return false;
            std::uint32_t port = 0;
            for (char c : port_text) {
                port = port * 10 + static_cast<std::uint32_t>(c - '0');
                // Checked after each digit, so the number can't overflow however long the text is;
                // leading zeros are harmless, and "0080" is 80.
                if (port > 65535)
                    return false;
            }
            if (default_port(url.scheme) != port)
                url.port = static_cast<std::uint16_t>(port);
        }
    }
    if (host_text.empty()) {
        // An empty host is allowed just for non-special schemes, and not beside a name, password
        // or port, which would belong to nothing.
        if (special || !url.username.empty() || !url.password.empty() || url.port)
            return false;
        url.host = std::string();
        return true;
    }
    auto host = parse_host(host_text, special);
    if (!host)
        return false;
    url.host = std::move(*host);
    return true;
}

} // namespace

bool is_special_scheme(std::string_view scheme)
{
    return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
           scheme == "ftp" || scheme == "file";
}

std::optional<WebAddress> parse_web_address(std::string_view text)
{
    const std::string input = clean_input(text);
    std::string_view in = input;

    // Scheme.
    if (in.empty() || !is_alpha(in.front()))
        return std::nullopt;
    // Starts at 1 because the first character was already checked to be a letter. Text without a
    // scheme, such as "example.com/a", ends at a "/" or at the end of the text and is refused.
    std::size_t colon = 1;
    while (colon < in.size() && (is_alpha(in[colon]) || is_digit(in[colon]) || in[colon] == '+' ||
                                 in[colon] == '-' || in[colon] == '.'))
        ++colon;
    if (colon >= in.size() || in[colon] != ':')
        return std::nullopt;
    WebAddress url;
    url.scheme = ascii_lower(in.substr(0, colon));
    in.remove_prefix(colon + 1);
    const bool special = is_special_scheme(url.scheme);

    // Fragment and query are cut off first: neither can hold the other's start marker.
    if (std::size_t hash = in.find('#'); hash != std::string_view::npos) {
        // Set even when nothing follows the marker: "x:/a#" has an empty fragment, not a missing
        // one, and href writes its "#" back. The query is treated the same way.
        url.fragment.emplace();
        percent_encode_into(*url.fragment, in.substr(hash + 1), EncodeSet::Fragment);
        in = in.substr(0, hash);
    }
    if (std::size_t question = in.find('?'); question != std::string_view::npos) {
        url.query.emplace();
        percent_encode_into(*url.query, in.substr(question + 1),
                            special ? EncodeSet::SpecialQuery : EncodeSet::Query);
        in = in.substr(0, question);
    }

    auto is_slash = [&](char c) { return c == '/' || (special && c == '\\'); };
    std::vector<std::string> segments;
    if (url.scheme == "file") {
        url.host = std::string();
        if (in.size() >= 2 && is_slash(in[0]) && is_slash(in[1])) {
            in.remove_prefix(2);
            std::size_t end = 0;
            while (end < in.size() && !is_slash(in[end]))
                ++end;
            std::string_view host_text = in.substr(0, end);
            in.remove_prefix(end);
            if (!host_text.empty()) {
                // The host is parsed directly, not through parse_authority, so user info or a port
                // makes the address invalid.
                auto host = parse_host(host_text, true);
                if (!host)
                    return std::nullopt;
                // "localhost" means this machine, as an empty host does, so both forms give the
                // same address.
                url.host = (*host == "localhost") ? std::string() : std::move(*host);
            }
        }
        segments = parse_path(in, true);
    } else if (special) {
        while (!in.empty() && is_slash(in.front()))
            in.remove_prefix(1);
        std::size_t end = 0;
        while (end < in.size() && !is_slash(in[end]))
            ++end;
        if (!parse_authority(in.substr(0, end), true, url))
            return std::nullopt;
        in.remove_prefix(end);
        segments = parse_path(in, true);
    } else if (in.size() >= 2 && in[0] == '/' && in[1] == '/') {
        in.remove_prefix(2);
        // Only "/" ends the authority here, since a backslash has no special meaning in these
        // schemes; "?" and "#" were cut off earlier.
        std::size_t end = in.find('/');
        if (end == std::string_view::npos)
            end = in.size();
        if (!parse_authority(in.substr(0, end), false, url))
            return std::nullopt;
        in.remove_prefix(end);
        segments = parse_path(in, false);
    } else if (!in.empty() && in[0] == '/') {
        segments = parse_path(in, false);
    } else {
        url.opaque_path = true;
        percent_encode_into(url.path, in, EncodeSet::C0Control);
        return url;
    }
    if (special && segments.empty())
        segments.emplace_back();
    for (const auto& seg : segments) {
        url.path += '/';
        url.path += seg;
    }
    return url;
}

std::string WebAddress::href() const
{
    std::string out = scheme;
    out += ':';
    if (host) {
        out += "//";
        if (!username.empty() || !password.empty()) {
            out += username;
            if (!password.empty()) {
                out += ':';
                out += password;
            }
            out += '@';
        }
        out += *host;
        if (port) {
            out += ':';
            out += std::to_string(*port);
        }
    } else if (!opaque_path && path.size() > 1 && path[0] == '/' && path[1] == '/') {
        // A path that would read back as an authority is marked with "/.".
        out += "/.";
    }
    out += path;
    if (query) {
        out += '?';
        out += *query;
    }
    if (fragment) {
        out += '#';
        out += *fragment;
    }
    return out;
}

// Empty pieces are dropped, so "/a//b/" gives "a" and "b", and the count can differ from that of
// the stored path. The pieces stay percent-encoded.
std::vector<std::string> WebAddress::path_segments() const
{
    std::vector<std::string> out;
    if (opaque_path)
        return out;
    for (auto piece : split(path, '/'))
        if (!piece.empty())
            out.emplace_back(piece);
    return out;
}

QueryPairs WebAddress::query_pairs() const
{
    return query ? parse_form_data(*query) : QueryPairs{};
}

QueryPairs parse_form_data(std::string_view text)
{
    QueryPairs pairs;
    auto decode = [](std::string_view s) {
        std::string plus(s);
        // Must come before percent-decoding: "1+2%2B3" becomes "1 2%2B3" and then "1 2+3". In the
        // other order, the encoded plus would be lost as a space.
        std::replace(plus.begin(), plus.end(), '+', ' ');
        return utf8_lossy(percent_decode(plus));
    };
    // Splitting comes before decoding, so "%26" and "%3D" can stand for "&" and "=" within a name
    // or value. Only the first "=" of a piece separates, a piece without one gets an empty value,
    // and repeated names are kept in order.
    for (auto piece : split(text, '&')) {
        if (piece.empty())
            continue;
        std::size_t eq = piece.find('=');
        std::string_view name = piece.substr(0, eq);
        std::string_view value =
            eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1);
        pairs.emplace_back(decode(name), decode(value));
    }
    return pairs;
}

namespace {

// Appends one address token with its user-info and query replaced.
void append_redacted(std::string& out, std::string_view address)
{
    std::size_t scheme_end = address.find("://");
    // Without "://" the text is taken to start with the authority, so "u:p@h" becomes "***@h".
    std::size_t authority_start = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
    out += address.substr(0, authority_start);
    std::string_view rest = address.substr(authority_start);
    std::size_t authority_end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, authority_end);
    if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
        out += "***";
        rest.remove_prefix(at);
    }
    std::size_t question = rest.find('?');
    if (question == std::string_view::npos) {
        out += rest;
        return;
    }
    out += rest.substr(0, question);
    out += "?***";
    std::size_t hash = rest.find('#', question);
    if (hash != std::string_view::npos)
        out += rest.substr(hash);
}

bool ends_address(char c)
{
    auto u = static_cast<unsigned char>(c);
    // Unsigned, so bytes of non-ASCII characters don't end an address.
    return u <= 0x20 || u == 0x7F || c == '"' || c == '\'' || c == '<' || c == '>' || c == '`';
}

bool is_trailing_punctuation(char c)
{
    return c == ')' || c == ']' || c == ',' || c == '.' || c == ';' || c == ':' || c == '!';
}

bool is_scheme_char(char c)
{
    return is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.';
}

} // namespace

std::string redact_address(std::string_view address)
{
    std::string out;
    append_redacted(out, address);
    return out;
}

std::string redact_addresses(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    std::size_t copied = 0;
    std::size_t search = 0;
    while ((search = text.find("://", search)) != std::string_view::npos) {
        std::size_t start = search;
        // Walks back over the scheme but not past `copied`, since the text before that has already
        // been written.
        while (start > copied && is_scheme_char(text[start - 1]))
            --start;
        while (start < search && !is_alpha(text[start]))
            ++start;
        if (start == search) {
            search += 3;
            continue;
        }
        std::size_t end = search + 3;
        while (end < text.size() && !ends_address(text[end]))
            ++end;
        std::size_t address_end = end;
        while (address_end > search + 3 && is_trailing_punctuation(text[address_end - 1]))
            --address_end;
        out += text.substr(copied, start - copied);
        append_redacted(out, text.substr(start, address_end - start));
        copied = address_end;
        // Goes on from the end of the whole token, so a second "://" within it, as in a query that
        // holds an address, isn't handled again. `copied` may lie a little before this point, at
        // the punctuation still to be written.
        search = end;
    }
    out += text.substr(copied);
    return out;
}

} // namespace kavre
