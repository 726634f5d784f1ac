/*
 * Checks how chat files, one JSON object to a line, are read back. read_chat_file parses the lines
 * and counts those it can't use, while scan_chat_file hands a callback the place, kind and time of
 * each line and returns totals. Content mostly starts as serialize_chat_line's own output, which
 * the tests join, cut, pad or spoil before writing it to a temporary directory. The scan's message
 * total is held against count_chat_messages, so the two must agree on odd files too. The last test
 * reads a file while a thread is still appending to it.
 */
#include "chat/chat_reader.hpp"

#include "chat/chat_file.hpp"
#include "chat_test_lines.hpp"
#include "finishing/finishing.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace kavre {
namespace {

using test::chat_message;
ChatLine reader_line(std::string id, std::string text = "hi")
{
    return chat_message(std::move(id), std::move(text));
}

using namespace std::chrono;
using test::TempDir;
using test::write_text;

std::string line_of(const ChatLine& line)
{
    return serialize_chat_line(line);
}
// The serialized line ends in a line feed. Without it a test can choose its own ending, such as
// "\r\n" or none, or cut the line partway.
std::string bare(const ChatLine& line)
{
    std::string text = serialize_chat_line(line);
    text.pop_back();
    return text;
}

TEST(ChatFileRead, ReadsEveryCompleteLineAndCountsTheRest)
{
    const std::string a = bare(reader_line("a"));
    const std::string b = bare(reader_line("b"));
    // "héllo" cut inside the é.
    const std::string whole = bare(reader_line("c", "h\xC3\xA9llo"));
    // find gives the index of 0xC3, the first of the two bytes of é; + 1 keeps that byte and drops
    // 0xA9, so the text stops inside a character.
    const std::string cut = whole.substr(0, whole.find('\xC3') + 1);
    ASSERT_EQ(static_cast<unsigned char>(cut.back()), 0xC3);
    std::string invalid = bare(reader_line("x", "zzz"));
    // 0xFF occurs nowhere in valid UTF-8, so this one byte spoils the line while the JSON around
    // it stays whole.
    invalid.replace(invalid.find("zzz"), 3, "z\xFFz");
    struct Case {
        const char* name;
        std::string content;
        std::vector<std::string> ids;
        std::uint64_t bad;
    };
    // Blank lines, with no-break and em spaces among them, count neither as read nor as bad. A
    // last line without a line feed is read if it is whole and counts as bad if it is cut. A
    // byte-order mark spoils the line it is stuck to, so "a" is lost and "b" is read.
    // {"type":"msg"} is valid JSON but lacks the rest of a message, so it counts as bad.
    const Case cases[] = {
        {"empty", "", {}, 0},
        {"blank lines only", "\n  \t\n\xC2\xA0\xE2\x80\x83\n\r\n\n", {}, 0},
        {"line feeds", a + "\n" + b + "\n", {"a", "b"}, 0},
        {"carriage returns before line feeds", a + "\r\n" + b + "\r\n", {"a", "b"}, 0},
        {"no final line feed", a + "\n" + b, {"a", "b"}, 0},
        {"byte-order mark", "\xEF\xBB\xBF" + a + "\n" + b + "\n", {"b"}, 1},
        {"invalid UTF-8 in one line", a + "\n" + invalid + "\n" + b + "\n", {"a", "b"}, 1},
        {"last line cut inside a character", a + "\n" + b + "\n" + cut, {"a", "b"}, 1},
        {"torn line in the middle", a + "\n" + cut + "\n" + b + "\n", {"a", "b"}, 1},
        {"blank and broken lines mixed",
         "\n" + a + "\n   \n{\"type\":\"msg\"}\n" + b,
         {"a", "b"},
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const auto path = dir / "rec.chat.jsonl";
        write_text(path, c.content);
        auto read = read_chat_file(path);
        ASSERT_TRUE(read.ok()) << read.error().full_text();
        std::vector<std::string> ids;
        for (const auto& line : read->lines)
            ids.push_back(std::get<chat::Message>(line).id);
        EXPECT_EQ(ids, c.ids);
        EXPECT_EQ(read->bad_lines, c.bad);
    }
}

TEST(ChatFileRead, LineOverTheLimitIsSkippedUnread)
{
    TempDir dir;
    const auto path = dir / "rec.chat.jsonl";
    {
        // The inner scope closes the stream, which flushes its buffer, before the file is read
        // below.
        std::ofstream out(path, std::ios::binary);
        out << line_of(reader_line("a"));
        // The text alone is as long as the limit, so the JSON around it takes the line over.
        const std::string huge = bare(reader_line("big", std::string(kMaxChatLineBytes, 'x')));
        out << huge << "\n" << line_of(reader_line("b"));
        // Exactly at the limit still reads.
        std::string at_limit = bare(reader_line("edge", ""));
        at_limit.insert(at_limit.size() - 2, kMaxChatLineBytes - at_limit.size(), 'y');
        ASSERT_EQ(at_limit.size(), kMaxChatLineBytes);
        // With the carriage return, limit + 1 bytes stand before the line feed. The line must
        // still read, so its ending doesn't count against the limit.
        out << at_limit << "\r\n";
    }
    auto read = read_chat_file(path);
    ASSERT_TRUE(read.ok());
    ASSERT_EQ(read->lines.size(), 3u);
    EXPECT_EQ(std::get<chat::Message>(read->lines[1]).id, "b");
    EXPECT_EQ(std::get<chat::Message>(read->lines[2]).id, "edge");
    EXPECT_EQ(read->bad_lines, 1u);

    std::vector<ChatLineInfo> seen;
    auto totals = scan_chat_file(path, false, [&](ChatLineInfo& info) { seen.push_back(info); });
    ASSERT_TRUE(totals.ok());
    ASSERT_EQ(seen.size(), 4u);
    // An overlong line still reaches the callback, and its beginning is enough to tell its kind.
    EXPECT_TRUE(seen[1].too_long);
    EXPECT_TRUE(seen[1].message_prefix);
    EXPECT_EQ(seen[1].kind, ChatLineKind::Msg);
    // length leaves out the line feed, hence the + 1 to reach the next line.
    EXPECT_EQ(seen[2].offset, seen[1].offset + seen[1].length + 1);
    EXPECT_EQ(totals->messages, count_chat_messages(path));
}

TEST(ChatFileRead, MissingFileGivesTheSystemsMessage)
{
    TempDir dir;
    auto read = read_chat_file(dir / "none.chat.jsonl");
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error().full_text(), os_error_text(ENOENT));
}

TEST(ChatFileRead, RefusesAFifoInsteadOfWaitingForIt)
{
    // A writer holds the FIFO open: a reader that took it would wait for lines forever.
    TempDir dir;
    const auto path = dir / "rec.chat.jsonl";
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    // On Linux, O_RDWR opens a FIFO at once; opening it for writing alone would block until a
    // reader came.
    const int writer = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    auto read = read_chat_file(path);
    ::close(writer);
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error().full_text(), "not a regular file");
}

