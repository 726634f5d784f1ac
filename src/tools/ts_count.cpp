#include "tools/ts_count.hpp"

#include "tools/ts_packets.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace kavre {

namespace {

constexpr std::size_t kPesHeader = 9;  // up to the length of the optional fields
constexpr std::size_t kAdtsHeader = 7; // without the check sum
constexpr std::size_t kReadPackets = 4096;
constexpr unsigned kFirstStreamPid = 0x20; // below: the tables' own numbers
constexpr unsigned kNullPid = 0x1fff;

// What ffmpeg's H.264 parser has read of a picture PES's NAL units: it starts a picture at a
// slice after a slice and an access unit delimiter, sequence or picture set or SEI, or at a slice
// whose first macroblock is no later than the one before. So a PES of one picture, the way the
// count takes it, holds its delimiter, then at least one slice, and after its first slice only
// slices of later macroblocks and NAL units of other kinds.
struct NalScan {
    enum class At { Search, Type, FirstMb } at = At::Search;
    unsigned zeros = 0; // zero bytes just before (up to 2) that may begin a start code
    // A slice's first bytes, until they hold its first macroblock's number as the parser reads it.
    std::uint64_t history = 0;
    unsigned history_got = 0;
    bool delimited = false; // the access unit delimiter was read
    bool sliced = false;    // a slice's header was reached
    std::optional<std::uint64_t> last_mb;
};

// One stream being counted. The demuxer hands out a PES's payload once the next PES of its
// stream starts (or the file ends); the parsers make pictures and sound frames of those bytes.
struct Stream {
    TsStreamCount count;
    enum class State { Skip, Header, Payload } state = State::Skip;
    std::array<unsigned char, kPesHeader> head{};
    std::size_t head_got = 0;
    std::size_t header_size = 0; // the whole PES header, its optional fields included
    std::size_t header_seen = 0;
    std::uint64_t payload = 0;
    std::uint64_t limit = 0; // the payload the PES declares; 0 when unbounded
    // Pictures: the payload's first bytes, until they tell whether it begins an access unit.
    std::array<unsigned char, 5> lead{};
    std::size_t lead_got = 0;
    bool lead_told = false;
    NalScan nal;
    // Sound: the frame header being read and what is left of the frame after it.
    std::array<unsigned char, kAdtsHeader> adts{};
    std::size_t adts_got = 0;
    std::uint64_t frame_left = 0;
};

enum class Step { On, Off }; // Off: a shape the count doesn't follow

// Whether `lead` (its first `got` bytes) begins with an access unit delimiter's start code, may
// still (nullopt), or can't.
std::optional<bool> begins_access_unit(const std::array<unsigned char, 5>& lead, std::size_t got)
{
    static constexpr std::array<unsigned char, 4> kShort{0, 0, 1, 9};
    static constexpr std::array<unsigned char, 5> kLong{0, 0, 0, 1, 9};
    bool short_may = true;
    bool long_may = true;
    for (std::size_t i = 0; i < got; ++i) {
        short_may = short_may && (i >= kShort.size() || lead[i] == kShort[i]);
        long_may = long_may && lead[i] == kLong[i];
    }
    if ((short_may && got >= kShort.size()) || (long_may && got >= kLong.size()))
        return true;
    if (!short_may && !long_may)
        return false;
    return std::nullopt;
}

// Reads a sound frame header: its length, or nothing when it is none ffmpeg's parser takes.
std::optional<std::uint64_t> adts_frame_length(const std::array<unsigned char, kAdtsHeader>& h)
{
    if (h[0] != 0xff || (h[1] & 0xf0) != 0xf0)
        return std::nullopt;
    if (((h[2] >> 2) & 0x0f) > 12) // no sampling rate of the table
        return std::nullopt;
    const std::uint64_t length = ((h[3] & 0x03u) << 11) | (h[4] << 3) | (h[5] >> 5);
    if (length < kAdtsHeader)
        return std::nullopt;
    return length;
}

Step sound_bytes(Stream& s, const unsigned char* at, std::size_t n)
{
    while (n > 0) {
        if (s.frame_left > 0) {
            const std::size_t take = s.frame_left < n ? static_cast<std::size_t>(s.frame_left) : n;
            s.frame_left -= take;
            at += take;
            n -= take;
            continue;
        }
        s.adts[s.adts_got++] = *at++;
        --n;
        if (s.adts_got < kAdtsHeader)
            continue;
        const auto length = adts_frame_length(s.adts);
        if (!length)
            return Step::Off;
        ++s.count.packets;
        s.frame_left = *length - kAdtsHeader;
        s.adts_got = 0;
    }
    return Step::On;
}

// A NAL unit's type byte read in a picture PES.
Step nal_type(NalScan& v, unsigned type)
{
    switch (type) {
    case 1: // a slice, its data partition A, an IDR slice
    case 2:
    case 5:
        v.sliced = true;
        v.at = NalScan::At::FirstMb;
        v.history = 0;
        v.history_got = 0;
        return Step::On;
    case 6: // SEI, sequence and picture sets: the parser ends a picture there after a slice
    case 7:
    case 8:
        return v.sliced ? Step::Off : Step::On;
    case 9: // a delimiter after the PES's own: a second picture, or the first held no slice
        if (v.sliced || v.delimited)
            return Step::Off;
        v.delimited = true;
        return Step::On;
    default:
        return Step::On;
    }
}

// A byte of a slice's header, read as the parser reads its first macroblock (Exp-Golomb): it
// decides once the code ends before the bytes it has read do, or at the sixth byte.
Step first_mb_byte(NalScan& v, unsigned char byte)
{
    v.history = (v.history << 8) | byte;
    ++v.history_got;
    const unsigned bits = 8 * v.history_got;
    const unsigned zeros = bits - static_cast<unsigned>(std::bit_width(v.history));
    if (v.history == 0 || 2 * zeros + 1 >= bits)
        return v.history_got < 6 ? Step::On : Step::Off; // the sixth: a number no picture has
    const std::uint64_t mb = (v.history >> (bits - 2 * zeros - 1)) - 1;
    if (v.last_mb && mb <= *v.last_mb)
        return Step::Off; // a slice that starts a picture again
    v.last_mb = mb;
    v.at = NalScan::At::Search;
    v.zeros = 0;
    return Step::On;
}

// Reads a picture PES's bytes for NAL units' start codes (00 00 01), as the parser finds them:
// the bytes a type or a slice's first macroblock took begin no start code. It looks for the 01
// with memchr (a few in a thousand bytes of a picture are), then at the bytes before it.
Step scan_nals(NalScan& v, const unsigned char* at, std::size_t n)
{
    std::size_t i = 0;
    while (i < n) {
        if (v.at == NalScan::At::Type) {
            v.at = NalScan::At::Search;
            v.zeros = 0;
            if (nal_type(v, at[i++] & 0x1fu) == Step::Off)
                return Step::Off;
            continue;
        }
        if (v.at == NalScan::At::FirstMb) {
            if (first_mb_byte(v, at[i++]) == Step::Off)
                return Step::Off;
            continue;
        }
        const auto* one = static_cast<const unsigned char*>(std::memchr(at + i, 1, n - i));
        const std::size_t end = one != nullptr ? static_cast<std::size_t>(one - at) : n;
        // The zero bytes just before `end`, those of the bytes before `i` included.
        unsigned zeros = v.zeros;
        if (end - i >= 2)
            zeros = at[end - 1] != 0 ? 0 : at[end - 2] != 0 ? 1 : 2;
        else if (end - i == 1)
            zeros = at[end - 1] != 0 ? 0 : std::min(zeros + 1, 2u);
        if (one == nullptr) {
            v.zeros = zeros;
            return Step::On;
        }
        v.zeros = 0;
        if (zeros == 2)
            v.at = NalScan::At::Type;
        i = end + 1;
    }
    return Step::On;
}

Step picture_bytes(Stream& s, const unsigned char* at, std::size_t n)
{
    const unsigned char* const from = at;
    const std::size_t size = n;
    while (!s.lead_told && n > 0) {
        s.lead[s.lead_got++] = *at++;
        --n;
        const auto begins = begins_access_unit(s.lead, s.lead_got);
        if (begins == false)
            return Step::Off;
        if (begins == true) {
            s.lead_told = true;
            ++s.count.packets;
        }
    }
    return scan_nals(s.nal, from, size);
}

// The end of a PES's payload: the next one starts (`last` false) or the file ends.
Step end_pes(Stream& s, bool last)
{
    if (s.count.stream_type != kTsH264Type || s.payload == 0)
        return Step::On;
    if (s.lead_told) {
        // The parser ends this picture at the next PES's delimiter only when a slice whose first
        // macroblock it read came before, and no start code or slice header runs on into it.
        const NalScan& v = s.nal;
        if (!last && (!v.last_mb || v.at != NalScan::At::Search))
            return Step::Off;
        return Step::On;
    }
    // Too few bytes to tell: the parser adds them to the picture before, or they are a packet
    // of their own when there is none.
    if (!last)
        return Step::Off;
    if (s.count.packets == 0)
        s.count.packets = 1;
    return Step::On;
}

Step pes_bytes(Stream& s, bool starts, const unsigned char* at, std::size_t n)
{
    if (starts) {
        if (end_pes(s, false) == Step::Off)
            return Step::Off;
        s.state = Stream::State::Header;
        s.head_got = 0;
        s.header_seen = 0;
        s.payload = 0;
        s.limit = 0;
        s.lead_got = 0;
        s.lead_told = false;
        s.nal = NalScan{};
    }
    // Before the stream's first PES the demuxer drops what it gets; after a PES of a declared
    // length has ended, bytes before the next one are a shape the count doesn't follow.
    if (s.state == Stream::State::Skip)
        return s.payload > 0 && n > 0 ? Step::Off : Step::On;
    if (s.state == Stream::State::Header) {
        while (n > 0 && s.head_got < kPesHeader) {
            s.head[s.head_got++] = *at++;
            --n;
            ++s.header_seen;
        }
        if (s.head_got < kPesHeader)
            return Step::On;
        const unsigned id = s.head[3];
        const bool known = (id >= 0xc0 && id <= 0xef) || id == 0xbd || id == 0xfd;
        if (s.head[0] != 0 || s.head[1] != 0 || s.head[2] != 1 || !known)
            return Step::Off;
        s.header_size = kPesHeader + s.head[8];
        const std::size_t fill = s.header_size - s.header_seen;
        const std::size_t skip = fill < n ? fill : n;
        at += skip;
        n -= skip;
        s.header_seen += skip;
        if (s.header_seen < s.header_size)
            return Step::On;
        const std::uint64_t declared = (static_cast<std::uint64_t>(s.head[4]) << 8) | s.head[5];
        if (declared != 0) {
            if (declared + 6 <= s.header_size)
                return Step::Off;
            s.limit = declared + 6 - s.header_size;
        }
        s.state = Stream::State::Payload;
    }
    if (n == 0)
        return Step::On;
    // Bytes past a PES's declared end: ffmpeg keeps or drops them by how its reads fall.
    if (s.limit != 0 && s.payload + n > s.limit)
        return Step::Off;
    s.payload += n;
    const Step step =
        s.count.stream_type == kTsH264Type ? picture_bytes(s, at, n) : sound_bytes(s, at, n);
    if (s.limit != 0 && s.payload == s.limit)
        s.state = Stream::State::Skip;
    return step;
}

class Counter {
public:
    Step packet(const unsigned char* p)
    {
        if (p[0] != static_cast<unsigned char>(kTsSync) || (p[1] & 0x80) != 0 || (p[3] & 0xc0) != 0)
            return Step::Off; // lost sync, a transport error, scrambled
        const std::string_view bytes(reinterpret_cast<const char*>(p), kTsPacket);
        const unsigned pid = ts_pid(bytes);
        const bool starts = (p[1] & 0x40) != 0;
        if (pid == kTsPatPid)
            return table(bytes, kTsPatTable);
        if (map_pid_ && pid == *map_pid_)
            return table(bytes, kTsPmtTable);
        const unsigned fields = (p[3] >> 4) & 0x3;
        if ((fields & 0x1) == 0)
            return Step::On;
        // ffmpeg's demuxer reads on to the first program map, then from the file's start again
        // with the map's streams known: their packets before the map count there.
        if (!mapped_ && pid >= kFirstStreamPid && pid != kNullPid)
            return Step::Off;
        Stream* s = find(pid);
        if (s == nullptr)
            return Step::On;
        std::size_t at = 4;
        if ((fields & 0x2) != 0)
            at += 1 + p[4];
        if (at >= kTsPacket)
            return Step::On;
        return pes_bytes(*s, starts, p + at, kTsPacket - at);
    }

