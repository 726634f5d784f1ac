#include "tools/mp4_index.hpp"

#include "os/file_blocks.hpp"
#include "tools/mp4_boxes.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <limits>

namespace kavre {

namespace {

// Boxes looked at side by side in one box, and tracks kept: a file of ours has a few.
constexpr int kMaxBoxes = 4096;
constexpr std::size_t kMaxTracks = 256;
// Boxes read whole (headers, sample entries, edit lists) are at most this large.
constexpr std::uint64_t kMaxSmallBox = 1 << 20;
// Samples read at most; the largest sample read (a picture of a video this program reads is far
// smaller), and the most bytes of samples one read gathers. What a file claims is held against
// these before anything is allocated for it.
constexpr std::size_t kMaxSamples = 256;
constexpr std::uint64_t kMaxSampleBytes = 16ull << 20;
constexpr std::uint64_t kMaxSamplesBytes = 64ull << 20;
// The largest table (or other box part) read at once.
constexpr std::uint64_t kMaxReadBytes = 64ull << 20;

struct File {
    int fd = -1;
    std::uint64_t size = 0;

    // Exactly `count` bytes at `at`, or none.
    [[nodiscard]] std::optional<std::string> read(std::uint64_t at, std::uint64_t count) const
    {
        if (at > size || count > size - at || count > kMaxReadBytes)
            return std::nullopt;
        std::string bytes(static_cast<std::size_t>(count), '\0');
        if (count > 0 && os::read_all_at(fd, bytes.data(), bytes.size(), at) != 0)
            return std::nullopt;
        return bytes;
    }
};

struct Box {
    std::string type;
    std::uint64_t body = 0; // where its contents start
    std::uint64_t end = 0;
    [[nodiscard]] std::uint64_t length() const { return end - body; }
};

// The boxes one after the other in [from, to), up to the first header that doesn't fit.
std::vector<Box> boxes_in(const File& file, std::uint64_t from, std::uint64_t to)
{
    std::vector<Box> found;
    std::uint64_t at = from;
    for (int n = 0; n < kMaxBoxes && at + 8 <= to; ++n) {
        const auto bytes = file.read(at, std::min<std::uint64_t>(16, to - at));
        if (!bytes)
            break;
        const auto head = mp4_box_head(*bytes, to - at);
        if (!head)
            break;
        found.push_back(Box{head->type, at + head->header, at + head->size});
        at += head->size;
    }
    return found;
}

std::optional<Box> box_in(const File& file, const Box& parent, std::string_view type)
{
    for (auto& box : boxes_in(file, parent.body, parent.end))
        if (box.type == type)
            return box;
    return std::nullopt;
}

// The box at the end of `path` below `parent`.
std::optional<Box> box_at(const File& file, Box parent,
                          std::initializer_list<std::string_view> path)
{
    for (std::string_view type : path) {
        auto next = box_in(file, parent, type);
        if (!next)
            return std::nullopt;
        parent = *next;
    }
    return parent;
}

// A small box's contents read whole.
std::optional<std::string> contents(const File& file, const Box& box)
{
    if (box.length() > kMaxSmallBox)
        return std::nullopt;
    return file.read(box.body, box.length());
}

std::optional<std::uint64_t> number_at(std::string_view bytes, std::size_t at, std::size_t width)
{
    if (at > bytes.size() || width > bytes.size() - at)
        return std::nullopt;
    return mp4_number(bytes, at, width);
}

// A full box's time scale and duration ("mvhd", "mdhd"): version 1 has 64-bit times.
struct Timing {
    std::uint64_t scale = 0;
    std::optional<std::uint64_t> duration; // none: "unknown", all ones
};
std::optional<Timing> timing_of(std::string_view body)
{
    if (body.empty())
        return std::nullopt;
    const bool wide = body[0] == 1;
    const std::size_t scale_at = wide ? 20 : 12;
    const std::size_t width = wide ? 8 : 4;
    const auto scale = number_at(body, scale_at, 4);
    const auto duration = number_at(body, scale_at + 4, width);
    if (!scale || !duration)
        return std::nullopt;
    Timing t{*scale, duration};
    if (*duration == (wide ? std::numeric_limits<std::uint64_t>::max() : 0xffffffffu))
        t.duration.reset();
    return t;
}

// The length of an MPEG-4 descriptor's size field and the size it gives.
std::optional<std::pair<std::size_t, std::uint64_t>> descriptor_size(std::string_view bytes,
                                                                     std::size_t at)
{
    std::uint64_t size = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        if (at + i >= bytes.size())
            return std::nullopt;
        const auto byte = static_cast<unsigned char>(bytes[at + i]);
        size = (size << 7) | (byte & 0x7f);
        if ((byte & 0x80) == 0)
            return std::make_pair(i + 1, size);
    }
    return std::nullopt;
}

// The object type of an "esds" box's decoder configuration: what "mp4v" and "mp4a" hold.
std::optional<unsigned> object_type(std::string_view esds)
{
    std::size_t at = 4; // version and flags
    if (at >= esds.size() || static_cast<unsigned char>(esds[at]) != 0x03)
        return std::nullopt;
    auto size = descriptor_size(esds, at + 1);
    if (!size)
        return std::nullopt;
    at += 1 + size->first;
    if (at + 3 > esds.size())
        return std::nullopt;
    const auto flags = static_cast<unsigned char>(esds[at + 2]);
    at += 3; // ES_ID and the flags
    if (flags & 0x80)
        at += 2; // dependsOn_ES_ID
    if (flags & 0x40) {
        if (at >= esds.size())
            return std::nullopt;
        at += 1 + static_cast<unsigned char>(esds[at]); // URL
    }
    if (flags & 0x20)
        at += 2; // OCR_ES_Id
    if (at >= esds.size() || static_cast<unsigned char>(esds[at]) != 0x04)
        return std::nullopt;
    size = descriptor_size(esds, at + 1);
    if (!size || at + 1 + size->first >= esds.size())
        return std::nullopt;
    return static_cast<unsigned char>(esds[at + 1 + size->first]);
}

// ffmpeg's name for a sample entry's format, with its object type for "mp4v" and "mp4a".
std::string codec_of(std::string_view format, std::optional<unsigned> type)
{
    struct Name {
        std::string_view format;
        std::string_view codec;
    };
    constexpr Name kNames[] = {
        {"avc1", "h264"}, {"avc3", "h264"}, {"hvc1", "hevc"},  {"hev1", "hevc"}, {"av01", "av1"},
        {"vp09", "vp9"},  {"vp08", "vp8"},  {"jpeg", "mjpeg"}, {"png ", "png"},  {"ac-3", "ac3"},
        {"ec-3", "eac3"}, {"Opus", "opus"}, {"fLaC", "flac"},  {".mp3", "mp3"},
    };
    for (const auto& name : kNames)
        if (name.format == format)
            return std::string(name.codec);
    if (!type)
        return {};
    if (format == "mp4v") {
        if (*type == 0x20)
            return "mpeg4";
        if (*type >= 0x60 && *type <= 0x65)
            return "mpeg2video";
        if (*type == 0x6a)
            return "mpeg1video";
        if (*type == 0x6c)
            return "mjpeg";
    }
    if (format == "mp4a") {
        if (*type == 0x40 || (*type >= 0x66 && *type <= 0x68))
            return "aac";
        if (*type == 0x69 || *type == 0x6b)
            return "mp3";
    }
    return {};
}

// The first sample entry of a "stsd" box: its format, picture size or sound's rate (the whole
// part of its 16.16 rate), and codec.
void read_sample_entry(const File& file, const Box& stsd, Mp4Track& track)
{
    const auto body = contents(file, stsd);
    if (!body || body->size() < 16)
        return;
    const auto entry = mp4_box_head(std::string_view(*body).substr(8), body->size() - 8);
    if (!entry)
        return;
    const std::string_view bytes = std::string_view(*body).substr(8, entry->size);
    track.format = entry->type;
    // The sample entry's own fields, then its boxes: 86 bytes in a visual entry, 36 in a sound
    // entry (version 0, as MP4 writes it).
    std::size_t boxes_at = 0;
    if (track.pictures()) {
        track.width = static_cast<std::uint32_t>(number_at(bytes, 32, 2).value_or(0));
        track.height = static_cast<std::uint32_t>(number_at(bytes, 34, 2).value_or(0));
        boxes_at = 86;
    } else if (track.sound()) {
        track.sample_rate = static_cast<std::uint32_t>(number_at(bytes, 32, 2).value_or(0));
        boxes_at = 36;
    }
    std::optional<unsigned> type;
    while (boxes_at != 0 && boxes_at + 8 <= bytes.size()) {
        const auto child = mp4_box_head(bytes.substr(boxes_at), bytes.size() - boxes_at);
        if (!child)
            break;
        if (child->type == "esds")
            type = object_type(bytes.substr(boxes_at + child->header, child->size - child->header));
        boxes_at += child->size;
    }
    track.codec = codec_of(track.format, type);
}

// Empty edits before the media, in the movie's time scale.
std::uint64_t empty_edits(const File& file, const Box& elst)
{
    const auto body = contents(file, elst);
    if (!body || body->size() < 8)
        return 0;
    const bool wide = (*body)[0] == 1;
    const std::size_t entry = wide ? 20 : 12;
    const std::uint64_t count = mp4_number(*body, 4, 4);
    std::uint64_t empty = 0;
    for (std::uint64_t i = 0; i < count && 8 + (i + 1) * entry <= body->size(); ++i) {
        const std::size_t at = 8 + static_cast<std::size_t>(i) * entry;
        const std::uint64_t duration = mp4_number(*body, at, wide ? 8 : 4);
        const std::uint64_t time = mp4_number(*body, at + (wide ? 8 : 4), wide ? 8 : 4);
        const bool is_empty =
            wide ? time == std::numeric_limits<std::uint64_t>::max() : time == 0xffffffffu;
        if (!is_empty)
            break;
        empty += duration;
    }
    return empty;
}

std::optional<Mp4Track> read_track(const File& file, const Box& trak, std::uint64_t movie_scale)
{
    const auto mdia = box_in(file, trak, "mdia");
    if (!mdia)
        return std::nullopt;
    Mp4Track track;
    if (const auto hdlr = box_in(file, *mdia, "hdlr")) {
        const auto body = file.read(hdlr->body, std::min<std::uint64_t>(hdlr->length(), 12));
        if (body && body->size() == 12)
            track.handler = body->substr(8, 4);
    }
    if (const auto mdhd = box_in(file, *mdia, "mdhd")) {
        const auto body = contents(file, *mdhd);
        const auto timing = body ? timing_of(*body) : std::nullopt;
        if (timing && timing->scale > 0 && timing->duration)
            track.length_secs =
                static_cast<double>(*timing->duration) / static_cast<double>(timing->scale);
    }
    if (const auto elst = box_at(file, trak, {"edts", "elst"}); elst && movie_scale > 0)
        track.start_secs =
            static_cast<double>(empty_edits(file, *elst)) / static_cast<double>(movie_scale);
    const auto stbl = box_at(file, *mdia, {"minf", "stbl"});
    if (!stbl)
        return track;
    Mp4SampleTables tables;
    bool sized = false;
    bool chunked = false;
    bool placed = false;
    for (const auto& box : boxes_in(file, stbl->body, stbl->end)) {
        if (box.type == "stsd") {
            read_sample_entry(file, box, track);
        } else if (box.type == "stsz" || box.type == "stz2") {
            const auto head = file.read(box.body, std::min<std::uint64_t>(box.length(), 12));
            if (head && head->size() == 12) {
                track.samples = mp4_number(*head, 8, 4);
                sized = box.type == "stsz";
                tables.sizes = box.body;
                tables.sizes_end = box.end;
            }
        } else if (box.type == "stsc") {
            chunked = true;
            tables.chunks = box.body;
            tables.chunks_end = box.end;
        } else if (box.type == "stco" || box.type == "co64") {
            placed = true;
            tables.wide_offsets = box.type == "co64";
            tables.offsets = box.body;
            tables.offsets_end = box.end;
        }
    }
    if (sized && chunked && placed)
        track.tables = tables;
    return track;
}

// Entries of a table box: `count` entries of `width` bytes after the version, the flags, `skip`
// more bytes and the entry count.
std::optional<std::string> table_entries(const File& file, std::uint64_t body, std::uint64_t end,
                                         std::size_t skip, std::uint64_t wanted, std::size_t width)
{
    const auto head = file.read(body, 8 + skip);
    if (!head)
        return std::nullopt;
    const std::uint64_t count = std::min(mp4_number(*head, 4 + skip, 4), wanted);
    const std::uint64_t from = body + 8 + skip;
    if (from > end || count > (end - from) / width)
        return std::nullopt;
    return file.read(from, count * width);
}

} // namespace

