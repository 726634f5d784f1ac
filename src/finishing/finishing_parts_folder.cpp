#include "finishing/finishing_parts_folder.hpp"

#include "app/files.hpp"
#include "app/log.hpp"
#include "library/names.hpp"
#include "tools/ffmpeg_runner.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

#include <fmt/format.h>

namespace kavre::finishing {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kFdFolder = "/proc/self/fd/";
constexpr std::string_view kOtherUsersFolder = "the folder belongs to another user";

// The number at the end of a part's name ("part012.ts" gives 12); none past 18 digits.
std::optional<std::uint64_t> part_number(std::string_view name)
{
    std::string_view digits = name.substr(4, name.size() - 7);
    if (digits.size() > 18)
        return std::nullopt;
    std::uint64_t n = 0;
    std::from_chars(digits.data(), digits.data() + digits.size(), n);
    return n;
}

// The descriptor a path reaches through ("/proc/self/fd/<n>" or a name under it) and where
// its rest begins; none for any other path. Descriptors 0 to 3 are a child's own names (its
// standard streams, its output kFd3Output), never the program's held files.
std::optional<std::pair<int, std::size_t>> reached_fd(std::string_view path)
{
    if (!path.starts_with(kFdFolder))
        return std::nullopt;
    const char* begin = path.data() + kFdFolder.size();
    const char* end = path.data() + path.size();
    int fd = -1;
    auto [at, ec] = std::from_chars(begin, end, fd);
    if (ec != std::errc() || at == begin || (at != end && *at != '/') || fd <= 3)
        return std::nullopt;
    return std::pair<int, std::size_t>{fd, static_cast<std::size_t>(at - path.data())};
}

// The names in the open folder `dir` that the program gives parts.
std::vector<std::string> part_names_in(int dir)
{
    std::vector<std::string> names;
    // A description of its own, so listings of one held folder never share a position.
    const int listing = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* d = listing < 0 ? nullptr : ::fdopendir(listing);
    if (d == nullptr) {
        if (listing >= 0)
            ::close(listing);
        return names;
    }
    while (const dirent* e = ::readdir(d))
        if (is_part_name(e->d_name))
            names.emplace_back(e->d_name);
    ::closedir(d);
    return names;
}

// A descriptor the program reaches files through, never 0 to 3: a child's own standard streams
// and its output (kFd3Output) have those numbers, so "/proc/self/fd/3/..." handed to a child
// would name its output. One below 4 is moved above 3 (the original closed); a failure to move
// leaves it, and child_reach then leaves its paths alone, so they fail rather than reach another
// file.
os::UniqueFd above_child_names(os::UniqueFd fd)
{
    if (!fd.valid() || fd.get() > 3)
        return fd;
    os::UniqueFd moved(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 4));
    return moved.valid() ? std::move(moved) : std::move(fd);
}

// The same for a folder shared with others: its own descriptor above 3 when the shared one isn't.
HeldFolder held_above_child_names(HeldFolder held)
{
    if (!held || held->get() > 3)
        return held;
    os::UniqueFd moved(::fcntl(held->get(), F_DUPFD_CLOEXEC, 4));
    if (!moved.valid())
        return held;
    return std::make_shared<const os::UniqueFd>(std::move(moved));
}

} // namespace

PartsFolder::PartsFolder(HeldFolder held, fs::path shown)
    : held_(held_above_child_names(std::move(held))), shown_(std::move(shown))
{
}

fs::path PartsFolder::shown(std::string_view name) const
{
    return shown_ / name;
}

fs::path PartsFolder::reach(std::string_view name) const
{
    return reach() / name;
}

fs::path PartsFolder::reach() const
{
    return fs::path(fmt::format("{}{}", kFdFolder, held_->get()));
}

