/*
 * Plays both the window and the page against a PageChannel, which turns events and answers into
 * script text. The channel asks for a drain through its callback, and take_scripts hands over what
 * may run now and forgets it. Events are held back until the current page load listens, and also
 * wait while the window is hidden; answers go out regardless. The remaining tests cover the other
 * direction, parsing the page's messages, and the escaping of JSON put into scripts.
 */
#include "commands/page_channel.hpp"

#include <gtest/gtest.h>

namespace kavre {
namespace {

class PageChannelTest : public ::testing::Test {
protected:
    int scheduled_ = 0;
    PageChannel channel_{[this] { ++scheduled_; }};
};

// The two held events ask for no drain, so the count of 1 comes from the answer alone. Listening
// asks for the second drain, because held events are now ready, and the job event joins that one
// behind them.
TEST_F(PageChannelTest, EventsBeforeTheFirstListenAreHeldInOrderAnswersAreNot)
{
    channel_.event("go-page", R"("library")");
    channel_.event("quitting", "null");
    channel_.answer(1, false, R"("Command nope not found")");
    EXPECT_EQ(scheduled_, 1);
    EXPECT_EQ(channel_.take_scripts(),
              "window.__kavre&&window.__kavre.reply(1,false,\"Command nope not found\");\n");

    channel_.page_listening(channel_.page_load());
    EXPECT_EQ(scheduled_, 2);
    channel_.event("job", "{}");
    EXPECT_EQ(scheduled_, 2); // one drain is already asked for
    EXPECT_EQ(channel_.take_scripts(),
              "window.__kavre&&window.__kavre.event(\"go-page\",\"library\");\n"
              "window.__kavre&&window.__kavre.event(\"quitting\",null);\n"
              "window.__kavre&&window.__kavre.event(\"job\",{});\n");
    EXPECT_EQ(channel_.take_scripts(), "");
}

// Beyond the limit the oldest events are dropped: of kMaxHeldEvents + 5 events, 0 to 4 are lost
// and 5 comes out first. Each script ends in a newline, so counting newlines counts events.
TEST_F(PageChannelTest, AReloadHoldsEventsAgainAndTheHeldQueueIsBounded)
{
    channel_.page_listening(channel_.page_load());
    channel_.page_loading();
    for (std::size_t i = 0; i < PageChannel::kMaxHeldEvents + 5; ++i)
        channel_.event("job", std::to_string(i));
    EXPECT_EQ(channel_.take_scripts(), "");
    channel_.page_listening(channel_.page_load());
    const std::string scripts = channel_.take_scripts();
    EXPECT_EQ(std::count(scripts.begin(), scripts.end(), '\n'),
              static_cast<long>(PageChannel::kMaxHeldEvents));
    EXPECT_TRUE(scripts.starts_with("window.__kavre&&window.__kavre.event(\"job\",5);"));
}

// Messages are read on the command thread: a listen of the page that was there before a reload
// can arrive after the reload began, and must not release the new page's held events.
TEST_F(PageChannelTest, AListenFromTheLoadBeforeAReloadIsIgnored)
{
    // page_loading moves the channel on to a new load number, so the old one has to be read first.
    const std::uint64_t old_load = channel_.page_load();
    channel_.page_loading();
    channel_.event("job", "1");
    channel_.page_listening(old_load);
    EXPECT_EQ(channel_.take_scripts(), "");
    channel_.page_listening(channel_.page_load());
    EXPECT_EQ(channel_.take_scripts(), "window.__kavre&&window.__kavre.event(\"job\",1);\n");
}

// A hidden window's page runs no script per event: the events wait and go out together, in
// order, before an answer, when the window is shown, or once kMaxWaitingEvents wait; a reload
// hands them to the new page's listen.
TEST_F(PageChannelTest, AHiddenWindowsEventsWaitAndGoOutTogetherInOrder)
{
    const auto event = [](int i) {
        return "window.__kavre&&window.__kavre.event(\"recording\"," + std::to_string(i) + ");\n";
    };
    channel_.page_listening(channel_.page_load());
    channel_.set_window_hidden(true);
    channel_.event("recording", "1");
    channel_.event("recording", "2");
    EXPECT_EQ(scheduled_, 0);
    channel_.answer(7, true, "{}");
    EXPECT_EQ(scheduled_, 1);
    EXPECT_EQ(channel_.take_scripts(),
              event(1) + event(2) + "window.__kavre&&window.__kavre.reply(7,true,{});\n");

    channel_.event("recording", "4");
    EXPECT_EQ(channel_.take_scripts(), "");
    channel_.set_window_hidden(false);
    channel_.event("recording", "5");
    EXPECT_EQ(channel_.take_scripts(), event(4) + event(5));

    channel_.set_window_hidden(true);
    std::string expected;
    // The check comes before each event, so it sees 0 to kMaxWaitingEvents - 1 events waiting and
    // nothing released. The last event reaches the limit and lets all of them out, though the
    // window is still hidden.
    for (int i = 0; i < static_cast<int>(PageChannel::kMaxWaitingEvents); ++i) {
        EXPECT_EQ(channel_.take_scripts(), "") << i;
        channel_.event("recording", std::to_string(i));
        expected += event(i);
    }
    EXPECT_EQ(channel_.take_scripts(), expected);

    channel_.event("recording", "6");
    channel_.page_loading();
    EXPECT_EQ(channel_.take_scripts(), "");
    // The window is still hidden here, yet the new page's listen releases the event that was
    // waiting when the reload began.
    channel_.page_listening(channel_.page_load());
    EXPECT_EQ(channel_.take_scripts(), event(6));
}

// JSON allows these two characters raw inside a string, but JavaScript before ES2019 ends the line
// at them, which would break the script.
TEST(PageChannel, LineSeparatorsAreEscapedForScripts)
{
    EXPECT_EQ(script_json("\"a\u2028b\u2029c\""), "\"a\\u2028b\\u2029c\"");
}

// The arguments are kept as JSON text for the command to read later, and a message without any
// gets an empty object. A missing token, an unknown kind or a message that isn't an object is
// refused.
TEST(PageMessage, ReadsInvokeAndListenAndRejectsTheRest)
{
    auto m = parse_page_message(
        R"({"token":"t","kind":"invoke","id":7,"cmd":"update_settings","args":{"patch":{"theme":"dark"}}})");
    ASSERT_TRUE(m) << m.error().full_text();
    EXPECT_EQ(m->kind, PageMessage::Kind::Invoke);
    EXPECT_EQ(m->id, 7u);
    EXPECT_EQ(m->name, "update_settings");
    EXPECT_EQ(m->args_json, R"({"patch":{"theme":"dark"}})");

    m = parse_page_message(R"({"token":"t","kind":"listen","name":"recording"})");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->kind, PageMessage::Kind::Listen);
    EXPECT_EQ(m->name, "recording");
    EXPECT_EQ(m->args_json, "{}");

    EXPECT_FALSE(parse_page_message(R"({"kind":"invoke","id":1,"cmd":"x"})"));
    EXPECT_FALSE(parse_page_message(R"({"token":"t","kind":"navigate"})"));
    EXPECT_FALSE(parse_page_message("[]"));
}

TEST(PageMessage, RefusesMessagesOverTheLimitUnread)
{
    const std::string head = R"({"token":"t","kind":"listen","name":"recording"})";
    // Trailing spaces are valid JSON, so the padding changes only the size. A message of exactly
    // 1048576 bytes passes, and one more byte is refused.
    std::string at_limit = head + std::string(kMaxPageMessageBytes - head.size(), ' ');
    EXPECT_TRUE(parse_page_message(at_limit));
    at_limit += ' ';
    auto over = parse_page_message(at_limit);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().full_text(),
              "page message too large (1048577 bytes, over 1048576 bytes)");
}

} // namespace
} // namespace kavre
