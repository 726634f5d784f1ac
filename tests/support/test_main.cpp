// The main of every test program: each run gets its own data and configuration folders, so
// nothing a test logs or saves reaches the user's real folders.
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    std::signal(SIGPIPE, SIG_IGN);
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
