#pragma once
// What an MP4 file's index (its "moov" box) says of it, read by the program itself: the length
// ffprobe reports (the movie header's), and each track's kind, codec, picture size, sound's rate,
// start, length and number of samples; and the bytes of a track's first samples. Only box headers,
// the few small boxes this needs and the samples asked for are read, so a look costs a few reads
// whatever the file's size. Every read is checked against the box that holds it: a file made by
// anyone reads as what it declares or as no index. All block: call them on the pool.

#include "app/error.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kavre {

// Where a track's sample tables lie in the file, for reading its samples.
struct Mp4SampleTables {
    std::uint64_t sizes = 0;   // the "stsz" box's contents
    std::uint64_t chunks = 0;  // the "stsc" box's contents
    std::uint64_t offsets = 0; // the "stco" or "co64" box's contents
    std::uint64_t sizes_end = 0;
    std::uint64_t chunks_end = 0;
    std::uint64_t offsets_end = 0;
    bool wide_offsets = false; // "co64"
};

struct Mp4Track {
    std::string handler; // "vide", "soun", ...
    std::string format;  // the first sample entry's four characters: "avc1", "mp4a", ...
    // ffmpeg's name of the codec where the sample entry tells it ("h264", "hevc", "mpeg2video",
    // "aac", ...); empty otherwise.
    std::string codec;
    std::uint32_t width = 0; // pictures: the visual sample entry's
    std::uint32_t height = 0;
    // Sound: the sound sample entry's sample rate (its whole hertz). Its channel count is no
    // guide: MP4 writers put 2 there for any AAC.
    std::uint32_t sample_rate = 0;
    std::uint64_t samples = 0;
    double start_secs = 0;             // empty edits before the media, in the movie's time
    std::optional<double> length_secs; // the media's own length
    std::optional<Mp4SampleTables> tables;

    [[nodiscard]] bool pictures() const { return handler == "vide"; }
    [[nodiscard]] bool sound() const { return handler == "soun"; }
};

struct Mp4Index {
    std::optional<double> length_secs; // the movie header's duration over its time scale
    std::vector<Mp4Track> tracks;
    // Samples listed outside the index ("mvex": movie fragments): the tracks' counts are not the
    // file's.
    bool fragmented = false;
};

// The index of the open file `fd`; an error when the top-level boxes don't lead to a "moov" with
// a movie header.
[[nodiscard]] Result<Mp4Index> read_mp4_index(int fd);

// The bytes of the first `count` samples of `track` (fewer when it holds fewer), from `fd`.
[[nodiscard]] Result<std::vector<std::string>> read_mp4_samples(int fd, const Mp4Track& track,
                                                                std::size_t count);
// The bytes of `count` samples of `track` from sample `first` on (fewer when it holds fewer),
// from `fd`; at most 256 of them. A sample the tables claim to be larger than the file or than
// 16 MB, or samples that claim more than 64 MB together, are an error, found before their bytes
// are read: a file's claims never size an allocation beyond those bounds.
[[nodiscard]] Result<std::vector<std::string>>
read_mp4_samples_at(int fd, const Mp4Track& track, std::uint64_t first, std::size_t count);

} // namespace kavre
