// The plain pieces of finishing: which part files to join in which order, the chat count, the
// space needed, and the texts of sizes and lengths in its messages.
#include "library/finishing.hpp"

#include "app/folders.hpp"
#include "library/names.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fmt/format.h>

namespace kavre {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kMessagePrefix = R"({"type":"msg")";

// A regular file (links followed) with at least one byte: a FIFO or a device is no part.
bool non_empty_file(const fs::path& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
}

// The extension is the text after the last dot; a name whose only dot leads has none.
bool has_ts_extension(std::string_view name)
{
    const std::size_t dot = name.rfind('.');
    return dot != std::string_view::npos && dot != 0 && name.substr(dot + 1) == "ts";
}

// The number at the end of the name before ".ts": 12 for "part012.ts"; nullopt without digits.
std::optional<std::uint64_t> trailing_number(std::string_view name)
{
    std::string_view stem = name.substr(0, name.size() - 3);
    std::size_t start = stem.size();
    while (start > 0 && stem[start - 1] >= '0' && stem[start - 1] <= '9')
        --start;
    if (start == stem.size() || stem.size() - start > 18)
        return std::nullopt;
    std::uint64_t n = 0;
    for (char c : stem.substr(start))
        n = n * 10 + static_cast<std::uint64_t>(c - '0');
    return n;
}

struct Ordered {
    fs::path path;
    std::optional<std::uint64_t> number;
};

} // namespace

std::vector<fs::path> list_part_files(const fs::path& base, const std::vector<Part>& parts)
{
    // Recorded parts by index: the index, not the name, says when a part was recorded.
    std::vector<const Part*> by_index;
    for (const auto& part : parts)
        by_index.push_back(&part);
    std::stable_sort(by_index.begin(), by_index.end(),
                     [](const Part* a, const Part* b) { return a->index < b->index; });
    std::vector<fs::path> recorded;
    for (const Part* part : by_index) {
        fs::path path = sibling_path(base, part->file);
        if (non_empty_file(path))
            recorded.push_back(std::move(path));
    }

    // Files in the work folder that no Part names, such as a part whose record a crash lost.
    std::vector<Ordered> extra;
    const fs::path work = path_with_suffix(base, ".parts");
    if (DIR* dir = ::opendir(work.c_str())) {
        while (dirent* e = ::readdir(dir)) {
            const std::string_view name = e->d_name;
            if (!has_ts_extension(name))
                continue;
            fs::path path = work / name;
            const bool named = std::any_of(recorded.begin(), recorded.end(),
                                           [&](const fs::path& r) { return same_path(r, path); });
            if (!named && non_empty_file(path))
                extra.push_back(Ordered{std::move(path), trailing_number(name)});
        }
        ::closedir(dir);
    }
    std::sort(extra.begin(), extra.end(), [](const Ordered& a, const Ordered& b) {
        if (a.number.has_value() != b.number.has_value())
            return a.number.has_value();
        if (a.number != b.number)
            return *a.number < *b.number;
        return a.path.native() < b.path.native();
    });

    for (auto& e : extra)
        recorded.push_back(std::move(e.path));
    return recorded;
}

std::uint64_t count_chat_messages(const fs::path& chat)
{
    // Without waiting, and only a regular file: a FIFO at the chat file's name counts nothing
    // rather than holding finishing until something writes to it.
    const int fd = ::open(chat.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return 0;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return 0;
    }
    std::uint64_t count = 0;
    // The first bytes of the current line, as far as they still match the prefix.
    std::size_t matched = 0;
    bool at_start = true;
    bool failed = false;
    std::vector<char> buffer(256 * 1024);
    for (;;) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            failed = true;
        if (n <= 0)
            break;
        const char* p = buffer.data();
        const char* end = p + n;
        while (p < end) {
            if (at_start || matched > 0) {
                // Still inside the line's first bytes: compare them one by one.
                const char c = *p++;
                if (c == '\n') {
                    at_start = true;
                    matched = 0;
                    continue;
                }
                at_start = false;
                if (c == kMessagePrefix[matched]) {
                    if (++matched == kMessagePrefix.size()) {
                        ++count;
                        matched = 0;
                        p = static_cast<const char*>(std::memchr(p, '\n', end - p));
                        if (p == nullptr) {
                            p = end; // the line goes on in the next block; nothing to match
                        } else {
                            ++p;
                            at_start = true;
                        }
                    }
                } else {
                    matched = 0;
                }
                continue;
            }
            const char* nl = static_cast<const char*>(std::memchr(p, '\n', end - p));
            if (nl == nullptr)
                break;
            p = nl + 1;
            at_start = true;
        }
    }
    ::close(fd);
    return failed ? 0 : count;
}

std::uint64_t finish_space_needed(std::uint64_t part_bytes, std::size_t part_count)
{
    return (part_count >= 2 ? 2 * part_bytes : part_bytes) + kFinishHeadroomBytes;
}

std::string finish_size_text(std::uint64_t bytes)
{
    if (bytes < 1'000'000'000)
        return fmt::format("{} MB", static_cast<std::uint64_t>(std::round(bytes / 1e6)));
    return fmt::format("{:.1f} GB", static_cast<double>(bytes) / 1e9);
}

std::string finish_length_text(double seconds)
{
    const double rounded = std::round(seconds);
    const auto total = rounded > 0 ? static_cast<std::uint64_t>(rounded) : std::uint64_t{0};
    return fmt::format("{}:{:02}", total / 60, total % 60);
}

std::string_view rescue_progress_note(RescueKind kind)
{
    switch (kind) {
    case RescueKind::NeedsSpace:
        return "Finishing now that there's space\xE2\x80\xA6";
    case RescueKind::Retry:
        return "Trying once more to finish it\xE2\x80\xA6";
    case RescueKind::Asked:
        return "Trying again to finish it\xE2\x80\xA6";
    case RescueKind::Crash:
        break;
    }
    return "Rescuing after a crash\xE2\x80\xA6";
}

} // namespace kavre