Result<PartsFolder> open_parts_folder(const RecordingPlace& place)
{
    const fs::path work = place.shown_work();
    const fs::path reach = path_with_suffix(place.base_reach(), ".parts");
    os::UniqueFd fd(
        ::open(reach.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid()) {
        int err = errno;
        // With O_DIRECTORY a link says ENOTDIR, as a file would: told apart here.
        struct stat st {};
        if (err == ENOTDIR && ::lstat(reach.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
            err = ELOOP;
        return box_io_error(err).context(display_path(work));
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        return box_io_error(errno).context(display_path(work));
    if (st.st_uid != ::geteuid())
        return box_io_error_text(std::string(kOtherUsersFolder), EPERM).context(display_path(work));
    return PartsFolder(std::make_shared<const os::UniqueFd>(std::move(fd)), work);
}

Result<PartsFolder> open_parts_folder(const fs::path& base)
{
    return open_parts_folder(RecordingPlace(base));
}

bool is_other_users_folder(const AppError& error)
{
    return error.os_code() == EPERM &&
           error.full_text().find(kOtherUsersFolder) != std::string::npos;
}

bool left_out_for_what_stood_there(std::string_view why)
{
    // The reasons open_part gives a name at which something other than a recorded part stood.
    for (OwnFileOpening::Kind stood :
         {OwnFileOpening::Link, OwnFileOpening::Folder, OwnFileOpening::NotAFile,
          OwnFileOpening::OtherUsers, OwnFileOpening::FurtherName})
        if (why == own_file_refusal(stood))
            return true;
    return false;
}

bool is_part_name(std::string_view name)
{
    constexpr std::string_view kStart = "part";
    constexpr std::string_view kEnd = ".ts";
    if (name.size() <= kStart.size() + kEnd.size() || !name.starts_with(kStart) ||
        !name.ends_with(kEnd))
        return false;
    const std::string_view digits = name.substr(kStart.size(), name.size() - 7);
    return std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

PartOpening open_part(const PartsFolder& folder, std::string_view name)
{
    PartOpening out;
    const std::string leaf(name);
    const auto refused = [&out](std::string why) {
        out.kind = PartOpening::Refused;
        out.why = std::move(why);
        return out;
    };
    OwnFileOpening opened = open_own_recording_file(folder.fd(), leaf);
    switch (opened.kind) {
    case OwnFileOpening::Opened:
        break;
    case OwnFileOpening::Missing:
        return out;
    case OwnFileOpening::Unopenable:
    case OwnFileOpening::Link:
    case OwnFileOpening::Folder:
    case OwnFileOpening::NotAFile:
    case OwnFileOpening::OtherUsers:
    case OwnFileOpening::FurtherName:
        return refused(own_file_refusal(opened.kind, opened.error));
    }
    if (opened.bytes == 0) {
        out.kind = PartOpening::Empty;
        return out;
    }
    // Children read it through this descriptor, the program through /proc (a new description).
    os::UniqueFd fd = above_child_names(std::move(opened.fd));
    OpenedPart part;
    part.name = leaf;
    part.shown = folder.shown(name);
    part.reach = fs::path(fmt::format("{}{}", kFdFolder, fd.get()));
    part.beside = folder.reach(name);
    part.file = std::make_shared<const os::UniqueFd>(std::move(fd));
    part.bytes = opened.bytes;
    out.kind = PartOpening::Opened;
    out.part = std::move(part);
    return out;
}

PartsListing list_parts(const PartsFolder& folder, const std::vector<Part>& parts)
{
    // Recorded parts by index: the index, not the name, says when a part was recorded.
    std::vector<const Part*> by_index;
    for (const auto& part : parts)
        by_index.push_back(&part);
    std::stable_sort(by_index.begin(), by_index.end(),
                     [](const Part* a, const Part* b) { return a->index < b->index; });
    std::vector<std::string> names;
    for (const Part* part : by_index) {
        const fs::path file(part->file);
        const std::string name = file.filename().native();
        if (!file.parent_path().native().ends_with(".parts") ||
            file.parent_path().has_parent_path() || name.empty() || name == "." || name == "..") {
            log_warn("the part \"{}\" isn't in its recording's work folder; it is left out",
                     part->file);
            continue;
        }
        if (std::find(names.begin(), names.end(), name) == names.end())
            names.push_back(name);
    }
    // Parts no Part names, such as one whose record a crash lost: only names the program gives.
    std::vector<std::pair<std::uint64_t, std::string>> extra;
    for (auto& name : part_names_in(folder.fd()))
        if (std::find(names.begin(), names.end(), name) == names.end())
            extra.emplace_back(part_number(name).value_or(UINT64_MAX), std::move(name));
    std::sort(extra.begin(), extra.end());
    for (auto& e : extra)
        names.push_back(std::move(e.second));

    PartsListing listing;
    for (const auto& name : names) {
        PartOpening opened = open_part(folder, name);
        if (opened.kind == PartOpening::Opened) {
            listing.bytes += opened.part->bytes;
            listing.parts.push_back(std::move(*opened.part));
        } else if (opened.kind == PartOpening::Refused) {
            log_warn("left out of the video: \"{}\": {}", display_path(folder.shown(name)),
                     opened.why);
            listing.refused.push_back(RefusedPart{folder.shown(name), std::move(opened.why)});
        }
    }
    return listing;
}

fs::path child_reach(const fs::path& path)
{
    const auto reached = reached_fd(path.native());
    if (!reached)
        return path;
    return fs::path(std::string(kFdFolder) + "0" + path.native().substr(reached->second));
}

Status hand_reach(FfmpegRun& run)
{
    constexpr std::string_view kFile = "file:";
    std::optional<int> through;
    for (std::string& arg : run.args) {
        const std::string_view text = arg;
        const bool file = text.starts_with(kFile);
        const std::string_view path = file ? text.substr(kFile.size()) : text;
        const auto reached = reached_fd(path);
        if (!reached)
            continue;
        if (through && *through != reached->first)
            return box_text_error("a run can reach files through one descriptor only");
        through = reached->first;
        arg = std::string(file ? kFile : "") + child_reach(fs::path(path)).native();
    }
    if (!through)
        return {};
    if (run.in_fd || run.in != Stdio::Null)
        return box_text_error("a run that reaches files through a descriptor has no input");
    run.in_fd = *through;
    return {};
}

} // namespace kavre::finishing
