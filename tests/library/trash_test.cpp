/*
 * Moves a recording's files to a test Trash and checks what arrives there, what stays behind and
 * which error text comes back. TrashTest empties the Trash before each test, and its helpers read
 * back the Trash's files and info folders. The PruneFolders tests need no Trash: they build small
 * folder trees and check which empty folders are removed above a recording that has gone.
 */
#include "library/trash.hpp"

#include "library/library_files.hpp"
#include "library/listing.hpp"
#include "os/trash.hpp"
#include "support/temp_dir.hpp"

#include <sched.h>
#include <sys/mount.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kavre {
namespace {

namespace fs = std::filesystem;
using test::put_recording;
using test::recording;
using test::TempDir;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class TrashTest : public ::testing::Test {
protected:
    void SetUp() override { trash_ = test::empty_test_trash(); }
    [[nodiscard]] fs::path trash() const { return trash_; }

    // The names in Trash/files, sorted.
    [[nodiscard]] std::vector<std::string> trashed() const
    {
        std::vector<std::string> names;
        std::error_code ec;
        // With the error code given, a missing folder yields an end iterator, so a Trash that was
        // never filled reads as an empty list instead of throwing.
        for (const auto& e : fs::directory_iterator(trash() / "files", ec))
            names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    [[nodiscard]] std::string trash_info(const std::string& name) const
    {
        return test::read_text(trash() / "info" / (name + ".trashinfo"));
    }

    fs::path trash_;
    TempDir dir_;
};

TEST_F(TrashTest, MovesEveryFamilyMemberWithItsTrashInfo)
{
    test::LogToTemp log;
    const fs::path base = dir_ / "lib/Chan/Rec";
    const fs::path info = put_recording(
        base, recording("r"),
        {{".mp4", 100}, {".jpg", 1}, {".chat.jsonl", 1}, {".ass", 1}, {".parts/part001.ts", 5}});
    // A neighbour whose name doesn't start with "Rec" has to stay.
    test::write_text(dir_ / "lib/Chan/Other.txt", "stays");

    ASSERT_TRUE(trash_recording_files(info, RecordingStatus::Done).ok());

    // The parts folder moves as one item with its contents, so it has one entry here and one
    // .trashinfo file.
    EXPECT_THAT(trashed(), ::testing::ElementsAre("Rec.ass", "Rec.chat.jsonl", "Rec.jpg",
                                                  "Rec.json", "Rec.mp4", "Rec.parts"));
    EXPECT_EQ(fs::file_size(trash() / "files/Rec.parts/part001.ts"), 5u);
    EXPECT_FALSE(fs::exists(base.native() + ".mp4"));
    EXPECT_FALSE(fs::exists(info));
    EXPECT_TRUE(fs::exists(dir_ / "lib/Chan/Other.txt"));
    EXPECT_THAT(trash_info("Rec.mp4"),
                StartsWith("[Trash Info]\nPath=" + base.native() + ".mp4\nDeletionDate="));
    EXPECT_THAT(trash_info("Rec.parts"), HasSubstr("Path=" + base.native() + ".parts\n"));
    EXPECT_THAT(log.text(), HasSubstr("[info] moving to Trash: " + info.native() + "\n"));
}

TEST_F(TrashTest, TrashInfoPathIsEscapedAndFailedRecordingsMoveToo)
{
    const fs::path info = put_recording(dir_ / "Chan - 2024 #1", recording("r"));
    ASSERT_TRUE(trash_recording_files(info, RecordingStatus::Failed).ok());
    // The path in a .trashinfo file is percent-encoded: a space becomes %20 and # becomes %23,
    // while the slashes stay as they are.
    EXPECT_THAT(trash_info("Chan - 2024 #1.json"),
                HasSubstr("Path=" + dir_.path().native() + "/Chan%20-%202024%20%231.json\n"));
}

TEST_F(TrashTest, RefusesRecordingsThatAreNotFinished)
{
    const fs::path info = put_recording(dir_ / "Rec", recording("r"));
    // In each of these states something may still be writing the files, so the move is refused
    // before the first of them is touched.
    for (auto status : {RecordingStatus::Starting, RecordingStatus::Recording,
                        RecordingStatus::Reconnecting, RecordingStatus::Converting}) {
        SCOPED_TRACE(recording_status_text(status));
        auto moved = trash_recording_files(info, status);
        ASSERT_FALSE(moved.ok());
        EXPECT_EQ(moved.error().full_text(), "That recording is still running or being saved");
    }
    EXPECT_TRUE(fs::exists(info));
    EXPECT_TRUE(trashed().empty());
}

TEST_F(TrashTest, FilesAlreadyGone)
{
    test::LogToTemp log;
    auto moved = trash_recording_files(dir_ / "Vanished.json", RecordingStatus::Done);
    ASSERT_FALSE(moved.ok());
    EXPECT_EQ(moved.error().full_text(), "Its files are already gone");
    // The "moving to Trash" line must not appear when there is nothing to move.
    EXPECT_EQ(log.text(), "");
}

TEST_F(TrashTest, UnusableTrashNamesTheFirstItemAndDeletesNothing)
{
    // A file where the Trash folder belongs: GIO can't make the home Trash.
    test::write_text(trash(), "not a folder");
    // Three items in all: video, picture and information file. The video is tried first, so its
    // failure leaves 2 more, and the information file still describes a complete recording.
    const fs::path info = put_recording(dir_ / "Rec", recording("r"), {{".mp4", 10}, {".jpg", 1}});

    auto moved = trash_recording_files(info, RecordingStatus::Done);
    ASSERT_FALSE(moved.ok());
    const std::string text = moved.error().full_text();
    EXPECT_THAT(text, StartsWith("Couldn't move it to the Trash: \"" + dir_.path().native() +
                                 "/Rec.mp4\": "));
    EXPECT_THAT(text, HasSubstr("(GIO error "));
    EXPECT_THAT(text, ::testing::EndsWith("; 2 more items left where they are"));
    EXPECT_EQ(moved.error().links().size(), 1u);
    EXPECT_TRUE(fs::exists(dir_ / "Rec.mp4"));
    EXPECT_TRUE(fs::exists(dir_ / "Rec.jpg"));
    EXPECT_TRUE(fs::exists(info));
}

// A volume without a usable Trash (GIO refuses system-internal mounts such as a tmpfs): the
// run fails on the first item, and nothing is deleted.
TEST_F(TrashTest, VolumeWithoutTrashKeepsEveryFile)
{
    // A private mount namespace for this process, so the mount never outlives the test.
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        GTEST_SKIP() << "no private mount namespace here (needs root): " << std::strerror(errno);
    const fs::path mount = dir_ / "volume";
    fs::create_directories(mount);
    // Mounts were made private above because a new namespace starts with the propagation of the
    // old one, and this mount could otherwise show up outside.
    if (::mount("tmpfs", mount.c_str(), "tmpfs", 0, "size=4m") != 0)
        GTEST_SKIP() << "can't mount a tmpfs here: " << std::strerror(errno);
    // Created once the mount has succeeded, so it runs on each later way out of the test, a failed
    // ASSERT included, and before dir_ is destroyed. MNT_DETACH takes the mount away even while
    // something still uses it.
    struct Unmount {
        fs::path at;
        ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
    } unmount{mount};

    const fs::path info = put_recording(mount / "Chan/Rec", recording("r"));
    auto moved = trash_recording_files(info, RecordingStatus::Done);
    ASSERT_FALSE(moved.ok());
    EXPECT_THAT(moved.error().full_text(), StartsWith("Couldn't move it to the Trash: \"" +
                                                      mount.native() + "/Chan/Rec.mp4\": "));
    // The default family here is the video and the information file, so one item is left after the
    // video fails.
    EXPECT_THAT(moved.error().full_text(), ::testing::EndsWith("; 1 more item left where it is"));
    EXPECT_TRUE(fs::exists(mount / "Chan/Rec.mp4"));
    EXPECT_TRUE(fs::exists(info));
    // Nothing was copied over to the home Trash in place of the volume's own.
    EXPECT_TRUE(trashed().empty());
}

TEST(PruneFolders, RemovesEmptyFoldersUpToButNotIncludingTheRoot)
{
    struct Case {
        std::string_view name;
        std::vector<std::string> folders; // made below the temporary folder
        std::vector<std::string> files;
        // This file is never created: the function works from its path, starting at the folder
        // that held it.
        std::string info; // the trashed information file's path
        std::vector<std::string> roots;
        std::vector<std::string> remaining; // folders left
    };
    // In the second case B is empty and goes, while A holds other.txt and ends the walk. Under no
    // root nothing is removed, however empty, because there is no folder to stop at. With nested
    // roots the inner one stays although it is empty.
    const std::vector<Case> cases = {
        {"channel folder emptied", {"root/Chan"}, {}, "root/Chan/Name.json", {"root"}, {"root"}},
        {"stops at a folder that still holds something",
         {"root/A/B"},
         {"root/A/other.txt"},
         "root/A/B/Name.json",
         {"root"},
         {"root", "root/A"}},
        {"info file in the root", {"root"}, {}, "root/Name.json", {"root"}, {"root"}},
        {"under no root",
         {"gone/Chan"},
         {},
         "gone/Chan/Name.json",
         {"root"},
         {"gone", "gone/Chan"}},
        {"root written with a trailing separator and doubled ones",
         {"root/A/B"},
         {},
         "root/A/B/Name.json",
         {"other", "root//"},
         {"root"}},
        {"nested roots stop at the inner one",
         {"root/inner/Chan"},
         {},
         "root/inner/Chan/Name.json",
         {"root", "root/inner"},
         {"root", "root/inner"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        for (const auto& f : c.folders)
            fs::create_directories(dir / f);
        for (const auto& f : c.files)
            test::write_text(dir / f, "x");
        std::vector<fs::path> roots;
        // Joined as text, so that "root//" reaches the function with its extra separators.
        for (const auto& r : c.roots)
            roots.push_back(dir.path().native() + "/" + r);
        remove_empty_folders_up_to_root(dir / c.info, roots);

        // Directory order is unspecified, hence the sort, and each `remaining` list has to be
        // written in sorted order. Folders that a case never made, such as root in the "under no
        // root" case, don't appear.
        std::vector<std::string> left;
        for (auto it = fs::recursive_directory_iterator(dir.path()); it != fs::end(it); ++it) {
            if (it->is_directory())
                left.push_back(fs::relative(it->path(), dir.path()).string());
        }
        std::sort(left.begin(), left.end());
        EXPECT_EQ(left, c.remaining);
    }
}

TEST(PruneFolders, AnEmptyRootIsNeverRemoved)
{
    TempDir dir;
    fs::create_directories(dir / "root");
    remove_empty_folders_up_to_root(dir / "root/Name.json", std::vector<fs::path>{dir / "root"});
    // The folder x doesn't exist: a missing start must not lead to the root being removed on the
    // way up.
    remove_empty_folders_up_to_root(dir / "root/x/Name.json", std::vector<fs::path>{dir / "root"});
    EXPECT_TRUE(fs::is_directory(dir / "root"));
}

} // namespace
} // namespace kavre
