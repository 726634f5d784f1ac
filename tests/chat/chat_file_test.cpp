/*
 * Checks the two ways a chat file is written: appending lines through an open ChatFile, and
 * replacing a whole file with write_chat_lines_file. The appending tests open a file, which starts
 * or repairs it, write lines, close the handle and compare the bytes or read the file back. Others
 * put links, foreign files or a full disk in the way, to show that the recording ends up with a
 * file of its own and that broken lines stay apart from whole ones.
 */
#include "chat/chat_file.hpp"

#include "chat/chat_reader.hpp"
#include "chat_test_lines.hpp"
#include "support/as_user.hpp"
#include "support/full_disk.hpp"
#include "support/intruders.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <thread>

namespace kavre {
namespace {

ChatLine file_line(std::string id, std::string text = "hello")
{
    return test::chat_message(std::move(id), std::move(text));
}

namespace fs = std::filesystem;
using namespace std::chrono;
using test::read_text;
using test::TempDir;
using test::write_text;

// Fixed values throughout, so the serialized header is the same bytes each time and whole files
// can be compared.
chat::Header header()
{
    chat::Header h;
    h.platform = "twitch";
    h.channel = "ann";
    h.channel_id = "7";
    h.recording_id = "r1";
    h.created_at = UtcTime{seconds{test::kChatTime}};
    return h;
}

ChatLine connected()
{
    return chat::Connected{UtcTime{seconds{test::kChatTime}}};
}

const std::string kHeaderLine = serialize_chat_line(header());

// Each case opens a file in the given state and appends one line. In the last one the file ends in
// the middle of a line; a line feed goes in after the fragment, so the new line stands alone and
// the fragment remains as one unreadable line.
TEST(ChatFileOpen, StartsNewAndEmptyFilesWithTheHeaderAndRepairsCutOnes)
{
    struct Case {
        const char* name;
        std::optional<std::string> before; // nullopt: no file
        std::string after;                 // once a Connected line was written
    };
    const std::string c = serialize_chat_line(connected());
    const Case cases[] = {
        {"no file", std::nullopt, kHeaderLine + c},
        {"empty file", "", kHeaderLine + c},
        {"ends with a line feed", "{\"a\":1}\n", "{\"a\":1}\n" + c},
        {"last line cut", "{\"a\":1}\n{\"type\":\"ms", "{\"a\":1}\n{\"type\":\"ms\n" + c},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        TempDir dir;
        const auto path = dir / "rec.chat.jsonl";
        if (k.before)
            write_text(path, *k.before);
        auto file = open_chat_file(path, header());
        ASSERT_TRUE(file.ok()) << file.error().full_text();
        ASSERT_TRUE(write_chat_line(*file, connected()).ok());
        close_chat_file(std::move(file).value());
        EXPECT_EQ(read_text(path), k.after);
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        // The mode is checked only when the open had to create the file. In the other cases
        // write_text made it.
        if (!k.before) {
            EXPECT_EQ(st.st_mode & 0777, 0644u);
        }
    }
}

TEST(ChatFileOpen, MissingFolderGivesTheSystemsMessage)
{
    TempDir dir;
    auto file = open_chat_file(dir / "gone" / "rec.chat.jsonl", header());
    ASSERT_FALSE(file.ok());
    EXPECT_EQ(file.error().full_text(), os_error_text(ENOENT));
}

TEST(ChatFileOpen, AppendsOnlyToTheRecordingsOwnFile)
{
    // A link, FIFO or folder at the name gives way to a new file with the header; so does a file
    // that has a further name (here the "outside" one), which moves aside with its bytes, never
    // copied into the chat file.
    const std::string c = serialize_chat_line(connected());
    for (const auto& k : test::intruders()) {
        SCOPED_TRACE(k.name);
        TempDir dir;
        const auto path = dir / "rec" / "Show.chat.jsonl";
        test::IntruderAt intruder(path, k.kind, dir.path());
        auto file = open_chat_file(path, header());
        // A failed open is recorded and the loop goes on, so one kind of intruder can't hide the
        // results of the rest.
        if (!file) {
            ADD_FAILURE() << file.error().full_text();
            continue;
        }
        ASSERT_TRUE(write_chat_line(*file, connected()).ok());
        close_chat_file(std::move(file).value());
        EXPECT_TRUE(intruder.left_alone());
        if (const auto own = test::is_own_regular_file(path); !own) {
            ADD_FAILURE() << own.message();
            continue;
        }
        EXPECT_EQ(read_text(path), kHeaderLine + c);
        if (k.kind == test::Intruder::HardLink) {
            // The file with the further name was moved within the same folder, to the chat file's
            // name plus ".linked".
            EXPECT_EQ(read_text(dir / "rec" / "Show.chat.jsonl.linked"),
                      test::IntruderAt::outside_text());
        }
    }
}

TEST(ChatFileOpen, AnotherUsersFileAtTheNameGivesWayForAUserWhoCantOpenIt)
{
    if (!test::can_switch_user())
        GTEST_SKIP() << "switching users needs root";
    // The program as an ordinary user, another user's readable file (0644) at the chat's name:
    // the user can't open it for writing, yet the recording gets its chat in a file of its own
    // and their file keeps its bytes beside.
    TempDir dir;
    const auto rec = dir / "rec";
    const auto path = rec / "Show.chat.jsonl";
    fs::create_directories(rec);
    test::give_to(dir.path(), 0, 0755);
    // The ordinary user owns the folder. Renaming a file needs write permission on its folder, not
    // on the file, which is how the other user's file can be moved aside without being opened.
    test::give_to(rec, test::kOrdinaryUser, 0755);
    write_text(path, "theirs\n");
    test::give_to(path, test::kOtherUser, 0644);

    // Errors come back as text and are checked outside, so an empty answer means that the open and
    // the write both worked.
    const auto answer = test::run_as_user(test::kOrdinaryUser, [&]() -> std::string {
        auto file = open_chat_file(path, header());
        if (!file)
            return file.error().full_text();
        auto written = write_chat_line(*file, connected());
        close_chat_file(std::move(file).value());
        return written ? "" : written.error().full_text();
    });
    EXPECT_EQ(answer, "");
    EXPECT_EQ(read_text(path), kHeaderLine + serialize_chat_line(connected()));
    // The same idea as with a linked file, but with the ending ".not-mine" for a file that belongs
    // to someone else.
    EXPECT_EQ(read_text(rec / "Show.chat.jsonl.not-mine"), "theirs\n");
}

TEST(ChatFileWrite, FlushesOnlyWhenMoreThanFiveSecondsHavePassed)
{
    TempDir dir;
    ManualClock clock;
    auto opened = open_chat_file(dir / "rec.chat.jsonl", header(), clock);
    ASSERT_TRUE(opened.ok());
    ChatFile file = std::move(opened).value();
    const auto opened_at = clock.steady_now();
    EXPECT_EQ(file.last_flush(), opened_at);

    // Exactly five seconds is not more than five, so the write below must leave the flush time
    // alone. One millisecond later, at 5.001 s, the next write flushes.
    clock.advance(seconds{5});
    ASSERT_TRUE(write_chat_line(file, connected()).ok());
    // A flush may still be under way when the write returns. Waiting for it keeps the look at
    // last_flush() from depending on timing.
    file.wait_for_flush();
    EXPECT_EQ(file.last_flush(), opened_at);

    clock.advance(milliseconds{1});
    ASSERT_TRUE(write_chat_line(file, connected()).ok());
    file.wait_for_flush();
    EXPECT_EQ(file.last_flush(), clock.steady_now());

    // A clock reading before the last flush counts as no time passed.
    clock.advance(seconds{1});
    ASSERT_TRUE(write_chat_line(file, connected()).ok());
    file.wait_for_flush();
    // The current time less one second is the moment of the flush above, so that flush is still
    // the latest.
    EXPECT_EQ(file.last_flush(), clock.steady_now() - seconds{1});
}

// A write that stops part-way leaves a fragment; the next line must not be glued to it.
TEST(ChatFileWrite, LineAfterAShortWriteStartsOnALineOfItsOwn)
{
    TempDir dir;
    test::FullDisk disk(dir / "disk");
    const auto path = disk.dir() / "rec.chat.jsonl";
    auto opened = open_chat_file(path, header());
    ASSERT_TRUE(opened.ok()) << opened.error().full_text();
    ChatFile file = std::move(opened).value();
    // The file ends inside a page, so a tmpfs still takes the rest of that page.
    ASSERT_TRUE(write_chat_line(file, file_line("m0")).ok());

    const std::size_t size_before = read_text(path).size();
    // On tmpfs the room is what is left of the file's last page: a file of 500 bytes leaves 4096 -
    // 500 = 3596. Elsewhere 100 bytes will do.
    const std::size_t room = disk.is_tmpfs() ? 4096 - size_before % 4096 : 100;
    disk.fill(path, room);
    // The text alone is 200 bytes longer than the room, so the line can't fit, however much JSON
    // surrounds it.
    auto failed = write_chat_line(file, file_line("m1", std::string(room + 200, 'x')));
    ASSERT_FALSE(failed.ok());
    const int code = failed.error().os_code().value_or(0);
    // A full disk gives ENOSPC and a limit on the file's size gives EFBIG. Which one comes depends
    // on how the disk was filled.
    EXPECT_TRUE(code == ENOSPC || code == EFBIG) << failed.error().full_text();
    const std::string torn = read_text(path);
    ASSERT_EQ(torn.size(), size_before + room) << "the kernel wrote part of the line";
    EXPECT_NE(torn.back(), '\n');

    // Nothing fits at all now: the fragment is still the file's end.
    EXPECT_FALSE(write_chat_line(file, file_line("m2")).ok());

    disk.make_room();
    ASSERT_TRUE(write_chat_line(file, file_line("m3")).ok());
    close_chat_file(std::move(file));

    auto read = read_chat_file(path);
    ASSERT_TRUE(read.ok());
    // The one bad line is what was left of m1. The failed m2 added nothing, and m3 put a line feed
    // after the fragment before its own bytes.
    EXPECT_EQ(read->bad_lines, 1u);
    // The header, m0 and m3.
    ASSERT_EQ(read->lines.size(), 3u);
    EXPECT_EQ(read->lines[2], file_line("m3"));
    EXPECT_TRUE(read_text(path).ends_with("\n" + serialize_chat_line(file_line("m3"))));
}

TEST(ChatFileWrite, TwoHandlesAppendingAtOnceNeverInterleave)
{
    TempDir dir;
    const auto path = dir / "rec.chat.jsonl";
    auto first = open_chat_file(path, header());
    // Opened while the first handle is still open, so both append to the same file through
    // separate descriptors.
    auto second = open_chat_file(path, header());
    ASSERT_TRUE(first.ok() && second.ok());
    constexpr int kLines = 3000;
    // Each thread fills its lines with its own letter. At over 300 bytes a line, a write made in
    // several pieces would soon be cut by the other thread and show up as a bad line.
    auto writer = [&](ChatFile& file, char mark) {
        for (int i = 0; i < kLines; ++i)
            ASSERT_TRUE(
                write_chat_line(file, file_line(std::to_string(i), std::string(300, mark))).ok());
    };
    // std::thread copies its arguments, so std::ref is needed to hand over the opened handle
    // itself.
    std::thread a(writer, std::ref(*first), 'a');
    std::thread b(writer, std::ref(*second), 'b');
    a.join();
    b.join();
    close_chat_file(std::move(first).value());
    close_chat_file(std::move(second).value());

    auto read = read_chat_file(path);
    ASSERT_TRUE(read.ok());
    EXPECT_EQ(read->bad_lines, 0u);
    // One header: the second handle found the file already started.
    EXPECT_EQ(read->lines.size(), 1u + 2 * kLines);
    EXPECT_EQ(chat_line_kind(read->lines[0]), ChatLineKind::Header);
}

TEST(ChatLinesFile, ReplacesTheFileWithTheHeaderAndTheLines)
{
    chat::Header other = header();
    // A header with another recording id, to show that headers in the list are dropped even when
    // they differ from the one passed in.
    other.recording_id = "other";
    chat::Moderation mod;
    mod.action = "clear";
    struct Case {
        const char* name;
        std::vector<ChatLine> lines;
        // Only message lines are counted. Of the six lines in the second case, two are headers,
        // one is connected and one is moderation, which leaves 2.
        std::uint64_t messages;
        std::vector<ChatLine> written; // after the header
    };
    const Case cases[] = {
        {"empty list", {}, 0, {}},
        {"header lines left out",
         {other, file_line("1"), connected(), other, mod, file_line("2")},
         2,
         {file_line("1"), connected(), mod, file_line("2")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const auto path = dir / "cut.chat.jsonl";
        // The old text has no line feed at its end. Appending to it would leave it in the file, so
        // the exact comparison below shows that it was replaced.
        write_text(path, "old content without a line feed");
        auto count = write_chat_lines_file(path, header(), c.lines);
        ASSERT_TRUE(count.ok()) << count.error().full_text();
        EXPECT_EQ(*count, c.messages);
        std::string expected = kHeaderLine;
        for (const auto& line : c.written)
            expected += serialize_chat_line(line);
        EXPECT_EQ(read_text(path), expected);
    }
}

TEST(ChatLinesFile, ReplacesWhateverStoodAtTheNameWithAFileOfItsOwn)
{
    for (const auto& k : test::intruders()) {
        SCOPED_TRACE(k.name);
        TempDir dir;
        const auto path = dir / "cut.chat.jsonl";
        test::IntruderAt intruder(path, k.kind, dir.path());
        const std::vector<ChatLine> lines{file_line("1")};
        auto count = write_chat_lines_file(path, header(), lines);
        // Checked before the new file is looked at: replacing the name must not have written
        // through it to what lies outside the folder.
        EXPECT_TRUE(intruder.left_alone());
        if (const auto own = test::wrote_own_file(count, path); !own) {
            ADD_FAILURE() << own.message();
            continue;
        }
        EXPECT_EQ(read_text(path), kHeaderLine + serialize_chat_line(file_line("1")));
    }
}

TEST(ChatLinesFile, FailureGivesTheSystemsMessage)
{
    TempDir dir;
    // The folder is missing, so the file can't be created. The empty list plays no part in the
    // failure.
    auto count = write_chat_lines_file(dir / "gone" / "cut.chat.jsonl", header(), {});
    ASSERT_FALSE(count.ok());
    EXPECT_EQ(count.error().full_text(), os_error_text(ENOENT));
}

TEST(ChatLinesFile, WriteFailureKeepsTheLinesWrittenBefore)
{
    TempDir dir;
    test::FullDisk disk(dir / "disk");
    const auto path = disk.dir() / "cut.chat.jsonl";
    // The limit applies to every file the process writes; take it from an existing one.
    write_text(path, kHeaderLine);
    disk.fill(path, 200);
    std::vector<ChatLine> lines;
    // Fifty texts of 100 bytes make 5000 bytes before any JSON, far more than the 200 that fit, so
    // the failure comes part-way through.
    for (int i = 0; i < 50; ++i)
        lines.push_back(file_line(std::to_string(i), std::string(100, 'x')));
    auto count = write_chat_lines_file(path, header(), lines);
    // The limit covers the whole process, so it is lifted before the first check that can leave
    // the test early.
    disk.make_room();
    ASSERT_FALSE(count.ok());
    auto read = read_chat_file(path);
    ASSERT_TRUE(read.ok());
    ASSERT_FALSE(read->lines.empty());
    // A failed write leaves the part already written in place, and that part starts with a
    // readable header.
    EXPECT_EQ(chat_line_kind(read->lines[0]), ChatLineKind::Header);
}

} // namespace
} // namespace kavre
