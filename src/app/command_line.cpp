/*
 * Answers the options that print something and end, --version and --help, by scanning the
 * arguments in order and returning the text for the first one found, or nullopt when there is
 * none.
 */
#include "app/command_line.hpp"

#include <fmt/format.h>

namespace kavre {

namespace {

std::string help_text()
{
    std::string pages;
    // The names come from kPageNames, so the help lists a new page without a change here.
    for (std::string_view name : kPageNames)
        pages += pages.empty() ? std::string(name) : fmt::format(", {}", name);
    return fmt::format(
        "Usage: kavre [OPTION...]\n"
        "Records live streams and keeps a library of them.\n"
        "\n"
        "  --hidden       start without showing the window: in the tray where the\n"
        "                 desktop has one, else with a notice that Kavre runs (on a\n"
        "                 desktop with neither, the window shows after 5 seconds)\n"
        "  --record LINK  start recording the live stream at LINK\n"
        "  --chat         with --record, save the stream's chat too\n"
        "  --page NAME    open a page: {}\n"
        "  --version      print the version and end\n"
        "  --help         print this help and end\n"
        "\n"
        "Launched again while Kavre runs, it shows the running copy's window (unless\n"
        "--hidden) and hands it --record and --chat; --page counts at the first launch.\n",
        pages);
}

} // namespace

std::optional<std::string> command_line_answer(const std::vector<std::string>& args)
{
    // Starts at 1 because the first argument is the program's own name.
    for (std::size_t i = 1; i < args.size(); ++i) {
        // Skips the option's value, so "--record --help" takes --help as the link and prints
        // nothing. With no value after it, the loop simply ends.
        if (args[i] == "--record" || args[i] == "--page")
            ++i;
        else if (args[i] == "--version")
            return fmt::format("Kavre {}\n", KAVRE_VERSION);
        else if (args[i] == "--help")
            return help_text();
    }
    return std::nullopt;
}

} // namespace kavre
