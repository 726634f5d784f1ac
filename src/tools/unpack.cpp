// The two unpackers. Every path of the tar.gz unpack is resolved beneath the destination by the
// kernel (openat2 with RESOLVE_BENEATH), so neither "..", nor absolute links, nor links planted
// by earlier members can lead a write outside it; where openat2 is missing, folders are walked
// one part at a time without following any link.

#include "tools/unpack.hpp"

#include "app/log.hpp"
#include "tools/archive_io.hpp"
#include "tools/folder_swap.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

namespace kavre {

namespace {

using archive_io::Fd;
using archive_io::Format;
using archive_io::Reader;
using Parts = std::vector<std::string>;

// The member's path as parts, with "" and "." parts dropped (so a leading "/" goes);
// nullopt when a ".." part makes it unsafe.
std::optional<Parts> safe_parts(std::string_view path)
{
    // "/a/./b//c" gives a, b, c. The parts hold no slash, so each can be handed to a system call
    // as one name.
    Parts parts;
    while (!path.empty()) {
        const std::size_t slash = path.find('/');
        const std::string_view part = path.substr(0, slash);
        // Without another slash the rest becomes empty, which ends the loop after this part.
        path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
        if (part.empty() || part == ".")
            continue;
        if (part == "..")
            return std::nullopt;
        parts.emplace_back(part);
    }
    return parts;
}

// Joins the first `count` parts, which must not exceed the parts there are; a count of 0 gives an
// empty string.
std::string join(const Parts& parts, std::size_t count)
{
    std::string out;
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0)
            out += '/';
        out += parts[i];
    }
    return out;
}

// A relative link target that goes up only at its start, and no further than the link's own
// folder depth, stays inside the tree. "a/.." forms are refused: through a link named "a" they
// could climb anywhere.
bool link_target_inside(const Parts& link, std::string_view target)
{
    if (target.empty() || target.front() == '/')
        return false;
    // The link's own name is no folder, hence the minus one; `link` must hold at least one part,
    // which add() sees to. For a/b/l the depth is 2, so "../../x" passes and "../../../x" is
    // refused.
    std::size_t depth = link.size() - 1;
    bool climbing = true;
    while (!target.empty()) {
        const std::size_t slash = target.find('/');
        const std::string_view part = target.substr(0, slash);
        target = slash == std::string_view::npos ? std::string_view() : target.substr(slash + 1);
        if (part.empty() || part == ".")
            continue;
        if (part == "..") {
            if (!climbing || depth == 0)
                return false;
            --depth;
            continue;
        }
        // From the first real name on, a further ".." is refused even if the depth would allow it.
        climbing = false;
    }
    return true;
}

// The process's umask, read without changing it (umask(2) can only set it, which would race
// with other threads creating files); 022 when /proc doesn't tell.
mode_t current_umask()
{
    std::ifstream status("/proc/self/status");
    // The value is octal text, so it is parsed in base 8; stoul skips the blank space after the
    // colon.
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("Umask:"))
            return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8) & 0777);
    return 022;
}

// A member's mode as written: at most rwxr-xr-x, less the umask.
mode_t written_mode(unsigned archive_mode, mode_t umask)
{
    // The mask also drops the set-user-ID, set-group-ID and sticky bits. With a umask of 077, an
    // archived 0777 becomes 0755 and then 0700.
    return static_cast<mode_t>(archive_mode & 0755) & ~umask;
}

// Shared by add() for the member's own path and by add_hard_link() for the path it points to; the
// limit also bounds the recursion in folder().
AppError too_deep(std::string_view member)
{
    return box_formatted_error(
        fmt::format("archive member {} lies deeper than {} folders", member, kMaxArchiveDepth));
}

// Whether this kernel offers openat2 (Linux 5.6; some sandboxes filter it out).
bool have_openat2(int root)
{
    // The probe runs once per process, on the first caller's root, and the answer is kept for
    // every later call.
    static const bool available = [root] {
        open_how how{};
        how.flags = O_PATH | O_CLOEXEC;
        how.resolve = RESOLVE_BENEATH;
        const long fd = ::syscall(SYS_openat2, root, ".", &how, sizeof how);
        if (fd >= 0) {
            ::close(static_cast<int>(fd));
            return true;
        }
        // Other errors come from a kernel that knows the call, so they count as available and show
        // up again at the real open.
        return errno != ENOSYS && errno != EPERM;
    }();
    return available;
}

