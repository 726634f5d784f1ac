#pragma once
// The host forms of web addresses (IPv4, IPv6, internationalised domains) and the small text
// helpers the address parser shares with them. Internal to src/platforms.

#include "app/unicode.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavre::address_host {

constexpr bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

// Every piece between the separators, empty ones included.
inline std::vector<std::string_view> split(std::string_view s, char sep)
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

// The text between the brackets of an IPv6 host, written back compressed with its brackets.
[[nodiscard]] std::optional<std::string> ipv6(std::string_view inside);
// True when the last label of a domain is a number, so the host must read as IPv4.
[[nodiscard]] bool ends_in_a_number(std::string_view host);
// Decimal, octal ("0"-prefixed) and hex ("0x") parts, 1 to 4 of them, as dotted decimal.
[[nodiscard]] std::optional<std::string> ipv4(std::string_view host);
// The ASCII form of a domain through UTS 46 processing, as browsers apply it (no hyphen or
// length checks); ASCII domains without "xn--" labels are only lower-cased.
[[nodiscard]] std::optional<std::string> domain_to_ascii(std::string_view domain);

} // namespace kavre::address_host