    std::optional<std::vector<TsStreamCount>> finish()
    {
        if (!mapped_)
            return std::nullopt;
        std::vector<TsStreamCount> out;
        for (Stream& s : streams_) {
            if (end_pes(s, true) == Step::Off)
                return std::nullopt;
            if (s.count.stream_type == kTsAdtsType && s.adts_got > 0)
                ++s.count.packets; // a frame's first bytes: the parser's last packet
            out.push_back(s.count);
        }
        return out;
    }

private:
    Step table(std::string_view packet, unsigned table_id)
    {
        const unsigned fields = (ts_byte(packet, 3) >> 4) & 0x3;
        if ((fields & 0x1) == 0)
            return Step::On;
        if ((ts_byte(packet, 1) & 0x40) == 0)
            return Step::Off; // a table over more than one packet
        const auto section = ts_section_in(packet, table_id);
        if (!section || !ts_section_sum_holds(*section) || section->size() < 12 ||
            (ts_byte(*section, 5) & 0x01) == 0)
            return Step::Off;
        const std::string text(*section);
        if (table_id == kTsPatTable) {
            if (pat_ == text)
                return Step::On;
            const auto map = ts_single_program_map(*section);
            if (!map || (map_pid_ && *map != *map_pid_))
                return Step::Off;
            pat_ = text;
            map_pid_ = map;
            return Step::On;
        }
        if (section->size() < 16)
            return Step::Off;
        if (pmt_ == text)
            return Step::On;
        std::vector<Stream> streams;
        for (const TsMapEntry& entry : ts_map_entries(*section)) {
            Stream s;
            s.count.pid = static_cast<std::uint16_t>(entry.pid);
            s.count.stream_type = static_cast<std::uint8_t>(entry.stream_type);
            if (entry.stream_type == kTsH264Type || entry.stream_type == kTsAdtsType)
                streams.push_back(s);
        }
        if (mapped_) {
            // The same streams again (a new version of the table, the same contents).
            if (streams.size() != streams_.size())
                return Step::Off;
            for (std::size_t i = 0; i < streams.size(); ++i)
                if (streams[i].count.pid != streams_[i].count.pid ||
                    streams[i].count.stream_type != streams_[i].count.stream_type)
                    return Step::Off;
        } else {
            streams_ = std::move(streams);
            mapped_ = true;
        }
        pmt_ = text;
        return Step::On;
    }

