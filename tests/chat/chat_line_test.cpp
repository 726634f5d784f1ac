/*
 * Pins down the text form of a chat line in both directions. The writing tests compare
 * serialize_chat_line with exact bytes and, for the string escapes, with the general JSON writer.
 * The reading tests give deserialize_chat_line lines that differ from what the writer produces,
 * and check either the normalized line they become or that they are refused. The remaining cases
 * cover limits: nesting depth, very many keys, number ranges and the digits of a time. The helpers
 * at the top build fixed values, so the expected texts can be spelled out.
 */
#include "chat/chat_line.hpp"

#include "app/json_writer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace kavre {
namespace {

using namespace std::chrono;

// Adds the fraction to a whole second, so at(kT, milliseconds{250}) is written as 12:00:05.250.
UtcTime at(std::int64_t unix_seconds, nanoseconds extra = nanoseconds{0})
{
    return UtcTime{seconds{unix_seconds}} + extra;
}

// 2024-05-01T12:00:05Z
constexpr std::int64_t kT = 1714564805;

// The same moment as at(kT), for the test whose loop variable is itself called "at" and hides that
// function.
UtcTime at_time()
{
    return at(kT);
}

// The id and colour stay unset. The writer puts null for these two, while other unset keys are
// left out of the line.
chat::User plain_user()
{
    chat::User u;
    u.login = "ann";
    u.name = "Ann";
    return u;
}

chat::Message full_message()
{
    chat::Message m;
    m.id = "m1";
    // The two times differ in precision, so one line shows both three and six digits of fraction.
    m.ts = at(kT, milliseconds{250});
    m.recv = at(kT, microseconds{1});
    m.user.id = "42";
    m.user.login = "ann";
    m.user.name = "Ann";
    m.user.color = "#FF0000";
    m.user.badges = {{"subscriber", "12"}, {"vip", "1"}};
    m.user.sub_months = 14;
    // Holds characters that need escaping, a quote and a line feed, and the four UTF-8 bytes of an
    // emoji, which must come out unescaped.
    m.text = "hi \"you\"\nKappa \xF0\x9F\x98\x80";
    m.emotes = {{"25", "Kappa", 10, 15, "https://e/25"}};
    m.bits = 100;
    m.paid = chat::Paid{5.0, "USD", "tier 1", std::nullopt};
    m.reply_to = chat::Reply{"m0", "bob", "hello"};
    m.action = true;
    m.first_msg = true;
    m.highlighted = true;
    return m;
}

TEST(ChatLineWrite, WritesEachKindExactly)
{
    chat::Header header;
    header.platform = "twitch";
    header.channel = "ann";
    header.recording_id = "r1";
    header.created_at = at(kT);

    // The counterpart of full_message(): with nothing optional set, the line has no emotes, bits,
    // paid or flags. The empty text is still written, because that key is required.
    chat::Message bare;
    bare.id = "m2";
    bare.ts = at(kT);
    bare.recv = at(kT, nanoseconds{1});
    bare.user = plain_user();
    bare.text = "";

    chat::Event event;
    event.id = "e1";
    event.ts = at(kT);
    event.recv = at(kT);
    event.kind = "raid";
    event.user = plain_user();
    event.system_text = "raid!";
    event.text = "";
    // Given in the order b, a, Z and expected as Z, a, b. Keys come out sorted by byte, which puts
    // capitals before small letters.
    event.params = {{"b", "2"}, {"a", "1"}, {"Z", "0"}};

    chat::Moderation mod;
    mod.ts = at(kT);
    mod.recv = at(kT);
    mod.action = "timeout";
    mod.target_login = "bob";
    mod.duration_secs = 600;

    // Empty lists are written as [] here, unlike a message's emotes, which are left out when there
    // are none. The reader refuses null for sources.
    chat::Snapshot empty_catalogue;
    empty_catalogue.fetched_at = at(kT);

    chat::Snapshot catalogue;
    catalogue.fetched_at = at(kT);
    catalogue.sources = {{"7tv", "channel", 1, std::nullopt}, {"ffz", "global", 0, "timed out"}};
    // Of the two flags at the end, the true one is written as "zero_width":true and the false one
    // leaves no key at all.
    catalogue.emotes = {{"7tv", "channel", "", "Pog", "https://i/1", true, false}};

    struct Case {
        ChatLine line;
        std::string text;
    };
    const Case cases[] = {
        {header,
         R"({"type":"header","format":"kavre.chat","version":1,"platform":"twitch","channel":"ann","channel_id":null,"recording_id":"r1","created_at":"2024-05-01T12:00:05Z"})"
         "\n"},
        {full_message(),
         R"({"type":"msg","id":"m1","ts":"2024-05-01T12:00:05.250Z","recv":"2024-05-01T12:00:05.000001Z","user":{"id":"42","login":"ann","name":"Ann","color":"#FF0000","badges":[{"set":"subscriber","version":"12"},{"set":"vip","version":"1"}],"sub_months":14},"text":"hi \"you\"\nKappa )"
         "\xF0\x9F\x98\x80"
         R"(","emotes":[{"id":"25","name":"Kappa","start":10,"end":15,"url":"https://e/25"}],"bits":100,"paid":{"amount":5.0,"currency":"USD","level":"tier 1"},"reply_to":{"msg_id":"m0","user_login":"bob","text":"hello"},"action":true,"first_msg":true,"highlighted":true})"
         "\n"},
        {bare,
         R"({"type":"msg","id":"m2","ts":"2024-05-01T12:00:05Z","recv":"2024-05-01T12:00:05.000000001Z","user":{"id":null,"login":"ann","name":"Ann","color":null},"text":""})"
         "\n"},
        {event,
         R"({"type":"event","id":"e1","ts":"2024-05-01T12:00:05Z","recv":"2024-05-01T12:00:05Z","kind":"raid","user":{"id":null,"login":"ann","name":"Ann","color":null},"system_text":"raid!","text":"","params":{"Z":"0","a":"1","b":"2"}})"
         "\n"},
        {mod,
         R"({"type":"moderation","ts":"2024-05-01T12:00:05Z","recv":"2024-05-01T12:00:05Z","action":"timeout","target_login":"bob","duration_secs":600})"
         "\n"},
        {empty_catalogue,
         R"({"type":"emotes","fetched_at":"2024-05-01T12:00:05Z","sources":[],"emotes":[]})"
         "\n"},
        {catalogue,
         R"({"type":"emotes","fetched_at":"2024-05-01T12:00:05Z","sources":[{"provider":"7tv","scope":"channel","count":1},{"provider":"ffz","scope":"global","count":0,"error":"timed out"}],"emotes":[{"provider":"7tv","scope":"channel","id":"","name":"Pog","url":"https://i/1","zero_width":true}]})"
         "\n"},
        {chat::Connected{at(kT)}, R"({"type":"connected","recv":"2024-05-01T12:00:05Z"})"
                                  "\n"},
        {chat::Disconnected{at(kT), "stopped"},
         R"({"type":"disconnected","recv":"2024-05-01T12:00:05Z","reason":"stopped"})"
         "\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(serialize_chat_line(c.line), c.text);
        // Every written line reads back equal.
        std::string_view text = c.text;
        // The line feed ends the line in the file and is no part of the JSON object, so it is
        // taken off first.
        text.remove_suffix(1);
        auto back = deserialize_chat_line(text);
        ASSERT_TRUE(back.ok()) << back.error().full_text();
        EXPECT_EQ(*back, c.line);
    }
}

