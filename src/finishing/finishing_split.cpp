#include "finishing/finishing_split.hpp"

#include "app/files.hpp"
#include "app/log.hpp"
#include "finishing/finishing_formats.hpp"
#include "finishing/finishing_tally.hpp"
#include "library/finishing_files.hpp"
#include "library/names.hpp"
#include "os/spawn.hpp"
#include "tools/ts_changes.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fmt/format.h>
#include <limits>
#include <string_view>
#include <system_error>
#include <utility>

namespace kavre::finishing {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kCopyBytes = 1 << 20;

// Every part in order, a part cut at its changes replaced by its pieces.
struct Pieces {
    std::vector<OpenedPart> files;
};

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

// `head`, then the part's bytes [from, to) (to its end at most), into a file of this finish's
// own at `piece`.
Status write_piece(int part, const fs::path& piece, std::string_view head, std::uint64_t from,
                   std::uint64_t to)
{
    auto own = open_own_file(piece);
    if (!own)
        return std::move(own).error();
    if (Status written = write_to_piece(own->fd.get(), head, piece); !written)
        return written;
    std::string buffer(kCopyBytes, '\0');
    for (std::uint64_t at = from; at < to;) {
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), to - at));
        const ssize_t n = ::pread(part, buffer.data(), want, static_cast<off_t>(at));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return box_io_error_with_context("couldn't read a part to cut it", errno);
        if (n == 0)
            break;
        const std::string_view read(buffer.data(), static_cast<std::size_t>(n));
        if (Status written = write_to_piece(own->fd.get(), read, piece); !written)
            return written;
        at += static_cast<std::uint64_t>(n);
    }
    return {};
}

// The part's pieces written beside it in the held folder, each opened there as a part is, or the
// part itself where its format holds throughout (or it can't be read: its copy says why). Each
// piece made is added to `made` at once.
Result<std::vector<OpenedPart>> cut_part(const PartsFolder& folder, const OpenedPart& part,
                                         std::vector<fs::path>& made)
{
    const int fd = part.file->get();
    (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    const auto changes = read_ts_changes(fd);
    if (!changes || changes->empty())
        return std::vector<OpenedPart>{part};
    std::vector<OpenedPart> pieces;
    for (std::size_t i = 0; i <= changes->size(); ++i) {
        const fs::path piece = piece_path(part.beside, i + 1);
        made.push_back(piece);
        const std::uint64_t from = i == 0 ? 0 : (*changes)[i - 1].byte;
        const std::string_view head = i == 0 ? std::string_view() : (*changes)[i - 1].head;
        const std::uint64_t to =
            i < changes->size() ? (*changes)[i].byte : std::numeric_limits<std::uint64_t>::max();
        if (Status written = write_piece(fd, piece, head, from, to); !written)
            return std::move(written).error();
        if (i < changes->size())
            log_info("\"{}\" is read as pieces from byte {}: {}", display_path(part.shown),
                     (*changes)[i].byte, (*changes)[i].what);
        PartOpening opened = open_part(folder, file_name_string(piece));
        if (opened.kind != PartOpening::Opened || !opened.part)
            return box_formatted_error(
                fmt::format("couldn't open the piece \"{}\" it made",
                            display_path(folder.shown(file_name_string(piece)))));
        pieces.push_back(std::move(*opened.part));
    }
    return pieces;
}

Result<Pieces> cut_parts(const PartsFolder& folder, const std::vector<OpenedPart>& parts,
                         std::vector<fs::path>& made)
{
    Pieces pieces;
    for (const auto& part : parts) {
        auto cut = cut_part(folder, part, made);
        if (!cut)
            return std::move(cut).error();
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

} // namespace

Task<Made> make_from_parts(fs::path ffmpeg, fs::path ffprobe, std::vector<OpenedPart> parts,
                           PartsFolder folder, fs::path converting, double recorded_secs,
                           std::shared_ptr<ProgressHub> hub)
{
    auto made_pieces = std::make_shared<std::vector<fs::path>>();
    auto cut = [folder, parts, made_pieces] { return cut_parts(folder, parts, *made_pieces); };
    Result<Pieces> pieces = co_await blocking(std::move(cut));
    if (!pieces) {
        co_await remove_pieces(*made_pieces);
        co_return Made{std::move(pieces).error()};
    }
    if (made_pieces->empty()) {
        if (parts.size() == 1)
            co_return co_await remux_part(std::move(ffmpeg), std::move(ffprobe), parts.front(),
                                          std::move(converting), recorded_secs, std::move(hub));
        co_return co_await clean_and_join(std::move(ffmpeg), std::move(ffprobe), std::move(parts),
                                          folder.reach(), std::move(converting), recorded_secs,
                                          std::move(hub));
    }
    auto joining = clean_and_join(ffmpeg, ffprobe, pieces->files, folder.reach(), converting,
                                  recorded_secs, std::move(hub));
    Made made = co_await std::move(joining);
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

} // namespace kavre::finishing
