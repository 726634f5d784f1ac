/*
 * Creates, identifies, flushes and fingerprints files by working on open descriptors wherever it
 * can, so that a check and the use after it concern the same file even if the name changes hands.
 * The three creating functions share one helper and differ in what they keep: the descriptor, the
 * identity, or neither once the text is written. The identity is what a later is_own_file call
 * compares with the name. Reading goes through open_regular, which refuses anything but a regular
 * file before a byte is read.
 */
#include "library/finishing_files.hpp"

#include "app/files.hpp"
#include "os/file_blocks.hpp"
#include "os/spawn.hpp"
#include "tools/mp4_boxes.hpp"
#include "tools/sha256.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

namespace kavre::finishing {

namespace fs = std::filesystem;

namespace {

struct CreatedFile {
    os::UniqueFd fd;
    OwnFile identity;
};

Result<CreatedFile> create_and_open(const fs::path& path)
{
    auto file = create_fresh_file(path, 0, 0666);
    if (!file)
        return std::move(file).error();
    struct stat st {};
    // Asked of the descriptor, not the path, so the device and inode are those of the file just
    // created whatever now stands at the name.
    if (::fstat(file->get(), &st) != 0)
        return box_io_error(errno);
    return CreatedFile{std::move(*file), OwnFile{st.st_dev, st.st_ino}};
}

} // namespace

Result<OpenOwnFile> open_own_file(const fs::path& path)
{
    auto created = create_and_open(path);
    if (!created)
        return std::move(created).error();
    return OpenOwnFile{std::move(created->fd), created->identity};
}

Result<OwnFile> create_own_file(const fs::path& path)
{
    auto created = create_and_open(path);
    if (!created)
        return std::move(created).error();
    // Only the identity leaves; the descriptor stays behind in the local result, so a caller that
    // wants to write through it needs open_own_file.
    return created->identity;
}

bool is_own_file(const fs::path& path, OwnFile file)
{
    struct stat st {};
    // A name that can't be looked at gives false, just like another file. Device and inode are
    // compared together because an inode number is unique only within one file system.
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_dev == file.device &&
           st.st_ino == file.inode;
}

Status write_own_file(const fs::path& path, std::string_view text)
{
    // Written through the descriptor that made the file, so nothing put at the name since is.
    auto created = create_and_open(path);
    if (!created)
        return std::move(created).error();
    return write_all(created->fd.get(), text);
}

EntryKind entry_kind(const fs::path& path)
{
    struct stat st {};
    // Only a missing entry, or a path that runs through something other than a folder, counts as
    // None. A different error, such as EACCES, gives Other, so a name that couldn't be examined
    // isn't taken for a free one.
    if (::lstat(path.c_str(), &st) != 0)
        return errno == ENOENT || errno == ENOTDIR ? EntryKind::None : EntryKind::Other;
    if (S_ISLNK(st.st_mode))
        return EntryKind::Link;
    return S_ISREG(st.st_mode) ? EntryKind::Regular : EntryKind::Other;
}

namespace {

// The regular file at `path` opened for reading, and what it is, without following a link; a
// FIFO put at the name is refused, not waited on (O_NONBLOCK).
Result<os::UniqueFd> open_regular(const fs::path& path, struct stat& st)
{
    os::UniqueFd file{::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK)};
    if (!file.valid())
        return box_io_error(errno);
    if (::fstat(file.get(), &st) != 0)
        return box_io_error(errno);
    if (!S_ISREG(st.st_mode))
        return box_io_error(EINVAL);
    return file;
}

} // namespace

Status flush_file(const fs::path& path)
{
    struct stat st {};
    auto file = open_regular(path, st);
    if (!file)
        return std::move(file).error();
    // A descriptor opened for reading is enough, since fsync flushes the file's data and not just
    // what was written through this descriptor.
    if (::fsync(file->get()) != 0)
        return box_io_error(errno);
    return {};
}

Status flush_folder_of(const fs::path& path)
{
    // A bare name such as "video.mp4" has an empty parent path, which open would refuse; it stands
    // for the current folder.
    fs::path folder = path.parent_path();
    if (folder.empty())
        folder = ".";
    os::UniqueFd dir{::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (!dir.valid())
        return box_io_error(errno);
    if (::fsync(dir.get()) != 0)
        return box_io_error(errno);
    return {};
}

Result<MadeVideo> describe_made_video(const fs::path& path, std::optional<std::uint64_t> size)
{
    // Top-level boxes looked at, and the bytes read at a time: a finished video has a handful.
    constexpr int kMostTopLevelBoxes = 4096;
    constexpr std::size_t kHashedAtOnce = 1 << 20;
    struct stat st {};
    auto opened = open_regular(path, st);
    if (!opened)
        return std::move(opened).error();
    const os::UniqueFd file = std::move(*opened);
    MadeVideo made;
    made.size_bytes = static_cast<std::uint64_t>(st.st_size);
    // The cheap answer for a caller that knows the expected size: index_sha256 stays as MadeVideo
    // sets it by default.
    if (size && *size != made.size_bytes)
        return made;
    Sha256 digest;
    bool indexed = false;
    std::string chunk;
    std::uint64_t at = 0;
    // Steps from box to box by their sizes: with a 32-byte first box and a 1000-byte second one,
    // heads are read at 0, 32 and 1032. The cap bounds the work on a file made of countless tiny
    // boxes.
    for (int n = 0; n < kMostTopLevelBoxes && at < made.size_bytes; ++n) {
        char head[16];
        // 16 bytes hold the longest basic box head: a 4-byte size, a 4-byte type and an 8-byte
        // large size. Close to the end of the file fewer are asked for, so the read never runs
        // past it.
        const auto wanted =
            static_cast<std::size_t>(std::min<std::uint64_t>(made.size_bytes - at, sizeof head));
        if (const int err = os::read_all_at(file.get(), head, wanted, at); err != 0)
            return box_io_error(err);
        const auto box = mp4_box_head(std::string_view(head, wanted), made.size_bytes - at);
        if (!box)
            break;
        // The header carries the media data's size, so a change in that size alters the hash
        // though the media bytes are skipped.
        if (box->type == "mdat") {
            digest.update(std::string_view(head, static_cast<std::size_t>(box->header)));
        } else {
            indexed = indexed || box->type == "moov";
            // Starts again at the box's first byte, so its head is hashed here once with the rest.
            // A box of 2.5 MiB goes through as 1, 1 and 0.5 MiB, which keeps memory small however
            // large the index is.
            for (std::uint64_t done = 0; done < box->size;) {
                chunk.resize(static_cast<std::size_t>(
                    std::min<std::uint64_t>(box->size - done, kHashedAtOnce)));
                if (const int err =
                        os::read_all_at(file.get(), chunk.data(), chunk.size(), at + done);
                    err != 0)
                    return box_io_error(err);
                digest.update(chunk);
                done += chunk.size();
            }
        }
        at += box->size;
    }
    // Checked after the whole walk because "moov" may stand before or after the media data.
    if (!indexed)
        return box_text_error("no index (\"moov\") in the file");
    made.index_sha256 = digest.finish_hex();
    return made;
}

} // namespace kavre::finishing
