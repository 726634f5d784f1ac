/*
 * Builds folder paths from the environment and compares paths as text, without touching the disk
 * for the comparison. An override is used whole, without the "kavre" part that the fallbacks
 * append, and the logs, tools and settings paths follow it.
 */
#include "app/folders.hpp"

#include "app/utf8.hpp"
#include "os/xdg.hpp"

#include <cstdlib>
#include <optional>
#include <string_view>
#include <vector>

namespace kavre {

namespace fs = std::filesystem;

namespace {

std::optional<fs::path> override_dir(const char* name)
{
    const char* v = std::getenv(name);
    // A value that isn't valid UTF-8 counts as absent here, yet is_test_copy() still answers true
    // for it.
    if (v == nullptr || !is_valid_utf8(v))
        return std::nullopt;
    return fs::path(v);
}

// The views point into `s`, which must outlive them. "/a//./b/" gives "/", "a", "b".
std::vector<std::string_view> components(const std::string& s)
{
    std::vector<std::string_view> out;
    std::string_view rest = s;
    // Keeps "/a" and "a" apart.
    if (!rest.empty() && rest.front() == '/')
        out.emplace_back("/");
    while (!rest.empty()) {
        auto slash = rest.find('/');
        auto part = rest.substr(0, slash);
        if (!part.empty() && part != ".")
            out.push_back(part);
        // npos + 1 wraps to 0, so going on would loop forever.
        if (slash == std::string_view::npos)
            break;
        rest.remove_prefix(slash + 1);
    }
    return out;
}

} // namespace

fs::path config_dir()
{
    if (auto v = override_dir("KAVRE_CONFIG_DIR"))
        return *v;
    auto base = os::xdg_config_home();
    return (base ? *base : fs::path(".")) / "kavre";
}

fs::path data_dir()
{
    if (auto v = override_dir("KAVRE_DATA_DIR"))
        return *v;
    auto base = os::xdg_data_home();
    return (base ? *base : fs::path(".")) / "kavre";
}

fs::path logs_dir()
{
    return data_dir() / "logs";
}

fs::path settings_path()
{
    return config_dir() / "settings.json";
}

fs::path tools_dir()
{
    return data_dir() / "tools";
}

bool is_test_copy()
{
    return std::getenv("KAVRE_DATA_DIR") != nullptr || std::getenv("KAVRE_CONFIG_DIR") != nullptr;
}

fs::path default_save_folder()
{
    if (auto videos = os::xdg_user_dir("VIDEOS"))
        return *videos / "Kavre";
    if (auto home = os::home_dir())
        return *home / "Videos" / "Kavre";
    return fs::path(".") / "Kavre";
}

bool same_path(const fs::path& a, const fs::path& b)
{
    // ".." and links aren't resolved: "a/../b" differs from "b".
    return components(a.native()) == components(b.native());
}

} // namespace kavre