Result<Mp4Index> read_mp4_index(int fd)
{
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return box_io_error(errno);
    if (!S_ISREG(st.st_mode))
        return box_io_error(EINVAL);
    const File file{fd, static_cast<std::uint64_t>(st.st_size)};
    std::optional<Box> moov;
    for (auto& box : boxes_in(file, 0, file.size))
        if (box.type == "moov")
            moov = box;
    if (!moov)
        return box_text_error("no index (\"moov\") in the file");
    Mp4Index index;
    std::uint64_t movie_scale = 0;
    bool headed = false;
    for (const auto& box : boxes_in(file, moov->body, moov->end)) {
        if (box.type == "mvhd") {
            const auto body = contents(file, box);
            const auto timing = body ? timing_of(*body) : std::nullopt;
            if (timing && timing->scale > 0) {
                headed = true;
                movie_scale = timing->scale;
                if (timing->duration)
                    index.length_secs =
                        static_cast<double>(*timing->duration) / static_cast<double>(timing->scale);
            }
        } else if (box.type == "mvex") {
            index.fragmented = true;
        } else if (box.type == "trak" && index.tracks.size() < kMaxTracks) {
            if (auto track = read_track(file, box, movie_scale))
                index.tracks.push_back(std::move(*track));
        }
    }
    if (!headed)
        return box_text_error("no movie header (\"mvhd\") in the index");
    return index;
}