TEST(ChatFileScan, GivesOffsetKindAndTimeOfEachLine)
{
    chat::Header header;
    header.platform = "kick";
    header.channel = "c";
    header.recording_id = "r";
    header.created_at = UtcTime{seconds{test::kChatTime - 10}};
    chat::Moderation mod;
    mod.ts = UtcTime{seconds{test::kChatTime + 1}};
    mod.recv = mod.ts;
    mod.action = "ban";
    chat::Event event;
    event.id = "e\"1"; // an escaped quote before "ts"
    event.ts = UtcTime{seconds{test::kChatTime + 2}};
    event.recv = event.ts;
    event.kind = "raid";
    event.user.login = "x";
    event.user.name = "X";
    const std::vector<ChatLine> lines = {
        header,
        chat::Connected{UtcTime{seconds{test::kChatTime - 5}}},
        reader_line("m1"),
        mod,
        event,
        chat::Snapshot{UtcTime{seconds{test::kChatTime + 3}}, {}, {}},
        chat::Disconnected{UtcTime{seconds{test::kChatTime + 4}}, "stopped"}};
    std::string content;
    std::vector<std::uint64_t> offsets;
    for (const auto& line : lines) {
        // Taken before the line is appended, the size so far is the offset at which that line
        // starts.
        offsets.push_back(content.size());
        content += line_of(line);
    }
    // "type" last: not the written layout, so only a check tells the kind.
    const std::string moved =
        R"({"id":"m2","ts":"2024-05-01T12:00:05Z","recv":"2024-05-01T12:00:05Z","user":{"login":"a","name":"A"},"text":"","type":"msg"})";
    content += moved + "\n";
    TempDir dir;
    const auto path = dir / "rec.chat.jsonl";
    write_text(path, content);

    // One time for each entry of lines, in the same order. The moved message has none, so it is
    // checked apart after the loop.
    const std::vector<std::int64_t> times = {
        test::kChatTime - 10, test::kChatTime - 5, test::kChatTime,    test::kChatTime + 1,
        test::kChatTime + 2,  test::kChatTime + 3, test::kChatTime + 4};
    for (const bool check : {false, true}) {
        SCOPED_TRACE(check ? "checked" : "unchecked");
        std::vector<ChatLineInfo> seen;
        auto totals =
            scan_chat_file(path, check, [&](ChatLineInfo& info) { seen.push_back(info); });
        ASSERT_TRUE(totals.ok());
        ASSERT_EQ(seen.size(), lines.size() + 1);
        for (std::size_t i = 0; i < lines.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(seen[i].offset, offsets[i]);
            EXPECT_EQ(seen[i].kind, chat_line_kind(lines[i]));
            EXPECT_EQ(seen[i].time, UtcTime{seconds{times[i]}});
            // An empty value means the line wasn't tried, which is not the same as a line that
            // failed to read.
            EXPECT_EQ(seen[i].reads, check ? std::optional<bool>(true) : std::nullopt);
        }
        EXPECT_FALSE(seen.back().message_prefix);
        EXPECT_EQ(seen.back().kind, check ? std::optional(ChatLineKind::Msg) : std::nullopt);
        // The file holds two messages, yet the total is 1 even in the checked pass, which does
        // recognise the moved one: the total goes by the written prefix.
        EXPECT_EQ(totals->messages, 1u);
        EXPECT_EQ(totals->messages, count_chat_messages(path));
        EXPECT_EQ(totals->bytes, content.size());
    }
}

