#include "platforms/address.hpp"

#include "app/utf8.hpp"

#include <unicode/uidna.h>

#include <algorithm>
#include <array>
#include <charconv>

namespace kavre {

namespace {

// The percent-encode sets of the URL rules, from the smallest to the largest.
enum class EncodeSet { C0Control, Fragment, Query, SpecialQuery, Path, Userinfo };

bool in_encode_set(unsigned char c, EncodeSet set)
{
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
        return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' ||
               c == '`' || c == '{' || c == '}';
    case EncodeSet::Userinfo:
        return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' ||
               c == '`' || c == '{' || c == '}' || c == '/' || c == ':' || c == ';' ||
               c == '=' || c == '@' || (c >= '[' && c <= '^') || c == '|';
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
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        } else {
            out += ch;
        }
    }
}

int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

std::string percent_decode(std::string_view in)
{
    std::string out;
    out.reserve(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        if (in[i] == '%' && i + 2 < in.size()) {
            int hi = hex_digit(in[i + 1]);
            int lo = hex_digit(in[i + 2]);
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

constexpr bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }
constexpr char to_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

std::string ascii_lower(std::string_view s)
{
    std::string out(s);
    for (char& c : out)
        c = to_lower(c);
    return out;
}

bool is_special(std::string_view scheme)
{
    return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
           scheme == "ftp" || scheme == "file";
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
    return is_forbidden_host_char(c) || u < 0x20 || c == '%' || u == 0x7F;
}

// --- IPv6 -------------------------------------------------------------------------------------

std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view in)
{
    std::array<std::uint16_t, 8> pieces{};
    int index = 0;
    std::optional<int> compress;
    std::size_t p = 0;
    auto at = [&](std::size_t i) { return i < in.size() ? in[i] : '\0'; };
    if (at(p) == ':') {
        if (at(p + 1) != ':')
            return std::nullopt;
        p += 2;
        compress = ++index;
    }
    while (p < in.size()) {
        if (index == 8)
            return std::nullopt;
        if (at(p) == ':') {
            if (compress)
                return std::nullopt;
            ++p;
            compress = ++index;
            continue;
        }
        unsigned value = 0;
        int length = 0;
        while (length < 4 && hex_digit(at(p)) >= 0) {
            value = value * 16 + static_cast<unsigned>(hex_digit(at(p)));
            ++p;
            ++length;
        }
        if (at(p) == '.') {
            if (length == 0)
                return std::nullopt;
            p -= static_cast<std::size_t>(length);
            if (index > 6)
                return std::nullopt;
            int seen = 0;
            while (p < in.size()) {
                int ipv4 = -1;
                if (seen > 0) {
                    if (at(p) == '.' && seen < 4)
                        ++p;
                    else
                        return std::nullopt;
                }
                if (!is_digit(at(p)))
                    return std::nullopt;
                while (is_digit(at(p))) {
                    int n = at(p) - '0';
                    if (ipv4 == -1)
                        ipv4 = n;
                    else if (ipv4 == 0)
                        return std::nullopt;
                    else
                        ipv4 = ipv4 * 10 + n;
                    if (ipv4 > 255)
                        return std::nullopt;
                    ++p;
                }
                pieces[static_cast<std::size_t>(index)] = static_cast<std::uint16_t>(
                    pieces[static_cast<std::size_t>(index)] * 0x100 + ipv4);
                ++seen;
                if (seen == 2 || seen == 4)
                    ++index;
            }
            if (seen != 4)
                return std::nullopt;
            break;
        }
        if (at(p) == ':') {
            ++p;
            if (p >= in.size())
                return std::nullopt;
        } else if (p < in.size()) {
            return std::nullopt;
        }
        pieces[static_cast<std::size_t>(index)] = static_cast<std::uint16_t>(value);
        ++index;
    }
    if (compress) {
        int swaps = index - *compress;
        index = 7;
        while (index != 0 && swaps > 0) {
            std::swap(pieces[static_cast<std::size_t>(index)],
                      pieces[static_cast<std::size_t>(*compress + swaps - 1)]);
            --index;
            --swaps;
        }
    } else if (index != 8) {
        return std::nullopt;
    }
    return pieces;
}

std::string serialize_ipv6(const std::array<std::uint16_t, 8>& pieces)
{
    // The first longest run of two or more zero pieces is written as "::".
    int best_start = -1, best_len = 1;
    for (int i = 0; i < 8;) {
        if (pieces[static_cast<std::size_t>(i)] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && pieces[static_cast<std::size_t>(j)] == 0)
            ++j;
        if (j - i > best_len) {
            best_start = i;
            best_len = j - i;
        }
        i = j;
    }
    std::string out = "[";
    bool ignore0 = false;
    for (int i = 0; i < 8; ++i) {
        if (ignore0 && pieces[static_cast<std::size_t>(i)] == 0)
            continue;
        ignore0 = false;
        if (i == best_start) {
            out += (i == 0) ? "::" : ":";
            ignore0 = true;
            continue;
        }
        char buf[8];
        auto [end, ec] = std::to_chars(buf, buf + sizeof buf, pieces[static_cast<std::size_t>(i)], 16);
        out.append(buf, end);
        if (i != 7)
            out += ':';
    }
    out += ']';
    return out;
}

// --- IPv4 -------------------------------------------------------------------------------------

// One part of an IPv4 host: decimal, "0x" hex or "0"-prefixed octal. nullopt when it isn't a
// number at all.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view s)
{
    if (s.empty())
        return std::nullopt;
    int base = 10;
    if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        s.remove_prefix(2);
        base = 16;
    } else if (s.size() >= 2 && s[0] == '0') {
        s.remove_prefix(1);
        base = 8;
    }
    if (s.empty())
        return 0;
    std::uint64_t v = 0;
    for (char c : s) {
        int d = hex_digit(c);
        if (d < 0 || d >= base)
            return std::nullopt;
        v = v * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
        if (v > 0xFFFFFFFFFFull)
            v = 0xFFFFFFFFFFull;  // large enough to fail the range checks, small enough to stay
    }
    return v;
}

