// One running copy per data folder, against a real second process.
#include "app/data_folder_lock.hpp"

#include "support/lock_holder.hpp"
#include "support/temp_dir.hpp"

#include <functional>
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kavre {
namespace {

namespace fs = std::filesystem;

TEST(DataFolderLock, OneCopyPerDataFolderAndEachFolderItsOwn)
{
    test::TempDir dir;
    const fs::path data = dir / "data";
    test::LockHolder other("data", data);
    ASSERT_TRUE(other.holds()) << other.line();

    DataFolderClaim refused = claim_data_folder(data);
    EXPECT_TRUE(refused.in_use);
    EXPECT_FALSE(refused.lock.held());
    EXPECT_FALSE(refused.failure);
    EXPECT_EQ(kDataFolderInUse, "Kavre is already running with this data folder");

    // A copy with a data folder of its own runs beside it; the folder is made.
    DataFolderClaim own = claim_data_folder(dir / "other" / "data");
    EXPECT_TRUE(own.lock.held());
    EXPECT_FALSE(own.in_use);
    EXPECT_TRUE(fs::exists(dir / "other" / "data" / kDataFolderLockName));

    // The first copy ends (here by a crash): the folder is free, and held here it refuses the
    // next process with the text the program prints.
    other.kill();
    DataFolderClaim taken = claim_data_folder(data);
    ASSERT_TRUE(taken.lock.held());
    test::LockHolder third("data", data);
    EXPECT_EQ(third.line(), "refused Kavre is already running with this data folder");
}

TEST(DataFolderLock, AFolderThatCantHoldTheLockIsAFailureNotARefusal)
{
    test::TempDir dir;
    test::write_text(dir / "file", "x");
    DataFolderClaim claim = claim_data_folder(dir / "file");
    EXPECT_FALSE(claim.in_use);
    EXPECT_FALSE(claim.lock.held());
    ASSERT_TRUE(claim.failure);
    EXPECT_EQ(claim.failure->os_code(), ENOTDIR);
    // Kept for the window, which says it in words of its own.
    ASSERT_TRUE(data_folder_lock_failure());
    EXPECT_EQ(data_folder_lock_failure()->os_code(), ENOTDIR);
    EXPECT_EQ(data_folder_unlocked_text(*claim.failure),
              "Kavre couldn't lock its data folder, so it can't tell whether another copy uses it "
              "too. Run only one copy until this is fixed. A file stands where one of the folders "
              "on its path should be.");
    EXPECT_TRUE(claim_data_folder(dir / "data").lock.held());
    EXPECT_FALSE(data_folder_lock_failure());
}

// Something other than a regular file where the lock goes (a link, even to a real lock file;
// a folder; a FIFO) is moved aside whole and a new lock file made, which a second copy then
// finds held. A name already taken aside makes the next one.
TEST(DataFolderLock, AnythingButAFileInTheLocksPlaceIsMovedAside)
{
    struct Case {
        const char* what;
        std::function<void(const fs::path& lock, const fs::path& elsewhere)> make;
    };
    const Case cases[] = {
        {"link to a file",
         [](const fs::path& lock, const fs::path& elsewhere) {
             test::write_text(elsewhere, "x");
             fs::create_symlink(elsewhere, lock);
         }},
        {"dangling link", [](const fs::path& lock,
                             const fs::path& elsewhere) { fs::create_symlink(elsewhere, lock); }},
        {"folder",
         [](const fs::path& lock, const fs::path&) { fs::create_directories(lock / "inside"); }},
        {"fifo",
         [](const fs::path& lock, const fs::path&) { ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::TempDir dir;
        const fs::path data = dir / "data";
        const fs::path lock = data / kDataFolderLockName;
        fs::create_directories(data);
        c.make(lock, dir / "elsewhere");
        const auto type = fs::symlink_status(lock).type();

        DataFolderClaim claim = claim_data_folder(data);
        ASSERT_TRUE(claim.lock.held()) << (claim.failure ? claim.failure->full_text() : "");
        EXPECT_FALSE(claim.failure);
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(lock)));
        EXPECT_EQ(fs::symlink_status(data / "kavre.lock.broken").type(), type);
        EXPECT_FALSE(fs::exists(data / "kavre.lock.repair"));
        if (fs::exists(dir / "elsewhere")) {
            EXPECT_EQ(test::read_text(dir / "elsewhere"), "x"); // what a link led to is untouched
        }
        test::LockHolder second("data", data);
        EXPECT_EQ(second.line(), "refused Kavre is already running with this data folder");

        claim.lock.release();
        fs::remove(lock);
        fs::create_directory(lock);
        DataFolderClaim again = claim_data_folder(data);
        EXPECT_TRUE(again.lock.held());
        EXPECT_TRUE(fs::is_directory(data / "kavre.lock.broken-2"));
    }
}

// A data folder where no lock file can be made: the program runs on, and the failure is kept
// for the window. As root a read-only permission is no bar, so there the folder is a read-only
// mount.
TEST(DataFolderLock, AReadOnlyFolderWithoutALockIsAFailureKeptForTheWindow)
{
    test::TempDir dir;
    const fs::path data = dir / "data";
    fs::create_directories(data);
    struct Unmount {
        fs::path at;
        ~Unmount()
        {
            if (!at.empty())
                ::umount2(at.c_str(), MNT_DETACH);
        }
    } unmount;
    if (::geteuid() == 0) {
        if (::mount("tmpfs", data.c_str(), "tmpfs", MS_RDONLY, "size=64k") != 0)
            GTEST_SKIP() << "can't mount a read-only tmpfs here: " << std::strerror(errno);
        unmount.at = data;
    } else {
        fs::permissions(data, fs::perms::owner_read | fs::perms::owner_exec);
    }

    DataFolderClaim claim = claim_data_folder(data);
    std::error_code ec;
    fs::permissions(data, fs::perms::owner_all, ec); // a read-only mount refuses: no matter
    EXPECT_FALSE(claim.lock.held());
    EXPECT_FALSE(claim.in_use);
    ASSERT_TRUE(claim.failure);
    EXPECT_TRUE(claim.failure->os_code() == EROFS || claim.failure->os_code() == EACCES);
    ASSERT_TRUE(data_folder_lock_failure());
    EXPECT_EQ(data_folder_lock_failure()->full_text(), claim.failure->full_text());
    // The window says the cause in words; the path and the system's code stay in the log.
    const std::string text = data_folder_unlocked_text(*claim.failure);
    EXPECT_TRUE(text.ends_with(" Run only one copy until this is fixed. The folder doesn't let "
                               "Kavre write in it.") ||
                text.ends_with(" The folder is on a disk that can only be read."))
        << text;
}

} // namespace
} // namespace kavre
