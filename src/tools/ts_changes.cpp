#include "tools/ts_changes.hpp"

#include "tools/ts_packets.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <fmt/format.h>
#include <utility>

namespace kavre {

namespace {

constexpr unsigned kMapFirstStreamPid = 0x20; // below: the tables' own numbers
constexpr unsigned kMapNullPid = 0x1fff;
constexpr unsigned kAdtsType = 0x0f;
constexpr unsigned kMpeg1AudioType = 0x03;
constexpr unsigned kMpeg2AudioType = 0x04;
constexpr std::size_t kMpegAudioHeader = 4;
constexpr std::size_t kMapPesHeader = 9;   // up to the length of the optional fields
constexpr std::size_t kMapSoundHeader = 7; // without the check sum
constexpr std::size_t kMapReadBytes = kTsPacket * 4096;
constexpr std::size_t kMapCleanRuns = 64; // a few seconds of tables sent ten times a second
// The distinct maps a part's map packets are told apart by; a map beyond them is one to leave out.
constexpr std::size_t kMapKinds = 64;

// Where a piece would begin and what it would lack there: the program association and map.
struct Cut {
    std::uint64_t byte = 0;
    bool has_pat = false;
    bool has_pmt = false;
};

// One ADTS stream of the map: its frames read across its PESs, as a byte stream.
struct Sound {
    unsigned pid = 0;
    bool mpeg = false;    // MPEG audio (MP1, MP2, MP3) frames, else ADTS
    bool off = false;     // a shape this reader doesn't follow: no more changes looked for
    bool started = false; // its first PES began
    std::uint64_t pes_byte = 0;
    Cut pes_cut;
    std::size_t header_got = 0; // of the PES header, until its optional fields are passed
    std::size_t header_size = kMapPesHeader;
    std::array<unsigned char, kMapPesHeader> pes{};
    std::array<unsigned char, kMapSoundHeader> frame{};
    std::size_t frame_got = 0;
    std::uint64_t frame_left = 0;
    Cut frame_cut;                  // the cut of the PES the frame being read began in
    std::optional<unsigned> format; // what sound_format_text reads, of the frames so far
};

// Whether a program map's stream type is one of pictures or sound: MPEG-1 and -2 video and audio,
// MPEG-4 part 2, H.264, HEVC, AAC (ADTS and LATM), AC-3 and E-AC-3, VC-1. Streams of timed
// metadata, cues or private data may come and go from one segment's map to the next without
// changing what a part's pictures and sound are.
bool media_type(unsigned type)
{
    switch (type) {
    case 0x01:
    case 0x02:
    case 0x03:
    case 0x04:
    case 0x0f:
    case 0x10:
    case 0x11:
    case 0x1b:
    case 0x1c:
    case 0x24:
    case 0x81:
    case 0x87:
    case 0xea:
        return true;
    default:
        return false;
    }
}

// The profile, sampling rate index and channel configuration of an ADTS header, or none when it
// is no header.
std::optional<std::pair<unsigned, std::uint64_t>>
adts_header(const std::array<unsigned char, kMapSoundHeader>& h)
{
    if (h[0] != 0xff || (h[1] & 0xf0) != 0xf0)
        return std::nullopt;
    const unsigned profile = h[2] >> 6;
    const unsigned rate = (h[2] >> 2) & 0x0f;
    const unsigned channels = ((h[2] & 0x01u) << 2) | (h[3] >> 6);
    const std::uint64_t length = ((h[3] & 0x03u) << 11) | (h[4] << 3) | (h[5] >> 5);
    if (rate > 12 || length < kMapSoundHeader)
        return std::nullopt;
    return std::pair{(profile << 8) | (rate << 4) | channels, length};
}

// A format of MPEG audio frames, apart from ADTS's: its own bit above theirs.
constexpr unsigned kMpegAudioFormat = 1u << 16;

// The version, layer, sampling rate and whether it is one channel of an MPEG audio frame header
// (MP1, MP2 or MP3) with the frame's length, or none when it is no header this reader follows (a
// free bit rate has no length in its header). Stereo and joint stereo both are two channels: an
// MP3 encoder moves between them frame by frame.
std::optional<std::pair<unsigned, std::uint64_t>>
mpeg_audio_header(const std::array<unsigned char, kMapSoundHeader>& h)
{
    if (h[0] != 0xff || (h[1] & 0xe0) != 0xe0)
        return std::nullopt;
    const unsigned version = (h[1] >> 3) & 0x03; // 0: 2.5, 2: 2, 3: 1
    const unsigned layer = (h[1] >> 1) & 0x03;   // 1: III, 2: II, 3: I
    const unsigned bitrate = h[2] >> 4;
    const unsigned rate = (h[2] >> 2) & 0x03;
    const unsigned padding = (h[2] >> 1) & 0x01;
    const unsigned mono = (h[3] >> 6) == 3 ? 1 : 0;
    if (version == 1 || layer == 0 || bitrate == 0 || bitrate == 15 || rate == 3)
        return std::nullopt;
    static constexpr std::array<std::array<unsigned, 15>, 5> kKbps{{
        {0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448}, // 1, I
        {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},    // 1, II
        {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320},     // 1, III
        {0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},    // 2 and 2.5, I
        {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},         // 2 and 2.5
    }};
    static constexpr std::array<unsigned, 3> kRates{44100, 48000, 32000};
    const bool first = version == 3;
    const unsigned table = first ? 3 - layer : (layer == 3 ? 3 : 4);
    const std::uint64_t bits = kKbps[table][bitrate] * 1000ull;
    const std::uint64_t hz = kRates[rate] >> (version == 3 ? 0 : version == 2 ? 1 : 2);
    std::uint64_t length = 0;
    if (layer == 3)
        length = (12 * bits / hz + padding) * 4;
    else if (layer == 1 && !first)
        length = 72 * bits / hz + padding;
    else
        length = 144 * bits / hz + padding;
    if (length < kMpegAudioHeader)
        return std::nullopt;
    return std::pair{kMpegAudioFormat | (version << 8) | (layer << 6) | (rate << 4) | mono, length};
}

std::string sound_format_text(unsigned format)
{
    if ((format & kMpegAudioFormat) != 0) {
        static constexpr std::array<unsigned, 3> kRates{44100, 48000, 32000};
        const unsigned version = (format >> 8) & 0x03;
        const unsigned layer = (format >> 6) & 0x03;
        const unsigned hz = kRates[(format >> 4) & 0x03] >> (version == 3   ? 0
                                                             : version == 2 ? 1
                                                                            : 2);
        return fmt::format("mp{}, {} Hz, {} channels", 4 - layer, hz, (format & 1) != 0 ? 1 : 2);
    }
    static constexpr std::array<unsigned, 13> kRates{
        96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000, 7350};
    return fmt::format("profile {}, {} Hz, {} channels", format >> 8, kRates[(format >> 4) & 0x0f],
                       format & 0x0f);
}

// Whether a program map's stream type is one of pictures.
bool picture_type(unsigned type)
{
    switch (type) {
    case 0x01:
    case 0x02:
    case 0x10:
    case 0x1b:
    case 0x24:
    case 0xea:
        return true;
    default:
        return false;
    }
}

} // namespace

struct TsChangeReader::State {
    std::vector<TsChange> changes;
    // Each map the part sends (its pictures and sound) with the stream packets sent under it,
    // and where each map packet lies with which of them it sends.
    std::vector<std::pair<std::vector<std::pair<unsigned, unsigned>>, std::uint64_t>> map_uses;
    std::optional<std::size_t> map_in_force;
    std::vector<std::pair<std::uint64_t, std::size_t>> map_packets;
    std::string partial;  // a packet's first bytes, fed before the rest
    std::uint64_t at = 0; // the offset of the next packet
    bool off = false;
    std::optional<unsigned> map_pid;
    std::string pat_packet;
    std::string pmt_packet;
    std::optional<std::vector<std::pair<unsigned, unsigned>>> map; // pid, stream type
    std::vector<Sound> sounds;
    // The run of table packets the last packets are, and the runs that held a table after
    // which every stream packet belongs to a PES that began after the run: a piece may begin at
    // one without taking a PES of before. The oldest go first past kMapCleanRuns.
    bool in_run = false;
    Cut run;
    std::vector<Cut> clean_runs;
    std::vector<std::pair<unsigned, std::uint64_t>> pes_starts; // pid, where its last PES began
    // Where the last PES of pictures that the encoder marks as a random access point (a
    // keyframe) began: from there on every picture decodes.
    std::optional<std::uint64_t> last_key;

