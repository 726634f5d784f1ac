#pragma once
// Unpacking the downloaded tool archives into the staging folder, safely: nothing is written
// outside the destination, no devices, FIFOs or owners are made, modes lose setuid, setgid and
// sticky bits, and links stay inside the tree. Both unpackers block: run them on the blocking
// pool. They are streamed (memory stays flat whatever the archive's size).

#include "app/error.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace kavre {

// An ffmpeg archive member larger than this is refused rather than written.
inline constexpr std::uint64_t kMaxFfmpegMemberBytes = 1ull << 30;
// A member path with more parts than this is refused.
inline constexpr std::size_t kMaxArchiveDepth = 256;

// What one archive may cost. Every member's declared size counts against `max_total_bytes`
// when its header is read, whether the member is then written or skipped, so no member is
// decoded past the budget; data beyond a declared size (or without one) counts as it is
// written. More gives "archive unpacks to more than N MiB", more members "archive has more than
// N members". The xz decoder may use `xz_memory_limit` at most (a header can claim a dictionary
// of gigabytes): "the xz data needs more than N MiB of memory to unpack".
struct UnpackLimits {
    std::uint64_t max_total_bytes = 2ull << 30;
    std::uint64_t max_members = 100'000;
    std::uint64_t xz_memory_limit = 256ull << 20;
};

// Unpacks a whole gzip-compressed tar into `destination` (created with its parents once the
// archive opens), in member order:
// - a leading "/" is dropped, "." parts are ignored, and a member with a ".." part is skipped;
// - files are replaced, folders made as needed, every path resolved beneath the destination
//   (a member whose folder leads outside through a link ends the unpack with an error);
// - symbolic links must be relative and lead to a place inside the tree, hard links must name a
//   member inside it; any other link ends the unpack with an error;
// - a member path (or hard-link target) of more than kMaxArchiveDepth parts ends the unpack;
// - devices, FIFOs and sockets are skipped; owners are never restored; modes are masked to 0755
//   and then by the user's umask (folders keep their owner's rwx so the tree can be replaced
//   later), and folder modes are applied last, deepest first;
// - `limits` bound the bytes and members.
// Failures are I/O errors; the reader's failures read "failed to iterate over archive" with its
// reason after it. On any failure the destination is removed again.
[[nodiscard]] Status unpack_tar_gz(std::filesystem::path archive, std::filesystem::path destination,
                                   UnpackLimits limits = {});

// Takes the ffmpeg and ffprobe programs out of an ffmpeg release archive (a path ending in
// ".zip" is a zip, anything else an xz-compressed tar) and writes them flat into `destination`
// (created first) as "ffmpeg" and "ffprobe" with mode 0755 (less the user's umask). The
// members must be regular files of at most `max_member_bytes`; they are streamed to disk.
// Exactly one of each must be there: a second gives "ffmpeg archive has more than one NAME",
// a missing one "ffmpeg archive didn't contain ffmpeg and ffprobe". The skipped members count
// against `limits` too. On any failure the destination is removed again.
[[nodiscard]] Status unpack_ffmpeg_archive(std::filesystem::path archive,
                                           std::filesystem::path destination,
                                           std::uint64_t max_member_bytes = kMaxFfmpegMemberBytes,
                                           UnpackLimits limits = {});

// The name an archive member is written under: "ffmpeg" for ".../bin/.../ffmpeg" or
// "ffmpeg.exe", "ffprobe" likewise; nullopt for everything else. The path must contain "/bin/"
// and its last part must match exactly (case counts).
[[nodiscard]] std::optional<std::string_view> ffmpeg_archive_member(std::string_view member);

} // namespace kavre
