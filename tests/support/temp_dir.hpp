#pragma once
// A temporary folder for one test, removed with everything in it when the test ends.

#include <filesystem>
#include <string_view>

namespace kavre::test {

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    [[nodiscard]] const std::filesystem::path& path() const { return path_; }
    [[nodiscard]] std::filesystem::path operator/(std::string_view name) const
    {
        return path_ / name;
    }

private:
    std::filesystem::path path_;
};

// Writes `bytes` to `path`, creating folders; fails the test on error.
void write_text(const std::filesystem::path& path, std::string_view bytes);
// The file's bytes; fails the test on error.
[[nodiscard]] std::string read_text(const std::filesystem::path& path);

} // namespace kavre::test
