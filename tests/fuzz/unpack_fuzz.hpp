#pragma once
// What the three unpacker targets share: a private temporary folder per process (the log goes
// below it too, never to the user's data folder), the archive written into it, and the check
// after each unpack that nothing landed beside the destination.
#include "fuzz_folder.hpp"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string_view>
#include <system_error>

namespace kavre::fuzz {

inline const std::filesystem::path& work_folder()
{
    static const std::filesystem::path folder = [] {
        const std::filesystem::path& root = private_folder();
        ::setenv("KAVRE_DATA_DIR", (root / "data").c_str(), 1);
        ::setenv("KAVRE_CONFIG_DIR", (root / "config").c_str(), 1);
        std::filesystem::create_directory(root / "box");
        return root / "box";
    }();
    return folder;
}

inline std::filesystem::path write_archive(std::string_view name, std::string_view bytes)
{
    const std::filesystem::path path = work_folder() / name;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return path;
}

// The unpack's destination, empty and with nothing else but the archive beside it.
inline std::filesystem::path fresh_destination()
{
    const std::filesystem::path out = work_folder() / "out";
    std::error_code ec;
    std::filesystem::remove_all(out, ec);
    return out;
}

// Aborts when the unpack wrote anything in the work folder outside its destination.
inline void check_contained(std::string_view archive_name)
{
    for (const auto& entry : std::filesystem::directory_iterator(work_folder())) {
        const std::string name = entry.path().filename().string();
        if (name != "out" && name != archive_name)
            std::abort();
    }
}

} // namespace kavre::fuzz
