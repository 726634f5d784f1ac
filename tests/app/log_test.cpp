/*
 * Exercises the log through its files on disk: each test calls a logging function, then reads the
 * day's file back and compares the text. The tests that write to the shared logs folder delete it
 * first, since they would otherwise see one another's lines; the user-switching test builds a
 * separate data folder instead. Timestamps vary, so written lines are matched by their ending or
 * by a fragment, and exact text is checked only on the formatter. The ownership tests need root
 * and skip themselves without it.
 */
#include "app/folders.hpp"
#include "app/log.hpp"
#include "app/time.hpp"

#include "support/as_user.hpp"
#include "support/intruders.hpp"
#include "support/temp_dir.hpp"

#include <algorithm>
#include <cstdlib>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace kavre {
namespace {

namespace fs = std::filesystem;

// The date is worked out again at each call, so the path follows the local day at that moment, not
// the day the test began.
fs::path todays_log()
{
    return logs_dir() / (local_date(utc_now()) + ".log");
}

TEST(Log, LineFormatEscapesControlCharacters)
{
    // The escape byte 0x1b comes out as four visible characters, a backslash and x1b, while the
    // UTF-8 bytes of é pass through unchanged.
    EXPECT_EQ(format_log_line("2026-12-13 08:01:02.345", LogLevel::Warn, "a\nb\r\tc\x1b"),
              "2026-12-13 08:01:02.345 [warn] a\\nb\\r\\tc\\x1b");
    EXPECT_EQ(format_log_line("t", LogLevel::Error, "é ok"), "t [error] é ok");
}

TEST(Log, WritesOneLinePerCallAndRecreatesADeletedFolder)
{
    fs::remove_all(logs_dir());
    app_log(LogLevel::Info, "first\nsecond");
    std::string text = test::read_text(todays_log());
    EXPECT_TRUE(text.ends_with(" [info] first\\nsecond\n")) << text;

    fs::remove_all(logs_dir());
    log_warn("again {}", 2);
    text = test::read_text(todays_log());
    EXPECT_TRUE(text.ends_with(" [warn] again 2\n")) << text;
    // Exactly one newline shows that the file was started anew after the deletion and that
    // recreating the folder logs nothing itself.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
}

TEST(Log, TheDayFileIsNeverWrittenThroughWhatStandsAtItsName)
{
    // What stands at the day file's name goes, the name only (a folder is moved aside whole),
    // and the line lands in a file of the log's own.
    for (const auto& c : test::intruders()) {
        SCOPED_TRACE(c.name);
        fs::remove_all(logs_dir());
        test::TempDir outside;
        // Declared after the outside folder, so it is destroyed first, while that folder still
        // exists.
        const test::IntruderAt intruder(todays_log(), c.kind, outside.path());
        log_warn("a line of the day");
        EXPECT_TRUE(intruder.left_alone());
        EXPECT_TRUE(test::is_own_regular_file(todays_log()));
        EXPECT_TRUE(test::read_text(todays_log()).ends_with(" [warn] a line of the day\n"));
        // What went is told in the new file, before the line.
        EXPECT_NE(test::read_text(todays_log()).find("stood at " + todays_log().string()),
                  std::string::npos)
            << test::read_text(todays_log());
        if (c.kind == test::Intruder::Folder) {
            EXPECT_EQ(test::read_text(todays_log().string() + ".broken/inside"),
                      "a folder's own file\n");
        }
    }
}

TEST(Log, AnotherUsersFileAtTheDayFilesNameIsNeverWritten)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "planting another user's file needs root";
    fs::remove_all(logs_dir());
    test::write_text(todays_log(), "theirs\n");
    ASSERT_EQ(::chown(todays_log().c_str(), 4242, 4242), 0);
    // Opened before logging, this descriptor stays on the original file even after its name
    // changes, so the pread below detects a write to it: 7 bytes is exactly "theirs" plus its
    // newline.
    const os::UniqueFd theirs(::open(todays_log().c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(theirs.valid());
    log_warn("a line of the day");
    char buf[64] = {};
    EXPECT_EQ(::pread(theirs.get(), buf, sizeof buf, 0), 7);
    EXPECT_STREQ(buf, "theirs\n");
    struct stat st {};
    ASSERT_EQ(::stat(todays_log().c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_TRUE(test::read_text(todays_log()).ends_with(" [warn] a line of the day\n"));
    // Their file is moved aside whole, as the chat file's open does, and the log says so first.
    const fs::path aside = todays_log().string() + ".not-mine";
    EXPECT_EQ(test::read_text(aside), "theirs\n");
    // The owner tells a rename from a copy: a renamed file keeps uid 4242, while one newly created
    // by root would normally belong to root.
    ASSERT_EQ(::lstat(aside.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 4242u);
    EXPECT_NE(test::read_text(todays_log())
                  .find(" [warn] a file of another user (uid 4242) stood at " +
                        todays_log().string() + "; moved it aside as " + aside.string() + "\n"),
              std::string::npos)
        << test::read_text(todays_log());
}

TEST(Log, AnotherUsersFileAtTheDayFilesNameGivesWayForAUserWhoCantOpenIt)
{
    if (!test::can_switch_user())
        GTEST_SKIP() << "switching users needs root";
    // The program as an ordinary user with its data folder of its own, and another user's file
    // at the day file's name that the user can't open (0644, 0600): the name goes and the line
    // lands in a new file of the user's own.
    for (const mode_t mode : {0644u, 0600u}) {
        SCOPED_TRACE(fmt::format("their file's mode {:o}", mode));
        test::TempDir dir;
        const fs::path data = dir / "data";
        const fs::path day = data / "logs" / (local_date(utc_now()) + ".log");
        test::write_text(day, "theirs\n");
        test::give_to(dir.path(), 0, 0755);
        // Renaming needs write permission on the folder, not on the file. Owning the logs folder
        // therefore lets the ordinary user move away a file it can't open for writing; the 0755
        // parent lets it get there.
        test::give_to(data, test::kOrdinaryUser, 0755);
        test::give_to(data / "logs", test::kOrdinaryUser, 0755);
        test::give_to(day, test::kOtherUser, mode);
        const os::UniqueFd theirs(::open(day.c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(theirs.valid());

        const auto answer = test::run_as_user(test::kOrdinaryUser, [&] {
            ::setenv("KAVRE_DATA_DIR", data.c_str(), 1);
            log_warn("a line of the day");
            return std::string();
        });
        ASSERT_EQ(answer, "");
        char buf[64] = {};
        EXPECT_EQ(::pread(theirs.get(), buf, sizeof buf, 0), 7);
        EXPECT_STREQ(buf, "theirs\n");
        struct stat st {};
        ASSERT_EQ(::stat(day.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, test::kOrdinaryUser);
        EXPECT_TRUE(test::read_text(day).ends_with(" [warn] a line of the day\n"));
        EXPECT_EQ(test::read_text(day.string() + ".not-mine"), "theirs\n");
        EXPECT_NE(test::read_text(day).find("; moved it aside as " + day.string() + ".not-mine\n"),
                  std::string::npos);
    }
}

TEST(Log, ConcurrentWritersNeverTearLines)
{
    fs::remove_all(logs_dir());
    std::vector<std::thread> threads;
    // The thread number is captured by value because the loop goes on changing it. Each writer
    // pads with its own letter, from 'a' for 0 to 'h' for 7.
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < 500; ++i)
                log_info("writer {} line {} {}", t, i,
                         std::string(200, static_cast<char>('a' + t)));
        });
    // All writers must finish before the file is read, or the count could fall short.
    for (auto& th : threads)
        th.join();
    std::istringstream in(test::read_text(todays_log()));
    std::string line;
    int count = 0;
    while (std::getline(in, line)) {
        ++count;
        ASSERT_NE(line.find(" [info] writer "), std::string::npos) << line;
        const char tail = line.back();
        // The last 200 characters must all equal the final one; a line mixing two writers' padding
        // would show two letters.
        EXPECT_EQ(line.substr(line.size() - 200), std::string(200, tail));
    }
    // The exact total, 8 times 500 or 4000, also catches lines that were lost.
    EXPECT_EQ(count, 8 * 500);
}

} // namespace
} // namespace kavre
