// The main of every test program: each run gets its own data and configuration folders, so
// nothing a test logs or saves reaches the user's real folders, and a session of its own.
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    std::signal(SIGPIPE, SIG_IGN);
    // A session of its own, as the program has on a desktop: the kernel shares the cores between
    // sessions, and niceness orders only the work inside one. Beside the other tests ctest runs
    // at once, a child a test starts at the background priority (a cut's encoder, a finish) then
    // gives way to that test's own work, not to another test's. Started as a group's leader (by
    // hand from a shell), the run stays where it is.
    (void)::setsid();
    std::filesystem::path made;
    if (std::getenv("KAVRE_DATA_DIR") == nullptr) {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "kavre-run-XXXXXX").string();
        if (::mkdtemp(pattern.data()) != nullptr) {
            made = pattern;
            ::setenv("KAVRE_DATA_DIR", (made / "data").c_str(), 1);
            ::setenv("KAVRE_CONFIG_DIR", (made / "config").c_str(), 1);
        }
    }
    int result = RUN_ALL_TESTS();
    if (!made.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(made, ec);
    }
    return result;
}
