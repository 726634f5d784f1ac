/*
 * Turns a page's file address into a path on disk and decides whether that file may be served. The
 * address is first parsed as text, without touching the disk; the resulting path then goes through
 * FileScope::resolve, which follows links and compares the real path with the current roots. The
 * roots are built from the settings and swapped in under a mutex.
 */
#include "app/file_scope.hpp"

#include "app/utf8.hpp"

#include "app/folders.hpp"

#include <cerrno>
#include <system_error>

namespace kavre {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> percent_decode(std::string_view s)
{
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '%') {
            out += s[i];
            continue;
        }
        // Both digits must exist: in "%4" at i = 0, 2 >= 2 fails the decode, while "%41" gives 4 *
        // 16 + 1 = 65, 'A'.
        if (i + 2 >= s.size())
            return std::nullopt;
        const int hi = hex_digit_value(s[i + 1]);
        const int lo = hex_digit_value(s[i + 2]);
        if (hi < 0 || lo < 0)
            return std::nullopt;
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    return out;
}

// True when `path` is `root` or lies below it; both are resolved paths.
bool is_under(const fs::path& path, const fs::path& root)
{
    auto p = path.begin();
    for (auto r = root.begin(); r != root.end(); ++r, ++p) {
        if (r->empty()) // a trailing separator
            continue;
        // Whole components are compared, so "/a/Videos2" is not under "/a/Videos" as a string
        // prefix test would have it.
        if (p == path.end() || *p != *r)
            return false;
    }
    return true;
}

} // namespace

std::vector<fs::path> file_access_roots(const Settings& s)
{
    std::vector<fs::path> roots{s.save_folder};
    for (const auto& folder : s.library_folders) {
        bool listed = false;
        for (const auto& r : roots)
            listed = listed || same_path(r, folder);
        if (!listed)
            roots.push_back(folder);
    }
    return roots;
}

std::optional<fs::path> file_address_path(std::string_view address)
{
    const std::string prefix = std::string(kFileScheme) + "://";
    if (address.substr(0, prefix.size()) != prefix)
        return std::nullopt;
    std::string_view rest = address.substr(prefix.size());
    const auto slash = rest.find('/');
    if (slash == std::string_view::npos)
        return std::nullopt;
    const std::string_view host = rest.substr(0, slash);
    if (!host.empty() && host != "localhost")
        return std::nullopt;
    std::string_view path = rest.substr(slash);
    // Cut before decoding, so an encoded "%23" or "%3F" stays part of the file name.
    if (const auto q = path.find_first_of("?#"); q != std::string_view::npos)
        path = path.substr(0, q);
    auto decoded = percent_decode(path);
    // A decoded NUL would end the path early in system calls that take C strings.
    if (!decoded || decoded->find('\0') != std::string::npos)
        return std::nullopt;
    return fs::path(*decoded);
}

void FileScope::set_roots(std::vector<fs::path> roots)
{
    std::lock_guard lock(mutex_);
    roots_ = std::move(roots);
}

std::vector<fs::path> FileScope::roots() const
{
    std::lock_guard lock(mutex_);
    return roots_;
}

Result<fs::path> FileScope::resolve(const fs::path& requested) const
{
    if (!requested.is_absolute())
        return box_io_error_with_context("not an absolute path", EINVAL);
    std::error_code ec;
    const fs::path real = fs::canonical(requested, ec);
    if (ec)
        return box_io_error(ec);
    if (!fs::is_regular_file(real, ec))
        return box_io_error_with_context("not a regular file", EISDIR);
    // roots() returns a copy, so the mutex isn't held during the slow file system calls below.
    for (const auto& root : roots()) {
        const fs::path real_root = fs::canonical(root, ec);
        // A root that can't be resolved, such as one on an unplugged drive, is skipped and the
        // others still count.
        if (!ec && is_under(real, real_root))
            return real;
    }
    return box_io_error_with_context("outside the library folders", EACCES);
}

} // namespace kavre
