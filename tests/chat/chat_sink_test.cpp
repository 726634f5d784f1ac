#include "chat/chat_sink.hpp"

#include "chat/chat_reader.hpp"
#include "chat_test_lines.hpp"
#include "platforms/health.hpp"
#include "support/full_disk.hpp"
#include "support/log_to_temp.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace kavre {
namespace {

ChatLine sink_line(std::string id)
{
    return test::chat_message(std::move(id), std::string(200, 'm'));
}

using namespace std::chrono;

std::size_t count_of(const std::string& text, std::string_view part)
{
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

class ChatSinkTest : public ::testing::Test {
protected:
    void open(const std::filesystem::path& path)
    {
        auto opened = open_chat_file(path, chat::Header{}, clock);
        ASSERT_TRUE(opened.ok()) << opened.error().full_text();
        sink.chat_file = std::make_shared<SharedChatFile>(std::move(opened).value());
        sink.status = std::make_shared<ChatStatus>(10);
        sink.platform = Platform::Kick;
        sink.health = &book;
        sink.clock = &clock;
        chat_path = path;
    }
    // Opens the chat file on `disk`, fills the disk and emits messages until one is refused;
    // gives the number emitted after the fill.
    int open_and_fail_writes(test::FullDisk& disk)
    {
        open(disk.dir() / "rec.chat.jsonl");
        // Enough lines that the log and health files stay under a file-size limit set past them.
        for (int i = 0; i < 100; ++i)
            emit_chat_line(sink, sink_line("pad"));
        disk.fill(chat_path, 100);
        int emitted = 0;
        while (!sink.status->notice() && emitted < 100) {
            emit_chat_line(sink, sink_line("lost"));
            ++emitted;
        }
        EXPECT_TRUE(sink.status->notice().has_value());
        return emitted;
    }
    std::vector<ChatLine> lines()
    {
        auto read = read_chat_file(chat_path);
        EXPECT_TRUE(read.ok());
        return read.ok() ? std::move(read->lines) : std::vector<ChatLine>{};
    }

    test::LogToTemp log;
    test::TempDir dir;
    ManualClock clock;
    SiteHealthBook book{dir / "site-status.json", clock};
    ChatSink sink;
    std::filesystem::path chat_path;
};

TEST_F(ChatSinkTest, CountsMessagesOnlyAndWritesEveryLine)
{
    open(dir / "rec.chat.jsonl");
    emit_chat_line(sink, sink_line("1"));
    emit_chat_line(sink, chat::Moderation{});
    emit_chat_line(sink, chat::Disconnected{UtcTime{}, "x"});
    emit_chat_line(sink, sink_line("2"));
    EXPECT_EQ(sink.status->messages.load(), 12u);
    EXPECT_EQ(lines().size(), 5u);
    EXPECT_TRUE(book.snapshot()["kick"].chat.ok_at.has_value());
}

TEST_F(ChatSinkTest, MarkingConnectedTwiceWritesAndLogsOnce)
{
    open(dir / "rec.chat.jsonl");
    sink.status->set_notice("Chat isn't available for Kick right now.");
    clock.advance(seconds{3});
    mark_chat_connected(sink, "kick/ann");
    mark_chat_connected(sink, "kick/ann");
    EXPECT_TRUE(sink.status->connected.load());
    EXPECT_TRUE(sink.connected->load());
    EXPECT_EQ(sink.status->notice(), std::nullopt);
    EXPECT_EQ(book.snapshot()["kick"].chat.ok_at, clock.now());
    const auto written = lines();
    ASSERT_EQ(written.size(), 2u);
    EXPECT_EQ(written[1], ChatLine{chat::Connected{clock.now()}});
    EXPECT_EQ(count_of(log.text(), "[info] chat kick/ann: connected\n"), 1u);
}

// While nothing is saved the user is told so, and the log hears of it once a minute at most.
TEST_F(ChatSinkTest, FailingWritesShowANoticeAndAreLoggedOnceAMinute)
{
    test::FullDisk disk(dir / "disk");
    const int emitted = open_and_fail_writes(disk);
    ASSERT_TRUE(sink.status->notice().has_value());
    const std::string notice = *sink.status->notice();
    EXPECT_TRUE(notice == "Couldn't save chat: " + os_error_text(ENOSPC) ||
                notice == "Couldn't save chat: " + os_error_text(EFBIG))
        << notice;
    const std::string reason = notice.substr(std::string_view("Couldn't save chat: ").size());
    const std::string first_report = "[error] chat: couldn't write to the chat file: " + reason;

    for (int i = 0; i < 4; ++i)
        emit_chat_line(sink, sink_line("lost"));
    clock.advance(seconds{59});
    emit_chat_line(sink, sink_line("lost"));
    EXPECT_EQ(count_of(log.text(), "couldn't write to the chat file"), 1u);
    EXPECT_EQ(count_of(log.text(), first_report + "\n"), 1u);

    clock.advance(seconds{1});
    emit_chat_line(sink, sink_line("lost"));
    EXPECT_EQ(count_of(log.text(), first_report + " (6 lines lost in the last minute)\n"), 1u);
    // Counted and marked healthy all the same: finishing recounts the file.
    EXPECT_EQ(sink.status->messages.load(), 10u + 100 + emitted + 6);

    emit_chat_line(sink, sink_line("lost"));
    disk.make_room();
    emit_chat_line(sink, sink_line("back"));
    EXPECT_EQ(sink.status->notice(), std::nullopt);
    EXPECT_EQ(count_of(log.text(),
                       "[info] chat: writing to the chat file again (lines lost since the "
                       "last report: 1)\n"),
              1u);
    const auto written = lines();
    EXPECT_EQ(std::get<chat::Message>(written.back()).id, "back");
}

TEST_F(ChatSinkTest, GoodWriteClearsOnlyTheSaveNotice)
{
    test::FullDisk disk(dir / "disk");
    open_and_fail_writes(disk);
    ASSERT_TRUE(sink.status->notice().has_value());
    sink.status->set_notice("Chat isn't available for Kick right now.");
    disk.make_room();
    emit_chat_line(sink, sink_line("back"));
    EXPECT_EQ(sink.status->notice(), "Chat isn't available for Kick right now.");
}

// A split's hand-over, as the two recordings' captures see one site's messages: each message
// goes to one chat file exactly, the site's history at the later's connection included, and two
// messages the site stamps with the same time are told apart by their ids.
TEST(ChatSplitHandOver, EachMessageGoesToOneRecording)
{
    const UtcTime t0 = UtcTime{} + hours(500000);
    auto at = [&](int ms) { return t0 + milliseconds(ms); };
    struct Step {
        bool later;
        int ms;
        const char* id;
        bool kept;
    };
    const Step steps[] = {
        {false, 100, "a", true},
        {false, 200, "b", true},
        // The earlier stops hearing the site here. The later connects and is sent the last
        // seconds again, then what follows: "c" has the time of "b" but is another message.
        {true, 100, "a", false},
        {true, 200, "b", false},
        {true, 200, "c", true},
        {true, 300, "d", true},
        // The earlier hears again: what the later has from its first message on is the later's.
        {false, 200, "c", false},
        {false, 300, "d", false},
        // A message without an id at the earlier's last time can't be told from the one it has.
        {true, 200, "", false},
    };
    ChatStatus earlier;
    ChatStatus later;
    // The earlier's last message before the split began reaches the edge through its status.
    ASSERT_TRUE(earlier.keeps_message(at(50), "before"));
    auto edge = std::make_shared<ChatSplitEdge>();
    earlier.join_split(edge, false);
    later.join_split(edge, true);
    for (const Step& step : steps) {
        ChatStatus& side = step.later ? later : earlier;
        EXPECT_EQ(side.keeps_message(at(step.ms), step.id), step.kept)
            << (step.later ? "later" : "earlier") << " at " << step.ms << " ms, id '" << step.id
            << "'";
    }
    EXPECT_FALSE(later.keeps_message(at(50), "before"));
}

} // namespace
} // namespace kavre
