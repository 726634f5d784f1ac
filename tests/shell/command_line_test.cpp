// "kavre --version" and "kavre --help" from the built program, where nothing could start: no
// display, no session bus, a home of its own that must stay untouched.

#include "shell_support.hpp"

#include "app/command_line.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace kavre {
namespace {

namespace fs = std::filesystem;

TEST(ProgramCommandLine, VersionAndHelpPrintAndEndWithoutStartingAnything)
{
    for (const char* option : {"--version", "--help"}) {
        SCOPED_TRACE(option);
        test::TempDir dir;
        auto env = test::private_home(dir);
        for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS"})
            env[name] = std::nullopt;
        test::Program kavre(KAVRE_PROGRAM, {"--hidden", option}, test::environment(env));
        const auto code = kavre.wait_exit();
        ASSERT_TRUE(code.has_value()) << kavre.output();
        EXPECT_EQ(*code, 0) << kavre.output();
        // Standard output and error together: the answer and not a line more.
        EXPECT_EQ(kavre.output(), command_line_answer({"kavre", option}).value_or("?"));
        // No data folder, settings, log or tools folder was made.
        EXPECT_TRUE(fs::is_empty(dir.path())) << fs::directory_iterator(dir.path())->path();
    }
}

} // namespace
} // namespace kavre