    void add(Cut cut, std::string what)
    {
        if (!changes.empty() && cut.byte <= changes.back().byte)
            return; // one cut for changes of several streams at once
        if (cut.byte == 0)
            return;
        TsChange change{cut.byte, {}, std::move(what)};
        if (!cut.has_pat)
            change.head += pat_packet;
        if (!cut.has_pmt)
            change.head += pmt_packet;
        changes.push_back(std::move(change));
    }

    bool table_pid(unsigned pid) const
    {
        return pid < kMapFirstStreamPid || pid == kMapNullPid || (map_pid && pid == *map_pid);
    }

    void pat(std::string_view packet)
    {
        const auto section = ts_section_in(packet, kTsPatTable);
        if (!section || !ts_section_sum_holds(*section) || section->size() < 12)
            return;
        if (const auto pid = ts_single_program_map(*section)) {
            map_pid = *pid;
            pat_packet = std::string(packet);
            run.has_pat = true;
        }
    }

    void pmt(std::string_view packet, std::uint64_t byte)
    {
        const auto section = ts_section_in(packet, kTsPmtTable);
        if (!section || !ts_section_sum_holds(*section) || section->size() < 16)
            return;
        std::vector<std::pair<unsigned, unsigned>> entries;
        for (const TsMapEntry& entry : ts_map_entries(*section))
            if (media_type(entry.stream_type))
                entries.emplace_back(entry.pid, entry.stream_type);
        run.has_pmt = true;
        pmt_packet = std::string(packet);
        note_map(entries, byte);
        if (map && *map == entries)
            return;
        if (map) {
            std::string what = "the program map changes:";
            for (const auto& [pid, type] : entries) {
                const auto was = std::find_if(map->begin(), map->end(), [pid = pid](const auto& e) {
                    return e.first == pid;
                });
                if (was == map->end())
                    what += fmt::format(" stream 0x{:x} of type 0x{:02x} appears;", pid, type);
                else if (was->second != type)
                    what += fmt::format(" stream 0x{:x} goes from type 0x{:02x} to 0x{:02x};", pid,
                                        was->second, type);
            }
            if (what.back() == ':')
                what += " a stream goes";
            else
                what.pop_back();
            add(run, std::move(what));
        }
        map = std::move(entries);
        sounds.clear();
        for (const auto& [pid, type] : *map)
            if (type == kAdtsType || type == kMpeg1AudioType || type == kMpeg2AudioType) {
                Sound sound;
                sound.pid = pid;
                sound.mpeg = type != kAdtsType;
                sounds.push_back(sound);
            }
    }

