#pragma once
// The parts of a recording become one video (finishing_runs.hpp), each part whose format changes
// inside it (tools/ts_changes.hpp: an encoder set up anew without a reconnect) read as pieces cut
// at its changes, each piece joined as a part of its own format: a piece of another format than
// the recording's is converted, where ffmpeg would read the whole part in the format it met
// first. Used by finishing.cpp only.

#include "app/async.hpp"
#include "finishing/finishing_parts_folder.hpp"
#include "finishing/finishing_runs.hpp"

#include <filesystem>
#include <memory>
#include <vector>

namespace kavre::finishing {

// The parts made into one video at `converting`: one part remuxed (remux_part), several cleaned
// and joined (clean_and_join). A part whose format changes inside it is first copied into a file
// per piece ("<part>.piece<N>", piece_path), each made in the held folder as finishing's other
// copies are and reached there by its name (no piece is held open), and the pieces go in its
// place. Once joined, the heads of the pieces are read (the check of the video then needs no piece
// again) and each carried piece is told as its part: its path, and why a piece was converted with
// where it lies in the part ("from 10.0 s on: its pictures are hevc, the recording's h264"). A
// part whose format changes more often than an encoder set up anew changes it is read with the
// map most of it is sent under throughout (one piece, without the maps that differ). A part
// a piece of which holds nothing a copy can carry (its map calls its streams what they aren't) is
// joined as it is, as a plain copy reads it, and the join made again: no piece is ever left out
// of a part some of whose pieces are carried. The pieces are removed whatever the outcome.
[[nodiscard]] Task<Made> make_from_parts(std::filesystem::path ffmpeg,
                                         std::filesystem::path ffprobe,
                                         std::vector<OpenedPart> parts, PartsFolder folder,
                                         std::filesystem::path converting, double recorded_secs,
                                         std::shared_ptr<ProgressHub> hub);

} // namespace kavre::finishing