    Stream* find(unsigned pid)
    {
        for (Stream& s : streams_)
            if (s.count.pid == pid)
                return &s;
        return nullptr;
    }

    std::string pat_;
    std::string pmt_;
    std::optional<unsigned> map_pid_;
    std::vector<Stream> streams_;
    bool mapped_ = false;
};

} // namespace

std::optional<std::vector<TsStreamCount>> count_ts_packets(const std::filesystem::path& part,
                                                           TsCountControl* control)
{
    const int fd = ::open(part.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return std::nullopt;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return std::nullopt;
    }
    (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    Counter counter;
    std::string buffer(kTsPacket * kReadPackets, '\0');
    std::size_t held = 0;
    bool off = false;
    for (;;) {
        if (control != nullptr && control->stop.load(std::memory_order_relaxed)) {
            off = true;
            break;
        }
        const ssize_t n = ::read(fd, buffer.data() + held, buffer.size() - held);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            off = true;
            break;
        }
        if (n == 0)
            break; // a last packet cut short is dropped, as ffmpeg's demuxer drops it
        held += static_cast<std::size_t>(n);
        if (control != nullptr)
            control->read.fetch_add(static_cast<std::uint64_t>(n), std::memory_order_relaxed);
        const auto* bytes = reinterpret_cast<const unsigned char*>(buffer.data());
        std::size_t at = 0;
        for (; at + kTsPacket <= held; at += kTsPacket)
            if (counter.packet(bytes + at) == Step::Off) {
                off = true;
                break;
            }
        if (off)
            break;
        std::copy(buffer.begin() + static_cast<std::ptrdiff_t>(at),
                  buffer.begin() + static_cast<std::ptrdiff_t>(held), buffer.begin());
        held -= at;
    }
    ::close(fd);
    if (off)
        return std::nullopt;
    return counter.finish();
}

} // namespace kavre
