// Autostart entries on arbitrary bytes: no crash, no hang, and the service reading the entry
// from its folder agrees with the text's own reading.
#include "app/autostart.hpp"
#include "fuzz_folder.hpp"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string_view>

namespace {

const std::filesystem::path& config_folder()
{
    static const std::filesystem::path folder = [] {
        const std::filesystem::path& root = kavre::fuzz::private_folder();
        std::filesystem::create_directories(root / "user" / "autostart");
        return root;
    }();
    return folder;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string_view text(reinterpret_cast<const char*>(data), size);
    const bool off = kavre::entry_turns_off(text);
    kavre::XdgAutostart service(config_folder() / "user", {config_folder() / "system"});
    {
        std::ofstream out(service.user_entry(), std::ios::binary | std::ios::trunc);
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
    }
    auto enabled = service.is_enabled();
    if (enabled && *enabled == off)
        std::abort();
    return 0;
}
