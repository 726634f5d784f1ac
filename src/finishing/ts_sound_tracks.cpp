/*
 * Finds which sound streams of a transport stream are AAC by walking its packets to the program
 * table, then to the program map that table points at. The file reader only fetches a bounded head
 * of the part and hands it to the byte search. No value means that no usable map was reached,
 * while an empty list means that a map was read and names no sound.
 */
#include "finishing/ts_sound_tracks.hpp"

#include "tools/ts_packets.hpp"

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

enum class Sound { None, Aac, Other };

bool has_descriptor(std::string_view descriptors, std::initializer_list<unsigned> tags)
{
    // A descriptor is a tag byte, a length byte and that many more bytes: one at 0 with length 4
    // puts the next at 6.
    for (std::size_t at = 0; at + 2 <= descriptors.size(); at += 2 + ts_byte(descriptors, at + 1)) {
        for (unsigned tag : tags)
            if (ts_byte(descriptors, at) == tag)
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
    for (const TsMapEntry& entry : ts_map_entries(section)) {
        const Sound sound = sound_of(entry.stream_type, entry.descriptors);
        // Other streams are dropped rather than flagged false, so that positions stay sound track
        // numbers: types 0x1b, 0x0f, 0x81 give {true, false}.
        if (sound != Sound::None)
            tracks.push_back(sound == Sound::Aac);
    }
    return tracks;
}

} // namespace

std::optional<std::vector<bool>> ts_sound_tracks(std::string_view bytes)
{
    const auto start = ts_first_packet(bytes);
    if (!start)
        return std::nullopt;
    std::optional<unsigned> map_pid;
    for (std::size_t at = *start; at + kTsPacket <= bytes.size(); at += kTsPacket) {
        const std::string_view packet = bytes.substr(at, kTsPacket);
        if (packet[0] != kTsSync)
            return std::nullopt;
        const unsigned pid = ts_pid(packet);
        // Once the map's PID is known, later program tables no longer change it.
        if (pid == kTsPatPid && !map_pid) {
            if (auto section = ts_section_in(packet, kTsPatTable)) {
                map_pid = ts_single_program_map(*section);
                if (!map_pid)
                    return std::nullopt;
            }
        } else if (map_pid && pid == *map_pid) {
            if (auto section = ts_section_in(packet, kTsPmtTable); section && section->size() >= 16)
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
    // Asked of the open descriptor, so the answer is about the very file being read. Anything but
    // a regular file leaves no bytes, hence no value.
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
        // Cuts the zero fill after a short file, which would otherwise be walked as packets and
        // fail the sync check.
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
