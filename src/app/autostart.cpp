/*
 * Builds, reads and removes the desktop entry that starts the program at log-in. enable writes the
 * text from autostart_entry_text, whose Exec line goes through exec_argument. disable and
 * is_enabled read existing entries through entry_state, which hands their text to entry_turns_off.
 * The user's entry comes before the system folders, and those count in list order, so the first
 * readable entry found decides. The only state is the two sets of folders, fixed at construction;
 * the rest is read from disk on each call.
 */
#include "app/autostart.hpp"

#include "app/files.hpp"
#include "os/xdg.hpp"

#include <cerrno>
#include <cstdlib>
#include <system_error>

namespace kavre {

namespace fs = std::filesystem;

namespace {

std::string_view trim_entry_space(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    // The carriage return is dropped at the end only, so a file with CRLF line ends reads like one
    // with plain newlines.
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

// Some(true/false) when the file exists and says whether it is on; nullopt when it doesn't.
std::optional<bool> entry_state(const fs::path& file, Status& failure)
{
    auto text = read_file(file);
    if (!text) {
        // A missing file leaves `failure` untouched; any other read error is stored there. Both
        // return nullopt, so `failure` is what tells them apart.
        if (text.error().os_code() != ENOENT)
            failure = std::move(text).error();
        return std::nullopt;
    }
    return !entry_turns_off(*text);
}

} // namespace

std::string exec_argument(std::string_view arg)
{
    constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";
    // An empty argument needs quotes too, or it would vanish from the command line.
    bool quote = arg.empty();
    for (char c : arg)
        quote = quote || kReserved.find(c) != std::string_view::npos;
    std::string quoted;
    if (quote)
        quoted += '"';
    for (char c : arg) {
        // Inside double quotes only these four characters need a backslash; the other reserved
        // ones are covered by the quotes themselves.
        if (quote && (c == '"' || c == '`' || c == '$' || c == '\\'))
            quoted += '\\';
        quoted += c;
    }
    if (quote)
        quoted += '"';
    // The value is then a string of the entry file: its own escapes apply on top.
    std::string out;
    // This pass must come second, since it also doubles the backslashes the quoting just added.
    // For example, a$b is first quoted as "a\$b" and ends as "a\\$b", and one backslash in the
    // argument ends as four.
    for (char c : quoted) {
        switch (c) {
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\r':
            out += "\\r";
            break;
        // A single percent sign would start a field code in an Exec line. It isn't a reserved
        // character, so 50% becomes 50%% without quotes.
        case '%':
            out += "%%";
            break;
        default:
            out += c;
        }
    }
    return out;
}

std::string autostart_entry_text(const fs::path& program)
{
    std::string text = "[Desktop Entry]\n"
                       "Type=Application\n"
                       "Name=Kavre\n"
                       "Comment=Records live streams from the watch list\n";
    text += "Exec=" + exec_argument(program.native()) + " --hidden\n";
    text += "Icon=app.kavre.recorder\n"
            "Terminal=false\n"
            "X-GNOME-Autostart-enabled=true\n";
    return text;
}

bool entry_turns_off(std::string_view text)
{
    bool in_main_group = false;
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view line = trim_entry_space(text.substr(0, end));
        // The rest is cut off before any `continue` below, so each pass consumes a line; a last
        // line without a newline leaves the rest empty and ends the loop.
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        if (line.empty() || line.front() == '#')
            continue;
        if (line.front() == '[') {
            // Each group header switches this on or off, so a Hidden=true under another group,
            // such as a desktop action, doesn't count.
            in_main_group = line == "[Desktop Entry]";
            continue;
        }
        if (!in_main_group)
            continue;
        const auto eq = line.find('=');
        if (eq == std::string_view::npos)
            continue;
        const std::string_view key = trim_entry_space(line.substr(0, eq));
        const std::string_view value = trim_entry_space(line.substr(eq + 1));
        // Spaces around the equals sign are already trimmed, but case matters: "Hidden = true"
        // turns the entry off, "Hidden=True" doesn't.
        if ((key == "Hidden" && value == "true") ||
            (key == "X-GNOME-Autostart-enabled" && value == "false"))
            return true;
    }
    return false;
}

XdgAutostart::XdgAutostart(fs::path user_config, std::vector<fs::path> system_configs)
    : user_config_(std::move(user_config)), system_configs_(std::move(system_configs))
{
}

XdgAutostart XdgAutostart::from_environment()
{
    // An empty path stands for an unknown folder: enable and disable then return an error, and
    // is_enabled looks at the system folders only.
    fs::path user = os::xdg_config_home().value_or(fs::path{});
    std::vector<fs::path> system;
    const char* dirs = std::getenv("XDG_CONFIG_DIRS");
    std::string_view list = dirs != nullptr && *dirs != '\0' ? dirs : "/etc/xdg";
    while (!list.empty()) {
        const auto colon = list.find(':');
        fs::path dir(std::string(list.substr(0, colon)));
        // Empty and relative items are skipped, so "/a::b:/c" yields /a and /c.
        if (dir.is_absolute())
            system.push_back(std::move(dir));
        list = colon == std::string_view::npos ? std::string_view{} : list.substr(colon + 1);
    }
    return XdgAutostart(std::move(user), std::move(system));
}

fs::path XdgAutostart::user_entry() const
{
    return user_config_ / "autostart" / kAutostartFileName;
}

Status XdgAutostart::enable(const fs::path& program)
{
    if (user_config_.empty())
        return box_startup_entry_error("the user's configuration folder is unknown");
    if (auto st = write_file_atomically(user_entry(), autostart_entry_text(program)); !st)
        return box_error_with_formatted_context("couldn't write the autostart entry",
                                                std::move(st).error());
    return {};
}

Status XdgAutostart::disable()
{
    if (user_config_.empty())
        return box_startup_entry_error("the user's configuration folder is unknown");
    std::error_code ec;
    // Removing a file that doesn't exist sets no error, so disabling twice is fine.
    fs::remove(user_entry(), ec);
    if (ec)
        return box_io_error_with_context("couldn't remove the autostart entry", ec);
    Status failure;
    for (const auto& dir : system_configs_) {
        auto on = entry_state(dir / "autostart" / kAutostartFileName, failure);
        if (!on)
            continue;
        if (*on) {
            // A user entry of the same name overrides the system's.
            std::string text = "[Desktop Entry]\nType=Application\nName=Kavre\nHidden=true\n";
            if (auto st = write_file_atomically(user_entry(), text); !st)
                return box_error_with_formatted_context("couldn't write the autostart entry",
                                                        std::move(st).error());
        }
        // The first system entry found hides those of the same name in later folders, so if it is
        // already off, no user entry is needed.
        break;
    }
    return {};
}

Result<bool> XdgAutostart::is_enabled()
{
    Status failure;
    if (!user_config_.empty()) {
        if (auto on = entry_state(user_entry(), failure))
            return *on;
        // A Status that tests false holds an error: the entry exists but couldn't be read, so the
        // answer is an error rather than a guess from the next folder.
        if (!failure)
            return std::move(failure).error();
    }
    for (const auto& dir : system_configs_) {
        if (auto on = entry_state(dir / "autostart" / kAutostartFileName, failure))
            return *on;
        if (!failure)
            return std::move(failure).error();
    }
    return false;
}

} // namespace kavre
