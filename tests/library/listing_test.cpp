/*
 * Tests how recordings are found under the library's roots, which files belong to one, how sizes
 * and times of its files are worked out, and when a parsed information file may be reused. Tests
 * that need files build a small library in a temporary folder, mostly with put_recording, and run
 * the real functions on it. The cache counts are shared by the whole process, so the fixture for
 * the cache tests clears them first. Where a test sets modification times, it does so after the
 * last write to that file, because writing would change them again.
 */
#include "library/listing.hpp"

#include "app/settings.hpp"
#include "library/info_cache.hpp"
#include "library/library_files.hpp"
#include "support/temp_dir.hpp"

#include <algorithm>
#include <fstream>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kavre {
namespace {

namespace fs = std::filesystem;
using test::put_recording;
using test::recording;
using test::TempDir;
using ::testing::ElementsAre;

// Keeps the order of the listing, so a test can check which entry comes first; tests that don't
// care about order sort the result.
std::vector<std::string> ids_of(const std::vector<LibraryEntry>& entries)
{
    std::vector<std::string> ids;
    for (const auto& e : entries)
        ids.push_back(e.info->id);
    return ids;
}

// Drops the folders, because the temporary folder's path differs from run to run.
std::vector<std::string> names_of(const std::vector<fs::path>& paths)
{
    std::vector<std::string> names;
    for (const auto& p : paths)
        names.push_back(p.filename().string());
    return names;
}

TEST(LibraryRoots, SaveFolderFirstThenEachDifferentLibraryFolder)
{
    // A slash at the end, a doubled slash and a "." piece are only other spellings of /media/rec,
    // so six library folders shrink to two. Case does count: /media/Rec stays a root of its own.
    const Settings s =
        test::library_settings("/media/rec", {"/media/rec/", "/media//rec", "/media/./rec",
                                              "/media/Rec", "/other", "/other/"});
    EXPECT_THAT(library_roots(s),
                ElementsAre(fs::path("/media/rec"), fs::path("/media/Rec"), fs::path("/other")));
}

TEST(LibraryListing, FindsInfoFilesDownToThreeFolderLevels)
{
    TempDir dir;
    put_recording(dir / "r0", recording("depth0"));
    put_recording(dir / "a/r1", recording("depth1"));
    put_recording(dir / "a/b/r2", recording("depth2"));
    put_recording(dir / "a/b/c/r3", recording("depth3"));
    put_recording(dir / "a/b/c/d/r4", recording("depth4"));

    // The root is depth 0, so a/b/c is the third and last level read, and r4 in a/b/c/d is out of
    // reach. Sorting keeps the test free of the order in which folders are walked.
    auto ids = ids_of(list_library(test::library_settings(dir.path())));
    std::sort(ids.begin(), ids.end());
    EXPECT_THAT(ids, ElementsAre("depth0", "depth1", "depth2", "depth3"));
}

TEST(LibraryListing, SkipsWorkFoldersHiddenFoldersAndFilesOfOtherNames)
{
    TempDir dir;
    put_recording(dir / "kept", recording("kept"));
    // A leading dot shuts out folders, not files: this one is listed, while the recordings inside
    // .cache are not.
    put_recording(dir / ".hidden-name", recording("dot-file-is-read"));
    put_recording(dir / "old.parts/inside", recording("in-parts-folder"));
    put_recording(dir / "a/old.parts/inside", recording("in-nested-parts-folder"));
    put_recording(dir / ".cache/inside", recording("in-dot-folder"));
    put_recording(dir / "a/.cache/inside", recording("in-nested-dot-folder"));
    // This file and the next hold the text of a valid recording, so only their names can keep them
    // out of the listing.
    test::write_text(dir / "capitals.JSON", recording_info_text(recording("capitals")));
    test::write_text(dir / "temp.json.tmp", recording_info_text(recording("temporary")));
    test::write_text(dir / "kept.td-chat.json", R"({"comments":[]})");
    // JSON cut off after its first key: the name is right, but the file can't be parsed and is
    // passed over without stopping the listing.
    test::write_text(dir / "broken.json", "{\"format\":\"kavre.recording\",");

    auto ids = ids_of(list_library(test::library_settings(dir.path())));
    std::sort(ids.begin(), ids.end());
    EXPECT_THAT(ids, ElementsAre("dot-file-is-read", "kept"));
}

TEST(LibraryListing, NeverEntersLinkedFoldersNorLinksOutOfTheRoots)
{
    TempDir dir;
    put_recording(dir / "lib/own", recording("own"));
    put_recording(dir / "lib/sub/deep", recording("deep"));
    put_recording(dir / "elsewhere/r", recording("outside"));
    // 60 links to the folder itself, one to the whole disk, one to a folder outside.
    for (int i = 0; i < 60; ++i)
        fs::create_directory_symlink(".", dir / "lib" / ("loop" + std::to_string(i)));
    // Following this link would walk the whole disk, and the loops above would reach the same
    // recordings again by ever longer paths.
    fs::create_directory_symlink("/", dir / "lib/root");
    fs::create_directory_symlink(dir / "elsewhere", dir / "lib/link");
    // Linked information files: one inside the library (counted), one outside (not).
    fs::create_symlink(dir / "elsewhere/r.json", dir / "lib/outside.json");
    fs::create_symlink("sub/deep.json", dir / "lib/inside.json");

    const auto entries = list_library(test::library_settings(dir / "lib"));
    std::vector<std::string> paths;
    for (const auto& e : entries)
        paths.push_back(fs::relative(e.info_path, dir / "lib").string());
    std::sort(paths.begin(), paths.end());
    // "deep" is listed once, under the first path met (the link or the folder).
    ASSERT_EQ(paths.size(), 2u);
    EXPECT_EQ(paths[0], "own.json");
    EXPECT_TRUE(paths[1] == "inside.json" || paths[1] == "sub/deep.json") << paths[1];

    // The root itself may be a link.
    fs::create_directory_symlink(dir / "lib", dir / "lib-link");
    auto through_link = ids_of(list_library(test::library_settings(dir / "lib-link")));
    std::sort(through_link.begin(), through_link.end());
    EXPECT_THAT(through_link, ElementsAre("deep", "own"));
}

TEST(LibraryListing, OneEntryPerIdAndTheSaveFolderWins)
{
    TempDir dir;
    put_recording(dir / "save/x", recording("same"));
    put_recording(dir / "more/x", recording("same"));
    put_recording(dir / "more/y", recording("only-more"));
    // The save folder again, written with different case: a root of its own, ids still once.
    fs::create_directory_symlink(dir / "save", dir / "Save");

    // The roots are read in the order save, more, Save. The id "same" is met first in the save
    // folder, so the copies under the other two roots are dropped and "only-more" follows it.
    const auto entries =
        list_library(test::library_settings(dir / "save", {dir / "more", dir / "Save"}));
    EXPECT_THAT(ids_of(entries), ElementsAre("same", "only-more"));
    EXPECT_EQ(entries[0].info_path, dir / "save/x.json");
}

TEST(LibraryListing, UnreadableInfoFileLeavesTheRestAndIsNotFound)
{
    TempDir dir;
    put_recording(dir / "good", recording("good"));
    auto broken = recording("broken");
    std::string text = recording_info_text(broken);
    // Both quoted words are 8 characters long, so the text stays valid JSON and is refused only
    // for the key that is gone.
    text.replace(text.find("\"status\""), 8, "\"statux\""); // a required key missing
    test::write_text(dir / "broken.json", text);

    EXPECT_THAT(ids_of(list_library(test::library_settings(dir.path()))), ElementsAre("good"));
    EXPECT_FALSE(find_library_recording(test::library_settings(dir.path()), "broken"));
    auto found = find_library_recording(test::library_settings(dir.path()), "good");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->info_path, dir / "good.json");
    EXPECT_EQ(found->info->title, "Title of good");
    // An id has to match as a whole; the beginning of one finds nothing.
    EXPECT_FALSE(find_library_recording(test::library_settings(dir.path()), "goo"));
}

