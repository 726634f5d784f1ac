#pragma once
// The formats of a join of several parts: the recording's format of each kind of stream, the one
// most of its parts' seconds hold, and each part's clean copy made over into it before the join
// (a stream of another format converted, streams beyond a part's first picture and first sound
// stream left out where the parts don't all hold the same); then the check that every copy
// joined into a track holds that track's format. Used by finishing_runs.cpp, and by
// finishing_split.cpp for the names of pieces.

#include "app/async.hpp"
#include "app/error.hpp"
#include "finishing/finishing_checks.hpp"
#include "tools/ffmpeg_args.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kavre::finishing {

class ProgressHub;

// A sound stream's format as ffprobe names it; 0 where it wasn't found, which matches any.
struct SoundFormat {
    std::string codec;
    std::uint32_t sample_rate = 0;
    std::uint32_t channels = 0;
    bool operator==(const SoundFormat&) const = default;
};

// The recording's format of each kind its parts carry: the one the first stream of that kind
// holds in most of the parts' seconds, where lengths within a second of each other are a tie
// that the format of the earlier part takes; or, where no encoder makes that one, H.264 pictures
// or AAC sound at its rate and channels.
struct RecordingFormats {
    std::optional<std::string> pictures; // the codec
    std::optional<SoundFormat> sound;
};
[[nodiscard]] RecordingFormats recording_formats(const std::vector<CarriedPart>& parts);

// How one part's clean copy is made over before the join: what the run keeps and converts, the
// part's streams it keeps (by index), and what it says of it.
struct PartFit {
    PartConvertArgs args;
    std::vector<std::size_t> streams;
    // The tally's stream converted to the recording's pictures or sound, by index.
    std::optional<std::size_t> pictures_to;
    std::optional<std::size_t> sound_to;
    // Why, for the log and the record: "its pictures are hevc, the recording's h264".
    std::optional<std::string> converted;
    // The streams left out, for the log: "sound stream 2 (mp2)".
    std::vector<std::string> left_out;
};
// Each part's fit in order, none for a copy that joins as it is. Where the parts hold the same
// streams in the same formats, none has a fit; otherwise each part keeps its first picture and
// first sound stream, and one that holds another format than the recording's is converted. Plain
// work.
[[nodiscard]] std::vector<std::optional<PartFit>> plan_fits(const std::vector<CarriedPart>& parts,
                                                            const RecordingFormats& formats);

// The file of a part's piece numbered `number` (from 1) where its format changes inside it,
// beside the part ("part002.ts.piece2": no ".ts" file, so never taken for a part), and the part a
// piece's file is of; none for a file of no piece's name.
[[nodiscard]] std::filesystem::path piece_path(const std::filesystem::path& part,
                                               std::size_t number);
[[nodiscard]] std::optional<std::filesystem::path> part_of_piece(const std::filesystem::path& file);

// The share of the join's part of a finish's progress that making copies over takes, when any is.
inline constexpr double kConvertShare = 0.75;

// The copies to join and the parts as they were carried into them.
struct Fitted {
    Status status;
    std::vector<std::filesystem::path> files;
    std::vector<CarriedPart> parts;
    bool made_over = false; // some copy was made over: the join's progress starts later
};
// Each part's clean copy (`cleans[i]`, part `parts[i]`) made over as plan_fits says into a file
// beside it ("<clean>.fit.mp4", added to `made` for removal), one at a time, progress reported to
// `hub` between the clean runs' share and the join's. A converted stream's tally takes what the
// conversion made (its format, its frames as the copy's index counts them) once its length holds
// against the source's; a conversion that falls short fails the whole.
[[nodiscard]] Task<Fitted> fit_copies(std::filesystem::path ffmpeg,
                                      std::vector<std::filesystem::path> cleans,
                                      std::vector<CarriedPart> parts,
                                      std::shared_ptr<ProgressHub> hub,
                                      std::shared_ptr<std::vector<std::filesystem::path>> made);

// Which tracks of the files one list joins: every track (one list of every kind), or the first
// picture or the first sound track (a kind's list).
enum class JoinedTracks { All, Pictures, Sound };
// Whether the files one list joins line up: a list joins its files' tracks by their number, from
// the first file's, so each must hold the same kinds of track in the same order as the first, and
// each joined track the same format, as the copies' indexes tell it: codec, and for sound its
// rate. Blocks.
[[nodiscard]] Status tracks_line_up(const std::vector<std::filesystem::path>& files,
                                    JoinedTracks which);

// How long each file lasts in a join of copies that hold the same kinds of stream: its movie's
// length less the time before its first track starts. A copy whose pictures start later than its
// first sound (pictures shown out of the order they are sent, B-frames, start a few pictures
// after the first one sent) holds an empty edit before each track, which the movie's length
// counts; a join that took that length would lay the next copy after it as well as after the
// copy's own first time, a gap at every joint. None for a file whose index can't be read: the
// join takes its own length for it. Blocks.
[[nodiscard]] std::vector<std::optional<double>>
joined_lengths(const std::vector<std::filesystem::path>& files);

// How far apart the copies of `parts` are laid in a join (`lengths`, joined_lengths's, where the
// parts' clocks say nothing): where a part's first time follows on from where the part before it
// ends on their clock, within kOneClockSlackSecs, the two are one clock (a stream cut into parts
// by a reconnect, or by a packager, with the same encoder running on) and the part before is laid
// for as long as its clock runs until the next part's first time. A part's own length would lay
// the next after the earlier part's last picture wherever its sound started before its first
// picture (B-frames: the pictures' first time lies a few pictures after the first one sent, and
// the sound sent beside it starts earlier), a hole at every joint. A joint beside a converted
// copy keeps `lengths`, and so does one where a track of the copy before (`files`, the copies'
// indexes) would run past where the same track of the next begins. Blocks.
inline constexpr double kOneClockSlackSecs = 0.5;
[[nodiscard]] std::vector<std::optional<double>>
clock_lengths(const std::vector<CarriedPart>& parts,
              const std::vector<std::filesystem::path>& files,
              std::vector<std::optional<double>> lengths);

} // namespace kavre::finishing
