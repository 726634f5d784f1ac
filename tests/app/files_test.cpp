#include "app/files.hpp"
#include "app/folders.hpp"

#include "support/full_disk.hpp"
#include "support/hostile_files.hpp"
#include "support/intruders.hpp"
#include "support/temp_dir.hpp"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <thread>
#include <unistd.h>

namespace kavre {
namespace {

namespace fs = std::filesystem;
using test::read_text;
using test::TempDir;
using test::write_text;

TEST(AtomicWrite, CreatesFoldersAndLeavesNoTemporary)
{
    // Each writer, whatever it flushes.
    for (auto* write : {&write_file_atomically, &write_file_atomically_unflushed_rename,
                        &write_file_atomically_unsynced}) {
        TempDir dir;
        const fs::path target = dir / "a" / "b" / "settings.json";
        ASSERT_TRUE(write(target, "{}"));
        EXPECT_EQ(read_text(target), "{}");
        EXPECT_FALSE(fs::exists(dir / "a" / "b" / "settings.json.tmp"));
        ASSERT_TRUE(write(target, "{\"x\": 1}"));
        EXPECT_EQ(read_text(target), "{\"x\": 1}");
    }
}

TEST(AtomicWrite, FailedRenameKeepsTheOldTargetAndTheNextWriteRecovers)
{
    TempDir dir;
    const fs::path target = dir / "info.json";
    write_text(target / "occupied", "a folder stands where the file goes");
    auto st = write_file_atomically(target, "new");
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().os_code().has_value());
    EXPECT_EQ(read_text(dir / "info.json.tmp"), "new"); // left behind for the next write
    fs::remove_all(target);
    ASSERT_TRUE(write_file_atomically(target, "newer"));
    EXPECT_EQ(read_text(target), "newer");
    EXPECT_FALSE(fs::exists(dir / "info.json.tmp"));
}

TEST(AtomicWrite, AWriteThatFailsLeavesNoHalfWrittenTemporary)
{
    TempDir dir;
    test::FullDisk disk(dir / "disk");
    const fs::path target = disk.dir() / "list.txt";
    write_text(disk.dir() / "empty", "");
    // Every write into the temporary fails past its fourth byte: "no space" or "too large".
    disk.fill(disk.dir() / "empty", 4);
    auto st = write_file_atomically_unsynced(target, "file 'a.mp4'\n");
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().os_code() == ENOSPC || st.error().os_code() == EFBIG)
        << st.error().full_text();
    EXPECT_FALSE(fs::exists(fs::symlink_status(disk.dir() / "list.txt.tmp")));
    EXPECT_FALSE(fs::exists(target));
    disk.make_room();
    ASSERT_TRUE(write_file_atomically_unsynced(target, "file 'a.mp4'\n"));
    EXPECT_EQ(read_text(target), "file 'a.mp4'\n");
}

TEST(AtomicWrite, TheTemporaryIsAlwaysAFileOfItsOwn)
{
    // Whatever stands at the temporary's name is cleared, never written through; a folder there
    // is moved aside, so neither this save nor the next one fails for it.
    for (const auto& c : test::intruders()) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path target = dir / "save" / "Show.json";
        const fs::path temporary = dir / "save" / "Show.json.tmp";
        test::IntruderAt intruder(temporary, c.kind, dir.path());
        const Status written = write_file_atomically(target, "{\"v\": 1}");
        EXPECT_TRUE(intruder.left_alone());
        if (const auto own = test::wrote_own_file(written, target); !own) {
            ADD_FAILURE() << own.message();
            continue;
        }
        EXPECT_EQ(read_text(target), "{\"v\": 1}");
        EXPECT_FALSE(fs::exists(fs::symlink_status(temporary)));
        if (c.kind == test::Intruder::Folder) {
            EXPECT_EQ(read_text(dir / "save" / "Show.json.tmp.broken" / "inside"),
                      "a folder's own file\n");
        }
        ASSERT_TRUE(write_file_atomically(target, "{\"v\": 2}"));
        EXPECT_EQ(read_text(target), "{\"v\": 2}");
    }
}