    void sound_bytes(Sound& s, const unsigned char* p, std::size_t n)
    {
        while (n > 0 && !s.off) {
            if (s.header_got < s.header_size) {
                if (s.header_got < kMapPesHeader)
                    s.pes[s.header_got] = *p;
                ++s.header_got;
                ++p;
                --n;
                if (s.header_got == kMapPesHeader) {
                    if (s.pes[0] != 0 || s.pes[1] != 0 || s.pes[2] != 1) {
                        s.off = true;
                        return;
                    }
                    s.header_size = kMapPesHeader + s.pes[8];
                }
                continue;
            }
            if (s.frame_left > 0) {
                const std::size_t take =
                    static_cast<std::size_t>(std::min<std::uint64_t>(s.frame_left, n));
                s.frame_left -= take;
                p += take;
                n -= take;
                continue;
            }
            if (s.frame_got == 0)
                s.frame_cut = s.pes_cut;
            s.frame[s.frame_got++] = *p++;
            --n;
            const std::size_t header_bytes = s.mpeg ? kMpegAudioHeader : kMapSoundHeader;
            if (s.frame_got < header_bytes)
                continue;
            s.frame_got = 0;
            const auto header = s.mpeg ? mpeg_audio_header(s.frame) : adts_header(s.frame);
            if (!header) {
                s.off = true;
                return;
            }
            if (s.format && *s.format != header->first)
                add(s.frame_cut,
                    fmt::format("the sound of stream 0x{:x} goes from {} to {}", s.pid,
                                sound_format_text(*s.format), sound_format_text(header->first)));
            s.format = header->first;
            s.frame_left = header->second - header_bytes;
        }
    }

