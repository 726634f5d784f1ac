#include "os/spawn.hpp"

#include "support/temp_dir.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <gtest/gtest.h>

namespace kavre::os {
namespace {

namespace fs = std::filesystem;

TEST(FindInPath, SearchesFoldersInOrderLikeExecvp)
{
    test::TempDir dir;
    test::write_text(dir / "a" / "tool", "#!/bin/sh\n"); // not executable
    test::write_text(dir / "b" / "tool", "#!/bin/sh\n");
    fs::permissions(dir / "b" / "tool", fs::perms::owner_all);
    test::write_text(dir / "c" / "tool", "#!/bin/sh\n");
    fs::permissions(dir / "c" / "tool", fs::perms::owner_all);
    fs::create_directories(dir / "d" / "tool"); // a folder is never a match
    const std::string a = (dir / "a").string(), b = (dir / "b").string(), c = (dir / "c").string(),
                      d = (dir / "d").string();

    struct Case {
        std::string path_list;
        std::string found;
        int error;
    };
    const Case cases[] = {
        {a + ":" + b + ":" + c, b + "/tool", 0},
        {"::" + c + ":" + b, c + "/tool", 0},
        {a, "", EACCES},
        {d + ":" + a, "", EACCES},
        {d, "", ENOENT},
        {"", "", ENOENT},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.path_list);
        Lookup l = find_in_path("tool", k.path_list);
        EXPECT_EQ(l.path, k.found);
        EXPECT_EQ(l.error, k.error);
    }
}

TEST(MarkCloexecByListing, MarksEveryDescriptorFromTheFirst)
{
    int low = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(low, 0);
    int high = ::fcntl(low, F_DUPFD, low + 16);
    ASSERT_GT(high, low);
    mark_cloexec_by_listing(high);
    EXPECT_EQ(::fcntl(low, F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_NE(::fcntl(high, F_GETFD) & FD_CLOEXEC, 0);
    ::close(low);
    ::close(high);
}

TEST(PrepareChildren, ChildrenCanBeTiedToTheProgramHere)
{
    EXPECT_EQ(prepare_children(), ChildGuard::Ready);
    EXPECT_EQ(prepare_children(), ChildGuard::Ready);
}

TEST(SignalName, NamesKnownSignals)
{
    EXPECT_EQ(signal_name(SIGKILL), "SIGKILL");
    EXPECT_EQ(signal_name(SIGTERM), "SIGTERM");
    EXPECT_EQ(signal_name(0), "");
}

} // namespace
} // namespace kavre::os
