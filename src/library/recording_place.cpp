/*
 * Turns a recording's base into the paths its files are reached by, and opens those files and
 * folders with checks on what was really found. Each path goes through a held descriptor when the
 * place has one and falls back to the plain name when it doesn't. Paths made from a descriptor
 * work only while that descriptor stays open, so the place must outlive their use. The chat is
 * opened through the same file check that callers can use for other files, and its refusals end up
 * in the log.
 */
#include "library/recording_place.hpp"

#include "app/files.hpp"
#include "app/log.hpp"
#include "library/names.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

#include <fmt/format.h>

namespace kavre {

namespace fs = std::filesystem;

namespace {

// The number of a buffer folder's name ("buf012" gives 12); none for other names.
std::optional<std::uint64_t> place_buffer_number(std::string_view name)
{
    constexpr std::string_view kPrefix = "buf";
    if (!name.starts_with(kPrefix) || name.size() == kPrefix.size())
        return std::nullopt;
    const std::string_view digits = name.substr(kPrefix.size());
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    // from_chars stops at the first character that isn't a digit, so the end is compared too:
    // "buf12x" is refused, as is a number past 64 bits.
    if (ec != std::errc() || end != digits.data() + digits.size())
        return std::nullopt;
    return n;
}

} // namespace

fs::path RecordingPlace::shown_work() const
{
    return path_with_suffix(base, ".parts");
}

fs::path RecordingPlace::work_reach() const
{
    return work_folder ? descriptor_path(work_folder->get()) : shown_work();
}

fs::path RecordingPlace::part_path(const Part& part) const
{
    // Only the last name counts: "show.parts/part007.ts" gives part007.ts under the work folder,
    // whatever folder the record's text names.
    return work_reach() / fs::path(part.file).filename();
}

fs::path RecordingPlace::base_reach() const
{
    return save_folder ? descriptor_path(save_folder->get()) / base.filename() : base;
}

fs::path RecordingPlace::beside_reach(const fs::path& shown) const
{
    return save_folder ? descriptor_path(save_folder->get()) / shown.filename() : shown;
}

std::vector<fs::path> RecordingPlace::buffer_folders() const
{
    std::vector<std::pair<std::uint64_t, std::string>> found;
    const fs::path reach = work_reach();
    // Opening "." makes a new open file description with its own read position. A duplicate of the
    // held descriptor would share its position, and a second listing could then start at the end.
    const int listing =
        work_folder ? ::openat(work_folder->get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                    : ::open(reach.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    DIR* dir = listing < 0 ? nullptr : ::fdopendir(listing);
    if (dir == nullptr) {
        // fdopendir takes the descriptor over only when it succeeds; after a failure it is still
        // ours to close. On success closedir closes it.
        if (listing >= 0)
            ::close(listing);
        return {};
    }
    while (const dirent* e = ::readdir(dir)) {
        const auto number = place_buffer_number(e->d_name);
        struct stat st {};
        // The entry itself is examined, not what it points to, so a link named "buf3" is left out
        // even when it leads to a folder.
        if (number && ::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISDIR(st.st_mode))
            found.emplace_back(*number, e->d_name);
    }
    ::closedir(dir);
    // readdir gives no useful order. Sorting by number puts buf2 before buf10, which sorting by
    // name would not; equal numbers, such as buf2 and buf02, fall back to the name.
    std::sort(found.begin(), found.end());
    std::vector<fs::path> out;
    for (const auto& f : found)
        out.push_back(reach / f.second);
    return out;
}

Result<std::shared_ptr<const os::UniqueFd>> open_save_folder(const fs::path& base)
{
    // A base with no folder in it, such as "show", has an empty parent, which open would refuse;
    // it means the current folder.
    fs::path folder = base.parent_path();
    if (folder.empty())
        folder = ".";
    os::UniqueFd opened(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!opened.valid())
        return box_io_error(errno).context(
            fmt::format("couldn't open the folder \"{}\"", display_path(folder)));
    // Above 3: a child's standard streams and its output (descriptor 3) never shadow it.
    os::UniqueFd above(::fcntl(opened.get(), F_DUPFD_CLOEXEC, 4));
    if (!above.valid())
        return box_io_error(errno).context(
            fmt::format("couldn't hold the folder \"{}\"", display_path(folder)));
    return std::make_shared<const os::UniqueFd>(std::move(above));
}

std::shared_ptr<const os::UniqueFd> open_recording_chat(const fs::path& base)
{
    return open_recording_chat(RecordingPlace(base));
}

OwnFileOpening open_own_recording_file(int dir, const fs::path& name)
{
    OwnFileOpening out;
    // The file is opened first and examined through its descriptor afterwards, so the checks below
    // hold for the very file that will be read, even if the name is given to another one in
    // between. O_NOCTTY keeps a terminal at the name from becoming the controlling one.
    out.fd = os::UniqueFd(
        ::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!out.fd.valid()) {
        out.error = errno;
        // With O_NOFOLLOW, a link as the last part of the name makes openat fail with ELOOP.
        out.kind = out.error == ENOENT  ? OwnFileOpening::Missing
                   : out.error == ELOOP ? OwnFileOpening::Link
                                        : OwnFileOpening::Unopenable;
        return out;
    }
    struct stat st {};
    if (::fstat(out.fd.get(), &st) != 0) {
        out.error = errno;
        out.kind = OwnFileOpening::Unopenable;
    } else if (!S_ISREG(st.st_mode)) {
        out.kind = S_ISDIR(st.st_mode) ? OwnFileOpening::Folder : OwnFileOpening::NotAFile;
    } else if (st.st_uid != ::geteuid()) {
        out.kind = OwnFileOpening::OtherUsers;
    } else if (st.st_nlink != 1) {
        out.kind = OwnFileOpening::FurtherName;
    } else {
        out.kind = OwnFileOpening::Opened;
        out.bytes = static_cast<std::uint64_t>(st.st_size);
        // Read through /proc, a new description; this one waits as reads do, for children.
        (void)::fcntl(out.fd.get(), F_SETFL, ::fcntl(out.fd.get(), F_GETFL) & ~O_NONBLOCK);
        return out;
    }
    // Each refusal that got as far as an open file ends here, so `fd` is valid only for Opened.
    out.fd.reset();
    return out;
}

std::string own_file_refusal(OwnFileOpening::Kind kind, int error)
{
    switch (kind) {
    case OwnFileOpening::Opened:
    case OwnFileOpening::Missing:
        return {};
    case OwnFileOpening::Unopenable:
        return fmt::format("it couldn't be opened ({})", os_error_text(error));
    case OwnFileOpening::Link:
        return "it is a link, and a link is never followed";
    case OwnFileOpening::Folder:
        return "it is a folder, not a file";
    case OwnFileOpening::NotAFile:
        return "it isn't a regular file";
    case OwnFileOpening::OtherUsers:
        return "it belongs to another user";
    case OwnFileOpening::FurtherName:
        return "it has another name besides this one, so it may be another file";
    }
    return {};
}

std::shared_ptr<const os::UniqueFd> open_recording_chat(const RecordingPlace& place)
{
    // This path is for the log, where a /proc path would tell the user nothing; the file is opened
    // through base_reach.
    const fs::path chat = chat_path_for(place.base);
    OwnFileOpening opened = open_own_recording_file(AT_FDCWD, chat_path_for(place.base_reach()));
    if (opened.kind == OwnFileOpening::Opened)
        return std::make_shared<const os::UniqueFd>(std::move(opened.fd));
    // A recording without a chat is ordinary and isn't logged.
    if (opened.kind != OwnFileOpening::Missing)
        log_warn("the chat \"{}\" isn't read: {}", display_path(chat),
                 own_file_refusal(opened.kind, opened.error));
    return nullptr;
}

} // namespace kavre