    void stream_packet(std::string_view packet, std::uint64_t byte)
    {
        const unsigned pid = ts_pid(packet);
        const auto found = std::find_if(sounds.begin(), sounds.end(),
                                        [pid](const Sound& s) { return s.pid == pid; });
        if (found == sounds.end() || found->off)
            return;
        Sound& s = *found;
        const unsigned fields = (ts_byte(packet, 3) >> 4) & 0x3;
        if ((fields & 0x1) == 0)
            return;
        std::size_t from = 4;
        if ((fields & 0x2) != 0)
            from += 1 + ts_byte(packet, 4);
        if (from >= kTsPacket)
            return;
        if ((ts_byte(packet, 1) & 0x40) != 0) {
            // A piece begins at the first clean run of tables sent since the stream's last PES
            // began, where the encoder set up anew sent them; else at the last keyframe of
            // pictures since then (an encoder set up anew whose tables were lost begins with
            // one, its sound a few packets later: a cut at the sound would take the pictures
            // before it away from their keyframe); else at this PES.
            const auto first =
                std::find_if(clean_runs.begin(), clean_runs.end(),
                             [&s](const Cut& c) { return !s.started || c.byte > s.pes_byte; });
            if (first != clean_runs.end())
                s.pes_cut = *first;
            else if (last_key && s.started && *last_key > s.pes_byte)
                s.pes_cut = Cut{*last_key, false, false};
            else
                s.pes_cut = Cut{byte, false, false};
            s.pes_byte = byte;
            s.started = true;
            s.header_got = 0;
            s.header_size = kMapPesHeader;
        }
        if (!s.started)
            return;
        const auto* p = reinterpret_cast<const unsigned char*>(packet.data()) + from;
        sound_bytes(s, p, kTsPacket - from);
    }

    void packet(std::string_view packet)
    {
        const std::uint64_t byte = at;
        at += kTsPacket;
        if (packet[0] != kTsSync) {
            off = true;
            return;
        }
        const unsigned pid = ts_pid(packet);
        if (table_pid(pid)) {
            if (!in_run) {
                in_run = true;
                run = Cut{byte, false, false};
            }
            if (pid == kTsPatPid)
                pat(packet);
            else if (map_pid && pid == *map_pid)
                pmt(packet, byte);
            if (run.has_pat || run.has_pmt) {
                if (!clean_runs.empty() && clean_runs.back().byte == run.byte)
                    clean_runs.back() = run;
                else
                    clean_runs.push_back(run);
                if (clean_runs.size() > kMapCleanRuns)
                    clean_runs.erase(clean_runs.begin());
            }
            return;
        }
        in_run = false;
        if (map_in_force)
            ++map_uses[*map_in_force].second;
        note_pes(packet, byte);
        note_key(packet, byte);
        if (map)
            stream_packet(packet, byte);
    }

    void note_map(const std::vector<std::pair<unsigned, unsigned>>& entries, std::uint64_t byte)
    {
        const auto found =
            std::find_if(map_uses.begin(), map_uses.end(),
                         [&entries](const auto& use) { return use.first == entries; });
        std::size_t which = static_cast<std::size_t>(found - map_uses.begin());
        if (found == map_uses.end()) {
            if (map_uses.size() == kMapKinds)
                which = kMapKinds; // one of too many: never the one most used
            else
                map_uses.emplace_back(entries, 0);
        }
        map_in_force = which < map_uses.size() ? std::optional(which) : std::nullopt;
        map_packets.emplace_back(byte, which);
    }