TEST(ChatLineWrite, EscapesControlCharactersAndKeepsOtherBytes)
{
    chat::Disconnected d{at(kT), std::string("a\x01\x1f\x7f/\\\t\b\f\r", 10)};
    EXPECT_EQ(serialize_chat_line(d),
              "{\"type\":\"disconnected\",\"recv\":\"2024-05-01T12:00:05Z\",\"reason\":"
              "\"a\\u0001\\u001f\x7f/\\\\\\t\\b\\f\\r\"}\n");
}

// The line writer copies texts eight and sixteen bytes at a time; every text must come out as the
// general JSON writer writes it, at every length and with the special byte anywhere.
TEST(ChatLineWrite, TextsMatchTheGeneralWriter)
{
    // Covers bytes that need an escape, whole UTF-8 characters, broken UTF-8 such as a lone 0xFF
    // or 0xC3, and harmless bytes. The zero byte needs the count form, since a literal would end
    // at it and give an empty string.
    const std::string specials[] = {"\"",       "\\",
                                    "\n",       "\x01",
                                    "\x1f",     std::string(1, '\0'),
                                    "\xC3\xA9", "\xF0\x9F\x98\x80",
                                    "\xFF",     "\xC3",
                                    "\x7f",     " "};
    // A prefix shifts the rest of the text against the blocks being copied. The line feed also
    // grows from one byte to two in the output, so input and output move apart.
    for (const std::string prefix : {"", "\n", "\xC3\xA9"})
        for (std::size_t length = 0; length < 40; ++length) {
            for (const auto& special : specials) {
                // The last position is the length itself, which puts the special byte at the very
                // end. Over all lengths that makes 820 positions, and 29520 texts with 12 specials
                // and 3 prefixes.
                for (std::size_t at = 0; at <= length; ++at) {
                    std::string text(length, 'a');
                    text.insert(at, special);
                    // The prefix goes in after the special, so "at" keeps counting from the first
                    // plain letter.
                    text.insert(0, prefix);
                    std::string expected =
                        R"({"type":"disconnected","recv":"2024-05-01T12:00:05Z","reason":)";
                    json::append_quoted(expected, text);
                    expected += "}\n";
                    ASSERT_EQ(serialize_chat_line(chat::Disconnected{at_time(), text}), expected)
                        << "length " << length << " at " << at;
                }
            }
        }
}