Result<std::vector<std::string>> read_mp4_samples(int fd, const Mp4Track& track, std::size_t count)
{
    return read_mp4_samples_at(fd, track, 0, count);
}

Result<std::vector<std::string>> read_mp4_samples_at(int fd, const Mp4Track& track,
                                                     std::uint64_t first, std::size_t count)
{
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return box_io_error(errno);
    const File file{fd, static_cast<std::uint64_t>(st.st_size)};
    if (!track.tables)
        return box_text_error("the track lists no samples");
    const Mp4SampleTables& t = *track.tables;
    if (first >= track.samples)
        return std::vector<std::string>{};
    count = static_cast<std::size_t>(std::min<std::uint64_t>(
        {count, track.samples - first, static_cast<std::uint64_t>(kMaxSamples)}));
    const auto bad = [] { return box_text_error("the track's sample tables can't be read"); };
    const std::uint64_t last = first + count; // one past the last sample read

    // Sizes: one for all, or one each up to the last sample read.
    const auto size_head = file.read(t.sizes, 12);
    if (!size_head)
        return bad();
    const std::uint64_t same = mp4_number(*size_head, 4, 4);
    std::optional<std::string> each;
    if (same == 0) {
        each = table_entries(file, t.sizes, t.sizes_end, 4, last, 4);
        if (!each || each->size() != last * 4)
            return bad();
    }
    const auto size_of = [&](std::uint64_t sample) {
        return same != 0 ? same : mp4_number(*each, static_cast<std::size_t>(sample * 4), 4);
    };
    // Every chunk holds a sample at least, so no more chunks (and runs of them) are needed
    // than samples.
    const std::size_t width = t.wide_offsets ? 8 : 4;
    const auto runs = table_entries(file, t.chunks, t.chunks_end, 0, last, 12);
    const auto offsets = table_entries(file, t.offsets, t.offsets_end, 0, last, width);
    if (!runs || !offsets)
        return bad();

    std::vector<std::string> samples;
    samples.reserve(count);
    std::uint64_t gathered = 0; // the bytes of the samples read so far
    const std::size_t chunks = offsets->size() / width;
    std::uint64_t sample = 0; // the first sample of the chunk
    std::size_t run = 0;      // the run the chunk is in (runs count chunks from 1)
    std::uint64_t per_chunk = 0;
    for (std::size_t chunk = 0; chunk < chunks && sample < last; ++chunk) {
        while (run + 12 <= runs->size() && mp4_number(*runs, run, 4) <= chunk + 1) {
            per_chunk = mp4_number(*runs, run + 4, 4);
            run += 12;
        }
        if (sample + per_chunk <= first) {
            sample += per_chunk;
            continue;
        }
        std::uint64_t at = mp4_number(*offsets, chunk * width, width);
        for (std::uint64_t k = 0; k < per_chunk && sample < last; ++k, ++sample) {
            const std::uint64_t size = size_of(sample);
            if (sample >= first) {
                if (size > kMaxSampleBytes || size > file.size)
                    return box_text_error(fmt::format(
                        "sample {} of the track claims {} bytes, more than a sample can hold",
                        sample, size));
                gathered += size;
                if (gathered > kMaxSamplesBytes)
                    return box_text_error(
                        fmt::format("the track's samples {} to {} claim more than {} MB", first,
                                    sample, kMaxSamplesBytes >> 20));
                auto bytes = file.read(at, size);
                if (!bytes)
                    return bad();
                samples.push_back(std::move(*bytes));
            }
            at += size;
        }
    }
    return samples;
}

} // namespace kavre
