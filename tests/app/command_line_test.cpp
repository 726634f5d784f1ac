/*
 * Checks which command lines are answered with printed text and which start the program, and that
 * the help text keeps up with the switches and with the page's own list of views. The last check
 * reads ui/js/state.js from the source tree, so a page added on one side alone fails here.
 */
#include "app/command_line.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace kavre {
namespace {

TEST(CommandLine, VersionAndHelpPrintTheRestStarts)
{
    const std::string version = std::string("Kavre ") + KAVRE_VERSION + "\n";
    // Taken from the function itself, so the table checks only when help is chosen; its wording is
    // the next test's matter.
    const std::string help = command_line_answer({"kavre", "--help"}).value_or("");
    struct Case {
        std::vector<std::string> args;
        std::optional<std::string> answer;
    };
    // --record and --page take the next argument as their value. So "--page --version --help"
    // gives help, as --version is the page's name there, while "--record --help" starts the
    // program.
    const Case cases[] = {
        {{"kavre"}, std::nullopt},
        {{"kavre", "--version"}, version},
        {{"kavre", "--hidden", "--help"}, help},
        {{"kavre", "--help", "--version"}, help},        // the first one counts
        {{"kavre", "--record", "--help"}, std::nullopt}, // a value, taken whatever it looks like
        {{"kavre", "--page", "--version", "--help"}, help},
        {{"kavre", "--record"}, std::nullopt},
        {{"kavre", "--Version", "-help", "--help=1", "help"}, std::nullopt},
        {{}, std::nullopt},
    };
    for (const auto& c : cases) {
        std::string shown;
        for (const auto& a : c.args)
            shown += a + " ";
        SCOPED_TRACE(shown);
        EXPECT_EQ(command_line_answer(c.args), c.answer);
    }
    EXPECT_EQ(version, "Kavre 0.3.0-beta.1\n");
}

TEST(CommandLine, HelpNamesEverySwitchAndThePagesThePageHas)
{
    const std::string help = command_line_answer({"kavre", "--help"}).value_or("");
    // The line break and two spaces before the option, and the space after it, pin it to the start
    // of its own help line; a mention inside a sentence doesn't count.
    for (const char* option :
         {"--hidden", "--record LINK", "--chat", "--page NAME", "--version", "--help"})
        EXPECT_NE(help.find(std::string("\n  ") + option + " "), std::string::npos) << option;
    // The page's own list of views (ui/js/state.js) is what "--page" takes.
    const std::string state =
        test::read_text(std::filesystem::path(KAVRE_SOURCE_DIR) / "ui/js/state.js");
    const std::string head = "export const kPages = [";
    const auto from = state.find(head);
    ASSERT_NE(from, std::string::npos);
    const std::string list =
        state.substr(from + head.size(), state.find(']', from) - from - head.size());
    // Rebuilds the list as the script spells it, quoted and separated by a comma and a space,
    // because the comparison is character for character.
    std::string names;
    for (std::string_view name : kPageNames)
        names += (names.empty() ? "\"" : ", \"") + std::string(name) + "\"";
    EXPECT_EQ(list, names);
    EXPECT_NE(help.find("open a page: home, watch, library, activity, settings\n"),
              std::string::npos)
        << help;
}

} // namespace
} // namespace kavre
