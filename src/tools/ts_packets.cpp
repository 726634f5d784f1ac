/*
 * Finds where packets begin, cuts a table section out of one packet, checks its sum and reads the
 * entries of the two program tables. Sections and descriptors are views into the caller's bytes,
 * which must outlive them. The two table readers check no sizes: ts_section_in hands out at least
 * 12 bytes, enough for ts_single_program_map, while ts_map_entries needs 16 and leaves that to its
 * caller.
 */
#include "tools/ts_packets.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

namespace kavre {

namespace {

// Each entry is the remainder of one leading byte, worked out bit by bit from the top: entry 1
// shifts seven times, then meets the polynomial and becomes 0x04c11db7.
constexpr std::array<std::uint32_t, 256> crc_table()
{
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t c = i << 24;
        for (int bit = 0; bit < 8; ++bit)
            c = (c & 0x80000000u) != 0 ? (c << 1) ^ 0x04c11db7u : c << 1;
        table[i] = c;
    }
    return table;
}

constexpr auto kCrcTable = crc_table();

} // namespace

std::optional<std::size_t> ts_first_packet(std::string_view bytes)
{
    // The strict bound keeps the third sync byte inside the view, so fewer than 377 bytes give
    // nothing.
    for (std::size_t at = 0; at < kTsPacket && at + 2 * kTsPacket < bytes.size(); ++at)
        if (bytes[at] == kTsSync && bytes[at + kTsPacket] == kTsSync &&
            bytes[at + 2 * kTsPacket] == kTsSync)
            return at;
    return std::nullopt;
}

std::optional<std::string_view> ts_section_in(std::string_view packet, unsigned table)
{
    if ((ts_byte(packet, 1) & 0x40) == 0) // no section starts here
        return std::nullopt;
    const unsigned control = (ts_byte(packet, 3) >> 4) & 0x3;
    if ((control & 0x1) == 0) // no payload
        return std::nullopt;
    std::size_t at = 4;
    // The adaptation field's length byte doesn't count itself: with 7 there, the payload starts at
    // 4 + 1 + 7 = 12.
    if ((control & 0x2) != 0)
        at += 1 + ts_byte(packet, 4);
    if (at >= packet.size())
        return std::nullopt;
    at += 1 + ts_byte(packet, at); // the pointer field
    if (at + 3 > packet.size() || ts_byte(packet, at) != table)
        return std::nullopt;
    const std::size_t length = ((ts_byte(packet, at + 1) & 0x0f) << 8) | ts_byte(packet, at + 2);
    // Five more header bytes and the check sum make 9 the least length; it also keeps size() - 4
    // from wrapping later.
    if (length < 9 || at + 3 + length > packet.size())
        return std::nullopt;
    return packet.substr(at, 3 + length);
}

bool ts_section_sum_holds(std::string_view section)
{
    // Run over the check sum as well, the register ends at zero.
    std::uint32_t crc = 0xffffffffu;
    for (char c : section)
        crc = (crc << 8) ^ kCrcTable[((crc >> 24) ^ static_cast<unsigned char>(c)) & 0xff];
    return crc == 0;
}

std::optional<unsigned> ts_single_program_map(std::string_view section)
{
    std::optional<unsigned> map;
    // Entries of 4 bytes from byte 8 up to the 4 bytes of the check sum.
    for (std::size_t at = 8; at + 4 <= section.size() - 4; at += 4) {
        const unsigned program = (ts_byte(section, at) << 8) | ts_byte(section, at + 1);
        if (program == 0) // the network information, no program
            continue;
        if (map)
            return std::nullopt;
        map = ((ts_byte(section, at + 2) & 0x1f) << 8) | ts_byte(section, at + 3);
    }
    return map;
}

std::vector<TsMapEntry> ts_map_entries(std::string_view section)
{
    std::vector<TsMapEntry> entries;
    const std::size_t info = ((ts_byte(section, 10) & 0x0f) << 8) | ts_byte(section, 11);
    const std::size_t end = section.size() - 4; // the check sum
    for (std::size_t at = 12 + info; at + 5 <= end;) {
        const std::size_t length =
            ((ts_byte(section, at + 3) & 0x0f) << 8) | ts_byte(section, at + 4);
        // A descriptor length that runs past the check sum is cut at it, and the loop then ends.
        entries.push_back({ts_byte(section, at),
                           ((ts_byte(section, at + 1) & 0x1f) << 8) | ts_byte(section, at + 2),
                           section.substr(at + 5, std::min(length, end - std::min(end, at + 5)))});
        at += 5 + length;
    }
    return entries;
}

} // namespace kavre
