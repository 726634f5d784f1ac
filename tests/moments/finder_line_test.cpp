#include "moments/finder_line.hpp"

#include "chat/chat_line.hpp"
#include "moments/moments_fixture.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <vector>

namespace kavre {
namespace {

using moments_detail::FinderLineReader;

// What the finder takes from a line, by the full reader; `text` gets a message's text.
std::optional<std::pair<bool, std::string>> expected_fields(std::string_view line, UtcTime& ts,
                                                            std::string& text)
{
    auto read = deserialize_chat_line(line);
    if (!read)
        return std::nullopt;
    if (const auto* m = std::get_if<chat::Message>(&*read)) {
        ts = m->ts;
        text = m->text;
        return std::pair{true, m->user.id ? *m->user.id : m->user.login};
    }
    if (const auto* e = std::get_if<chat::Event>(&*read)) {
        ts = e->ts;
        return std::pair{false, e->kind};
    }
    return std::nullopt;
}

std::vector<std::string> base_lines()
{
    std::vector<std::string> out;
    for (const auto& entry : std::filesystem::directory_iterator(std::string(KAVRE_TEST_DATA_DIR) +
                                                                 "/chat/fuzz-seeds")) {
        std::ifstream in(entry.path());
        for (std::string line; std::getline(in, line);)
            out.push_back(line);
    }
    chat::Message m = std::get<chat::Message>(test::msg(12.5, "id\"with\\escapes", "hi"));
    m.user.badges = {{"subscriber", "12"}};
    m.user.sub_months = 3;
    m.emotes = {{"1", "Kappa", 0, 5, std::nullopt}};
    m.paid = chat::Paid{4.5, "USD", "1", std::nullopt};
    m.reply_to = chat::Reply{"x", "y", "z"};
    m.first_msg = true;
    out.push_back(serialize_chat_line(m));
    m.user.id.reset();
    m.user.login = "login\\u00e9";
    out.push_back(serialize_chat_line(m));
    chat::Event e = std::get<chat::Event>(test::event(3, "sub\tgift"));
    e.params = {{"a", "1"}, {"b", "2"}};
    e.text = "";
    out.push_back(serialize_chat_line(e));
    // The writer's layout as the quick way reads it: badges, several emotes, a reply, flags,
    // text beyond ASCII with simple escapes, events with and without their optional keys.
    chat::Message w = std::get<chat::Message>(test::msg(7.125, "4711", "ΟΔΟΣ \"pog\" 😀\\"));
    w.user.badges = {{"subscriber", "12"}, {"vip", "1"}};
    w.user.color = "#1E90FF";
    w.emotes = {{"25", "Kappa", 0, 4, "https://e/25"}, {"26", "Pog", 6, 8, std::nullopt}};
    w.reply_to = chat::Reply{"m0", "bob", "hello there"};
    w.bits = 100;
    w.action = true;
    w.highlighted = true;
    out.push_back(serialize_chat_line(w));
    w.text = "ΟΔΟΣ pog 😀 plain";
    out.push_back(serialize_chat_line(w));
    out.push_back(serialize_chat_line(test::event(4, "subgift")));
    chat::Event raid = std::get<chat::Event>(test::event(4.5, "raid"));
    raid.params = {{"viewers", "120"}};
    raid.emotes = {{"25", "Kappa", 0, 4, std::nullopt}};
    out.push_back(serialize_chat_line(raid));
    // The same keys with the values the writer leaves out.
    out.push_back(
        R"({"type":"msg","id":"a","ts":"2024-03-05T08:00:01Z","recv":"2024-03-05T08:00:01.)"
        R"(1234567891Z","user":{"id":null,"login":"x","name":"X","color":null,)"
        R"("badges":[],"sub_months":0},"text":"","emotes":[],"bits":null,)"
        R"("reply_to":null,"action":false,"first_msg":false,"highlighted":false})");
    out.push_back(R"({"type":"event","id":"b","ts":"2024-03-05T08:00:02.5Z","recv":"2024-03-05T)"
                  R"(08:00:02.5Z","kind":"raid","user":{"id":"9","login":"y","name":"Y",)"
                  R"("color":null},"system_text":"s","text":null,"emotes":[],"params":{}})");
    for (std::string& line : out)
        if (line.ends_with('\n'))
            line.pop_back();
    return out;
}

