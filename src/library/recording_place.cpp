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
    return work_reach() / fs::path(part.file).filename();
}

std::vector<fs::path> RecordingPlace::buffer_folders() const
{
    std::vector<std::pair<std::uint64_t, std::string>> found;
    const fs::path reach = work_reach();
    const int listing =
        work_folder ? ::openat(work_folder->get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                    : ::open(reach.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    DIR* dir = listing < 0 ? nullptr : ::fdopendir(listing);
    if (dir == nullptr) {
        if (listing >= 0)
            ::close(listing);
        return {};
    }
    while (const dirent* e = ::readdir(dir)) {
        const auto number = place_buffer_number(e->d_name);
        struct stat st {};
        if (number && ::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISDIR(st.st_mode))
            found.emplace_back(*number, e->d_name);
    }
    ::closedir(dir);
    std::sort(found.begin(), found.end());
    std::vector<fs::path> out;
    for (const auto& f : found)
        out.push_back(reach / f.second);
    return out;
}

std::shared_ptr<const os::UniqueFd> open_recording_chat(const fs::path& base)
{
    const fs::path chat = chat_path_for(base);
    os::UniqueFd fd(
        ::open(chat.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd.valid()) {
        if (errno != ENOENT)
            log_warn("the chat \"{}\" isn't read: {}", display_path(chat), os_error_text(errno));
        return nullptr;
    }
    struct stat st {};
    const char* why = nullptr;
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
        why = "it isn't a regular file";
    else if (st.st_uid != ::geteuid())
        why = "it belongs to another user";
    else if (st.st_nlink != 1)
        why = "it has another name besides this one, so it may be another file";
    if (why != nullptr) {
        log_warn("the chat \"{}\" isn't read: {}", display_path(chat), why);
        return nullptr;
    }
    (void)::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
    return std::make_shared<const os::UniqueFd>(std::move(fd));
}

} // namespace kavre
