#include "cuts/matroska_cues.hpp"

#include "os/file_blocks.hpp"
#include "os/spawn.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>

namespace kavre {

namespace {

// Element ids with their width marker, as Matroska numbers them.
constexpr std::uint32_t kEbmlHeader = 0x1A45DFA3;
constexpr std::uint32_t kDocType = 0x4282;
constexpr std::uint32_t kSegment = 0x18538067;
constexpr std::uint32_t kSeekHead = 0x114D9B74;
constexpr std::uint32_t kSeek = 0x4DBB;
constexpr std::uint32_t kSeekId = 0x53AB;
constexpr std::uint32_t kSeekPosition = 0x53AC;
constexpr std::uint32_t kInfo = 0x1549A966;
constexpr std::uint32_t kTimestampScale = 0x2AD7B1;
constexpr std::uint32_t kTracks = 0x1654AE6B;
constexpr std::uint32_t kTrackEntry = 0xAE;
constexpr std::uint32_t kTrackNumber = 0xD7;
constexpr std::uint32_t kTrackType = 0x83;
constexpr std::uint32_t kCluster = 0x1F43B675;
constexpr std::uint32_t kCues = 0x1C53BB6B;
constexpr std::uint32_t kCuePoint = 0xBB;
constexpr std::uint32_t kCueTime = 0xB3;
constexpr std::uint32_t kCueTrackPositions = 0xB7;
constexpr std::uint32_t kCueTrack = 0xF7;

constexpr std::uint64_t kVideoType = 1;            // a TrackType
constexpr std::uint64_t kDefaultScale = 1'000'000; // nanoseconds a tick without TimestampScale

// ffmpeg writes the header, the seek head, the segment information and the tracks within the
// first few kilobytes.
constexpr std::size_t kFrontBytes = std::size_t{64} * 1024;
// An element's id and size take at most 12 bytes.
constexpr std::size_t kHeadBytes = 12;
// Larger elements aren't read: the cues of a day of video with a keyframe a second take about
// two megabytes.
constexpr std::uint64_t kCuesLimit = 64ULL << 20;
constexpr std::uint64_t kPartLimit = 1ULL << 20;

// Up to `count` bytes from `offset`; fewer where the file ends.
using MkvReadAt = std::function<std::string(std::uint64_t offset, std::size_t count)>;

// An EBML variable-length number: `raw` with its width marker, `width` bytes long.
struct Vint {
    std::uint64_t raw = 0;
    int width = 0;
    [[nodiscard]] std::uint64_t value() const
    {
        return raw & ((std::uint64_t{1} << (7 * width)) - 1);
    }
    // A size with every bit set is unknown: the element runs on to its parent's end.
    [[nodiscard]] bool all_ones() const { return value() == (std::uint64_t{1} << (7 * width)) - 1; }
};

std::optional<Vint> vint_at(std::string_view b, std::size_t pos, int max_width)
{
    if (pos >= b.size())
        return std::nullopt;
    const auto first = static_cast<unsigned char>(b[pos]);
    int width = 1;
    while (width <= 8 && (first & (0x80U >> (width - 1))) == 0)
        ++width;
    if (width > max_width || b.size() - pos < static_cast<std::size_t>(width))
        return std::nullopt;
    Vint v;
    v.width = width;
    for (int i = 0; i < width; ++i)
        v.raw = v.raw << 8 | static_cast<unsigned char>(b[pos + static_cast<std::size_t>(i)]);
    return v;
}

// An element's id and the place of its data in a buffer.
struct MkvElement {
    std::uint32_t id = 0;
    std::size_t data = 0;              // where its data starts
    std::optional<std::uint64_t> size; // none: unknown
};

std::optional<MkvElement> element_at(std::string_view b, std::size_t pos)
{
    auto id = vint_at(b, pos, 4);
    if (!id)
        return std::nullopt;
    auto size = vint_at(b, pos + static_cast<std::size_t>(id->width), 8);
    if (!size)
        return std::nullopt;
    MkvElement e{static_cast<std::uint32_t>(id->raw),
                 pos + static_cast<std::size_t>(id->width + size->width), std::nullopt};
    if (!size->all_ones())
        e.size = size->value();
    return e;
}

// Calls `fn(id, data)` for each child in the data of a master element, in order, while it
// answers true; false when a child doesn't fit in it.
template <class Fn> bool each_child(std::string_view data, Fn&& fn)
{
    std::size_t pos = 0;
    while (pos < data.size()) {
        auto e = element_at(data, pos);
        if (!e || !e->size || *e->size > data.size() - e->data)
            return false;
        if (!fn(e->id, data.substr(e->data, static_cast<std::size_t>(*e->size))))
            return true;
        pos = e->data + static_cast<std::size_t>(*e->size);
    }
    return true;
}

std::optional<std::uint64_t> uint_of(std::string_view data)
{
    if (data.size() > 8)
        return std::nullopt;
    std::uint64_t v = 0;
    for (char c : data)
        v = v << 8 | static_cast<unsigned char>(c);
    return v;
}

// What the file's front says: where its parts are (from the seek head, as places in the file)
// and what its segment information and tracks hold when they are in the front.
struct MkvLayout {
    std::uint64_t segment = 0; // where the segment's data starts in the file
    std::optional<std::uint64_t> info_at;
    std::optional<std::uint64_t> tracks_at;
    std::optional<std::uint64_t> cues_at;
    std::optional<std::uint64_t> scale;       // once the segment information is read
    std::optional<std::uint64_t> video_track; // once the tracks are read: the first video track's
    bool tracks_read = false;
};

void read_seek_head(std::string_view data, MkvLayout& layout)
{
    each_child(data, [&](std::uint32_t id, std::string_view seek) {
        if (id != kSeek)
            return true;
        std::optional<std::uint64_t> target;
        std::optional<std::uint64_t> position;
        each_child(seek, [&](std::uint32_t field, std::string_view value) {
            if (field == kSeekId)
                target = uint_of(value);
            else if (field == kSeekPosition)
                position = uint_of(value);
            return true;
        });
        if (!target || !position)
            return true;
        std::optional<std::uint64_t>* slot = *target == kInfo     ? &layout.info_at
                                             : *target == kTracks ? &layout.tracks_at
                                             : *target == kCues   ? &layout.cues_at
                                                                  : nullptr;
        if (slot && !*slot)
            *slot = layout.segment + *position;
        return true;
    });
}

std::uint64_t read_scale(std::string_view info)
{
    std::uint64_t scale = kDefaultScale;
    each_child(info, [&](std::uint32_t id, std::string_view value) {
        if (id == kTimestampScale)
            if (auto s = uint_of(value); s && *s > 0)
                scale = *s;
        return true;
    });
    return scale;
}

std::optional<std::uint64_t> read_video_track(std::string_view tracks)
{
    std::optional<std::uint64_t> found;
    each_child(tracks, [&](std::uint32_t id, std::string_view entry) {
        if (id != kTrackEntry)
            return true;
        std::optional<std::uint64_t> number;
        std::optional<std::uint64_t> type;
        each_child(entry, [&](std::uint32_t field, std::string_view value) {
            if (field == kTrackNumber)
                number = uint_of(value);
            else if (field == kTrackType)
                type = uint_of(value);
            return true;
        });
        if (number && type == kVideoType)
            found = number;
        return !found;
    });
    return found;
}

bool is_matroska(std::string_view header)
{
    bool known = false;
    each_child(header, [&](std::uint32_t id, std::string_view value) {
        if (id == kDocType)
            known = value == "matroska" || value == "webm";
        return true;
    });
    return known;
}

// The front of the file: its header, then the segment's first children up to its first cluster
// or the front's end.
std::optional<MkvLayout> read_front(std::string_view front)
{
    auto header = element_at(front, 0);
    if (!header || header->id != kEbmlHeader || !header->size ||
        *header->size > front.size() - header->data ||
        !is_matroska(front.substr(header->data, static_cast<std::size_t>(*header->size))))
        return std::nullopt;
    auto segment = element_at(front, header->data + static_cast<std::size_t>(*header->size));
    if (!segment || segment->id != kSegment)
        return std::nullopt;
    MkvLayout layout;
    layout.segment = segment->data;
    std::string_view rest = front.substr(segment->data);
    each_child(rest, [&](std::uint32_t id, std::string_view data) {
        if (id == kSeekHead)
            read_seek_head(data, layout);
        else if (id == kInfo)
            layout.scale = read_scale(data);
        else if (id == kTracks) {
            layout.video_track = read_video_track(data);
            layout.tracks_read = true;
        }
        return id != kCluster;
    });
    return layout;
}

// The data of the element `id` at `at` in the file, when it is whole and at most `limit` bytes.
std::optional<std::string> element_data(const MkvReadAt& read, std::optional<std::uint64_t> at,
                                        std::uint32_t id, std::uint64_t limit)
{
    if (!at)
        return std::nullopt;
    const std::string head = read(*at, kHeadBytes);
    auto e = element_at(head, 0);
    if (!e || e->id != id || !e->size || *e->size > limit)
        return std::nullopt;
    std::string data = read(*at + e->data, static_cast<std::size_t>(*e->size));
    if (data.size() != *e->size)
        return std::nullopt;
    return data;
}

std::vector<double> cue_times(std::string_view cues, std::uint64_t track, std::uint64_t scale)
{
    std::vector<double> times;
    each_child(cues, [&](std::uint32_t id, std::string_view point) {
        if (id != kCuePoint)
            return true;
        std::optional<std::uint64_t> time;
        bool on_track = false;
        each_child(point, [&](std::uint32_t field, std::string_view value) {
            if (field == kCueTime)
                time = uint_of(value);
            else if (field == kCueTrackPositions)
                each_child(value, [&](std::uint32_t sub, std::string_view number) {
                    on_track = on_track || (sub == kCueTrack && uint_of(number) == track);
                    return true;
                });
            return true;
        });
        if (time && on_track)
            times.push_back(static_cast<double>(*time) * static_cast<double>(scale) / 1e9);
        return true;
    });
    std::sort(times.begin(), times.end());
    return times;
}

std::optional<std::vector<double>> keyframes_from(const MkvReadAt& read)
{
    const std::string front = read(0, kFrontBytes);
    auto layout = read_front(front);
    if (!layout)
        return std::nullopt;
    if (!layout->scale) {
        auto info = element_data(read, layout->info_at, kInfo, kPartLimit);
        layout->scale = info ? read_scale(*info) : kDefaultScale;
    }
    if (!layout->tracks_read) {
        auto tracks = element_data(read, layout->tracks_at, kTracks, kPartLimit);
        if (tracks)
            layout->video_track = read_video_track(*tracks);
    }
    if (!layout->video_track)
        return std::nullopt;
    auto cues = element_data(read, layout->cues_at, kCues, kCuesLimit);
    if (!cues)
        return std::nullopt;
    auto times = cue_times(*cues, *layout->video_track, *layout->scale);
    if (times.empty())
        return std::nullopt;
    return times;
}

} // namespace

std::optional<std::vector<double>> matroska_keyframes_of(std::string_view bytes)
{
    MkvReadAt read = [bytes](std::uint64_t offset, std::size_t count) {
        if (offset >= bytes.size())
            return std::string();
        return std::string(bytes.substr(static_cast<std::size_t>(offset), count));
    };
    return keyframes_from(read);
}

std::optional<std::vector<double>> read_matroska_keyframes(const std::filesystem::path& file)
{
    // Not blocking on a FIFO, and only a regular file is read.
    const os::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    struct stat st {};
    if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return std::nullopt;
    const auto size = static_cast<std::uint64_t>(st.st_size);
    MkvReadAt read = [&fd, size](std::uint64_t offset, std::size_t count) {
        if (offset >= size)
            return std::string();
        std::string out(static_cast<std::size_t>(std::min<std::uint64_t>(count, size - offset)),
                        '\0');
        if (os::read_all_at(fd.get(), out.data(), out.size(), offset) != 0)
            out.clear();
        return out;
    };
    return keyframes_from(read);
}

} // namespace kavre
