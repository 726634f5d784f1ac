#include "library/ts_sound_tracks.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <initializer_list>
#include <string>

namespace kavre {

namespace {

constexpr std::size_t kTsPacket = 188;
constexpr char kTsSync = 0x47;
constexpr unsigned kPatPid = 0;
constexpr unsigned kPatTable = 0x00;
constexpr unsigned kPmtTable = 0x02;

unsigned byte_at(std::string_view bytes, std::size_t at)
{
    return static_cast<unsigned char>(bytes[at]);
}

// The first offset from which three packets in a row start with the sync byte.
std::optional<std::size_t> first_packet(std::string_view bytes)
{
    for (std::size_t at = 0; at < kTsPacket && at + 2 * kTsPacket < bytes.size(); ++at)
        if (bytes[at] == kTsSync && bytes[at + kTsPacket] == kTsSync &&
            bytes[at + 2 * kTsPacket] == kTsSync)
            return at;
    return std::nullopt;
}

// The section that starts in this packet's payload and ends in it too: a program association
// or a program map of a capture is a few dozen bytes, far less than one packet.
std::optional<std::string_view> section_in(std::string_view packet, unsigned table)
{
    if ((byte_at(packet, 1) & 0x40) == 0) // no section starts here
        return std::nullopt;
    const unsigned control = (byte_at(packet, 3) >> 4) & 0x3;
    if ((control & 0x1) == 0) // no payload
        return std::nullopt;
    std::size_t at = 4;
    if ((control & 0x2) != 0)
        at += 1 + byte_at(packet, 4);
    if (at >= packet.size())
        return std::nullopt;
    at += 1 + byte_at(packet, at); // the pointer field
    if (at + 3 > packet.size() || byte_at(packet, at) != table)
        return std::nullopt;
    const std::size_t length = ((byte_at(packet, at + 1) & 0x0f) << 8) | byte_at(packet, at + 2);
    if (length < 9 || at + 3 + length > packet.size())
        return std::nullopt;
    return packet.substr(at, 3 + length);
}

unsigned pid_of(std::string_view packet)
{
    return ((byte_at(packet, 1) & 0x1f) << 8) | byte_at(packet, 2);
}

// The program map's packet number of the only program the association lists.
std::optional<unsigned> single_program_map(std::string_view section)
{
    std::optional<unsigned> map;
    // Entries of 4 bytes from byte 8 up to the 4 bytes of the check sum.
    for (std::size_t at = 8; at + 4 <= section.size() - 4; at += 4) {
        const unsigned program = (byte_at(section, at) << 8) | byte_at(section, at + 1);
        if (program == 0) // the network information, no program
            continue;
        if (map)
            return std::nullopt;
        map = ((byte_at(section, at + 2) & 0x1f) << 8) | byte_at(section, at + 3);
    }
    return map;
}

enum class Sound { None, Aac, Other };

bool has_descriptor(std::string_view descriptors, std::initializer_list<unsigned> tags)
{
    for (std::size_t at = 0; at + 2 <= descriptors.size(); at += 2 + byte_at(descriptors, at + 1)) {
        for (unsigned tag : tags)
            if (byte_at(descriptors, at) == tag)
                return true;
    }
    return false;
}

// How ffmpeg types a stream of this stream type: MPEG audio, AAC (with its transport form or
// without), LATM, AC-3 and E-AC-3 are sound, and a private stream is when a descriptor names
// AC-3, E-AC-3 or DTS.
Sound sound_of(unsigned stream_type, std::string_view descriptors)
{
    switch (stream_type) {
    case 0x0f:
    case 0x1c:
        return Sound::Aac;
    case 0x03:
    case 0x04:
    case 0x11:
    case 0x81:
    case 0x87:
        return Sound::Other;
    case 0x06:
        return has_descriptor(descriptors, {0x6a, 0x7a, 0x7b}) ? Sound::Other : Sound::None;
    default:
        return Sound::None;
    }
}

std::vector<bool> tracks_of_map(std::string_view section)
{
    std::vector<bool> tracks;
    const std::size_t info = ((byte_at(section, 10) & 0x0f) << 8) | byte_at(section, 11);
    const std::size_t end = section.size() - 4; // the check sum
    for (std::size_t at = 12 + info; at + 5 <= end;) {
        const unsigned type = byte_at(section, at);
        const std::size_t length =
            ((byte_at(section, at + 3) & 0x0f) << 8) | byte_at(section, at + 4);
        const std::string_view descriptors =
            section.substr(at + 5, std::min(length, end - std::min(end, at + 5)));
        const Sound sound = sound_of(type, descriptors);
        if (sound != Sound::None)
            tracks.push_back(sound == Sound::Aac);
        at += 5 + length;
    }
    return tracks;
}

} // namespace

std::optional<std::vector<bool>> ts_sound_tracks(std::string_view bytes)
{
    const auto start = first_packet(bytes);
    if (!start)
        return std::nullopt;
    std::optional<unsigned> map_pid;
    for (std::size_t at = *start; at + kTsPacket <= bytes.size(); at += kTsPacket) {
        const std::string_view packet = bytes.substr(at, kTsPacket);
        if (packet[0] != kTsSync)
            return std::nullopt;
        const unsigned pid = pid_of(packet);
        if (pid == kPatPid && !map_pid) {
            if (auto section = section_in(packet, kPatTable)) {
                map_pid = single_program_map(*section);
                if (!map_pid)
                    return std::nullopt;
            }
        } else if (map_pid && pid == *map_pid) {
            if (auto section = section_in(packet, kPmtTable); section && section->size() >= 16)
                return tracks_of_map(*section);
        }
    }
    return std::nullopt;
}

std::optional<std::vector<bool>> read_ts_sound_tracks(const std::filesystem::path& part)
{
    // Without waiting: a FIFO put where a part was gives nothing rather than a hang.
    const int fd = ::open(part.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return std::nullopt;
    struct stat st {};
    std::string bytes;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        bytes.resize(kTsMapBytes);
        std::size_t got = 0;
        while (got < bytes.size()) {
            const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            got += static_cast<std::size_t>(n);
        }
        bytes.resize(got);
    }
    ::close(fd);
    return ts_sound_tracks(bytes);
}

std::vector<std::size_t> aac_track_numbers(const std::vector<bool>& tracks)
{
    std::vector<std::size_t> numbers;
    for (std::size_t i = 0; i < tracks.size(); ++i)
        if (tracks[i])
            numbers.push_back(i);
    return numbers;
}

} // namespace kavre
