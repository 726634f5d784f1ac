#include "finishing/finishing_split.hpp"

#include "app/files.hpp"
#include "app/log.hpp"
#include "finishing/finishing_ffmpeg.hpp"
#include "finishing/finishing_formats.hpp"
#include "finishing/finishing_tally.hpp"
#include "library/finishing_files.hpp"
#include "library/names.hpp"
#include "os/spawn.hpp"
#include "tools/ts_changes.hpp"
#include "tools/ts_packets.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fmt/format.h>
#include <functional>
#include <limits>
#include <string_view>
#include <system_error>
#include <utility>

namespace kavre::finishing {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kCopyBytes = 1 << 20;

// The changes a part may have and still be read as pieces. An encoder set up anew without a
// reconnect changes a part's format a few times at most (a broadcaster moving between a scene of
// another codec and back); a map that changes more often than that doesn't say what its streams
// hold (a broken or hostile sender flipping a stream's type), and pieces cut at every flip would
// cost a copy, a count and maybe a conversion each, and ffmpeg's own reading of the whole part
// takes whatever type the map last gave a stream when its probe ended. Such a part is read with
// the map most of it is sent under throughout.
constexpr std::size_t kMostChanges = 16;

// Every part in order, a part cut at its changes replaced by its pieces.
struct Pieces {
    std::vector<OpenedPart> files;
};

// How far the cut of one part is: its share read for changes and written as pieces (0 to 1).
using PartCutProgress = std::function<void(double)>;

Status write_to_piece(int fd, std::string_view bytes, const fs::path& piece)
{
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return box_io_error_with_context(
                fmt::format("couldn't write \"{}\"", display_path(piece)), errno);
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

// A stretch of a part's bytes, [from, to) (to its end at most).
using PartBytes = std::pair<std::uint64_t, std::uint64_t>;

// `head`, then the part's `stretches` in order, into a file of this finish's own at `piece`: its
// length, or the error. The piece's descriptor is closed on return: a part of many pieces holds
// none of them open (they are reached by name in the held folder, as clean copies are).
Result<std::uint64_t> write_piece(int part, const fs::path& piece, std::string_view head,
                                  const std::vector<PartBytes>& stretches,
                                  const std::function<void(std::uint64_t)>& wrote)
{
    auto own = open_own_file(piece);
    if (!own)
        return std::move(own).error();
    if (Status written = write_to_piece(own->fd.get(), head, piece); !written)
        return std::move(written).error();
    std::uint64_t bytes = head.size();
    std::string buffer(kCopyBytes, '\0');
    for (const auto& [from, to] : stretches) {
        for (std::uint64_t at = from; at < to;) {
            const auto want =
                static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), to - at));
            const ssize_t n = ::pread(part, buffer.data(), want, static_cast<off_t>(at));
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                return box_io_error_with_context("couldn't read a part to cut it", errno);
            if (n == 0)
                break;
            const std::string_view read(buffer.data(), static_cast<std::size_t>(n));
            if (Status written = write_to_piece(own->fd.get(), read, piece); !written)
                return std::move(written).error();
            at += static_cast<std::uint64_t>(n);
            bytes += static_cast<std::uint64_t>(n);
            wrote(static_cast<std::uint64_t>(n));
        }
    }
    return bytes;
}

// The piece `number` of `part`, made from `stretches` of it after `head`.
Result<OpenedPart> make_part_piece(const PartsFolder& folder, const OpenedPart& part, int fd,
                                   std::size_t number, std::string_view head,
                                   const std::vector<PartBytes>& stretches,
                                   std::vector<fs::path>& made,
                                   const std::function<void(std::uint64_t)>& wrote)
{
    const fs::path piece = piece_path(part.beside, number);
    made.push_back(piece);
    auto written = write_piece(fd, piece, head, stretches, wrote);
    if (!written)
        return std::move(written).error();
    const std::string name = file_name_string(piece);
    OpenedPart made_piece;
    made_piece.name = name;
    made_piece.shown = folder.shown(name);
    made_piece.reach = folder.reach(name);
    made_piece.beside = made_piece.reach;
    made_piece.bytes = *written;
    return made_piece;
}

