#include "cuts/mp4_length.hpp"

#include "tools/mp4_boxes.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <string>
#include <utility>

namespace kavre {

namespace {

constexpr int kMaxBoxes = 64;          // top-level boxes, and boxes inside "moov", looked at
constexpr std::size_t kMvhdBytes = 32; // enough for both header versions' fields

// `count` bytes at `offset`, fewer at the end.
using ReadAt = std::function<std::string(std::uint64_t offset, std::size_t count)>;

struct Box {
    std::string type;
    std::uint64_t body = 0; // where its contents start
    std::uint64_t end = 0;
};

// The box whose header starts at `at`, which must end by `limit`.
std::optional<Box> box_at(const ReadAt& read, std::uint64_t at, std::uint64_t limit)
{
    auto head = mp4_box_head(read(at, 16), limit - at);
    if (!head)
        return std::nullopt;
    return Box{std::move(head->type), at + head->header, at + head->size};
}

std::optional<Box> find_box(const ReadAt& read, std::uint64_t from, std::uint64_t limit,
                            std::string_view type)
{
    std::uint64_t at = from;
    for (int n = 0; n < kMaxBoxes && at < limit; ++n) {
        auto box = box_at(read, at, limit);
        if (!box)
            return std::nullopt;
        if (box->type == type)
            return box;
        at = box->end;
    }
    return std::nullopt;
}

std::optional<double> declared_length(const ReadAt& read, std::uint64_t size)
{
    auto moov = find_box(read, 0, size, "moov");
    if (!moov)
        return std::nullopt;
    auto mvhd = find_box(read, moov->body, moov->end, "mvhd");
    if (!mvhd)
        return std::nullopt;
    const std::string b = read(mvhd->body, kMvhdBytes);
    if (b.empty())
        return std::nullopt;
    // Version 1 has 64-bit times and duration, version 0 32-bit ones.
    const bool wide = b[0] == 1;
    const std::size_t scale_at = wide ? 20 : 12;
    const std::size_t width = wide ? 8 : 4;
    if (b.size() < scale_at + 4 + width || mvhd->body + scale_at + 4 + width > mvhd->end)
        return std::nullopt;
    const std::uint64_t scale = mp4_number(b, scale_at, 4);
    const std::uint64_t duration = mp4_number(b, scale_at + 4, width);
    if (scale == 0 || (wide && duration == UINT64_MAX) || (!wide && duration == UINT32_MAX))
        return std::nullopt; // no scale, or "unknown"
    return static_cast<double>(duration) / static_cast<double>(scale);
}

// The samples one track lists, when it is a video track; 0 for any other track.
std::optional<std::uint64_t> track_pictures(const ReadAt& read, const Box& trak)
{
    auto mdia = find_box(read, trak.body, trak.end, "mdia");
    if (!mdia)
        return std::nullopt;
    auto hdlr = find_box(read, mdia->body, mdia->end, "hdlr");
    // Version and flags, a reserved word, then the handler's four characters.
    constexpr std::size_t kHandlerAt = 8;
    if (!hdlr || hdlr->body + kHandlerAt + 4 > hdlr->end)
        return std::nullopt;
    const std::string handler = read(hdlr->body + kHandlerAt, 4);
    if (handler.size() < 4)
        return std::nullopt;
    if (handler != "vide")
        return 0;
    auto minf = find_box(read, mdia->body, mdia->end, "minf");
    auto stbl = minf ? find_box(read, minf->body, minf->end, "stbl") : std::nullopt;
    if (!stbl)
        return std::nullopt;
    // "stsz" and its compact form "stz2" both keep the sample count after two words.
    constexpr std::size_t kCountAt = 8;
    for (std::string_view type : {"stsz", "stz2"}) {
        auto sizes = find_box(read, stbl->body, stbl->end, type);
        if (!sizes)
            continue;
        const std::string b = read(sizes->body, kCountAt + 4);
        if (b.size() < kCountAt + 4 || sizes->body + kCountAt + 4 > sizes->end)
            return std::nullopt;
        return mp4_number(b, kCountAt, 4);
    }
    return std::nullopt;
}

std::optional<std::uint64_t> declared_pictures(const ReadAt& read, std::uint64_t size)
{
    auto moov = find_box(read, 0, size, "moov");
    if (!moov)
        return std::nullopt;
    std::uint64_t pictures = 0;
    std::uint64_t at = moov->body;
    for (int n = 0; n < kMaxBoxes && at < moov->end; ++n) {
        auto box = box_at(read, at, moov->end);
        if (!box)
            return std::nullopt;
        at = box->end;
        // A fragmented file lists its samples in fragments after the index.
        if (box->type == "mvex")
            return std::nullopt;
        if (box->type != "trak")
            continue;
        auto count = track_pictures(read, *box);
        if (!count)
            return std::nullopt;
        pictures += *count;
    }
    if (at < moov->end)
        return std::nullopt; // more boxes than are looked at
    return pictures;
}

Mp4Declared declared(const ReadAt& read, std::uint64_t size)
{
    return Mp4Declared{declared_length(read, size), declared_pictures(read, size)};
}

ReadAt read_bytes(std::string_view bytes)
{
    return [bytes](std::uint64_t offset, std::size_t count) {
        if (offset >= bytes.size())
            return std::string();
        return std::string(bytes.substr(static_cast<std::size_t>(offset), count));
    };
}

} // namespace

std::optional<double> mp4_declared_length_of(std::string_view bytes)
{
    return declared_length(read_bytes(bytes), bytes.size());
}

std::optional<double> mp4_declared_length(const std::filesystem::path& file)
{
    return mp4_declared(file).length;
}

Mp4Declared mp4_declared_of(std::string_view bytes)
{
    return declared(read_bytes(bytes), bytes.size());
}

Mp4Declared mp4_declared(const std::filesystem::path& file)
{
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return {};
    struct stat st {};
    Mp4Declared found;
    if (::fstat(fd, &st) == 0 && st.st_size > 0) {
        ReadAt read = [fd](std::uint64_t offset, std::size_t count) {
            std::string out(count, '\0');
            const ssize_t got = ::pread(fd, out.data(), count, static_cast<off_t>(offset));
            out.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
            return out;
        };
        found = declared(read, static_cast<std::uint64_t>(st.st_size));
    }
    ::close(fd);
    return found;
}

} // namespace kavre