// Opens `relative` below `root` with no step of its resolution leaving the root. Returns -1
// with errno set: EXDEV (or ELOOP) for a path that leads outside.
int open_beneath(int root, const std::string& relative, int flags)
{
    if (have_openat2(root)) {
        // The structure is zeroed because openat2 refuses a mode without a creating flag, and
        // callers here pass none.
        open_how how{};
        how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
        how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
        long fd = 0;
        // Under RESOLVE_BENEATH the kernel answers EAGAIN when a rename or mount elsewhere kept it
        // from proving that a ".." stayed inside; trying again is the documented way on.
        do {
            fd = ::syscall(SYS_openat2, root, relative.c_str(), &how, sizeof how);
        } while (fd < 0 && errno == EAGAIN);
        return static_cast<int>(fd);
    }
    // Part by part, following no link at all: stricter than the kernel's rule, never looser.
    Fd current(::dup(root));
    std::string_view rest = relative;
    while (current.valid()) {
        const std::size_t slash = rest.find('/');
        const std::string part(rest.substr(0, slash));
        const bool last = slash == std::string_view::npos;
        // The steps before the last one only need a handle to walk from, so they open as O_PATH;
        // the caller's flags apply to the last part alone.
        const int step_flags = last ? flags : O_PATH | O_DIRECTORY;
        const int fd = ::openat(current.get(), part.c_str(), step_flags | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            // A link in the middle of the path fails with ENOTDIR, because O_DIRECTORY meets the
            // link itself; a plain file there looks the same. Both are reported as EXDEV, which
            // callers read as leading outside. At the last part ENOTDIR is kept as it is.
            if (errno == ELOOP || (errno == ENOTDIR && !last))
                errno = EXDEV;
            return -1;
        }
        if (last)
            return fd;
        current = Fd(fd);
        rest = rest.substr(slash + 1);
    }
    // Reached when the root couldn't be duplicated; errno is then the one dup left.
    return -1;
}

// Writes one tar archive's members below the destination folder.
class TreeWriter {
public:
    // The reader is held by reference and must outlive the writer: add_file() pulls the member's
    // data from it, so add() has to run while that entry is the current one. finish() comes once,
    // after the last add().
    TreeWriter(Reader& reader, Fd root) : reader_(reader), root_(std::move(root)) {}

    Status add(archive_entry* entry)
    {
        const std::string path = archive_io::member_path(entry);
        const std::optional<Parts> parts = safe_parts(path);
        if (!parts)
            return {}; // a ".." part: skipped
        if (parts->empty())
            return {}; // the destination itself
        if (parts->size() > kMaxArchiveDepth)
            return too_deep(path);
        // Asked before the file type, since a tar hard link names an earlier member instead of
        // carrying a type of its own to go by.
        if (const char* target = archive_entry_hardlink(entry))
            return add_hard_link(path, *parts, archive_io::name_text(target));
        switch (archive_entry_filetype(entry)) {
        case AE_IFREG:
            return add_file(path, *parts, entry);
        case AE_IFDIR:
            return add_folder(path, *parts, entry);
        case AE_IFLNK: {
            const char* target = archive_entry_symlink(entry);
            // A missing target becomes an empty one, which link_target_inside() refuses.
            return add_symlink(path, *parts, target ? target : "");
        }
        default:
            log_warn("tools: skipped archive member {}: not a file, folder or link", path);
            return {};
        }
    }