std::vector<std::string_view> split(std::string_view s, char sep)
{
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        std::size_t at = s.find(sep, start);
        parts.push_back(s.substr(start, at == std::string_view::npos ? s.npos : at - start));
        if (at == std::string_view::npos)
            break;
        start = at + 1;
    }
    return parts;
}

bool ends_in_a_number(std::string_view host)
{
    auto parts = split(host, '.');
    if (parts.back().empty()) {
        if (parts.size() == 1)
            return false;
        parts.pop_back();
    }
    std::string_view last = parts.back();
    if (!last.empty() && std::all_of(last.begin(), last.end(), is_digit))
        return true;
    return parse_ipv4_number(last).has_value() && last.size() >= 2 && last[0] == '0' &&
           (last[1] == 'x' || last[1] == 'X');
}

std::optional<std::string> parse_ipv4(std::string_view host)
{
    auto parts = split(host, '.');
    if (parts.back().empty() && parts.size() > 1)
        parts.pop_back();
    if (parts.size() > 4)
        return std::nullopt;
    std::vector<std::uint64_t> numbers;
    for (auto part : parts) {
        auto n = parse_ipv4_number(part);
        if (!n)
            return std::nullopt;
        numbers.push_back(*n);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
        if (numbers[i] > 255)
            return std::nullopt;
    std::uint64_t limit = 1;
    for (std::size_t i = 0; i < 5 - numbers.size(); ++i)
        limit *= 256;
    if (numbers.back() >= limit)
        return std::nullopt;
    std::uint64_t ipv4 = numbers.back();
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
        std::uint64_t shift = 1;
        for (std::size_t k = 0; k < 3 - i; ++k)
            shift *= 256;
        ipv4 += numbers[i] * shift;
    }
    std::string out;
    for (int i = 3; i >= 0; --i) {
        out += std::to_string((ipv4 >> (8 * i)) & 0xFF);
        if (i != 0)
            out += '.';
    }
    return out;
}

// --- Hosts ------------------------------------------------------------------------------------

