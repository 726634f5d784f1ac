// Locks between processes, tested against a real second process (tests/helpers/lock_holder.cpp).
#include "os/lock_file.hpp"

#include "support/lock_holder.hpp"
#include "support/temp_dir.hpp"

#include <cerrno>
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace kavre::os {
namespace {

namespace fs = std::filesystem;

TEST(LockFile, AnotherProcessHoldsItUntilItEndsInAnyWay)
{
    test::TempDir dir;
    const fs::path path = dir / "a.lock";
    for (const bool killed : {true, false}) {
        SCOPED_TRACE(killed ? "killed" : "ended");
        test::LockHolder holder("file", path);
        ASSERT_TRUE(holder.holds()) << holder.line();
        LockFile lock;
        EXPECT_EQ(try_lock_file(path, LockOpen::Existing, lock), EWOULDBLOCK);
        EXPECT_EQ(try_lock_file(path, LockOpen::Create, lock), EWOULDBLOCK);
        EXPECT_FALSE(lock.held());
        if (killed)
            holder.kill();
        else
            holder.let_go();
        ASSERT_EQ(try_lock_file(path, LockOpen::Existing, lock), 0);
        EXPECT_TRUE(lock.held());
        EXPECT_EQ(lock.path(), path);
        // Held here, so the other process is refused in turn.
        test::LockHolder second("file", path);
        EXPECT_EQ(second.line(), "refused " + std::to_string(EWOULDBLOCK));
        lock.release();
        EXPECT_FALSE(lock.held());
        EXPECT_TRUE(fs::exists(path));
    }
}

TEST(LockFile, ChildrenNeverHoldIt)
{
    test::TempDir dir;
    LockFile lock;
    ASSERT_EQ(try_lock_file(dir / "a.lock", LockOpen::Create, lock), 0);
    // A child started while the lock is held, still running when the lock is let go: had it
    // inherited the descriptor, the lock would live on in it.
    test::LockHolder child("file", dir / "other.lock");
    ASSERT_TRUE(child.holds()) << child.line();
    lock.release();
    LockFile again;
    EXPECT_EQ(try_lock_file(dir / "a.lock", LockOpen::Existing, again), 0);
}

TEST(LockFile, HowEachOpeningMeetsWhatIsThere)
{
    test::TempDir dir;
    test::write_text(dir / "file", "");
    fs::create_directories(dir / "folder");
    fs::create_symlink(dir / "file", dir / "link");
    fs::create_symlink(dir / "nowhere", dir / "dangling");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    struct Case {
        const char* name;
        LockOpen open;
        int error;
    };
    const Case cases[] = {
        {"missing", LockOpen::Existing, ENOENT},
        {"file", LockOpen::Existing, 0},
        {"file", LockOpen::Create, 0},
        {"file", LockOpen::CreateNew, EEXIST},
        {"made", LockOpen::Create, 0},
        {"made new", LockOpen::CreateNew, 0},
        {"link", LockOpen::Existing, ELOOP},
        {"dangling", LockOpen::Create, ELOOP}, // never made through a link
        {"folder", LockOpen::Existing, EINVAL},
        {"fifo", LockOpen::Existing, EINVAL}, // and no wait for a writer
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LockFile lock;
        EXPECT_EQ(try_lock_file(dir / c.name, c.open, lock), c.error);
        EXPECT_EQ(lock.held(), c.error == 0);
    }
    EXPECT_FALSE(fs::exists(dir / "nowhere"));
}

TEST(LockFile, RemovedWhileHeldTheNameIsFreeForANewLock)
{
    test::TempDir dir;
    const fs::path path = dir / "a.lock";
    LockFile lock;
    ASSERT_EQ(try_lock_file(path, LockOpen::CreateNew, lock), 0);
    LockFile other;
    EXPECT_EQ(try_lock_file(path, LockOpen::Create, other), EWOULDBLOCK);
    lock.remove_and_release();
    EXPECT_FALSE(lock.held());
    EXPECT_FALSE(fs::exists(path));
    EXPECT_EQ(try_lock_file(path, LockOpen::Existing, other), ENOENT);
    EXPECT_EQ(try_lock_file(path, LockOpen::CreateNew, other), 0);
}

} // namespace
} // namespace kavre::os
