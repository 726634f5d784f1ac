/*
 * Builds one transport stream packet by hand: a program map section with its length and check sum,
 * behind a packet header and padded to full size. The streams must fit, as nothing splits a longer
 * section.
 */
#include "support/ts_map.hpp"

#include "tools/ts_packets.hpp"

#include <cstdint>

namespace kavre::test {

std::string map_packet(const std::vector<std::pair<unsigned, unsigned>>& streams)
{
    std::string section{'\x02', '\0', '\0',   '\x00', '\x01', '\xc1',
                        '\0',   '\0', '\xe1', '\x00', '\xf0', '\x00'};
    for (const auto& [type, pid] : streams)
        section += {static_cast<char>(type), static_cast<char>(0xe0 | (pid >> 8)),
                    static_cast<char>(pid & 0xff), '\xf0', '\0'};
    // Counts what follows the length field, the 4 check sum bytes included: one stream gives 17 -
    // 3 + 4 = 18. It is filled in before the sum, which covers it.
    const std::size_t length = section.size() - 3 + 4;
    section[1] = static_cast<char>(0xb0 | (length >> 8));
    section[2] = static_cast<char>(length & 0xff);
    std::uint32_t crc = 0xffffffffu;
    for (const char c : section) {
        crc ^= static_cast<std::uint32_t>(static_cast<unsigned char>(c)) << 24;
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 0x80000000u) != 0 ? (crc << 1) ^ 0x04c11db7u : crc << 1;
    }
    for (int shift = 24; shift >= 0; shift -= 8)
        section += static_cast<char>((crc >> shift) & 0xff);
    std::string packet{'\x47', '\x50', '\x00', '\x10', '\x00'};
    packet += section;
    packet.resize(kTsPacket, '\xff');
    return packet;
}

} // namespace kavre::test