// The first pass accepts exactly the message and event lines the chat reader accepts, and
// takes the same time, author and kind from them, over the format's own cases and a few
// thousand mutations of them. The quick way for the writer's layout reads only lines the chat
// reader accepts, and reads them alike.
TEST(FinderLine, AgreesWithTheChatLineReader)
{
    std::mt19937_64 rng(7);
    constexpr std::string_view kBytes = "{}[]\":,\\ nul0-9tfe.\x01\xc3\x80Zu";
    FinderLineReader reader;
    std::size_t accepted = 0, refused = 0, quick = 0, quick_texts = 0;
    for (const std::string& base : base_lines()) {
        for (int round = 0; round < 400; ++round) {
            std::string line = base;
            for (int edits = round == 0 ? 0 : 1 + static_cast<int>(rng() % 3); edits > 0; --edits) {
                if (line.empty())
                    break;
                const std::size_t at = rng() % line.size();
                switch (rng() % 4) {
                case 0:
                    line.erase(at, 1);
                    break;
                case 1:
                    line.insert(at, 1, kBytes[rng() % kBytes.size()]);
                    break;
                case 2:
                    line[at] = kBytes[rng() % kBytes.size()];
                    break;
                default: {
                    // A copy of a stretch: repeated keys and values.
                    const std::size_t from = rng() % line.size();
                    line.insert(at, line.substr(from, rng() % 24));
                }
                }
            }
            SCOPED_TRACE(line);
            UtcTime ts{};
            std::string text;
            const auto expected = expected_fields(line, ts, text);
            if (moments_detail::FinderFields fields; reader.read_written(line, fields)) {
                ++quick;
                ASSERT_TRUE(expected.has_value());
                EXPECT_EQ(fields.is_message, expected->first);
                EXPECT_EQ(fields.key, expected->second);
                EXPECT_EQ(fields.ts, ts);
                // A text is given only as it stands: with no escapes to undo.
                if (fields.text) {
                    ++quick_texts;
                    EXPECT_EQ(*fields.text, text);
                } else if (fields.is_message) {
                    EXPECT_EQ(line.find(R"("text":")" + text + '"'), std::string::npos)
                        << "a text that stands as it is was not given";
                }
            }
            const auto got = reader.read(line);
            ASSERT_EQ(got.has_value(), expected.has_value());
            if (!got) {
                ++refused;
                continue;
            }
            ++accepted;
            EXPECT_EQ(got->is_message, expected->first);
            EXPECT_EQ(got->key, expected->second);
            EXPECT_EQ(got->ts, ts);
        }
    }
    EXPECT_GT(accepted, 150u);
    EXPECT_GT(refused, 500u);
    EXPECT_GT(quick, 100u);
    EXPECT_GT(quick_texts, 20u);
}

// The marks of a stretch of text are what a byte by byte scan finds, whatever its length and
// where its last whole word ends: the stops (quotes, backslashes, control characters), the line
// feeds, and the bytes from 0x80 up in any range, with a stop and a line feed one past the end.
TEST(FinderLine, TextMarksMatchAByteScan)
{
    std::mt19937_64 rng(11);
    constexpr std::string_view kBytes = "ab\"\\\x01\x1f\n\r \x7f\x80\xff{";
    moments_detail::TextMarks marks;
    // Each way of marking this processor has: vector instructions of each size it can run.
    for (std::size_t way = 0; way < moments_detail::text_mark_ways(); ++way) {
        SCOPED_TRACE(way);
        for (std::size_t size = 0; size <= 300; ++size) {
            for (int round = 0; round < 4; ++round) {
                std::string text(size, 'x');
                for (char& c : text)
                    if (rng() % 3 == 0)
                        c = kBytes[rng() % kBytes.size()];
                marks.mark(text, way);
                std::vector<std::size_t> stop(size + 1, size), feed(size + 1, size);
                std::vector<std::size_t> high_before(size + 1, 0); // high bytes in [0, i)
                for (std::size_t at = size; at-- > 0;) {
                    const auto c = static_cast<unsigned char>(text[at]);
                    stop[at] = c == '"' || c == '\\' || c < 0x20 ? at : stop[at + 1];
                    feed[at] = c == '\n' ? at : feed[at + 1];
                }
                for (std::size_t at = 0; at < size; ++at)
                    high_before[at + 1] =
                        high_before[at] + (static_cast<unsigned char>(text[at]) >= 0x80 ? 1 : 0);
                for (std::size_t at = 0; at <= size; ++at) {
                    ASSERT_EQ(marks.next_stop(at), stop[at]) << "size " << size << " at " << at;
                    ASSERT_EQ(marks.next_line_feed(at), feed[at])
                        << "size " << size << " at " << at;
                }
                for (int pick = 0; pick < 20; ++pick) {
                    const std::size_t begin = rng() % (size + 1);
                    const std::size_t end = begin + rng() % (size + 1 - begin);
                    EXPECT_EQ(marks.high_in(begin, end), high_before[end] > high_before[begin])
                        << "size " << size << " [" << begin << ", " << end << ")";
                }
            }
        }
    }
}

} // namespace
} // namespace kavre