TEST(AtomicWrite, ConcurrentWritersOfOneTargetNeverMix)
{
    TempDir dir;
    const fs::path target = dir / "shared.json";
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            const std::string body(4096 + t, static_cast<char>('a' + t));
            for (int i = 0; i < 50; ++i)
                ASSERT_TRUE(write_file_atomically_unsynced(target, body));
        });
    }
    for (auto& th : threads)
        th.join();
    const std::string last = read_text(target);
    ASSERT_FALSE(last.empty());
    EXPECT_EQ(last.size(), 4096u + static_cast<unsigned>(last[0] - 'a'));
    EXPECT_EQ(last.find_first_not_of(last[0]), std::string::npos);
}

TEST(AppendFile, AFileThatLostTheNameBeforeTheCheckIsNeverWritten)
{
    // Over and over a second name of an outside file is put at the name and a new file renamed
    // over it: an open that meets the outside file finds it with one name again by its fstat, yet
    // it is no longer the file at the name.
    TempDir dir;
    const fs::path outside = dir / "outside" / "diary.txt";
    write_text(outside, "outside file, keep\n");
    const fs::path chat = dir / "rec" / "Show.chat.jsonl";
    fs::create_directories(chat.parent_path());
    std::atomic<bool> stop{false};
    std::thread intruder([&] {
        const fs::path planted = dir / "rec" / "planted";
        const fs::path fresh = dir / "rec" / "fresh";
        while (!stop.load(std::memory_order_relaxed)) {
            if (::link(outside.c_str(), planted.c_str()) == 0)
                (void)::rename(planted.c_str(), chat.c_str());
            const int fd = ::open(fresh.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            if (fd >= 0)
                ::close(fd);
            (void)::rename(fresh.c_str(), chat.c_str());
        }
    });
    int opened = 0;
    for (int i = 0; i < 3000; ++i) {
        auto file = open_own_file_for_append(chat);
        if (!file)
            continue; // the name changed in every round: refused, which is safe
        ++opened;
        ASSERT_TRUE(write_all(file->fd.get(), "x"));
    }
    stop = true;
    intruder.join();
    EXPECT_GT(opened, 0);
    EXPECT_EQ(read_text(outside), "outside file, keep\n");
}

TEST(RegularFileRead, RefusesFifosDevicesAndFilesOverTheCap)
{
    TempDir dir;
    constexpr std::uint64_t kCap = 4096;
    const fs::path path = dir / "state.json";
    for (const auto& c : test::hostile_files()) {
        SCOPED_TRACE(c.name);
        test::place_hostile_file(path, c.kind, kCap);
        auto read = read_regular_file(path, kCap);
        ASSERT_FALSE(read) << read->size();
        EXPECT_EQ(read.error().head().kind, ErrorKind::Io);
        EXPECT_EQ(read.error().full_text(), c.kind == test::HostileFile::Oversize
                                                ? "larger than 4096 bytes"
                                                : "not a regular file");
    }

    write_text(path, std::string(kCap, 'x'));
    auto exact = read_regular_file(path, kCap);
    ASSERT_TRUE(exact) << exact.error().full_text();
    EXPECT_EQ(exact->size(), kCap);
    fs::remove(path);
    fs::create_symlink(dir / "target.json", path);
    write_text(dir / "target.json", "{}");
    EXPECT_EQ(read_regular_file(path, kCap).value(), "{}"); // a link to a regular file is fine
    EXPECT_EQ(read_regular_file(dir / "missing.json", kCap).error().os_code(), ENOENT);
    fs::create_directory(dir / "folder.json");
    EXPECT_EQ(read_regular_file(dir / "folder.json", kCap).error().os_code(), EISDIR);
}

TEST(FreeSpace, AnswersForTheNearestExistingFolder)
{
    TempDir dir;
    auto here = free_disk_space(dir.path());
    ASSERT_TRUE(here);
    EXPECT_GT(*here, 0u);
    EXPECT_TRUE(free_disk_space(dir / "not" / "yet" / "made"));
    write_text(dir / "file", "x");
    EXPECT_FALSE(free_disk_space(dir / "file" / "below"));
}

TEST(SaveFolderText, ClassifiesTheFailure)
{
    struct Case {
        int code;
        std::string_view reason;
    };
    const Case cases[] = {
        {ENOENT, "that folder can't be reached (is the drive plugged in?)"},
        {ENODEV, "that folder can't be reached (is the drive plugged in?)"},
        {EACCES, "Kavre doesn't have permission to save files there"},
        {EPERM, "Kavre doesn't have permission to save files there"},
        {EROFS, "that drive is read-only"},
        {ENOSPC, "the disk is full"},
        {EDQUOT, "the disk is full"},
        {EIO, "Input/output error (os error 5)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(save_folder_error_text("/media/card/Kavre", box_io_error(c.code)),
                  "Can't save recordings in \"/media/card/Kavre\": " + std::string(c.reason) +
                      ". Choose another folder in Settings.");
    }
}

TEST(SaveFolderText, ReadOnlyMountGivesTheReadOnlyReason)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "mounting a read-only file system needs root";
    TempDir dir;
    if (::mount("tmpfs", dir.path().c_str(), "tmpfs", MS_RDONLY, "size=1m") != 0)
        GTEST_SKIP() << "mount not permitted here: " << std::strerror(errno);
    auto st = write_file_atomically(dir / "Kavre" / "x.json", "{}");
    ::umount(dir.path().c_str());
    ASSERT_FALSE(st);
    EXPECT_EQ(save_folder_error_text(dir / "Kavre", st.error()),
              "Can't save recordings in \"" + (dir / "Kavre").string() +
                  "\": that drive is read-only. Choose another folder in Settings.");
}