TEST(LibraryListing, MissingRootsContributeNothing)
{
    TempDir dir;
    put_recording(dir / "more/r", recording("r"));
    EXPECT_THAT(ids_of(list_library(test::library_settings(dir / "absent", {dir / "more"}))),
                ElementsAre("r"));
}

TEST(RecordingFiles, ExistingFamilyMembersInFamilyOrder)
{
    TempDir dir;
    const fs::path base = dir / "Some.name.with.dots";
    // The suffixes are given out of order on purpose, as the result must follow the family's own
    // order. ".json.tmp" and ".MP4" are no family members and must not appear. The parts folder is
    // named once, without the files in it, and the information file comes last.
    const fs::path info = put_recording(base, recording("r"),
                                        {{".parts/part001.ts", 10},
                                         {".json.tmp", 1},
                                         {".chat.jsonl", 1},
                                         {".ass", 1},
                                         {".td-chat.json", 1},
                                         {".converting.mp4", 1},
                                         {".jpg", 1},
                                         {".mp4", 1},
                                         {".MP4", 1}});
    EXPECT_THAT(names_of(existing_recording_files(info)),
                ElementsAre("Some.name.with.dots.mp4", "Some.name.with.dots.jpg",
                            "Some.name.with.dots.chat.jsonl", "Some.name.with.dots.ass",
                            "Some.name.with.dots.td-chat.json",
                            "Some.name.with.dots.converting.mp4", "Some.name.with.dots.parts",
                            "Some.name.with.dots.json"));

    const fs::path two = put_recording(dir / "two", recording("two"));
    EXPECT_THAT(names_of(existing_recording_files(two)), ElementsAre("two.mp4", "two.json"));
    // The path has to be that of an information file that exists: the video's path gives nothing,
    // although the video and its information file are both there.
    EXPECT_TRUE(existing_recording_files(dir / "two.mp4").empty());
    EXPECT_TRUE(existing_recording_files(dir / "absent.json").empty());
}

