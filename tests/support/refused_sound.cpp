/*
 * Rewrites chosen ADTS frames inside an MPEG-TS without changing its size. A first pass over the
 * 188-byte packets maps the sound's payload bytes to their places in the media, because a frame
 * may run across packets with headers between. A second pass walks the frames through that map and
 * overwrites bytes in place.
 */
#include "support/refused_sound.hpp"

#include <vector>

namespace kavre::test {

namespace {

// A raw data block of mono AAC-LC that holds silence: a single channel element with no scale
// factor band (a long window), then the end element.
constexpr unsigned char kSilentBlock[] = {0x00, 0x00, 0x00, 0x07};
constexpr std::size_t kHeader = 7;
constexpr std::size_t kCheckSum = 2;

} // namespace

std::string with_refused_sound(std::string ts, std::size_t first, std::size_t count,
                               RefusedFrames frames)
{
    constexpr std::size_t kPacket = 188;
    constexpr unsigned kSoundPid = 0x101;
    std::vector<std::size_t> at; // where each byte of the sound's stream lies in the media
    for (std::size_t p = 0; p + kPacket <= ts.size(); p += kPacket) {
        const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(ts[p + i]); };
        if (byte(0) != 0x47 ||
            ((static_cast<unsigned>(byte(1) & 0x1f) << 8) | byte(2)) != kSoundPid)
            continue;
        // The payload starts after the 4-byte packet header, the adaptation field (a length byte
        // and that many more) and, where a PES packet begins, its 9 fixed bytes and optional part.
        std::size_t payload = 4;
        if ((byte(3) & 0x20) != 0)
            payload += 1 + byte(4);
        if ((byte(1) & 0x40) != 0)
            payload += 9 + byte(payload + 8);
        for (std::size_t i = payload; i < kPacket; ++i)
            at.push_back(p + i);
    }
    std::size_t frame = 0;
    for (std::size_t i = 0; i + 7 <= at.size(); ++frame) {
        const auto u = [&](std::size_t k) { return static_cast<unsigned char>(ts[at[i + k]]); };
        if (u(0) != 0xff || (u(1) & 0xf0) != 0xf0)
            break;
        // The 13-bit length counts the header too: bytes 3 to 5 of 0x80, 0x2e, 0x60 give 46 * 8 +
        // 3 = 371.
        const std::size_t length =
            (static_cast<std::size_t>(u(3) & 3) << 11) | (std::size_t{u(4)} << 3) | (u(5) >> 5);
        if (frame >= first && (count == 0 || frame < first + count)) {
            // A cleared low bit announces the check sum. The low two bits of byte 6 hold the
            // number of blocks less one, so 1 means two.
            ts[at[i + 1]] = static_cast<char>(u(1) & 0xfe);
            ts[at[i + 6]] = static_cast<char>((u(6) & 0xfc) | 1);
            if (frames == RefusedFrames::SilentBlock &&
                length >= kHeader + kCheckSum + sizeof kSilentBlock && i + length <= at.size())
                for (std::size_t k = kHeader; k < length; ++k) {
                    // This wraps round for the two check sum bytes, so `silent` tests k first.
                    const std::size_t block = k - kHeader - kCheckSum;
                    const bool silent = k >= kHeader + kCheckSum && block < sizeof kSilentBlock;
                    ts[at[i + k]] = static_cast<char>(silent ? kSilentBlock[block] : 0);
                }
        }
        // A length shorter than the header can't lead to a next frame, and 0 would keep the loop
        // in place.
        if (length < 7)
            break;
        i += length;
    }
    return ts;
}

} // namespace kavre::test
