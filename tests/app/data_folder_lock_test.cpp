// One running copy per data folder, against a real second process.
#include "app/data_folder_lock.hpp"

#include "support/lock_holder.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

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
}

} // namespace
} // namespace kavre