TEST(ChatLineWrite, AmountThatIsNotFiniteIsNullAndTheLineReadsAsBad)
{
    chat::Message m = full_message();
    // JSON has no way to write NaN, so the writer puts null. The reader insists on a number for
    // the amount, and the line is therefore refused as a whole.
    m.paid->amount = std::nan("");
    const std::string line = serialize_chat_line(m);
    EXPECT_NE(line.find(R"("paid":{"amount":null,)"), std::string::npos);
    EXPECT_FALSE(deserialize_chat_line(line).ok());
}

// "type" must be the first key, with no space before it or around its colon. Code that recognises
// messages by these leading bytes would miss any other layout, even one that means the same JSON.
TEST(ChatLineWrite, MessageLinesBeginWithTheCountedPrefix)
{
    EXPECT_TRUE(serialize_chat_line(full_message()).starts_with(R"({"type":"msg")"));
}

TEST(ChatLineRead, AcceptsWhatTheFormatAllows)
{
    const std::string user = R"("user":{"login":"ann","name":"Ann"})";
    struct Case {
        // What is read may be loose, but writing it again gives the one normal form, so the
        // expected text shows what the reader understood.
        std::string line;
        std::string written_back; // the line serialize gives for what was read
    };
    const Case cases[] = {
        // "type" last, optional keys missing, defaulted keys missing.
        {R"({"id":"m","ts":"2024-05-01T12:00:05Z","recv":"2024-05-01T12:00:05Z",)" + user +
             R"(,"text":"x","type":"msg"})",
         R"({"type":"msg","id":"m","ts":"2024-05-01T12:00:05Z","recv":"2024-05-01T12:00:05Z","user":{"id":null,"login":"ann","name":"Ann","color":null},"text":"x"})"},
        // An offset, an undeclared key (repeated keys inside it), optional keys as null,
        // white space around, an integer amount, "T" as a blank and "utc".
        {R"(  {"type":"msg","extra":{"a":1,"a":[{"b":2,"b":3}]},"extra":0,"id":"m","ts":"2024-05-01T14:00:05+02:00","recv":"2024-05-01 12:00:05 UTC",)" +
             user +
             R"(,"text":"x","bits":null,"paid":{"amount":5,"currency":"EUR","level":null},"reply_to":null}  )"
             "\r",
         R"({"type":"msg","id":"m","ts":"2024-05-01T12:00:05Z","recv":"2024-05-01T12:00:05Z","user":{"id":null,"login":"ann","name":"Ann","color":null},"text":"x","paid":{"amount":5.0,"currency":"EUR"}})"},
        // Escaped key names are the same keys.
        {R"({"typ\u0065":"connected","recv":"2024-05-01T12:00:05.5Z"})",
         R"({"type":"connected","recv":"2024-05-01T12:00:05.500Z"})"},
        // Emote flags and source errors absent or null.
        {R"({"type":"emotes","fetched_at":"2024-05-01T12:00:05Z","sources":[{"provider":"p","scope":"s","count":0,"error":null}],"emotes":[{"provider":"p","scope":"s","id":"","name":"n","url":"u"}]})",
         R"({"type":"emotes","fetched_at":"2024-05-01T12:00:05Z","sources":[{"provider":"p","scope":"s","count":0}],"emotes":[{"provider":"p","scope":"s","id":"","name":"n","url":"u"}]})"},
        // JSON white space between every token.
        {" { \"type\" : \"moderation\" ,\t\"ts\" :\n\"2024-05-01T12:00:05Z\" , "
         "\"recv\":\"2024-05-01T12:00:05Z\", \"action\" : \"timeout\" , \"duration_secs\" : 600 , "
         "\"target_login\" : null } ",
         R"({"type":"moderation","ts":"2024-05-01T12:00:05Z","recv":"2024-05-01T12:00:05Z","action":"timeout","duration_secs":600})"},
        // The widest u32.
        {R"({"type":"header","format":"f","version":4294967295,"platform":"p","channel":"c","recording_id":"r","created_at":"2024-05-01T12:00:05Z"})",
         R"({"type":"header","format":"f","version":4294967295,"platform":"p","channel":"c","channel_id":null,"recording_id":"r","created_at":"2024-05-01T12:00:05Z"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        auto read = deserialize_chat_line(c.line);
        ASSERT_TRUE(read.ok()) << read.error().full_text();
        // The comparison goes through the writer. The time 14:00:05+02:00 comes back as 12:00:05Z,
        // an amount of 5 as 5.0, and optional keys that were null or undeclared are gone.
        EXPECT_EQ(serialize_chat_line(*read), c.written_back + "\n");
    }
}

TEST(ChatLineRead, RefusesWhatBreaksARule)
{
    // A valid message that lacks only its closing brace. The cases that build on it therefore fail
    // because of what they add, or because the brace never comes.
    const std::string head =
        R"({"type":"msg","id":"m","ts":"2024-05-01T12:00:05Z","recv":"2024-05-01T12:00:05Z","user":{"login":"ann","name":"Ann"},"text":"x")";
    // Some cases sit just past a limit: 18446744073709551616 is one more than 64 bits hold and
    // 4294967296 one more than 32 bits. An undeclared key is ignored, but its value must still be
    // valid JSON, so a trailing comma, an unknown escape, a lone surrogate or a raw tab inside it
    // spoils the line. A key given twice is refused in the line itself and in params, though not
    // inside an undeclared value.
    const std::string cases[] = {
        "",
        "   ",
        "[\"msg\"]",
        "\"msg\"",
        head + "}{}",
        head + "} x",
        head + "",
        head + R"(,"emotes":null})",
        head + R"(,"action":null})",
        head + R"(,"bits":5.0})",
        head + R"(,"bits":-1})",
        head + R"(,"bits":1e2})",
        head + R"(,"bits":18446744073709551616})",
        head + R"(,"bits":01})",
        head + R"(,"text":"y"})",
        head + R"(,"type":"msg"})",
        head + R"(,"paid":{"amount":null,"currency":"USD"}})",
        head + R"(,"paid":{"currency":"USD"}})",
        head + R"(,"action":1})",
        head + R"(,"extra":[1,]})",
        head + R"(,"extra":"\x"})",
        head + R"(,"extra":"\ud800"})",
        head + "\t,\"extra\":\"a\tb\"}",
        R"({"type":"Msg","id":"m"})",
        R"({"type":"chat"})",
        R"({"type":1,"recv":"2024-05-01T12:00:05Z"})",
        R"({"recv":"2024-05-01T12:00:05Z"})",
        R"({"type":"connected","recv":"2024-05-01T12:00:05"})",
        R"({"type":"connected","recv":"yesterday"})",
        R"({"type":"connected"})",
        R"({"type":"header","format":"f","version":4294967296,"platform":"p","channel":"c","recording_id":"r","created_at":"2024-05-01T12:00:05Z"})",
        R"({"type":"event","id":"e","ts":"2024-05-01T12:00:05Z","recv":"2024-05-01T12:00:05Z","kind":"k","user":{"login":"a","name":"A"},"system_text":"s","params":{"a":"1","a":"2"}})",
        R"({"type":"event","id":"e","ts":"2024-05-01T12:00:05Z","recv":"2024-05-01T12:00:05Z","kind":"k","user":{"login":"a","name":"A"},"system_text":"s","params":{"a":1}})",
        R"({"type":"emotes","fetched_at":"2024-05-01T12:00:05Z","sources":[{"provider":"p","scope":"s"}],"emotes":[]})",
        R"({"type":"emotes","fetched_at":"2024-05-01T12:00:05Z","sources":null,"emotes":[]})",
        "{\"type\":\"disconnected\",\"recv\":\"2024-05-01T12:00:05Z\",\"reason\":\"\xC3\"}",
        "\xEF\xBB\xBF{\"type\":\"connected\",\"recv\":\"2024-05-01T12:00:05Z\"}",
    };
    for (const auto& line : cases) {
        SCOPED_TRACE(line);
        // Only the refusal is checked, not its wording, so error messages can change freely.
        EXPECT_FALSE(deserialize_chat_line(line).ok());
    }
}

TEST(ChatLineRead, NestingCountsFromTheLineItself)
{
    auto nested = [](int levels) {
        // The line's object is level 1; "x" holds levels 2 .. levels.
        std::string line = R"({"type":"connected","recv":"2024-05-01T12:00:05Z","x":)";
        // The object takes one level, so the arrays number one less: nested(127) holds 126
        // brackets of each kind.
        line += std::string(static_cast<std::size_t>(levels - 1), '[');
        line += std::string(static_cast<std::size_t>(levels - 1), ']');
        return line + "}";
    };
    // The deepest line accepted has 127 levels; one more is refused. The undeclared key "x" counts
    // like any other, although its value is thrown away.
    EXPECT_TRUE(deserialize_chat_line(nested(127)).ok());
    EXPECT_FALSE(deserialize_chat_line(nested(128)).ok());
    // Deep hostile input fails without running out of stack.
    EXPECT_FALSE(deserialize_chat_line(nested(100000)).ok());
}

TEST(ChatLineRead, ManyParamsReadInLinearTime)
{
    // Half a million keys: a check against every earlier key would take minutes.
    std::string line =
        R"({"type":"event","id":"e","ts":"2024-05-01T12:00:05Z","recv":"2024-05-01T12:00:05Z","kind":"k","user":{"login":"a","name":"A"},"system_text":"s","params":{)";
    // The numbers make the keys distinct, as params refuses a key that comes twice. That check has
    // to run for each of them, which is why its cost matters. The first key gets no comma in
    // front.
    for (int i = 0; i < 500000; ++i)
        line += (i ? ",\"" : "\"") + std::to_string(i) + "\":\"\"";
    line += "}}";
    auto read = deserialize_chat_line(line);
    ASSERT_TRUE(read.ok());
    // The full count shows that no key was dropped or merged on the way.
    EXPECT_EQ(std::get<chat::Event>(*read).params.size(), 500000u);
}

// Fractions come in groups of three digits: none, three, six or nine. So 100 nanoseconds needs all
// nine and is written .000000100, not cut to .0000001.
TEST(ChatLineTime, WritesTheFewestFractionDigits)
{
    struct Case {
        nanoseconds extra;
        std::string text;
    };
    const Case cases[] = {
        {nanoseconds{0}, "2024-05-01T12:00:05Z"},
        {milliseconds{250}, "2024-05-01T12:00:05.250Z"},
        {microseconds{1}, "2024-05-01T12:00:05.000001Z"},
        {nanoseconds{1}, "2024-05-01T12:00:05.000000001Z"},
        {nanoseconds{100}, "2024-05-01T12:00:05.000000100Z"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // A connected line holds nothing but its time, so the whole line can be compared.
        EXPECT_EQ(serialize_chat_line(chat::Connected{at(kT, c.extra)}),
                  R"({"type":"connected","recv":")" + c.text + "\"}\n");
    }
}

} // namespace
} // namespace kavre
