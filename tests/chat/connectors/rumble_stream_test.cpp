/*
 * Feeds raw event stream bytes to EventStreamSplitter and compares the data of the events it gives
 * out, then checks the byte limit of RumblePieceQueue. The splitter keeps unfinished lines and
 * events between calls to feed, so most checks come down to one rule: however the bytes are cut,
 * the events are the same as for the whole stream.
 */
#include "chat/connectors/rumble_stream.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace kavre {
namespace {

std::vector<std::string> split_whole(std::string_view stream)
{
    EventStreamSplitter splitter;
    std::vector<std::string> events;
    splitter.feed(stream, events);
    return events;
}

// The cuts must ascend and lie within the stream. One splitter takes all the pieces, and the last
// call feeds what follows the final cut.
std::vector<std::string> split_in_pieces(std::string_view stream, std::vector<std::size_t> cuts)
{
    EventStreamSplitter splitter;
    std::vector<std::string> events;
    std::size_t from = 0;
    for (const std::size_t cut : cuts) {
        splitter.feed(stream.substr(from, cut - from), events);
        from = cut;
    }
    splitter.feed(stream.substr(from), events);
    return events;
}

TEST(EventStreamSplitter, ReadsTheFieldsOfTheEventStreamForm)
{
    struct Case {
        const char* name;
        std::string stream;
        std::vector<std::string> events;
    };
    // White space is taken off after the colon but kept at the end of the value, and a line
    // holding nothing but carriage returns counts as empty.
    const std::vector<Case> cases = {
        {"plain", "data: {\"a\":1}\n\n", {"{\"a\":1}"}},
        {"crlf", "data: {\"a\":1}\r\n\r\n", {"{\"a\":1}"}},
        {"line of carriage returns ends the event", "data:x\n\r\r\n", {"x"}},
        {"carriage return inside a line stays", "data:a\rb\n\n", {"a\rb"}},
        {"data lines join without separator", "data: {\"a\":\ndata:  1}\n\n", {"{\"a\":1}"}},
        {"unicode white space after the colon", "data:\u00a0\t x \n\n", {"x "}},
        {"empty data appends nothing", "data:\n\n", {}},
        {"comments, other fields and capital D are ignored",
         ": keep-alive\nevent: m\nid: 7\nretry: 5\nData: no\ndata:yes\n\n",
         {"yes"}},
        {"empty lines without data dispatch nothing", "\n\n\n", {}},
        {"unfinished event waits", "data: x\n", {}},
        {"two events", "data:1\n\ndata:2\n\n", {"1", "2"}},
        {"invalid bytes become U+FFFD",
         "data:a\xFF"
         "b\n\n",
         {"a\xEF\xBF\xBD"
          "b"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(split_whole(c.stream), c.events) << c.name;
}

TEST(EventStreamSplitter, PiecesCutAnywhereGiveTheSameEvents)
{
    // Cut inside "data:", inside the JSON and inside multi-byte characters (é, 🙂).
    const std::string stream = "data: {\"text\":\"caf\xC3\xA9 \xF0\x9F\x99\x82\"}\r\n\r\n"
                               ": ping\n"
                               "data: {\"n\":2}\n\n";
    // The comment line gives no event, so the three parts of the stream make two.
    const auto whole = split_whole(stream);
    ASSERT_EQ(whole.size(), 2u);
    EXPECT_EQ(whole[0], "{\"text\":\"caf\xC3\xA9 \xF0\x9F\x99\x82\"}");
    for (std::size_t cut = 1; cut < stream.size(); ++cut)
        EXPECT_EQ(split_in_pieces(stream, {cut}), whole) << "cut at " << cut;
    // A fixed seed gives the same cuts on every run, so a failure can be repeated. Each piece is 1
    // to 5 bytes long.
    std::mt19937 random(7);
    for (int round = 0; round < 200; ++round) {
        std::vector<std::size_t> cuts;
        for (std::size_t at = 0; at < stream.size(); at += 1 + random() % 5)
            if (at > 0)
                cuts.push_back(at);
        EXPECT_EQ(split_in_pieces(stream, cuts), whole);
    }
    // One byte at a time.
    std::vector<std::size_t> every;
    for (std::size_t at = 1; at < stream.size(); ++at)
        every.push_back(at);
    EXPECT_EQ(split_in_pieces(stream, every), whole);
}

TEST(EventStreamSplitter, OverlongLinesAndEventsAreDroppedAndTheStreamGoesOn)
{
    // A line may hold 16 bytes and the data of one event 24.
    EventStreamSplitter splitter(16, 24);
    std::vector<std::string> events;
    // A line past 16 bytes, fed in pieces, is dropped up to its line feed.
    splitter.feed("data: 0123456789", events);
    // The first piece is exactly 16 bytes and still fits; "abcdef" takes the line to 22, so all of
    // it is dropped.
    splitter.feed("abcdef\ndata: ok\n\n", events);
    EXPECT_EQ(events, std::vector<std::string>{"ok"});
    events.clear();
    // Data past 24 bytes drops the event up to its empty line; the next one is whole.
    splitter.feed("data: 0123456789\ndata: 0123456789\ndata: 0123456789\n\n", events);
    // Each line above is 16 bytes and passes, but three times 10 bytes of data make 30, past the
    // 24.
    splitter.feed("data: next\n\n", events);
    EXPECT_EQ(events, std::vector<std::string>{"next"});
}

TEST(RumblePieceQueue, RefusesPastItsByteLimit)
{
    RumblePieceQueue queue(10);
    EXPECT_TRUE(queue.push("12345").ok());
    EXPECT_TRUE(queue.push("67890").ok());
    // Taking joins the pieces in order and frees their bytes. 5 + 5 just reached the limit of 10;
    // after the take, 5 + 6 makes 11 and is refused.
    EXPECT_EQ(queue.take(), "1234567890");
    EXPECT_TRUE(queue.push("12345").ok());
    EXPECT_FALSE(queue.overflowed());
    EXPECT_FALSE(queue.push("678901").ok());
    EXPECT_TRUE(queue.overflowed());
}

} // namespace
} // namespace kavre