// The part's pieces written beside it in the held folder, each reached there by its name as the
// finish's other files are, or the part itself where its format holds throughout (or it can't be
// read: its copy says why) or where it is to be joined `whole`. A part whose map changes too often
// to be believed (kMostChanges) is one piece: the part without the maps that differ from the one
// most of it is sent under, so that it is read throughout with that one, as ffmpeg reads a part
// whose map holds. Each piece made is added to `made` at once.
// `told` hears how far the part is: half once it was read for changes, the rest as its pieces
// are written (all of it at once when it has no changes).
Result<std::vector<OpenedPart>> cut_part(const PartsFolder& folder, const OpenedPart& part,
                                         bool whole, std::vector<fs::path>& made,
                                         const PartCutProgress& told)
{
    if (whole || !part.file)
        return std::vector<OpenedPart>{part};
    const int fd = part.file->get();
    (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    const auto read = read_ts_changes(fd);
    if (!read || read->changes.empty())
        return std::vector<OpenedPart>{part};
    told(0.5);
    std::uint64_t written = 0;
    const auto wrote = [&written, &told,
                        whole_bytes = std::max<std::uint64_t>(part.bytes, 1)](std::uint64_t n) {
        written += n;
        told(0.5 +
             0.5 * std::min(1.0, static_cast<double>(written) / static_cast<double>(whole_bytes)));
    };
    const std::vector<TsChange>& changes = read->changes;
    constexpr std::uint64_t kEnd = std::numeric_limits<std::uint64_t>::max();
    if (changes.size() > kMostChanges) {
        log_warn("\"{}\" is read with the program map most of it is sent under: its format "
                 "changes {} times in it, more than the {} an encoder set up anew makes, so the "
                 "{} maps that differ from that one are taken to say nothing of its streams (the "
                 "first change: {})",
                 display_path(part.shown), changes.size(), kMostChanges, read->other_maps.size(),
                 changes.front().what);
        std::vector<PartBytes> stretches;
        std::uint64_t from = 0;
        for (const std::uint64_t map : read->other_maps) {
            stretches.emplace_back(from, map);
            from = map + kTsPacket;
        }
        stretches.emplace_back(from, kEnd);
        auto piece = make_part_piece(folder, part, fd, 1, {}, stretches, made, wrote);
        if (!piece)
            return std::move(piece).error();
        return std::vector<OpenedPart>{std::move(*piece)};
    }
    std::vector<OpenedPart> pieces;
    for (std::size_t i = 0; i <= changes.size(); ++i) {
        const std::uint64_t from = i == 0 ? 0 : changes[i - 1].byte;
        const std::string_view head = i == 0 ? std::string_view() : changes[i - 1].head;
        const std::uint64_t to = i < changes.size() ? changes[i].byte : kEnd;
        auto piece = make_part_piece(folder, part, fd, i + 1, head, {{from, to}}, made, wrote);
        if (!piece)
            return std::move(piece).error();
        if (i < changes.size())
            log_info("\"{}\" is read as pieces from byte {}: {}", display_path(part.shown),
                     changes[i].byte, changes[i].what);
        pieces.push_back(std::move(*piece));
    }
    return pieces;
}

// `whole`: the names of the parts joined as they are, whatever their changes. The hub hears how
// much of the parts' bytes the cut has been through (report_cut), a hundredth at least at a time.
Result<Pieces> cut_parts(const PartsFolder& folder, const std::vector<OpenedPart>& parts,
                         const std::vector<std::string>& whole, std::vector<fs::path>& made,
                         ProgressHub& hub)
{
    std::uint64_t total = 0;
    for (const auto& part : parts)
        total += std::max<std::uint64_t>(part.bytes, 1);
    std::uint64_t before = 0;
    double last_told = 0;
    Pieces pieces;
    for (const auto& part : parts) {
        const auto bytes = std::max<std::uint64_t>(part.bytes, 1);
        const PartCutProgress told = [&](double within) {
            const double p = (static_cast<double>(before) + within * static_cast<double>(bytes)) /
                             static_cast<double>(total);
            if (p - last_told >= 0.01 || within >= 1.0) {
                last_told = p;
                hub.report_cut(p);
            }
        };
        const bool as_it_is = std::find(whole.begin(), whole.end(), part.name) != whole.end();
        auto cut = cut_part(folder, part, as_it_is, made, told);
        if (!cut)
            return std::move(cut).error();
        told(1.0);
        before += bytes;
        pieces.files.insert(pieces.files.end(), cut->begin(), cut->end());
    }
    return pieces;
}

// Where piece `i` of `count` lies in its part, from the lengths of the pieces before it.
std::string where_in_part(std::size_t i, std::size_t count, double from, double to)
{
    if (i == 0)
        return fmt::format("up to {:.1f} s", to);
    if (i + 1 == count)
        return fmt::format("from {:.1f} s on", from);
    return fmt::format("from {:.1f} s to {:.1f} s", from, to);
}

// Each carried piece told as its part (make_from_parts).
void fold_pieces(Made& made)
{
    struct Group {
        fs::path part;
        std::vector<std::size_t> carried; // indexes in made.carried
        std::size_t pieces = 0;           // every piece, those left out too
    };
    std::vector<Group> groups;
    const auto group_of = [&groups](const fs::path& part) -> Group& {
        for (auto& group : groups)
            if (group.part == part)
                return group;
        groups.push_back(Group{part, {}, 0});
        return groups.back();
    };
    for (std::size_t i = 0; i < made.carried.size(); ++i)
        if (const auto part = part_of_piece(made.carried[i].path)) {
            Group& group = group_of(*part);
            group.carried.push_back(i);
            ++group.pieces;
        }
    std::vector<LeftOut> left_out;
    for (auto& gone : made.left_out) {
        const auto part = part_of_piece(gone.path);
        if (!part) {
            left_out.push_back(std::move(gone));
            continue;
        }
        Group& group = group_of(*part);
        ++group.pieces;
        if (group.carried.empty() &&
            std::none_of(left_out.begin(), left_out.end(),
                         [&](const LeftOut& l) { return l.path == *part; }))
            left_out.push_back(LeftOut{*part, std::move(gone.why)});
    }
    // A part some of whose pieces are carried isn't left out.
    std::erase_if(left_out, [&groups](const LeftOut& l) {
        return std::any_of(groups.begin(), groups.end(),
                           [&l](const Group& g) { return g.part == l.path && !g.carried.empty(); });
    });
    made.left_out = std::move(left_out);
    for (const auto& group : groups) {
        std::string converted;
        double at = 0;
        for (std::size_t k = 0; k < group.carried.size(); ++k) {
            const CarriedPart& piece = made.carried[group.carried[k]];
            const double length = piece.tally.length_secs.value_or(0);
            if (piece.converted) {
                if (!converted.empty())
                    converted += "; ";
                converted +=
                    fmt::format("{}: {}", where_in_part(k, group.carried.size(), at, at + length),
                                *piece.converted);
            }
            at += length;
        }
        for (const std::size_t i : group.carried) {
            made.carried[i].path = group.part;
            made.carried[i].converted =
                converted.empty() ? std::nullopt : std::optional<std::string>(converted);
        }
    }
}

Task<void> remove_pieces(std::vector<fs::path> pieces)
{
    auto work = [pieces = std::move(pieces)] {
        std::error_code ec;
        for (const auto& piece : pieces)
            fs::remove(piece, ec);
    };
    co_await blocking(std::move(work));
}

// The heads of the carried pieces read while they are there.
Task<Status> read_piece_heads(fs::path ffprobe, std::vector<CarriedPart>& carried)
{
    for (auto& piece : carried) {
        if (!part_of_piece(piece.path) || piece.tally.heads_read())
            continue;
        auto read = co_await read_part_heads(ffprobe, piece.read_at(), std::move(piece.tally), {},
                                             piece.path);
        if (!read)
            co_return std::move(read).error();
        piece.tally = std::move(*read);
    }
    co_return Status{};
}

// The parts whose pieces were left out of `made` though the part itself was cut: a piece that
// holds nothing a copy can carry where its map says it holds pictures or sound of a type (or the
// part read with the map most of it is sent under holds nothing).
std::vector<std::string> parts_with_pieces_left_out(const Made& made,
                                                    const std::vector<OpenedPart>& parts)
{
    std::vector<std::string> names;
    for (const auto& gone : made.left_out) {
        const auto part = part_of_piece(gone.path);
        if (!part)
            continue;
        for (const auto& whole : parts)
            if (whole.shown == *part &&
                std::find(names.begin(), names.end(), whole.name) == names.end()) {
                log_warn("\"{}\" is joined as it is: its piece \"{}\" holds nothing a copy can "
                         "carry ({}), so its program map doesn't say what its streams hold, "
                         "and ffmpeg's reading of the whole part loses less",
                         display_path(whole.shown), display_path(gone.path), gone.why);
                names.push_back(whole.name);
            }
    }
    return names;
}

} // namespace

