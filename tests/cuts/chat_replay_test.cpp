/*
 * Checks how chat replay lines become messages on a cut's clock, where time counts from the start
 * of the cut. Lines are built here as JSON, parsed from a string or a file, and reduced to pairs
 * of text and time for comparison.
 */
#include "cuts/chat_replay.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace kavre {
namespace {

using std::chrono::milliseconds;

// The instant that replay offset zero stands for; a cut starting at 10 s has its origin 10000 ms
// later.
const UtcTime kT0{std::chrono::seconds{1'700'000'000}};

// One replay line holding one text message, with the offset written as given.
std::string replay_line(const std::string& offset_json, const std::string& text)
{
    // The offset is pasted in raw, so callers can try quoted text, numbers and fractions alike.
    return R"({"replayChatItemAction":{"actions":[{"addChatItemAction":{"item":)"
           R"({"liveChatTextMessageRenderer":{"id":")" +
           text + R"(","message":{"runs":[{"text":")" + text +
           R"("}]},"authorName":{"simpleText":"A"},"authorExternalChannelId":"UC1",)"
           R"("timestampUsec":"1"}}}}],"videoOffsetTimeMsec":)" +
           offset_json + "}}";
}

// Keeps text messages only, and checks that each one's receive time equals its message time.
std::vector<std::pair<std::string, UtcTime>> messages(const std::vector<ChatLine>& lines)
{
    std::vector<std::pair<std::string, UtcTime>> out;
    for (const auto& l : lines) {
        if (const auto* m = std::get_if<chat::Message>(&l)) {
            EXPECT_EQ(m->ts, m->recv);
            out.emplace_back(m->text, m->ts);
        }
    }
    return out;
}

TEST(ChatReplay, ItemsInsideTheRangeOnTheCutsClock)
{
    // Both ends of the range count: 10000 and 20000 stay, 9999 and 20001 go. The two lines at
    // 12000 lie inside it but drop out, one for actions that aren't a list, the other for a byte
    // that isn't UTF-8.
    const std::string text =
        replay_line(R"("15000")", "text") + "\n" + replay_line("15000", "number") + "\r\n" +
        replay_line(R"("10000")", "at-start") + "\n" + replay_line("20000", "at-end") + "\n" +
        replay_line("20001", "after") + "\n" + replay_line(R"("soon")", "unreadable") + "\n" +
        "not json\n\n" +
        R"({"replayChatItemAction":{"videoOffsetTimeMsec":"12000","actions":{}}})" + "\n" +
        R"({"other":1})" + "\n" + replay_line("\"9999\"", "before") + "\n" +
        "{\"replayChatItemAction\":{\"videoOffsetTimeMsec\":\"12000\",\"actions\":[{"
        "\"addChatItemAction\":{\"item\":{\"liveChatTextMessageRenderer\":{\"message\":{\"runs\":[{"
        "\"text\":\"bad \xff\"}]}}}}}]}}\n" +
        replay_line("11000", "last-without-newline");
    const UtcTime t0 = cut_clock_origin(kT0, 10);
    EXPECT_EQ(t0, kT0 + milliseconds(10000));
    auto got = messages(parse_chat_replay(text, 10, 20, t0));
    const std::vector<std::pair<std::string, UtcTime>> expected{
        {"text", t0 + milliseconds(5000)},
        {"number", t0 + milliseconds(5000)},
        {"at-start", t0},
        {"at-end", t0 + milliseconds(10000)},
        {"last-without-newline", t0 + milliseconds(1000)}};
    EXPECT_EQ(got, expected);

    // The file reader gives the same lines, however the reads cut the lines.
    test::TempDir dir;
    std::string big;
    // The text has no final newline, so one is added to keep its last line apart from the next
    // copy's first.
    for (int i = 0; i < 2000; ++i)
        big += text + "\n";
    test::write_text(dir / "chat.live_chat.json", big);
    auto read = read_chat_replay_file(dir / "chat.live_chat.json", 10, 20, t0);
    ASSERT_TRUE(read.ok());
    EXPECT_EQ(messages(*read).size(), 2000 * expected.size());
}

TEST(ChatReplay, FractionalOffsetsKeepWholeMilliseconds)
{
    // Both values are cut to whole milliseconds: 1.2345 s becomes 1234 and 2000.9 becomes 2000,
    // which leaves 2000 - 1234 = 766.
    const UtcTime t0 = cut_clock_origin(kT0, 1.2345);
    EXPECT_EQ(t0, kT0 + milliseconds(1234));
    auto got = messages(parse_chat_replay(replay_line("2000.9", "x"), 1.2345, 5, t0));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].second, t0 + milliseconds(766));
}

} // namespace
} // namespace kavre
