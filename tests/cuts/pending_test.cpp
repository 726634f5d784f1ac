/*
 * Pins down the JSON file of pending cuts: its exact text, the element forms a load accepts, and
 * what add and remove do when the file is broken, unreadable or shared by threads. The fixture
 * gives each test its own folder with no file in it yet. A load yields an empty list for a
 * missing, malformed or unreadable file alike, so tests that must tell these apart also look at
 * the disk.
 */
#include "cuts/pending.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace kavre {
namespace {

namespace fs = std::filesystem;

// The exact-text test spells out these defaults, so a change here must be made there too. last_try
// is left unset, which is written as null.
Pending entry(std::string id, double start = 10, double end = 20)
{
    Pending p;
    p.id = std::move(id);
    p.url = "https://www.youtube.com/watch?v=abc";
    p.platform = "youtube";
    p.channel_display = "Streamer";
    p.title = "Night run";
    p.start = start;
    p.end = end;
    // 2023-11-14T22:13:20Z, the time used in the JSON texts below.
    p.created_at = UtcTime{std::chrono::seconds{1'700'000'000}};
    return p;
}

class PendingCuts : public ::testing::Test {
protected:
    test::TempDir dir_;
    // Has to stay below dir_: members are initialised in declaration order, and this path is built
    // from it.
    fs::path file_ = dir_ / "pending-cuts.json";
};

TEST_F(PendingCuts, FirstAddCreatesTheFileInItsExactForm)
{
    EXPECT_TRUE(load_pending_cuts(file_).empty());
    ASSERT_TRUE(add_pending_cut(file_, entry("a")));
    EXPECT_EQ(test::read_text(file_), R"([
  {
    "id": "a",
    "url": "https://www.youtube.com/watch?v=abc",
    "platform": "youtube",
    "channel_display": "Streamer",
    "title": "Night run",
    "start": 10.0,
    "end": 20.0,
    "created_at": "2023-11-14T22:13:20Z",
    "last_try": null
  }
])");
    EXPECT_EQ(load_pending_cuts(file_), std::vector<Pending>{entry("a")});
}

TEST_F(PendingCuts, ReadsBothElementFormsAndRefusesBrokenOnes)
{
    // The first element has an unknown key and a +01:00 offset: 23:13:20 there is 22:13:20Z. The
    // array form takes its values in the order of the object's keys, and the ninth, last_try, may
    // be left out.
    test::write_text(file_, R"([
  {"id":"a","url":"u","platform":"youtube","channel_display":"C","title":"T","start":1,
   "end":2.5,"created_at":"2023-11-14T23:13:20+01:00","extra":true},
  ["b","u","youtube","C","T",3,4,"2023-11-14T22:13:20Z","2023-11-15T00:00:00Z"],
  ["c","u","youtube","C","T",5,6,"2023-11-14T22:13:20Z"]
])");
    auto list = load_pending_cuts(file_);
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].created_at, UtcTime{std::chrono::seconds{1'700'000'000}});
    EXPECT_EQ(list[0].end, 2.5);
    EXPECT_TRUE(list[1].last_try);
    EXPECT_FALSE(list[2].last_try);

    // One bad element empties the whole list, as the entry without "end" and the one with a
    // repeated key show.
    for (const char* broken :
         {"{}", R"([{"id":"a","url":"u","platform":"y","channel_display":"C","title":"T",
                    "start":1,"created_at":"2023-11-14T22:13:20Z"}])",
          R"([{"id":"a","id":"b"}])", "[", ""}) {
        SCOPED_TRACE(broken);
        test::write_text(file_, broken);
        EXPECT_TRUE(load_pending_cuts(file_).empty());
    }
}

TEST_F(PendingCuts, RemoveTakesEveryEntryWithTheIdAndAlwaysRewrites)
{
    // The two "a" entries differ in range, so removal has to go by id alone.
    ASSERT_TRUE(save_pending_cuts(file_, {entry("a"), entry("b"), entry("a", 1, 2)}));
    ASSERT_TRUE(remove_pending_cut(file_, "a"));
    EXPECT_EQ(load_pending_cuts(file_), std::vector<Pending>{entry("b")});
    const std::string before = test::read_text(file_);
    fs::remove(file_);
    // The added newlines change the bytes but not the list, so their absence afterwards proves a
    // rewrite although no id matched.
    test::write_text(file_, before + "\n\n");
    ASSERT_TRUE(remove_pending_cut(file_, "nobody"));
    EXPECT_EQ(test::read_text(file_), before);
}

TEST_F(PendingCuts, ABrokenFileIsMovedAsideBeforeAnyWriteReplacesIt)
{
    const std::string broken = "[{\"id\":\"a\", oops";
    test::write_text(file_, broken);
    ASSERT_TRUE(add_pending_cut(file_, entry("new")));
    EXPECT_EQ(test::read_text(dir_ / "pending-cuts.json.broken"), broken);
    EXPECT_EQ(load_pending_cuts(file_), std::vector<Pending>{entry("new")});
}

TEST_F(PendingCuts, AFileThatCantBeReadFailsAddAndRemoveAndStays)
{
    // A folder in the file's place can't be read, whoever runs the test.
    fs::create_directories(file_ / "inside");
    EXPECT_TRUE(load_pending_cuts(file_).empty());
    auto added = add_pending_cut(file_, entry("b"));
    ASSERT_FALSE(added);
    EXPECT_NE(added.error().full_text().find("not a regular file"), std::string::npos)
        << added.error().full_text();
    EXPECT_FALSE(remove_pending_cut(file_, "a"));
    EXPECT_TRUE(fs::is_directory(file_ / "inside"));
    // Only content that was read and found malformed is moved aside; an unreadable path stays
    // where it is.
    EXPECT_FALSE(fs::exists(dir_ / "pending-cuts.json.broken"));
}

TEST_F(PendingCuts, ChangesFromManyThreadsAreNotLost)
{
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([this, t] {
            // Ids run from 0 to 9 in the first thread and 300 to 309 in the last, so none repeat
            // and a lost update shows as fewer than 40.
            for (int i = 0; i < 10; ++i)
                ASSERT_TRUE(add_pending_cut(file_, entry(std::to_string(t * 100 + i))));
        });
    // Destroying each jthread joins it, so every add has finished before the file is loaded.
    threads.clear();
    EXPECT_EQ(load_pending_cuts(file_).size(), 40u);
}

} // namespace
} // namespace kavre