// The ASCII form of a domain through UTS 46 processing, as browsers apply it (no hyphen or
// length checks).
std::optional<std::string> domain_to_ascii(std::string_view domain)
{
    bool plain = std::all_of(domain.begin(), domain.end(),
                             [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    std::string lower = ascii_lower(domain);
    if (plain && lower.find("xn--") == std::string::npos)
        return lower;
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* idna = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ |
                                      UIDNA_NONTRANSITIONAL_TO_ASCII,
                                  &status);
    if (U_FAILURE(status))
        return std::nullopt;
    std::string out(domain.size() * 4 + 64, '\0');
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    int32_t length =
        uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()),
                               out.data(), static_cast<int32_t>(out.size()), &info, &status);
    uidna_close(idna);
    constexpr uint32_t kIgnored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                  UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                  UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
    if (U_FAILURE(status) || (info.errors & ~kIgnored) != 0 || length <= 0)
        return std::nullopt;
    out.resize(static_cast<std::size_t>(length));
    return out;
}

std::optional<std::string> parse_host(std::string_view input, bool special)
{
    if (!input.empty() && input.front() == '[') {
        if (input.back() != ']')
            return std::nullopt;
        auto pieces = parse_ipv6(input.substr(1, input.size() - 2));
        if (!pieces)
            return std::nullopt;
        return serialize_ipv6(*pieces);
    }
    if (!special) {
        for (char c : input)
            if (is_forbidden_host_char(c))
                return std::nullopt;
        std::string out;
        percent_encode_into(out, input, EncodeSet::C0Control);
        return out;
    }
    std::string domain = utf8_lossy(percent_decode(input));
    auto ascii = domain_to_ascii(domain);
    if (!ascii || ascii->empty())
        return std::nullopt;
    for (char c : *ascii)
        if (is_forbidden_domain_char(c))
            return std::nullopt;
    if (ends_in_a_number(*ascii))
        return parse_ipv4(*ascii);
    return ascii;
}

// --- Paths ------------------------------------------------------------------------------------

bool is_single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }

bool is_double_dot(std::string_view s)
{
    std::string lower = ascii_lower(s);
    return lower == ".." || lower == ".%2e" || lower == "%2e." || lower == "%2e%2e";
}

// Reads a hierarchical path (after the authority) into segments.
std::vector<std::string> parse_path(std::string_view in, bool special)
{
    std::vector<std::string> segments;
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
            if (!segments.empty())
                segments.pop_back();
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

bool parse_authority(std::string_view authority, bool special, WebAddress& url)
{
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
        if (!port_text.empty()) {
            if (!std::all_of(port_text.begin(), port_text.end(), is_digit))
                return false;
            std::uint32_t port = 0;
            for (char c : port_text) {
                port = port * 10 + static_cast<std::uint32_t>(c - '0');
                if (port > 65535)
                    return false;
            }
            if (default_port(url.scheme) != port)
                url.port = static_cast<std::uint16_t>(port);
        }
    }
    if (host_text.empty()) {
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

}  // namespace

std::optional<WebAddress> parse_web_address(std::string_view text)
{
    const std::string input = clean_input(text);
    std::string_view in = input;

    // Scheme.
    if (in.empty() || !is_alpha(in.front()))
        return std::nullopt;
    std::size_t colon = 1;
    while (colon < in.size() &&
           (is_alpha(in[colon]) || is_digit(in[colon]) || in[colon] == '+' || in[colon] == '-' ||
            in[colon] == '.'))
        ++colon;
    if (colon >= in.size() || in[colon] != ':')
        return std::nullopt;
    WebAddress url;
    url.scheme = ascii_lower(in.substr(0, colon));
    in.remove_prefix(colon + 1);
    const bool special = is_special(url.scheme);

    // Fragment and query are cut off first: neither can hold the other's start marker.
    if (std::size_t hash = in.find('#'); hash != std::string_view::npos) {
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
                auto host = parse_host(host_text, true);
                if (!host)
                    return std::nullopt;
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
        std::replace(plus.begin(), plus.end(), '+', ' ');
        return utf8_lossy(percent_decode(plus));
    };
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

}  // namespace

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
        search = end;
    }
    out += text.substr(copied);
    return out;
}

}  // namespace kavre
