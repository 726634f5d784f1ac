#pragma once
// What the program reads of an MPEG-TS stream itself: the headers of its 188-byte packets and the
// program tables a capture keeps within one packet (a few dozen bytes). Plain bytes, no files.

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

namespace kavre {

inline constexpr std::size_t kTsPacket = 188;
inline constexpr char kTsSync = 0x47;
inline constexpr unsigned kTsPatPid = 0;
inline constexpr unsigned kTsPatTable = 0x00;
inline constexpr unsigned kTsPmtTable = 0x02;

inline unsigned ts_byte(std::string_view bytes, std::size_t at)
{
    return static_cast<unsigned char>(bytes[at]);
}

inline unsigned ts_pid(std::string_view packet)
{
    return ((ts_byte(packet, 1) & 0x1f) << 8) | ts_byte(packet, 2);
}

// The first offset from which three packets in a row start with the sync byte.
[[nodiscard]] std::optional<std::size_t> ts_first_packet(std::string_view bytes);

// The section of `table` that starts in this packet's payload and ends in it too, from its
// table id to its check sum.
[[nodiscard]] std::optional<std::string_view> ts_section_in(std::string_view packet,
                                                            unsigned table);

// Whether a section's check sum (MPEG-2's CRC-32 over the whole section) holds.
[[nodiscard]] bool ts_section_sum_holds(std::string_view section);

// The program map's packet number of the only program a program association lists.
[[nodiscard]] std::optional<unsigned> ts_single_program_map(std::string_view section);

// One elementary stream of a program map, in the map's order.
struct TsMapEntry {
    unsigned stream_type = 0;
    unsigned pid = 0;
    std::string_view descriptors;
};

// The streams a program map section lists (one of at least 16 bytes).
[[nodiscard]] std::vector<TsMapEntry> ts_map_entries(std::string_view section);

} // namespace kavre