    // Applies the folder modes, deepest path first, and checks with the kernel that every link
    // resolves inside the tree.
    Status finish()
    {
        // A parent's path is a prefix of its children's and so compares smaller; descending order
        // puts "a/b" ahead of "a", and a folder's mode is set after those of the folders in it.
        std::sort(folder_modes_.begin(), folder_modes_.end(),
                  [](const auto& a, const auto& b) { return a.first > b.first; });
        for (const auto& [relative, mode] : folder_modes_) {
            // Opened for reading rather than with O_PATH, because fchmod refuses an O_PATH
            // descriptor.
            Fd folder(open_beneath(root_.get(), relative, O_RDONLY | O_DIRECTORY));
            if (!folder.valid() || ::fchmod(folder.get(), mode) != 0)
                return box_io_error(errno).context("unpacking " + relative);
        }
        // The part-by-part walk refuses links in the middle of a path, even those that stay
        // inside, so it can't serve for this check. The test of the target's text in add_symlink()
        // then has to do.
        if (!have_openat2(root_.get()))
            return {};
        for (const auto& relative : links_) {
            Fd resolved(open_beneath(root_.get(), relative, O_PATH));
            // A link whose target doesn't exist is let through: ENOENT isn't a way out. Links that
            // lead round in a circle end in ELOOP and fail the unpack.
            if (!resolved.valid() && (errno == EXDEV || errno == ELOOP))
                return outside(relative);
        }
        return {};
    }

private:
    static AppError outside(std::string_view member)
    {
        return box_formatted_error(
            fmt::format("archive member {} leads outside the destination", member));
    }

    static AppError write_error(std::string_view member, int code)
    {
        return box_io_error(code).context(fmt::format("unpacking {}", member));
    }

    // The folder holding parts[0..count), made with its missing parents.
    Result<Fd> folder(std::string_view member, const Parts& parts, std::size_t count)
    {
        // A duplicate, so that the caller can own and close what it gets without closing root_.
        if (count == 0)
            return Fd(::dup(root_.get()));
        const std::string relative = join(parts, count);
        // The whole path is tried first, so a folder that exists costs one open. With only "a"
        // there, "a/b/c" fails, "a/b" fails, "a" opens, and the calls then make b and c on the way
        // back.
        Fd fd(open_beneath(root_.get(), relative, O_PATH | O_DIRECTORY));
        if (fd.valid())
            return fd;
        if (errno == EXDEV || errno == ELOOP)
            return outside(member);
        // Only a missing folder is worth making; a file in the way, for example, ends here and
        // add_folder() deals with it.
        if (errno != ENOENT)
            return write_error(member, errno);
        Result<Fd> parent = folder(member, parts, count - 1);
        if (!parent)
            return std::move(parent).error();
        // EEXIST is no failure yet: the open that follows decides whether what stands there can be
        // used as a folder.
        if (::mkdirat(parent->get(), parts[count - 1].c_str(), 0755) != 0 && errno != EEXIST)
            return write_error(member, errno);
        // Opened again from the root, not from the parent, so that the full path passes the same
        // resolution rules as any other.
        fd = Fd(open_beneath(root_.get(), relative, O_PATH | O_DIRECTORY));
        if (!fd.valid())
            return errno == EXDEV || errno == ELOOP ? outside(member) : write_error(member, errno);
        return fd;
    }

    // Removes whatever stands at the name, except a folder.
    static Status clear(int parent, const std::string& name, std::string_view member)
    {
        // Without AT_REMOVEDIR a folder isn't removed and the call fails, which ends the unpack. A
        // symbolic link is removed itself, never what it points to.
        if (::unlinkat(parent, name.c_str(), 0) != 0 && errno != ENOENT)
            return write_error(member, errno);
        return {};
    }

