/*
 * Clears a name and puts one of three troublesome file kinds there, reporting a setup error as a
 * fatal gtest assertion, which returns only from the placing function.
 */
#include "support/hostile_files.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sys/stat.h>

namespace kavre::test {

namespace fs = std::filesystem;

std::vector<HostileCase> hostile_files()
{
    return {{HostileFile::Fifo, "a FIFO"},
            {HostileFile::LinkToDevZero, "a link to /dev/zero"},
            {HostileFile::Oversize, "a file over the cap"}};
}

void place_hostile_file(const fs::path& path, HostileFile kind, std::uint64_t cap_bytes)
{
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    fs::remove_all(path, ec);
    switch (kind) {
    case HostileFile::Fifo:
        ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << std::strerror(errno);
        break;
    case HostileFile::LinkToDevZero:
        fs::create_symlink("/dev/zero", path, ec);
        ASSERT_FALSE(ec) << ec.message();
        break;
    case HostileFile::Oversize: {
        {
            std::ofstream create(path);
        }
        // resize_file changes the length of an existing file, so the empty one is made and closed
        // first. A cap of 1000 gives 1001 bytes, the smallest size over it.
        fs::resize_file(path, cap_bytes + 1, ec);
        ASSERT_FALSE(ec) << ec.message();
        break;
    }
    }
}

} // namespace kavre::test