TEST(ChatFileScan, MessageCountMatchesTheLibrarysCount)
{
    const std::string a = line_of(reader_line("a"));
    // The odd lines differ little from a written message: a space after the brace, a longer type
    // name, or a cut right after the 13 bytes of {"type":"msg".
    const std::string files[] = {
        "",
        a + a + a,
        a + "\r\n" + a.substr(0, 20),
        "\xEF\xBB\xBF" + a + a,
        a + "{ \"type\":\"msg\"}\n" + "{\"type\":\"msgx\"}\n" + a.substr(0, 13),
        std::string(300000, 'z') + "\n" + a,
    };
    for (const auto& content : files) {
        TempDir dir;
        const auto path = dir / "rec.chat.jsonl";
        write_text(path, content);
        auto totals = scan_chat_file(path, true, [](ChatLineInfo&) {});
        ASSERT_TRUE(totals.ok());
        EXPECT_EQ(totals->messages, count_chat_messages(path));
    }
}

TEST(ChatFileRead, FileStillBeingWrittenGivesItsCompleteLines)
{
    TempDir dir;
    const auto path = dir / "rec.chat.jsonl";
    chat::Header header;
    header.created_at = UtcTime{seconds{test::kChatTime}};
    auto opened = open_chat_file(path, header);
    ASSERT_TRUE(opened.ok());
    ChatFile file = std::move(opened).value();
    constexpr int kLines = 20000;
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int i = 0; i < kLines; ++i)
            ASSERT_TRUE(
                write_chat_line(file, reader_line(std::to_string(i), std::string(400, 'w'))).ok());
        done = true;
    });
    int reads = 0;
    // The test on reads makes sure of one pass even if the writer is done before the loop starts.
    while (!done || reads == 0) {
        auto read = read_chat_file(path);
        ASSERT_TRUE(read.ok());
        ++reads;
        // At most the line being written is incomplete; every line read is the one written.
        EXPECT_LE(read->bad_lines, 1u);
        for (std::size_t i = 1; i < read->lines.size(); ++i)
            ASSERT_EQ(std::get<chat::Message>(read->lines[i]).id, std::to_string(i - 1));
    }
    writer.join();
    // The writer thread uses file by reference, so it has to be joined before the file is moved
    // away.
    close_chat_file(std::move(file));
    auto all = read_chat_file(path);
    ASSERT_TRUE(all.ok());
    // The header and 20000 messages make 20001 lines.
    EXPECT_EQ(all->lines.size(), 1u + kLines);
    EXPECT_EQ(all->bad_lines, 0u);
}

} // namespace
} // namespace kavre
