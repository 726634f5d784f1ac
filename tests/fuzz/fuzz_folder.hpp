#pragma once
// A private temporary folder per fuzzing process, for targets whose parser reads files.
#include <cstdlib>
#include <filesystem>

namespace kavre::fuzz {

inline const std::filesystem::path& private_folder()
{
    static const std::filesystem::path folder = [] {
        char name[] = "/tmp/kavre-fuzz-XXXXXX";
        if (::mkdtemp(name) == nullptr)
            std::abort();
        return std::filesystem::path(name);
    }();
    return folder;
}

} // namespace kavre::fuzz