TEST(RecordingFiles, PathThatIsNotUtf8GivesNothing)
{
    TempDir dir;
    // The byte 0xFF can't occur in UTF-8. The file is first shown to exist, so the empty result
    // comes from its name and not from a failed write.
    const fs::path info = put_recording(dir / "bad\xff", recording("r"));
    EXPECT_TRUE(fs::exists(info));
    EXPECT_TRUE(existing_recording_files(info).empty());
}

TEST(PathSize, SumsFilesInFoldersAndCountsMissingAsZero)
{
    TempDir dir;
    test::sparse_file(dir / "w.parts/part001.ts", 5'000'000'000);
    test::sparse_file(dir / "w.parts/part002.ts", 7);
    test::sparse_file(dir / "w.parts/buffer/seg1.ts", 100);
    fs::create_directories(dir / "w.parts/empty");
    test::sparse_file(dir / "f.mp4", 12345);

    // 5,000,000,000 + 7 + 100, with nothing added for the empty folder. The sum doesn't fit in 32
    // bits, and because the files are holes it also shows that their length is counted, not the
    // disk space they take.
    EXPECT_EQ(path_size(dir / "w.parts"), 5'000'000'107u);
    EXPECT_EQ(path_size(dir / "f.mp4"), 12345u);
    EXPECT_EQ(path_size(dir / "missing"), 0u);
}

TEST(PathSize, DoesNotFollowLinksSoALoopEnds)
{
    TempDir dir;
    test::sparse_file(dir / "w.parts/part001.ts", 1000);
    test::sparse_file(dir / "big.mp4", 1'000'000);
    fs::create_directory_symlink("..", dir / "w.parts/up"); // a loop through the parent
    fs::create_symlink(dir / "big.mp4", dir / "w.parts/big-link");

    // A link counts as the length of its target's text, which is the size the file system gives
    // for the link itself: 2 bytes for "..". Following big-link would add 1,000,000 bytes instead.
    const auto link_bytes = [](const fs::path& p) { return fs::read_symlink(p).native().size(); };
    EXPECT_EQ(path_size(dir / "w.parts"),
              1000 + link_bytes(dir / "w.parts/up") + link_bytes(dir / "w.parts/big-link"));
}

TEST(PartsLastModified, NewestEntryWithFoldersCountingTheirOwnTime)
{
    TempDir dir;
    const fs::path base = dir / "rec";
    // There is no time to give while the parts folder is missing, nor, below, while it exists but
    // is empty.
    EXPECT_FALSE(parts_last_modified(base));
    fs::create_directories(dir / "rec.parts");
    EXPECT_FALSE(parts_last_modified(base));

    test::sparse_file(dir / "rec.parts/part001.ts", 1);
    test::sparse_file(dir / "rec.parts/buffer/seg.ts", 1);
    test::set_mtime(dir / "rec.parts/part001.ts", test::at("2024-03-05T10:00:00.5Z"));
    test::set_mtime(dir / "rec.parts/buffer/seg.ts", test::at("2024-03-06T00:00:00Z"));
    // Set after the files are made, since creating seg.ts in the folder also changes the folder's
    // time.
    test::set_mtime(dir / "rec.parts/buffer", test::at("2024-03-05T09:00:00Z"));
    // seg.ts is the newest file, but it lies one folder down and isn't looked at. Its folder
    // counts with its own 09:00, so part001.ts wins, half second included.
    EXPECT_EQ(parts_last_modified(base), test::at("2024-03-05T10:00:00.5Z"));
}

// Listings reuse parsed files only while nothing about the file changed.
class InfoCacheTest : public ::testing::Test {
protected:
    // The cache outlives a single test, so without this the parse and hit counts would include
    // work done by earlier tests.
    void SetUp() override { clear_info_cache(); }

    const UtcTime past_ = test::at("2024-01-01T00:00:00Z");
    TempDir dir_;
};

TEST_F(InfoCacheTest, SettledUnchangedFilesAreParsedOnce)
{
    const fs::path a = put_recording(dir_ / "a", recording("a"));
    const fs::path b = put_recording(dir_ / "b", recording("b"));
    test::set_mtime(a, past_);
    test::set_mtime(b, past_);
    const Settings s = test::library_settings(dir_.path());

    ASSERT_EQ(list_library(s).size(), 2u);
    EXPECT_EQ(info_cache_stats().parses, 2u);
    const auto again = list_library(s);
    // The second listing adds two hits and no parse, one hit for each file.
    EXPECT_EQ(info_cache_stats().parses, 2u);
    EXPECT_EQ(info_cache_stats().hits, 2u);
    ASSERT_EQ(again.size(), 2u);
    // Either recording may come first, so only the 9 characters their titles share are compared.
    EXPECT_EQ(again[0].info->title.substr(0, 9), "Title of ");
}

TEST_F(InfoCacheTest, SeesAnInPlaceRewriteThatKeepsSizeAndModificationTime)
{
    const fs::path path = put_recording(dir_ / "a", recording("aaaa"));
    test::set_mtime(path, past_);
    const Settings s = test::library_settings(dir_.path());
    ASSERT_THAT(ids_of(list_library(s)), ElementsAre("aaaa"));

    // Same inode, same length, the modification time put back: only the change time differs.
    std::string text = test::read_text(path);
    // The quotes belong to the match: they keep it to the id, as "Title of aaaa" has no quote
    // before its last word. Six characters replace six, so the file's size stays the same.
    text.replace(text.find("\"aaaa\""), 6, "\"bbbb\"");
    {
        // Opening for both reading and writing keeps the existing file and its content, where
        // plain output would empty it first. The block closes the stream before the time is put
        // back; a later flush would change the time again.
        std::ofstream out(path, std::ios::binary | std::ios::in | std::ios::out);
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
    }
    test::set_mtime(path, past_);
    EXPECT_THAT(ids_of(list_library(s)), ElementsAre("bbbb"));
}

TEST_F(InfoCacheTest, FreshlyWrittenFilesAreReadEveryTime)
{
    // The modification time is left at the moment of writing, so the file is too fresh for the
    // cache to rely on, and two listings make two parses.
    const fs::path path = put_recording(dir_ / "a", recording("aaaa"));
    const Settings s = test::library_settings(dir_.path());
    ASSERT_THAT(ids_of(list_library(s)), ElementsAre("aaaa"));
    ASSERT_THAT(ids_of(list_library(s)), ElementsAre("aaaa"));
    EXPECT_EQ(info_cache_stats().parses, 2u);

    // On a file system with coarse timestamps nothing in the stamp need change.
    std::string text = test::read_text(path);
    text.replace(text.find("\"aaaa\""), 6, "\"cccc\"");
    // The unnamed stream is closed at the end of this statement, so the new bytes are in the file
    // before the listing below reads it.
    std::ofstream(path, std::ios::binary | std::ios::in | std::ios::out)
        .write(text.data(), static_cast<std::streamsize>(text.size()));
    EXPECT_THAT(ids_of(list_library(s)), ElementsAre("cccc"));
    EXPECT_EQ(info_cache_stats().hits, 0u);
}

TEST_F(InfoCacheTest, RemembersFilesThatAreNotRecordingsAndForgetsVanishedOnes)
{
    test::write_text(dir_ / "export.td-chat.json", R"({"comments":[]})");
    test::set_mtime(dir_ / "export.td-chat.json", past_);
    const Settings s = test::library_settings(dir_.path());
    EXPECT_TRUE(list_library(s).empty());
    EXPECT_TRUE(list_library(s).empty());
    // The refusal is remembered as well: the second listing doesn't parse the export again to
    // learn that it is no recording.
    EXPECT_EQ(info_cache_stats().parses, 1u);

    const fs::path path = put_recording(dir_ / "gone", recording("gone"));
    test::set_mtime(path, past_);
    ASSERT_EQ(list_library(s).size(), 1u);
    fs::remove(path);
    EXPECT_TRUE(list_library(s).empty());
    // Asked for directly, the deleted file has to fail too, though the listing before had just
    // parsed it.
    EXPECT_FALSE(read_recording_info_cached(path).ok());
}

} // namespace
} // namespace kavre
