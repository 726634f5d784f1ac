/*
 * Checks what a library listing remembers about the folders and files it has read. One test hands
 * list_library a FolderNames to fill and then asks it about paths, where the answer may be yes, no
 * or unknown. The other lists forty recordings twice and uses the parse counter of the shared info
 * cache to show that only a rewritten information file is read again.
 */
#include "library/info_cache.hpp"
#include "library/library_files.hpp"
#include "library/listing.hpp"

#include <gtest/gtest.h>

namespace kavre {
namespace {

namespace fs = std::filesystem;

TEST(FolderNames, TheListingKnowsWhatEachFolderItReadHolds)
{
    test::TempDir dir;
    const fs::path root = dir / "lib";
    test::put_recording(root / "Chan/Rec", test::recording("a"), {{".mp4", 1}, {".jpg", 1}});
    fs::create_symlink(root / "Chan/Rec.mp4", root / "Chan/Linked.chat.jsonl");
    FolderNames names;
    auto entries = list_library(test::library_settings(root.native() + "/"), &names);
    ASSERT_EQ(entries.size(), 1u);

    struct Case {
        fs::path path;
        // False is a firm no from a folder that was read; an empty optional says nothing about the
        // file, so the file system still has to be asked.
        std::optional<bool> known;
    };
    const Case kCases[] = {
        {root / "Chan/Rec.mp4", true},
        {root / "Chan/Rec.jpg", true},
        {root / "Chan/Rec.chat.jsonl", false},
        {root / "Chan/Linked.chat.jsonl", std::nullopt}, // a link: ask the file system
        {root / "Other/Rec.mp4", std::nullopt},          // a folder the listing didn't read
        {root / "Chan", true},
        {"Rec.mp4", std::nullopt},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(names.contains(c.path), c.known);
    }
}

TEST(FolderNames, AnUnchangedListingReadsNothingAgainAndSeesAChangedFile)
{
    test::TempDir dir;
    const fs::path root = dir / "lib";
    std::vector<fs::path> infos;
    for (int i = 0; i < 40; ++i) {
        infos.push_back(test::put_recording(root / ("R" + std::to_string(i)),
                                            test::recording("r" + std::to_string(i))));
        // An hour-old modification time lets the cache keep the entry; a file written just now
        // would be parsed on each listing and the counts below would fail.
        test::set_mtime(infos.back(), utc_now() - std::chrono::hours(1));
    }
    const Settings s = test::library_settings(root);
    clear_info_cache();
    ASSERT_EQ(list_library(s).size(), 40u);
    const auto parses = info_cache_stats().parses;
    ASSERT_EQ(list_library(s).size(), 40u);
    EXPECT_EQ(info_cache_stats().parses, parses);

    RecordingInfo changed = test::recording("r7");
    changed.title = "Changed";
    changed.files.video = "R7.mp4";
    ASSERT_TRUE(write_recording_info(infos[7], changed));
    auto again = list_library(s);
    auto it = std::find_if(again.begin(), again.end(),
                           [](const LibraryEntry& e) { return e.info->id == "r7"; });
    ASSERT_NE(it, again.end());
    EXPECT_EQ(it->info->title, "Changed");
    // One parse more, not forty: the other 39 files came from the cache.
    EXPECT_EQ(info_cache_stats().parses, parses + 1);
}

} // namespace
} // namespace kavre
