#pragma once
// Unpacking the downloaded tool archives into the staging folder, safely: nothing is written
// outside the destination, no devices, FIFOs or owners are made, modes lose setuid, setgid and
// sticky bits, and links stay inside the tree. Both unpackers block: run them on the blocking
// pool. They are streamed (memory stays flat whatever the archive's size).

#include "app/error.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace kavre {

// An ffmpeg archive member larger than this is refused rather than written.
inline constexpr std::uint64_t kMaxFfmpegMemberBytes = 1ull << 30;

// Unpacks a whole gzip-compressed tar into `destination` (created with its parents once the
// archive opens), in member order:
// - a leading "/" is dropped, "." parts are ignored, and a member with a ".." part is skipped;
// - files are replaced, folders made as needed, every path resolved beneath the destination
//   (a member whose folder leads outside through a link ends the unpack with an error);
// - symbolic links must be relative and lead to a place inside the tree, hard links must name a
//   member inside it; any other link ends the unpack with an error;
// - devices, FIFOs and sockets are skipped; owners are never restored; modes are masked to 0777
//   (folders keep their owner's rwx so the tree can be replaced later), and folder modes are
//   applied last, deepest first.
// Failures are I/O errors; the reader's failures read "failed to iterate over archive" with its
// reason after it.
[[nodiscard]] Status unpack_tar_gz(std::filesystem::path archive,
                                   std::filesystem::path destination);

// Takes the ffmpeg and ffprobe programs out of an ffmpeg release archive (a path ending in
// ".zip" is a zip, anything else an xz-compressed tar) and writes them flat into `destination`
// (created first) as "ffmpeg" and "ffprobe" with mode 0755. The members must be regular files of
// at most `max_member_bytes`; they are streamed to disk. Exactly two members must be written,
// else "ffmpeg archive didn't contain ffmpeg and ffprobe". Files written before a failure stay.
[[nodiscard]] Status unpack_ffmpeg_archive(std::filesystem::path archive,
                                           std::filesystem::path destination,
                                           std::uint64_t max_member_bytes = kMaxFfmpegMemberBytes);

// The name an archive member is written under: "ffmpeg" for ".../bin/.../ffmpeg" or
// "ffmpeg.exe", "ffprobe" likewise; nullopt for everything else. The path must contain "/bin/"
// and its last part must match exactly (case counts).
[[nodiscard]] std::optional<std::string_view> ffmpeg_archive_member(std::string_view member);

} // namespace kavre