    Status add_file(std::string_view member, const Parts& parts, archive_entry* entry)
    {
        Result<Fd> parent = folder(member, parts, parts.size() - 1);
        if (!parent)
            return std::move(parent).error();
        const std::string& name = parts.back();
        // The old name is removed instead of the file being truncated: another hard link to it
        // keeps its contents, and O_EXCL below can insist on a new file.
        if (Status st = clear(parent->get(), name, member); !st)
            return st;
        // Nobody but the owner can open the file while it is being filled; its final mode is set
        // once the data is complete.
        Fd file(::openat(parent->get(), name.c_str(),
                         O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!file.valid())
            return write_error(member, errno);
        // UINT64_MAX sets no bound for a single member here; the unpack's limits were handed to
        // the reader.
        if (Status st = archive_io::copy_member_data(reader_, entry, file.get(), UINT64_MAX, {});
            !st)
            return std::move(st).error().context(fmt::format("unpacking {}", member));
        const mode_t mode = written_mode(archive_entry_perm(entry), umask_);
        // fchmod isn't subject to the umask, which is why written_mode() has already taken it off.
        if (::fchmod(file.get(), mode) != 0)
            return write_error(member, errno);
        // The archive's times keep the runtime's compiled modules valid.
        if (archive_entry_mtime_is_set(entry)) {
            // Set after the data, since each write would move the modification time again;
            // UTIME_OMIT leaves the access time alone.
            const timespec times[2] = {
                {0, UTIME_OMIT}, {archive_entry_mtime(entry), archive_entry_mtime_nsec(entry)}};
            ::futimens(file.get(), times);
        }
        // Closed by hand because some file systems report a failed write only at close, and the
        // member would otherwise count as written.
        if (Status st = file.close(); !st)
            return std::move(st).error().context(fmt::format("unpacking {}", member));
        return {};
    }

    Status add_folder(std::string_view member, const Parts& parts, archive_entry* entry)
    {
        // Succeeds for a folder that already exists too, so a folder listed after its own files,
        // or listed twice, is no error.
        Result<Fd> made = folder(member, parts, parts.size());
        if (!made) {
            // A file or link in the way is replaced by the folder.
            Result<Fd> parent = folder(member, parts, parts.size() - 1);
            if (!parent)
                return std::move(parent).error();
            if (Status st = clear(parent->get(), parts.back(), member); !st)
                return st;
            // The second try finds the name free. Had the obstacle been a higher part of the path,
            // the parent lookup above would already have failed.
            made = folder(member, parts, parts.size());
            if (!made)
                return std::move(made).error();
        }
        // The owner keeps rwx, so that a later update can replace the tree.
        const mode_t mode = written_mode(archive_entry_perm(entry), umask_) | 0700;
        // Only recorded here and applied by finish(); until then the folder has the mode mkdirat
        // gave it. An archived 0555 under umask 022 ends as 0755, because the owner's bits are
        // added back.
        folder_modes_.emplace_back(join(parts, parts.size()), mode);
        return {};
    }

    Status add_symlink(std::string_view member, const Parts& parts, std::string_view target)
    {
        // Checked on the text alone and before anything is removed, so a refused link leaves the
        // name as it was.
        if (!link_target_inside(parts, target))
            return outside(member);
        Result<Fd> parent = folder(member, parts, parts.size() - 1);
        if (!parent)
            return std::move(parent).error();
        const std::string& name = parts.back();
        if (Status st = clear(parent->get(), name, member); !st)
            return st;
        if (::symlinkat(std::string(target).c_str(), parent->get(), name.c_str()) != 0)
            return write_error(member, errno);
        // The target may be a later member or run through other links, so where it really leads
        // can be told only in finish().
        links_.push_back(join(parts, parts.size()));
        return {};
    }

    Status add_hard_link(std::string_view member, const Parts& parts, std::string_view target)
    {
        // In a tar file a hard link's target is a member path counted from the archive's top, not
        // from the link's folder, so it goes through the same splitting as a member's path.
        const std::optional<Parts> to = safe_parts(target);
        // A member with a ".." in its own path is skipped, but a link that points to such a path
        // fails the unpack.
        if (!to || to->empty())
            return outside(member);
        if (to->size() > kMaxArchiveDepth)
            return too_deep(member);
        // This lookup makes missing folders as well; a target that was never unpacked is then
        // caught by fstatat.
        Result<Fd> from_folder = folder(member, *to, to->size() - 1);
        if (!from_folder)
            return std::move(from_folder).error();
        struct stat st {};
        // Looks at the name itself, so a symbolic link shows as a link and is turned away by the
        // next check.
        if (::fstatat(from_folder->get(), to->back().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            return write_error(member, errno);
        if (!S_ISREG(st.st_mode)) // a hard link to a symbolic link would move that link
            return outside(member);
        Result<Fd> parent = folder(member, parts, parts.size() - 1);
        if (!parent)
            return std::move(parent).error();
        if (Status cleared = clear(parent->get(), parts.back(), member); !cleared)
            return cleared;
        // With flags 0 linkat doesn't follow a link at the source name. Mode and times are shared
        // with the first name, so there is nothing more to set.
        if (::linkat(from_folder->get(), to->back().c_str(), parent->get(), parts.back().c_str(),
                     0) != 0)
            return write_error(member, errno);
        return {};
    }

    Reader& reader_;
    Fd root_;
    // Read once per writer; every file and folder mode of the unpack uses this value.
    mode_t umask_ = current_umask();
    // Path below the root and final mode of each folder the archive lists; parents made only on
    // the way to a member aren't in it.
    std::vector<std::pair<std::string, mode_t>> folder_modes_;
    // Paths below the root of the symbolic links made, for finish() to resolve.
    std::vector<std::string> links_;
};

Status create_folder(const std::filesystem::path& folder)
{
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    // The return value is no guide, being false for a folder that was already there; only the
    // error code tells a failure.
    if (ec)
        return box_io_error(ec);
    return {};
}

} // namespace

namespace {

// Removes what a failed unpack left, keeping the failure.
Status cleared_on_failure(Status st, const std::filesystem::path& destination)
{
    // The whole destination goes, including what it held before the unpack, even when the archive
    // couldn't be opened. A failed removal is only logged, so the caller still gets the first
    // error.
    if (!st)
        if (Status removed = remove_tree(destination); !removed)
            log_warn("tools: couldn't remove {}: {}", destination.string(),
                     removed.error().full_text());
    return st;
}

Status unpack_tree(const std::filesystem::path& archive, const std::filesystem::path& destination,
                   UnpackLimits limits)
{
    Result<Fd> file = archive_io::open_for_reading(archive);
    if (!file)
        return std::move(file).error();
    if (Status st = create_folder(destination); !st)
        return st;
    // O_PATH is enough for a folder that merely serves as the starting point of the *at calls, and
    // needs no read permission on it.
    Fd root(::open(destination.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!root.valid())
        return box_io_error(errno);

    Reader reader(Format::TarGz, std::move(*file), limits);
    if (Status st = reader.open(); !st)
        return st;
    TreeWriter tree(reader, std::move(root));
    for (;;) {
        Result<archive_entry*> entry = reader.next();
        if (!entry)
            return std::move(entry).error();
        // A null entry marks the archive's end; a read error has already returned above.
        if (*entry == nullptr)
            break;
        if (Status st = tree.add(*entry); !st)
            return st;
    }
    // Runs only when every member went in; on an earlier return the caller removes the tree, so
    // unset modes don't matter.
    return tree.finish();
}

} // namespace

Status unpack_tar_gz(std::filesystem::path archive, std::filesystem::path destination,
                     UnpackLimits limits)
{
    // The argument is evaluated first, so unpack_tree() has returned and its local objects are
    // gone before any removal starts.
    return cleared_on_failure(unpack_tree(archive, destination, limits), destination);
}

std::optional<std::string_view> ffmpeg_archive_member(std::string_view member)
{
    // The slash in front is required: "x/bin/ffmpeg.exe" gives "ffmpeg", while "bin/ffmpeg" gives
    // nothing. This check also means that rfind below finds a slash.
    if (member.find("/bin/") == std::string_view::npos)
        return std::nullopt;
    const std::string_view last = member.substr(member.rfind('/') + 1);
    // The result is a literal, not a piece of `member`, so it stays valid after the member's path
    // is gone; the ".exe" is dropped from the name written.
    if (last == "ffmpeg" || last == "ffmpeg.exe")
        return "ffmpeg";
    if (last == "ffprobe" || last == "ffprobe.exe")
        return "ffprobe";
    return std::nullopt;
}

namespace {

// Writes the current member as destination/name, replacing a file of that name.
Status write_ffmpeg_member(Reader& reader, archive_entry* entry, const std::string& member,
                           int destination, std::string_view name, std::uint64_t max_bytes,
                           mode_t umask)
{
    // Both are asked because a hard link is noted apart from the file type and would bring no
    // program data of its own.
    if (archive_entry_filetype(entry) != AE_IFREG || archive_entry_hardlink(entry) != nullptr)
        return box_formatted_error(
            fmt::format("ffmpeg archive member {} isn't a regular file", member));
    const std::string file_name(name);
    if (::unlinkat(destination, file_name.c_str(), 0) != 0 && errno != ENOENT)
        return box_io_error(errno).context("unpacking " + member);
    // A fresh file under a fixed name: the path in the archive never decides where the data lands,
    // and O_EXCL with O_NOFOLLOW keeps an existing file or link from being written through.
    Fd out(::openat(destination, file_name.c_str(),
                    O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700));
    if (!out.valid())
        return box_io_error(errno).context("unpacking " + member);
    // The shift gives whole MiB, rounded down, for the message; the limit itself is applied in
    // bytes.
    const std::string too_big =
        fmt::format("ffmpeg archive member {} is larger than {} MiB", member, max_bytes >> 20);
    if (Status st = archive_io::copy_member_data(reader, entry, out.get(), max_bytes, too_big); !st)
        return st;
    // The mode stored in the archive is ignored, so the programs can be run whatever it says;
    // under umask 022 they get 0755.
    if (::fchmod(out.get(), written_mode(0755, umask)) != 0)
        return box_io_error(errno).context("unpacking " + member);
    if (Status st = out.close(); !st)
        return std::move(st).error().context("unpacking " + member);
    return {};
}

Status unpack_programs(const std::filesystem::path& archive,
                       const std::filesystem::path& destination, std::uint64_t max_member_bytes,
                       UnpackLimits limits)
{
    if (Status st = create_folder(destination); !st)
        return st;
    const std::string name = archive.string();
    // Chosen by the name's ending, case included: any name that doesn't end in ".zip" is read as
    // tar.xz.
    const Format format = name.ends_with(".zip") ? Format::Zip : Format::TarXz;
    Result<Fd> file = archive_io::open_for_reading(archive);
    if (!file)
        return std::move(file).error();
    Fd out(::open(destination.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!out.valid())
        return box_io_error(errno);

    Reader reader(format, std::move(*file), limits);
    if (Status st = reader.open(); !st)
        return st;
    const mode_t umask = current_umask();
    bool have_ffmpeg = false;
    bool have_ffprobe = false;
    for (;;) {
        Result<archive_entry*> entry = reader.next();
        if (!entry)
            return std::move(entry).error();
        if (*entry == nullptr)
            break;
        std::string member = archive_io::member_path(*entry);
        // Zip members may be written with backslashes; ffmpeg_archive_member() looks for forward
        // ones.
        std::replace(member.begin(), member.end(), '\\', '/');
        const std::optional<std::string_view> output = ffmpeg_archive_member(member);
        if (!output)
            continue;
        // A reference, so that setting `seen` marks the right program as found.
        bool& seen = *output == "ffmpeg" ? have_ffmpeg : have_ffprobe;
        // A second match fails the unpack instead of replacing the first, so the result doesn't
        // depend on the members' order.
        if (seen)
            return box_formatted_error(fmt::format("ffmpeg archive has more than one {}", *output));
        seen = true;
        if (Status st = write_ffmpeg_member(reader, *entry, member, out.get(), *output,
                                            max_member_bytes, umask);
            !st)
            return st;
    }
    // The loop reads on to the archive's end even with both found, so duplicates are noticed; one
    // program without the other is a failure.
    if (!have_ffmpeg || !have_ffprobe)
        return box_text_error("ffmpeg archive didn't contain ffmpeg and ffprobe");
    return {};
}

} // namespace

// As with the tar.gz unpack, a failure takes the whole destination with it, so one program is
// never left without the other unless the removal itself fails.
Status unpack_ffmpeg_archive(std::filesystem::path archive, std::filesystem::path destination,
                             std::uint64_t max_member_bytes, UnpackLimits limits)
{
    return cleared_on_failure(unpack_programs(archive, destination, max_member_bytes, limits),
                              destination);
}

} // namespace kavre
