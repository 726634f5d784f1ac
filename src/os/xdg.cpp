/*
 * Finds a user's folders by trying sources in turn: an environment variable first, then a default
 * under the home folder, which itself comes from HOME or the password database. xdg_user_dir
 * builds on both the configuration and the home folder and scans a shell-style file for one
 * assignment.
 */
#include "os/xdg.hpp"

#include <cstdlib>
#include <fstream>
#include <pwd.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace kavre::os {

namespace fs = std::filesystem;

namespace {

std::optional<fs::path> absolute_env(const char* name)
{
    const char* v = std::getenv(name);
    // A relative value counts as unset, since it would name a different folder with each working
    // directory.
    if (v == nullptr || v[0] != '/')
        return std::nullopt;
    return fs::path(v);
}

} // namespace

std::optional<fs::path> home_dir()
{
    if (const char* h = std::getenv("HOME"); h != nullptr && h[0] != '\0')
        return fs::path(h);
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when it has no limit to report, hence the fixed size. The strings in pw
    // point into buf, so buf must outlive their use.
    std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd pw{};
    passwd* result = nullptr;
    if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &result) == 0 && result != nullptr &&
        result->pw_dir != nullptr && result->pw_dir[0] != '\0')
        return fs::path(result->pw_dir);
    return std::nullopt;
}

std::optional<fs::path> xdg_config_home()
{
    if (auto v = absolute_env("XDG_CONFIG_HOME"))
        return v;
    if (auto home = home_dir())
        return *home / ".config";
    return std::nullopt;
}

std::optional<fs::path> xdg_data_home()
{
    if (auto v = absolute_env("XDG_DATA_HOME"))
        return v;
    if (auto home = home_dir())
        return *home / ".local" / "share";
    return std::nullopt;
}

std::optional<fs::path> xdg_user_dir(std::string_view name)
{
    auto config = xdg_config_home();
    auto home = home_dir();
    if (!config || !home)
        return std::nullopt;
    std::ifstream in(*config / "user-dirs.dirs");
    if (!in)
        return std::nullopt;
    const std::string key = "XDG_" + std::string(name) + "_DIR=";
    std::string line;
    // A later valid line replaces an earlier one, as it would if a shell read the file.
    std::optional<fs::path> found;
    while (std::getline(in, line)) {
        std::string_view l = line;
        while (!l.empty() && (l.front() == ' ' || l.front() == '\t'))
            l.remove_prefix(1);
        if (!l.starts_with(key))
            continue;
        l.remove_prefix(key.size());
        if (l.size() < 2 || l.front() != '"')
            continue;
        auto close = l.find('"', 1);
        if (close == std::string_view::npos)
            continue;
        std::string_view value = l.substr(1, close - 1);
        std::string unescaped;
        for (std::size_t i = 0; i < value.size(); ++i) {
            if (value[i] == '\\' && i + 1 < value.size())
                ++i;
            unescaped += value[i];
        }
        if (unescaped.starts_with("$HOME")) {
            std::string rest = unescaped.substr(5);
            // "$HOME/Videos" leaves "/Videos", which is joined to the home folder; "$HOMEPAGE"
            // leaves "PAGE", so it names another variable and the line is skipped.
            if (!rest.empty() && rest.front() != '/')
                continue;
            // "$HOME/" becomes the home path without the slash: lexically_normal keeps a trailing
            // slash, so the comparison below would otherwise see two different paths.
            found = rest.empty() || rest == "/" ? *home : fs::path(home->string() + rest);
        } else if (!unescaped.empty() && unescaped.front() == '/') {
            found = fs::path(unescaped);
        }
    }
    if (found && found->lexically_normal() == home->lexically_normal())
        return std::nullopt;
    return found;
}

} // namespace kavre::os
