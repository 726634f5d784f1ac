#include "recorder/rewind_buffer.hpp"

#include "app/log.hpp"
#include "recorder/manager.hpp"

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

// The number after `prefix` and before `suffix`, when only digits lie between.
std::optional<std::uint64_t> number_in(std::string_view name, std::string_view prefix,
                                       std::string_view suffix)
{
    if (!name.starts_with(prefix) || !name.ends_with(suffix) ||
        name.size() <= prefix.size() + suffix.size())
        return std::nullopt;
    std::string_view digits =
        name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (ec != std::errc() || end != digits.data() + digits.size())
        return std::nullopt;
    return n;
}

struct Entry {
    std::string name;
    std::optional<std::uint64_t> number;
    struct stat st {};
};

// The entries of `folder` whose names start with `prefix` and end with `suffix`, each measured
// with one fstatat (links not followed), ordered by number; names without one come first.
std::vector<Entry> list_entries(const fs::path& folder, std::string_view prefix,
                                std::string_view suffix, bool folders)
{
    std::vector<Entry> out;
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr)
        return out;
    const int dfd = ::dirfd(dir);
    while (const dirent* e = ::readdir(dir)) {
        std::string_view name = e->d_name;
        if (!name.starts_with(prefix) || !name.ends_with(suffix))
            continue;
        Entry entry{std::string(name), number_in(name, prefix, suffix), {}};
        if (::fstatat(dfd, e->d_name, &entry.st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        if (folders ? !S_ISDIR(entry.st.st_mode) : !S_ISREG(entry.st.st_mode))
            continue;
        out.push_back(std::move(entry));
    }
    ::closedir(dir);
    std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) {
        if (a.number.has_value() != b.number.has_value())
            return !a.number.has_value();
        if (a.number && *a.number != *b.number)
            return *a.number < *b.number;
        return a.name < b.name;
    });
    return out;
}

double age_secs(UtcTime now, UtcTime modified)
{
    if (modified >= now)
        return 0.0;
    return std::chrono::duration<double>(now - modified).count();
}

} // namespace

fs::path buffer_folder_path(const fs::path& base, std::uint32_t index)
{
    return fs::path(base.native() + ".parts") / fmt::format("buf{:03}", index);
}

std::vector<fs::path> list_buffer_folders(const fs::path& base)
{
    const fs::path work(base.native() + ".parts");
    std::vector<fs::path> out;
    for (auto& e : list_entries(work, "buf", "", true))
        out.push_back(work / e.name);
    return out;
}

std::vector<BufferSegment> list_buffer_segments(const fs::path& folder)
{
    std::vector<BufferSegment> out;
    for (auto& e : list_entries(folder, "seg", ".ts", false)) {
        const auto ns = std::int64_t{e.st.st_mtim.tv_sec} * 1'000'000'000 + e.st.st_mtim.tv_nsec;
        out.push_back(BufferSegment{folder / e.name, static_cast<std::uint64_t>(e.st.st_size),
                                    UtcTime{std::chrono::nanoseconds{ns}}});
    }
    return out;
}

std::optional<std::uint32_t> buffer_folder_index(const fs::path& folder)
{
    auto n = number_in(folder.filename().native(), "buf", "");
    if (!n || *n > UINT32_MAX)
        return std::nullopt;
    return static_cast<std::uint32_t>(*n);
}

BufferSegmentWalk::BufferSegmentWalk(std::vector<fs::path> folders) : folders_(std::move(folders))
{
}

std::optional<BufferSegment> BufferSegmentWalk::next()
{
    while (at_ >= current_.size()) {
        if (folder_ >= folders_.size())
            return std::nullopt;
        current_ = list_buffer_segments(folders_[folder_++]);
        at_ = 0;
    }
    return std::move(current_[at_++]);
}

BufferUpkeep prune_buffer_files(const fs::path& base, std::uint32_t minutes, UtcTime now)
{
    const double max_age = static_cast<double>(minutes) * 60.0;
    const std::uint64_t cap = buffer_cap_bytes(minutes);

    std::vector<BufferSegment> all;
    BufferSegmentWalk walk(list_buffer_folders(base));
    while (auto s = walk.next())
        all.push_back(std::move(*s));

    std::vector<bool> remove(all.size(), false);
    std::uint64_t kept = 0;
    for (std::size_t i = 0; i < all.size(); ++i) {
        // The newest segment is the one being written: never taken.
        remove[i] = i + 1 < all.size() && age_secs(now, all[i].modified) > max_age;
        if (!remove[i])
            kept += all[i].bytes;
    }
    for (std::size_t i = 0; i + 1 < all.size() && kept > cap; ++i) {
        if (remove[i])
            continue;
        remove[i] = true;
        kept -= all[i].bytes;
    }
    for (std::size_t i = 0; i < all.size(); ++i)
        if (remove[i])
            ::unlink(all[i].path.c_str()); // a segment that won't go is measured again below

    BufferUpkeep upkeep;
    std::optional<UtcTime> oldest;
    for (const fs::path& folder : list_buffer_folders(base)) {
        std::uint64_t bytes = 0;
        for (const BufferSegment& s : list_buffer_segments(folder)) {
            bytes += s.bytes;
            if (!oldest)
                oldest = s.modified;
        }
        upkeep.kept_bytes += bytes;
        if (auto index = buffer_folder_index(folder))
            upkeep.folder_bytes.emplace_back(*index, bytes);
    }
    if (oldest)
        upkeep.reach_secs = std::min(10.0 + age_secs(now, *oldest), max_age + 20.0);
    return upkeep;
}

void store_buffer_upkeep(LiveRecord& record, const BufferUpkeep& upkeep)
{
    std::lock_guard lock(record.mutex);
    record.buffer_reach_secs = upkeep.reach_secs;
    for (Part& part : record.info.parts) {
        auto it = std::find_if(upkeep.folder_bytes.begin(), upkeep.folder_bytes.end(),
                               [&](const auto& f) { return f.first == part.index; });
        part.bytes = it == upkeep.folder_bytes.end() ? 0 : it->second;
    }
}

std::uint64_t prune_rewind_buffer(const fs::path& base, std::uint32_t minutes, LiveRecord& record,
                                  UtcTime now)
{
    BufferUpkeep upkeep = prune_buffer_files(base, minutes, now);
    store_buffer_upkeep(record, upkeep);
    return upkeep.kept_bytes;
}

AppError no_part_error(double t)
{
    return box_formatted_error(fmt::format("no part at {}", t));
}

} // namespace kavre
