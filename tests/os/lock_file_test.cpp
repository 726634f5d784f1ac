// Locks between processes, tested against a real second process (tests/helpers/lock_holder.cpp).
#include "os/lock_file.hpp"

#include "support/lock_holder.hpp"
#include "support/temp_dir.hpp"

#include <cerrno>
#include <filesystem>
#include <functional>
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

// A lock in a folder never fails open: whatever stands at its name that can't be locked (a
// folder, a link, a FIFO) is moved aside and a file made and locked in its place, so the next
// taker, of this process or another, is refused.
TEST(LockFile, InAFolderWhatCantBeLockedIsMovedAsideAndTheLockTaken)
{
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> make;
    };
    const Case cases[] = {
        {"nothing", [](const fs::path&) {}},
        {"a folder", [](const fs::path& p) { fs::create_directories(p / "inside"); }},
        {"a dangling link",
         [](const fs::path& p) { fs::create_symlink(p.parent_path() / "nowhere", p); }},
        {"a link to a file",
         [](const fs::path& p) {
             test::write_text(p.parent_path() / "target", "x");
             fs::create_symlink(p.parent_path() / "target", p);
         }},
        {"a FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        const fs::path folder = dir / "work";
        fs::create_directories(folder);
        c.make(folder / "a.lock");
        const bool was_there =
            fs::symlink_status(folder / "a.lock").type() != fs::file_type::not_found;

        LockFile lock;
        fs::path aside;
        ASSERT_EQ(lock_in_folder(folder, "a.lock", lock, &aside), 0);
        EXPECT_TRUE(lock.held());
        EXPECT_EQ(lock.path(), folder / "a.lock");
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(folder / "a.lock")));
        EXPECT_EQ(aside, was_there ? folder / "a.lock.broken" : fs::path());
        EXPECT_FALSE(fs::exists(folder / "a.lock.repair"));
        EXPECT_FALSE(fs::exists(dir / "nowhere")); // never made through the link

        LockFile again;
        EXPECT_EQ(lock_in_folder(folder, "a.lock", again), EWOULDBLOCK);
        test::LockHolder other("file", folder / "a.lock");
        EXPECT_EQ(other.line(), "refused " + std::to_string(EWOULDBLOCK));
        lock.remove_and_release();
        EXPECT_FALSE(fs::exists(folder / "a.lock"));
        EXPECT_EQ(lock_in_folder(folder, "a.lock", again), 0);
    }
}

// A folder that is itself a link is never entered, however the lock is asked for: no lock file
// is made, locked or removed in the link's target.
TEST(LockFile, InAFolderThatIsALinkNothingIsMadeInItsTarget)
{
    test::TempDir dir;
    fs::create_directories(dir / "elsewhere");
    fs::create_directory_symlink(dir / "elsewhere", dir / "work");
    test::write_text(dir / "elsewhere" / "there.lock", "");
    using Take = std::function<int(const fs::path& folder, const char* name, LockFile& out)>;
    struct Case {
        const char* how;
        Take take;
    };
    const Case cases[] = {
        {"repaired",
         [](const fs::path& f, const char* n, LockFile& out) { return lock_in_folder(f, n, out); }},
        {"created", [](const fs::path& f, const char* n,
                       LockFile& out) { return try_lock_in_folder(f, n, LockOpen::Create, out); }},
        {"created new",
         [](const fs::path& f, const char* n, LockFile& out) {
             return try_lock_in_folder(f, n, LockOpen::CreateNew, out);
         }},
        {"existing",
         [](const fs::path& f, const char* n, LockFile& out) {
             return try_lock_in_folder(f, n, LockOpen::Existing, out);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        LockFile lock;
        EXPECT_EQ(c.take(dir / "work", "a.lock", lock), ELOOP);
        EXPECT_EQ(c.take(dir / "work", "there.lock", lock), ELOOP);
        EXPECT_FALSE(lock.held());
        EXPECT_EQ(c.take(dir / "missing", "a.lock", lock), ENOENT);
        EXPECT_FALSE(fs::exists(dir / "elsewhere" / "a.lock"));
    }
    // The file the link leads to is free: nothing took its lock through the link.
    test::LockHolder other("file", dir / "elsewhere" / "there.lock");
    EXPECT_TRUE(other.holds()) << other.line();
}

// Without the repair, what stands at the name stays where it is and the lock isn't taken.
TEST(LockFile, InAFolderWithoutRepairWhatCantBeLockedStays)
{
    test::TempDir dir;
    const fs::path folder = dir / "work";
    fs::create_directories(folder / "folder");
    fs::create_symlink(dir / "nowhere", folder / "dangling");
    ASSERT_EQ(::mkfifo((folder / "fifo").c_str(), 0600), 0);
    test::write_text(folder / "file", "");
    struct Case {
        const char* name;
        LockOpen open;
        int error;
    };
    const Case cases[] = {
        {"missing", LockOpen::Existing, ENOENT}, {"file", LockOpen::Existing, 0},
        {"file", LockOpen::CreateNew, EEXIST},   {"made", LockOpen::CreateNew, 0},
        {"folder", LockOpen::Existing, EINVAL},  {"fifo", LockOpen::Create, EINVAL},
        {"dangling", LockOpen::Create, ELOOP},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LockFile lock;
        EXPECT_EQ(try_lock_in_folder(folder, c.name, c.open, lock), c.error);
        EXPECT_EQ(lock.held(), c.error == 0);
        if (c.error == 0) {
            EXPECT_EQ(lock.path(), folder / c.name);
        }
    }
    EXPECT_FALSE(fs::exists(folder / "missing"));
    EXPECT_FALSE(fs::exists(dir / "nowhere"));
    EXPECT_TRUE(fs::is_directory(folder / "folder"));
    EXPECT_EQ(fs::symlink_status(folder / "fifo").type(), fs::file_type::fifo);
    for (const char* aside : {"folder.broken", "fifo.broken", "dangling.broken"})
        EXPECT_FALSE(fs::exists(fs::symlink_status(folder / aside))) << aside;
}

} // namespace
} // namespace kavre::os