    void note_key(std::string_view packet, std::uint64_t byte)
    {
        if (!map || (ts_byte(packet, 1) & 0x40) == 0 || ((ts_byte(packet, 3) >> 4) & 0x2) == 0)
            return; // no PES begins, or no adaptation field
        if (ts_byte(packet, 4) == 0 || (ts_byte(packet, 5) & 0x40) == 0)
            return; // not a random access point
        const unsigned pid = ts_pid(packet);
        if (std::any_of(map->begin(), map->end(), [pid](const auto& entry) {
                return entry.first == pid && picture_type(entry.second);
            }))
            last_key = byte;
    }

    void note_pes(std::string_view packet, std::uint64_t byte)
    {
        if (((ts_byte(packet, 3) >> 4) & 0x1) == 0)
            return; // no payload
        const unsigned pid = ts_pid(packet);
        auto found = std::find_if(pes_starts.begin(), pes_starts.end(),
                                  [pid](const auto& p) { return p.first == pid; });
        if ((ts_byte(packet, 1) & 0x40) != 0) {
            if (found == pes_starts.end())
                pes_starts.emplace_back(pid, byte);
            else
                found->second = byte;
        } else {
            // A PES that runs on past a run: a piece can't begin there.
            if (found == pes_starts.end())
                clean_runs.clear();
            else
                std::erase_if(clean_runs,
                              [began = found->second](const Cut& c) { return c.byte > began; });
        }
    }
};

TsChangeReader::TsChangeReader() : state_(std::make_unique<State>()) {}

TsChangeReader::~TsChangeReader() = default;

bool TsChangeReader::feed(std::string_view bytes)
{
    State& s = *state_;
    while (!s.off && !bytes.empty()) {
        if (!s.partial.empty() || bytes.size() < kTsPacket) {
            const std::size_t take = std::min(kTsPacket - s.partial.size(), bytes.size());
            s.partial.append(bytes.substr(0, take));
            bytes.remove_prefix(take);
            if (s.partial.size() == kTsPacket) {
                s.packet(s.partial);
                s.partial.clear();
            }
            continue;
        }
        s.packet(bytes.substr(0, kTsPacket));
        bytes.remove_prefix(kTsPacket);
    }
    return !s.off;
}

const std::vector<TsChange>& TsChangeReader::changes() const
{
    return state_->changes;
}

std::vector<std::uint64_t> TsChangeReader::other_maps() const
{
    const State& s = *state_;
    std::vector<std::uint64_t> others;
    if (s.map_uses.empty())
        return others;
    const auto most =
        std::max_element(s.map_uses.begin(), s.map_uses.end(),
                         [](const auto& a, const auto& b) { return a.second < b.second; });
    const auto held = static_cast<std::size_t>(most - s.map_uses.begin());
    for (const auto& [byte, which] : s.map_packets)
        if (which != held)
            others.push_back(byte);
    return others;
}

std::vector<TsChange> ts_changes(std::string_view bytes)
{
    TsChangeReader reader;
    reader.feed(bytes);
    return reader.changes();
}

std::optional<TsPartChanges> read_ts_changes(int fd)
{
    TsChangeReader reader;
    std::string buffer(kMapReadBytes, '\0');
    std::uint64_t at = 0;
    for (;;) {
        const ssize_t n = ::pread(fd, buffer.data(), buffer.size(), static_cast<off_t>(at));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return std::nullopt;
        if (n == 0)
            break;
        at += static_cast<std::uint64_t>(n);
        if (!reader.feed(std::string_view(buffer.data(), static_cast<std::size_t>(n))))
            break;
    }
    return TsPartChanges{reader.changes(), reader.other_maps()};
}

} // namespace kavre
