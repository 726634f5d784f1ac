// user-dirs.dirs on arbitrary bytes, read from a temporary configuration folder: no crash, no
// hang, and a folder read from it is absolute and never the home folder itself.
#include "fuzz_folder.hpp"
#include "os/xdg.hpp"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

const std::filesystem::path& config_folder()
{
    static const std::filesystem::path folder = [] {
        const std::filesystem::path& root = kavre::fuzz::private_folder();
        ::setenv("HOME", (root / "home").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
        std::filesystem::create_directories(root / "config");
        return root / "config";
    }();
    return folder;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    {
        std::ofstream out(config_folder() / "user-dirs.dirs", std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    for (const char* name : {"VIDEOS", "DOWNLOAD", "DESKTOP"}) {
        const auto folder = kavre::os::xdg_user_dir(name);
        if (!folder)
            continue;
        if (!folder->is_absolute() || folder->lexically_normal() == *kavre::os::home_dir())
            std::abort();
    }
    return 0;
}
