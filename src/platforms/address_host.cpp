/*
 * Turns the host text of a web address into one normal spelling, or nullopt when it breaks the
 * rules. An IPv6 literal is parsed into eight 16-bit pieces and written back from them; an IPv4
 * host is folded into one 32-bit number and written as four bytes; a domain is lower-cased or sent
 * through ICU. ends_in_a_number tells a caller whether a host has to pass ipv4. The functions
 * share no state between calls.
 */
#include "platforms/address_host.hpp"

#include "app/utf8.hpp"

#include <unicode/uidna.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>

namespace kavre::address_host {

namespace {

// Reads the text once from left to right. index is the next piece to fill and compress the index
// just after the zero piece that "::" stands for; once it is set, a second "::" is refused. at()
// gives '\0' past the end, which lets the code look ahead without bounds checks.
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
        // Refuses a ninth piece, and keeps index inside the array for the writes below.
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
        while (length < 4 && hex_digit_value(at(p)) >= 0) {
            value = value * 16 + static_cast<unsigned>(hex_digit_value(at(p)));
            ++p;
            ++length;
        }
        if (at(p) == '.') {
            if (length == 0)
                return std::nullopt;
            // The digits just read as hex were the first decimal part of an embedded IPv4 address,
            // so they are read again. That address fills two pieces, hence index may be 6 at most.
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
            // One colon at the end, as in "1:", promises a piece that never comes; "1::" gets past
            // this because its second colon is still ahead.
            if (p >= in.size())
                return std::nullopt;
        } else if (p < in.size()) {
            return std::nullopt;
        }
        pieces[static_cast<std::size_t>(index)] = static_cast<std::uint16_t>(value);
        ++index;
    }
    if (compress) {
        // Moves the pieces read after "::" to the end, last one first, leaving zeros in the gap.
        // For "1::8" index is 3 and compress 2, so one swap exchanges pieces 2 and 7.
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
        // best_len starts at 1, so a lone zero isn't shortened, and the strict comparison keeps
        // the first of two equally long runs.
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
            // A piece before the run has already written its own colon, so only one is added:
            // 1,0,0,0,0,0,0,8 gives "1:" + ":" + "8".
            out += (i == 0) ? "::" : ":";
            ignore0 = true;
            continue;
        }
        char buf[8];
        auto [end, ec] =
            std::to_chars(buf, buf + sizeof buf, pieces[static_cast<std::size_t>(i)], 16);
        out.append(buf, end);
        if (i != 7)
            out += ':';
    }
    out += ']';
    return out;
}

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
        int d = hex_digit_value(c);
        // Also refuses digits beyond the base, so "08" is no number.
        if (d < 0 || d >= base)
            return std::nullopt;
        v = v * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
        if (v > 0xFFFFFFFFFFull)
            v = 0xFFFFFFFFFFull; // large enough to fail the range checks, small enough to stay
    }
    return v;
}

} // namespace

std::optional<std::string> ipv6(std::string_view inside)
{
    auto pieces = parse_ipv6(inside);
    if (!pieces)
        return std::nullopt;
    return serialize_ipv6(*pieces);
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
    // Digits alone are enough, even in "08", which ipv4 refuses as bad octal.
    if (!last.empty() && std::all_of(last.begin(), last.end(), is_digit))
        return true;
    return parse_ipv4_number(last).has_value() && last.size() >= 2 && last[0] == '0' &&
           (last[1] == 'x' || last[1] == 'X');
}

std::optional<std::string> ipv4(std::string_view host)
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
    // The last part fills all the bytes the others leave: "1.256" has two parts, so the last must
    // stay under 256^3, and the result is 1.0.1.0.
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

std::optional<std::string> domain_to_ascii(std::string_view domain)
{
    bool plain = std::all_of(domain.begin(), domain.end(),
                             [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    std::string lower = ascii_lower(domain);
    // An "xn--" label is already ASCII but goes through ICU all the same, so that its encoded text
    // is checked.
    if (plain && lower.find("xn--") == std::string::npos)
        return lower;
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* idna = uidna_openUTS46(
        UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII, &status);
    if (U_FAILURE(status))
        return std::nullopt;
    std::string out(domain.size() * 4 + 64, '\0');
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    int32_t length =
        uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                               static_cast<int32_t>(out.size()), &info, &status);
    // Closed before the results are looked at, so no return below leaks it.
    uidna_close(idna);
    // ICU reports broken label rules in info.errors and not in status. The length, hyphen and
    // empty-label ones are masked out; any other bit refuses the domain, as does a result of no
    // length.
    constexpr uint32_t kIgnored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                  UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                  UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
    if (U_FAILURE(status) || (info.errors & ~kIgnored) != 0 || length <= 0)
        return std::nullopt;
    out.resize(static_cast<std::size_t>(length));
    return out;
}

} // namespace kavre::address_host
