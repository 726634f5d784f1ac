#pragma once
// The page's file access: which local files the page may load (thumbnails), namely regular
// files under a current library root after every link is resolved.

#include "app/error.hpp"
#include "app/settings.hpp"

#include <filesystem>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

namespace kavre {

// The scheme of file addresses: "kavre-file:///home/me/Videos/Kavre/a.jpg".
inline constexpr std::string_view kFileScheme = "kavre-file";

// The library's folders: the save folder first, then each library folder that is not the same
// path as one already listed.
[[nodiscard]] std::vector<std::filesystem::path> file_access_roots(const Settings& s);

// The absolute path of a file address (percent-decoded; an empty host or "localhost"), or
// nullopt for anything else.
[[nodiscard]] std::optional<std::filesystem::path> file_address_path(std::string_view address);

// The roots the page may read below. Any thread.
class FileScope {
public:
    // Replaces the roots; a forgotten folder is no longer served.
    void set_roots(std::vector<std::filesystem::path> roots);
    [[nodiscard]] std::vector<std::filesystem::path> roots() const;
    // The real path of `requested` when it is a regular file under a root (both resolved with
    // every link followed); an error otherwise. Blocks on the file system.
    [[nodiscard]] Result<std::filesystem::path>
    resolve(const std::filesystem::path& requested) const;

private:
    mutable std::mutex mutex_;
    std::vector<std::filesystem::path> roots_;
};

} // namespace kavre