Task<Made> make_from_parts(fs::path ffmpeg, fs::path ffprobe, std::vector<OpenedPart> parts,
                           PartsFolder folder, fs::path converting, double recorded_secs,
                           std::shared_ptr<ProgressHub> hub)
{
    // A part one of whose pieces holds nothing is cut no more, and the join is made again: never
    // less than a plain copy of the part keeps.
    std::vector<std::string> whole;
    for (;;) {
        auto made_pieces = std::make_shared<std::vector<fs::path>>();
        auto cut = [folder, parts, whole, made_pieces, hub] {
            return cut_parts(folder, parts, whole, *made_pieces, *hub);
        };
        Result<Pieces> pieces = co_await blocking(std::move(cut));
        hub->cut_done();
        if (!pieces) {
            co_await remove_pieces(*made_pieces);
            co_return Made{std::move(pieces).error()};
        }
        if (made_pieces->empty()) {
            if (parts.size() == 1)
                co_return co_await remux_part(std::move(ffmpeg), std::move(ffprobe), parts.front(),
                                              std::move(converting), recorded_secs, std::move(hub));
            co_return co_await clean_and_join(std::move(ffmpeg), std::move(ffprobe),
                                              std::move(parts), folder.reach(),
                                              std::move(converting), recorded_secs, std::move(hub));
        }
        auto joining = clean_and_join(ffmpeg, ffprobe, pieces->files, folder.reach(), converting,
                                      recorded_secs, hub);
        Made made = co_await std::move(joining);
        if (const auto more = parts_with_pieces_left_out(made, parts); !more.empty()) {
            co_await remove_pieces(*made_pieces);
            whole.insert(whole.end(), more.begin(), more.end());
            continue;
        }
        if (made.status) {
            Status heads = co_await read_piece_heads(ffprobe, made.carried);
            if (!heads) {
                Made failed{std::move(heads).error()};
                failed.uncounted = true;
                made = std::move(failed);
            }
        }
        fold_pieces(made);
        co_await remove_pieces(*made_pieces);
        co_return made;
    }
}

} // namespace kavre::finishing
