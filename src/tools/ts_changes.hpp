#pragma once
// Where the format of an MPEG-TS part changes inside it, read by the program itself: an encoder
// set up anew without a reconnect writes on into the same part, on the same program ids, with
// pictures of another codec (its program map gives a stream another type) or sound of another
// profile, rate or channels (its ADTS or MPEG audio frame headers say so: AAC, MP2, MP3).
// ffmpeg's demuxer keeps the format it met first for the whole part, so what comes after such a
// change can't be decoded; the part is read as pieces cut at each change instead.
//
// A map that only adds or drops streams of other kinds (timed metadata, cues) is no change. Only
// the TS packet headers, the program tables and the sound's frame headers are read. A part off
// the road (a lost sync byte, a table that doesn't parse) gives the changes met before it.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavre {

// One change: the piece after it begins at `byte` (a packet boundary: at the program tables sent
// right before the change where there are any, else at the keyframe of pictures a new encoder
// began with where no sound of before lies between it and the change), its bytes preceded by
// `head`, copies of the program tables in force there when the piece doesn't begin with them.
struct TsChange {
    std::uint64_t byte = 0;
    std::string head;
    std::string what; // for the log: "the stream 0x100 becomes type 0x24", ...
    bool operator==(const TsChange&) const = default;
};

// Reads a part's packets in order, fed in any slices, and gathers its changes.
class TsChangeReader {
public:
    TsChangeReader();
    ~TsChangeReader();
    TsChangeReader(const TsChangeReader&) = delete;
    TsChangeReader& operator=(const TsChangeReader&) = delete;

    // The part's next bytes. False once the part went off the road: later bytes are not read.
    bool feed(std::string_view bytes);
    [[nodiscard]] const std::vector<TsChange>& changes() const;
    // Where the program map packets lie whose pictures or sound differ from those of the map in
    // force over most of the part's stream packets: a part read without them is read with that
    // map throughout.
    [[nodiscard]] std::vector<std::uint64_t> other_maps() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

// The changes of a whole part held in `bytes`. Plain work.
[[nodiscard]] std::vector<TsChange> ts_changes(std::string_view bytes);

// The changes of a part and where its maps differ from the one most of it is sent under
// (TsChangeReader::other_maps).
struct TsPartChanges {
    std::vector<TsChange> changes;
    std::vector<std::uint64_t> other_maps;
};

// The changes of the part open at `fd`, read from its start through the descriptor (it isn't
// moved); none where it can't be read. Blocks.
[[nodiscard]] std::optional<TsPartChanges> read_ts_changes(int fd);

} // namespace kavre