TEST(Folders, OverridesAndXdgFolders)
{
    const char* saved_data = std::getenv("KAVRE_DATA_DIR");
    const char* saved_config = std::getenv("KAVRE_CONFIG_DIR");
    const std::string data = saved_data ? saved_data : "";
    const std::string config = saved_config ? saved_config : "";

    ::unsetenv("KAVRE_DATA_DIR");
    ::unsetenv("KAVRE_CONFIG_DIR");
    ::setenv("HOME", "/home/u", 1);
    ::unsetenv("XDG_CONFIG_HOME");
    ::setenv("XDG_DATA_HOME", "/x/data", 1);
    EXPECT_EQ(config_dir(), "/home/u/.config/kavre");
    EXPECT_EQ(data_dir(), "/x/data/kavre");
    EXPECT_EQ(logs_dir(), "/x/data/kavre/logs");
    EXPECT_EQ(settings_path(), "/home/u/.config/kavre/settings.json");
    EXPECT_FALSE(is_test_copy());
    ::setenv("XDG_DATA_HOME", "relative/ignored", 1);
    EXPECT_EQ(data_dir(), "/home/u/.local/share/kavre");

    ::setenv("KAVRE_CONFIG_DIR", "/cfg", 1);
    EXPECT_EQ(config_dir(), "/cfg");
    EXPECT_TRUE(is_test_copy());
    ::setenv("KAVRE_CONFIG_DIR", "", 1);
    EXPECT_EQ(config_dir(), "");
    ::setenv("KAVRE_CONFIG_DIR", "/bad\xff", 1);
    EXPECT_EQ(config_dir(), "/home/u/.config/kavre");
    EXPECT_TRUE(is_test_copy());

    ::unsetenv("XDG_DATA_HOME");
    if (data.empty()) {
        ::unsetenv("KAVRE_DATA_DIR");
    } else {
        ::setenv("KAVRE_DATA_DIR", data.c_str(), 1);
    }
    if (config.empty()) {
        ::unsetenv("KAVRE_CONFIG_DIR");
    } else {
        ::setenv("KAVRE_CONFIG_DIR", config.c_str(), 1);
    }
}

TEST(Folders, SamePathIgnoresSeparatorsButNotCase)
{
    EXPECT_TRUE(same_path("/d/Rec", "/d//Rec/./"));
    EXPECT_TRUE(same_path("rec/a", "./rec/a/"));
    EXPECT_FALSE(same_path("/d/Rec", "/d/rec"));
    EXPECT_FALSE(same_path("/d/Rec", "d/Rec"));
    EXPECT_FALSE(same_path("/d/Rec", "/d/Rec/.."));
}

} // namespace
} // namespace kavre
