/*
 * Follows a Twitch IRC frame through each stage: split into lines, tokenize a line into tags,
 * prefix, command and parameters, read tag values, then convert the result to a chat message,
 * event or moderation line. Tokenizer tests compare a flat text made by render with hand-written
 * tables, so one string checks a whole line. Conversion tests go through
 * twitch_message_to_chat_line with a fixed receive time, and several write the result and read it
 * back to show that it survives storage. The tests share only constants and helpers, so they can
 * run in any order.
 */
#include "chat/connectors/twitch_irc.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <sstream>

namespace kavre {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const fs::path kIrcData = fs::path(KAVRE_TEST_DATA_DIR) / "chat" / "twitch-irc";
// Besides filling recv, this is the time a converted line gets as ts when its tmi-sent-ts is
// absent or unusable, so tests compare ts with it to detect that fallback.
const UtcTime kIrcRecv{std::chrono::seconds{1'700'000'000}};

// Only the "\n" is removed: a "\r" before it would stay in the line, and blank lines stay as
// entries. Tests that pair lines with a table by index depend on that.
std::vector<std::string> file_lines(const fs::path& path)
{
    std::vector<std::string> lines;
    std::istringstream in(test::read_text(path));
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// "@k=v;k2= :prefix CMD [p1][p2]": every part of a tokenized line, for tables.
std::string render(const std::optional<IrcMessage>& msg)
{
    // Keeps a refused line apart from an accepted but empty one, which renders as "".
    if (!msg)
        return "(none)";
    std::string out;
    if (msg->tag_count() > 0) {
        out += "@";
        for (std::size_t i = 0; i < msg->tag_count(); ++i) {
            auto t = msg->tag_at(i);
            // The "=" is written even for a tag sent without a value, so "@tag" and "@tag=" look
            // alike here. Values appear unescaped, so a ";" in the output may belong to a value:
            // "d=gh;764" is one tag.
            out += (i ? ";" : "") + std::string(t.key) + "=" + std::string(t.value);
        }
        out += " ";
    }
    if (auto p = msg->prefix())
        out += ":" + std::string(*p) + " ";
    out += msg->command();
    // Brackets make empty parameters and edge spaces visible: "[baz][]" has an empty last
    // parameter, and "[  asdf quux ]" keeps its spaces.
    for (std::size_t i = 0; i < msg->param_count(); ++i)
        out += "[" + std::string(msg->param(i)) + "]";
    return out;
}

TEST(TwitchIrc, SplitsFramesAtCrLf)
{
    using V = std::vector<std::string_view>;
    EXPECT_EQ(twitch_frame_lines("a\r\nb\r\nc\r\n"), (V{"a", "b", "c"}));
    // Cut at "\r\n", this gives "a\r", "", "b\n\r" and a tail of nothing. Stray line-end
    // characters are trimmed from the ends and empty pieces dropped, leaving "a" and "b".
    EXPECT_EQ(twitch_frame_lines("a\r\r\n\r\nb\n\r\r\n"), (V{"a", "b"}));
    // A lone "\n" inside a line doesn't split it, and a last piece without "\r\n" is still
    // returned.
    EXPECT_EQ(twitch_frame_lines("a\nb\r\nc"), (V{"a\nb", "c"}));
    EXPECT_EQ(twitch_frame_lines(""), V{});
    EXPECT_EQ(twitch_frame_lines("\r\n\r\n"), V{});
    // Lines of nothing but spaces or tabs are dropped as well, while a space between other
    // characters stays.
    EXPECT_EQ(twitch_frame_lines(" \r\n\t\r\na b\r\n"), V{"a b"});
}

// The generic IRCv3 vectors, read by Twitch's rules: extra spaces after the command give an
// empty parameter, a later duplicate tag wins, an escaped other character stays.
TEST(TwitchIrc, TokenizesTheGenericVectors)
{
    // Entry i belongs to line i of the input file, so the two must be changed together. Some
    // literals are cut after a hex escape because the escape would swallow following hex digits:
    // "\x03" joined to "5w" would be read as \x035.
    const std::string expected[] = {
        "foo[bar][baz][asdf]",
        ":coolguy foo[bar][baz][asdf]",
        "foo[bar][baz][asdf quux]",
        "foo[bar][baz][]",
        "foo[bar][baz][:asdf]",
        ":coolguy foo[bar][baz][asdf quux]",
        ":coolguy foo[bar][baz][  asdf quux ]",
        ":coolguy PRIVMSG[bar][lol :) ]",
        ":coolguy foo[bar][baz][]",
        ":coolguy foo[bar][baz][  ]",
        "@a=b;c=32;k=;rt=ql7 foo",
        "@a=b\\and\nk;c=72 45;d=gh;764 foo",
        "@a=b;c=;h= :quux ab[cd]",
        ":src JOIN[#chan]",
        ":src JOIN[#chan]",
        ":src AWAY",
        ":src AWAY",
        ":cool\tguy foo[bar][baz]",
        ":coolguy!ag@net\x03"
        "5w\x03ork.admin PRIVMSG[foo][bar baz]",
        ":coolguy!~ag@n\x02"
        "et\x03"
        "05w\x0fork.admin PRIVMSG[foo][bar baz]",
        "@tag1=value1;tag2=;vendor1/tag3=value2;vendor2/tag4= :irc.example.com "
        "COMMAND[param1][param2][param3 param3]",
        ":irc.example.com COMMAND[param1][param2][param3 param3]",
        "@tag1=value1;tag2=;vendor1/tag3=value2;vendor2/tag4= "
        "COMMAND[param1][param2][param3 param3]",
        "COMMAND",
        "@foo=\\\\;\\s \r\n COMMAND",
        ":gravel.mozilla.org 432[][#momo][Erroneous Nickname: Illegal characters]",
        ":gravel.mozilla.org MODE[#tckk][+n]",
        ":services.esper.net MODE[#foo-bar][+o][foobar]",
        "@tag1=value\\ntest COMMAND",
        "@tag1=value1 COMMAND",
        "@tag1=value1 COMMAND",
        "@tag1=5;tag2=3;tag3=4 COMMAND",
        "@tag1=5;tag2=3;tag3=4;vendor/tag2=8 COMMAND",
        ":SomeOp MODE[#channel][+i]",
        ":SomeOp MODE[#channel][+oo][SomeUser][AnotherUser]",
    };
    const auto lines = file_lines(kIrcData / "ircv3-generic-escape-inputs.txt");
    // Must stop the test on a mismatch, since the loop indexes expected by the file's line count
    // and would run past its end.
    ASSERT_EQ(lines.size(), std::size(expected));
    for (std::size_t i = 0; i < lines.size(); ++i) {
        SCOPED_TRACE(lines[i]);
        EXPECT_EQ(render(parse_irc_line(lines[i])), expected[i]);
    }
}

TEST(TwitchIrc, TokenizesTwitchLines)
{
    const auto lines = file_lines(kIrcData / "tmijs-test-lines.txt");
    for (const auto& line : lines) {
        SCOPED_TRACE(line);
        auto msg = parse_irc_line(line);
        // Stops before the dereference below when a line is refused.
        ASSERT_TRUE(msg);
        EXPECT_FALSE(msg->command().empty());
    }
    struct Case {
        std::string_view line, rendered;
    };
    // Tab and no-break space are skipped like spaces between tags and prefix. A line holding only
    // tags is refused, yet an empty line is accepted with an empty command, so callers can't take
    // success to mean there is a command.
    const Case cases[] = {
        {"@msg-id=no_permission :tmi.twitch.tv NOTICE #local7000 :You don't have permission.",
         "@msg-id=no_permission :tmi.twitch.tv NOTICE[#local7000][You don't have permission.]"},
        {"@badges=;color=;display-name=Schmoopiie;emote-sets=0;mod=0;subscriber=0;user-type= "
         ":tmi.twitch.tv USERSTATE #schmoopiie",
         "@badges=;color=;display-name=Schmoopiie;emote-sets=0;mod=0;subscriber=0;user-type= "
         ":tmi.twitch.tv USERSTATE[#schmoopiie]"},
        {"@tag \t\xC2\xA0:nick CMD", "@tag= :nick CMD"},
        {"@only=tags", "(none)"},
        {"PING", "PING"},
        {":tmi.twitch.tv RECONNECT", ":tmi.twitch.tv RECONNECT"},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(render(parse_irc_line(c.line)), c.rendered);
    }
}

// Tags in any order come out in key order with a later duplicate winning, whether every key is
// one Twitch sends (put in order by rank) or some are not (sorted); near misses of known keys
// are other keys; each tag the conversion reads is found as a search by its key finds it.
TEST(TwitchIrc, OrdersTagsAndFindsTheOnesTheConversionReads)
{
    struct Case {
        std::string_view line, rendered;
    };
    // The first and third cases hold only keys Twitch sends, the others mix in foreign ones. Order
    // is by bytes, so "Id" comes before "badges", and "user-i" before "user-id" before "user-idx".
    // With id=a and later id=b, only id=b is left.
    const Case cases[] = {
        {"@user-id=1;id=a;badges=b/1;color=#F00;id=b;tmi-sent-ts=5;emotes= :n PRIVMSG #c :hi",
         "@badges=b/1;color=#F00;emotes=;id=b;tmi-sent-ts=5;user-id=1 :n PRIVMSG[#c][hi]"},
        {"@user-id=1;id=a;zz=9;badges=b/1;id=b;user-i=2;user-idx=3;Id=4 :n PRIVMSG #c :hi",
         "@Id=4;badges=b/1;id=b;user-i=2;user-id=1;user-idx=3;zz=9 :n PRIVMSG[#c][hi]"},
        {"@msg-param-months=3;login=ann;msg-param-months=4;msg-param-sub-plan=1000;msg-id=sub "
         ":tmi.twitch.tv USERNOTICE #c",
         "@login=ann;msg-id=sub;msg-param-months=4;msg-param-sub-plan=1000 "
         ":tmi.twitch.tv USERNOTICE[#c]"},
        {"@reply-parent-msg-body=x;reply-parent-msg-bodz=y;reply-parent-msg-bod=z;id "
         ":n PRIVMSG #c :hi",
         "@id=;reply-parent-msg-bod=z;reply-parent-msg-body=x;reply-parent-msg-bodz=y "
         ":n PRIVMSG[#c][hi]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        auto msg = parse_irc_line(c.line);
        EXPECT_EQ(render(msg), c.rendered);
        ASSERT_TRUE(msg);
        // Goes through the tags by number, so tags absent from the line are compared too: both
        // lookups must then agree that nothing is there. The cast needs the enumerators to fill 0
        // to kTwitchTagCount - 1.
        for (std::size_t t = 0; t < kTwitchTagCount; ++t) {
            const auto tag = static_cast<TwitchTag>(t);
            SCOPED_TRACE(twitch_tag_key(tag));
            EXPECT_EQ(msg->tag(tag), msg->tag(twitch_tag_key(tag)));
            EXPECT_EQ(msg->non_empty_tag(tag), msg->non_empty_tag(twitch_tag_key(tag)));
        }
    }
}

TEST(TwitchIrc, UnescapesTagValuesAndFindsNicks)
{
    // "\:" becomes ";", "\s" a space and a doubled backslash a single one; a lone backslash at the
    // end is dropped.
    EXPECT_EQ(unescape_irc_tag_value("a\\:b\\sc\\\\d\\"), "a;b c\\d");
    // An unknown escape loses its backslash and keeps its character, so "\x" gives "x".
    EXPECT_EQ(unescape_irc_tag_value("\\x\\r\\n"), "x\r\n");
    EXPECT_EQ(irc_prefix_nick("nick!user@host.example"), "nick");
    EXPECT_EQ(irc_prefix_nick("tmi.twitch.tv"), std::nullopt);
    // A dot before the "!" rules out a nick, while dots after it, as in the host two lines up, do
    // no harm.
    EXPECT_EQ(irc_prefix_nick("a.b!c"), std::nullopt);
    // An empty nick is still a value, distinct from no nick at all.
    EXPECT_EQ(irc_prefix_nick("!x"), "");
    EXPECT_EQ(irc_prefix_nick(std::nullopt), std::nullopt);
}

// Uses EXPECT_ checks because ASSERT_ ones return without a value and can't be used in a function
// that returns one. If the line converts to another kind or to nothing, the caller gets a default
// message and its own checks go on.
chat::Message message_of(std::string_view line)
{
    auto msg = parse_irc_line(line);
    EXPECT_TRUE(msg);
    auto chat_line = twitch_message_to_chat_line(*msg, kIrcRecv);
    EXPECT_TRUE(chat_line && std::holds_alternative<chat::Message>(*chat_line));
    if (!chat_line || !std::holds_alternative<chat::Message>(*chat_line))
        return {};
    return std::get<chat::Message>(std::move(*chat_line));
}

TEST(TwitchIrc, ConvertsAMessage)
{
    // The literal is cut before ACTION because "A" and "C" are hex digits and would join the \x01
    // escape.
    auto m = message_of(
        "@badge-info=founder/7,subscriber/9;badges=subscriber/6,premium/1,broken;color=#FF0000;"
        "display-name=Some\\sOne;emotes=25:6-10/1902:0-4,12-16;first-msg=1;id=abc;"
        "tmi-sent-ts=1700000000123;user-id=42;bits=+5;reply-parent-msg-id=p1;"
        "reply-parent-msg-body=hi\\sthere;msg-id=highlighted-message "
        ":someone!someone@someone.tmi.twitch.tv PRIVMSG #chan :\x01"
        "ACTION Keepo Kappa Keepo\x01\x01");
    EXPECT_EQ(m.id, "abc");
    EXPECT_EQ(m.ts, UtcTime{std::chrono::milliseconds{1700000000123}});
    EXPECT_EQ(m.recv, kIrcRecv);
    // The ACTION wrapper is gone, including both closing \x01 bytes. Emote positions count from
    // the start of this text, not of the raw parameter.
    EXPECT_EQ(m.text, "Keepo Kappa Keepo");
    EXPECT_TRUE(m.action);
    EXPECT_TRUE(m.first_msg);
    EXPECT_TRUE(m.highlighted);
    EXPECT_EQ(m.bits, 5u);
    EXPECT_EQ(m.user.login, "someone");
    EXPECT_EQ(m.user.name, "Some One");
    EXPECT_EQ(m.user.id, "42");
    EXPECT_EQ(m.user.color, "#FF0000");
    // The month count comes from the founder entry, 7, not from the subscriber entry after it.
    EXPECT_EQ(m.user.sub_months, 7u);
    // The entry "broken" has no "/" and so no version; it is left out without losing the badges
    // beside it.
    EXPECT_EQ(m.user.badges, (std::vector<chat::Badge>{{"subscriber", "6"}, {"premium", "1"}}));
    ASSERT_EQ(m.emotes.size(), 3u);
    // The tag's ranges include their last character, while EmoteRef's end is one past it: 0-4
    // becomes 0 to 5. Emotes are ordered by start, so the two 1902 ranges end up on either side of
    // 25.
    EXPECT_EQ(m.emotes[0], (chat::EmoteRef{"1902", "Keepo", 0, 5, std::nullopt}));
    EXPECT_EQ(m.emotes[1], (chat::EmoteRef{"25", "Kappa", 6, 11, std::nullopt}));
    EXPECT_EQ(m.emotes[2], (chat::EmoteRef{"1902", "Keepo", 12, 17, std::nullopt}));
    ASSERT_TRUE(m.reply_to);
    // The login is empty because the line has no reply-parent-user-login tag; the reply is kept
    // all the same.
    EXPECT_EQ(*m.reply_to, (chat::Reply{"p1", "", "hi there"}));
}

TEST(TwitchIrc, ReadsEmoteRangesInCodePoints)
{
    struct Case {
        std::string_view tag, text;
        std::vector<chat::EmoteRef> emotes;
    };
    // In the first case the emoji is character 0 and the space 1, so 2-3 is "ab". A range past the
    // end of the text is dropped. In the fourth, the reversed 2-1, the non-number x-1 and the
    // pieces lacking a dash or range are skipped one by one, and 0-0 still counts. Emotes with
    // equal starts keep the tag's order, 9 before 8.
    const Case cases[] = {
        // Outside the Basic Multilingual Plane each character counts once.
        {"1:2-3", "\xF0\x9F\x98\x80 ab", {{"1", "ab", 2, 4, std::nullopt}}},
        {"1:3-3", "abc", {}},
        {"1:2-2", "abc", {{"1", "c", 2, 3, std::nullopt}}},
        {"1:2-1,x-1,0-0,1/2:0/3/4:", "abc", {{"1", "a", 0, 1, std::nullopt}}},
        {"9:1-1/8:1-1", "abc", {{"9", "b", 1, 2, std::nullopt}, {"8", "b", 1, 2, std::nullopt}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tag);
        EXPECT_EQ(parse_twitch_emotes_tag(c.tag, c.text), c.emotes);
    }
}

TEST(TwitchIrc, ReadsPaidAmounts)
{
    struct Case {
        std::string_view tags;
        std::optional<double> amount;
    };
    // The amount is divided by ten to the power of the exponent, which is 2 when absent or
    // unreadable: 500 gives 5.0, and with exponent 0 it stays 500.0. An exponent of -400 turns 5
    // into a number too large for a double, so the paid part is dropped just as for a bad amount.
    const Case cases[] = {
        {"pinned-chat-paid-amount=500;pinned-chat-paid-exponent=2", 5.0},
        {"pinned-chat-paid-amount=500", 5.0},
        {"pinned-chat-paid-amount=500;pinned-chat-paid-exponent=0", 500.0},
        {"pinned-chat-paid-amount=500;pinned-chat-paid-exponent=x", 5.0},
        {"pinned-chat-paid-amount=five", std::nullopt},
        {"pinned-chat-paid-amount=", std::nullopt},
        // Not finite: no paid part, so the line still reads back.
        {"pinned-chat-paid-amount=inf", std::nullopt},
        {"pinned-chat-paid-amount=NaN", std::nullopt},
        {"pinned-chat-paid-amount=5;pinned-chat-paid-exponent=-400", std::nullopt},
        {"pinned-chat-paid-amount=1e400", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tags);
        auto m = message_of("@" + std::string(c.tags) +
                            ";pinned-chat-paid-currency=USD;pinned-chat-paid-level=ONE :a!a@a "
                            "PRIVMSG #c :hi");
        // Stops here on a mismatch, as the checks below read m.paid.
        ASSERT_EQ(m.paid.has_value(), c.amount.has_value());
        if (c.amount) {
            EXPECT_EQ(m.paid->amount, *c.amount);
            EXPECT_EQ(m.paid->currency, "USD");
            EXPECT_EQ(m.paid->level, "ONE");
        }
        std::string written = serialize_chat_line(m);
        // The written line ends in "\n", and the reader is given the line without it.
        written.pop_back();
        EXPECT_TRUE(deserialize_chat_line(written).ok());
    }
}

TEST(TwitchIrc, ReadsNumbersSentTimesAndMonths)
{
    EXPECT_EQ(read_irc_u64("+5"), 5u);
    EXPECT_EQ(read_irc_u64(""), std::nullopt);
    EXPECT_EQ(read_irc_u64("-1"), std::nullopt);
    // One more than the largest 64-bit value, so it is refused rather than wrapped or clamped.
    EXPECT_EQ(read_irc_u64("18446744073709551616"), std::nullopt);
    // Too big for a signed 64-bit number but not for an unsigned one.
    EXPECT_EQ(read_irc_u64("9999999999999999999"), 9999999999999999999u);
    // Leading zeros don't count toward overflow: this has more digits than the largest value but
    // is only 42.
    EXPECT_EQ(read_irc_u64("000000000000000000000042"), 42u);
    EXPECT_EQ(read_irc_i64("-9223372036854775809"), std::nullopt);
    EXPECT_EQ(read_irc_u32("4294967296"), std::nullopt);
    EXPECT_EQ(read_irc_i64("-9223372036854775808"), INT64_MIN);
    EXPECT_EQ(read_irc_i64("+"), std::nullopt);

    // The two long numbers fit in 64 bits and still aren't accepted as times, so parsing alone
    // isn't enough; each of the four falls back to the receive time.
    for (std::string_view ts : {"", "x", "99999999999999999", "-99999999999999999"}) {
        SCOPED_TRACE(ts);
        auto m = message_of("@tmi-sent-ts=" + std::string(ts) + " :a!a@a PRIVMSG #c :hi");
        EXPECT_EQ(m.ts, kIrcRecv);
    }
    // An unreadable founder count leaves the months unset; the valid subscriber/3 after it is not
    // used instead.
    auto founder_bad = message_of("@badge-info=founder/x,subscriber/3 :a!a@a PRIVMSG #c :hi");
    EXPECT_EQ(founder_bad.user.sub_months, std::nullopt);
    // A server prefix holds no nick and the display name is empty, so both names are empty, but
    // the message is still made.
    auto no_login = message_of("@display-name= :tmi.twitch.tv PRIVMSG #c :hi");
    EXPECT_EQ(no_login.user.login, "");
    EXPECT_EQ(no_login.user.name, "");
    auto bits = message_of("@bits= :a!a@a PRIVMSG #c :hi");
    EXPECT_EQ(bits.bits, std::nullopt);
    // A PRIVMSG without parameters has no text to convert and gives no line.
    auto no_params = parse_irc_line(":a!a@a PRIVMSG");
    EXPECT_FALSE(twitch_message_to_chat_line(*no_params, kIrcRecv));
}

TEST(TwitchIrc, ConvertsEventsAndModeration)
{
    auto line = [](std::string_view text) {
        auto msg = parse_irc_line(text);
        EXPECT_TRUE(msg);
        return twitch_message_to_chat_line(*msg, kIrcRecv);
    };
    // Without a msg-id tag the kind is "unknown". The user comes from the login tag, since the
    // prefix is the server, and parameters lose their "msg-param-" start. The bare ":" at the end
    // gives a text that is present but empty.
    auto event = line("@msg-param-months=3;msg-param-b=x;login=sub;system-msg=sub\\sd;id=e1 "
                      ":tmi.twitch.tv USERNOTICE #chan :");
    ASSERT_TRUE(event && std::holds_alternative<chat::Event>(*event));
    const auto& e = std::get<chat::Event>(*event);
    EXPECT_EQ(e.kind, "unknown");
    EXPECT_EQ(e.id, "e1");
    EXPECT_EQ(e.system_text, "sub d");
    EXPECT_EQ(e.text, "");
    EXPECT_EQ(e.user.login, "sub");
    EXPECT_EQ(e.params, (std::map<std::string, std::string>{{"b", "x"}, {"months", "3"}}));

    struct Case {
        std::string_view line;
        chat::Moderation expected;
    };
    // Fields run ts, recv, action, target login, target user id, target message id, duration.
    // CLEARCHAT without a name is "clear" even with a duration, which is kept; with a name it is
    // "timeout" if the duration reads as a number, otherwise "ban". CLEARMSG takes its login from
    // the tag and doesn't keep the deleted text "gone".
    const Case cases[] = {
        {":tmi.twitch.tv CLEARCHAT #chan", {kIrcRecv, kIrcRecv, "clear", {}, {}, {}, {}}},
        {"@ban-duration=600;target-user-id=7 :tmi.twitch.tv CLEARCHAT #chan :bad",
         {kIrcRecv, kIrcRecv, "timeout", "bad", "7", {}, 600u}},
        {"@ban-duration=x :tmi.twitch.tv CLEARCHAT #chan :bad",
         {kIrcRecv, kIrcRecv, "ban", "bad", {}, {}, {}}},
        {"@ban-duration=5 :tmi.twitch.tv CLEARCHAT #chan",
         {kIrcRecv, kIrcRecv, "clear", {}, {}, {}, 5u}},
        {"@login=x;target-msg-id=m1 :tmi.twitch.tv CLEARMSG #chan :gone",
         {kIrcRecv, kIrcRecv, "delete", "x", {}, "m1", {}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        auto got = line(c.line);
        ASSERT_TRUE(got && std::holds_alternative<chat::Moderation>(*got));
        EXPECT_EQ(std::get<chat::Moderation>(*got), c.expected);
    }
    EXPECT_FALSE(line(":tmi.twitch.tv ROOMSTATE #chan"));
    // Commands are matched with their case, so "privmsg" is an unknown command and gives no line.
    EXPECT_FALSE(line("privmsg #chan :lower case"));
}

// A parameter name that isn't UTF-8 is written with U+FFFD in place of its bad bytes: names that
// differ only there are one parameter, the later in the line winning as a later duplicate tag
// does, and the line reads back equal.
TEST(TwitchIrc, ParameterNamesEqualOnceMadeValidAreMergedLastWins)
{
    const std::string fffd = "\xEF\xBF\xBD";
    struct Case {
        // Owns its text, unlike the views in the other tables, because some cases are joined at
        // run time with fffd and a view of that temporary would dangle.
        std::string tags;
        std::map<std::string, std::string> params;
    };
    // Each bad byte here becomes its own U+FFFD, so \xF0\xF0 and \xF0\xF1 both turn into two. In
    // the second case the line order ends with \xF0=3, while byte order would end with \xFF=1; the
    // expected "3" tells the two apart.
    const Case cases[] = {
        {"msg-param-was-gifted\xF0\xF0=false;msg-param-was-gifted\xF0\xF1=true",
         {{"was-gifted" + fffd + fffd, "true"}}},
        // The later in the line, not the later in byte order; a name that holds U+FFFD itself
        // is the same name.
        {"msg-param-a\xFF=1;msg-param-a" + fffd + "=2;msg-param-a\xF0=3;msg-param-b=4",
         {{"a" + fffd, "3"}, {"b", "4"}}},
        {"msg-param-a\xF0=1;msg-param-b=2;msg-param-a" + fffd + "=3;msg-param-a\xFF=4;id=x",
         {{"a" + fffd, "4"}, {"b", "2"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tags);
        auto msg = parse_irc_line("@" + c.tags + " :tmi.twitch.tv USERNOTICE #chan :hi");
        ASSERT_TRUE(msg);
        auto line = twitch_message_to_chat_line(*msg, kIrcRecv);
        ASSERT_TRUE(line && std::holds_alternative<chat::Event>(*line));
        EXPECT_EQ(std::get<chat::Event>(*line).params, c.params);
        std::string written = serialize_chat_line(*line);
        written.pop_back();
        auto back = deserialize_chat_line(written);
        ASSERT_TRUE(back.ok()) << written;
        // Equality holds only if the names were already made valid in the converted line; left
        // raw, they would be replaced in writing and come back different.
        EXPECT_EQ(*back, *line);
    }
}

// Every line of the corpus converts to lines that write and read back equal.
TEST(TwitchIrc, CorpusLinesReadBackEqual)
{
    std::size_t messages = 0;
    for (const auto& text : file_lines(kIrcData / "benchmark.txt")) {
        auto msg = parse_irc_line(text);
        if (!msg)
            continue;
        auto chat_line = twitch_message_to_chat_line(*msg, kIrcRecv);
        if (!chat_line)
            continue;
        // Adds 1 for a chat message and 0 for an event or moderation line.
        messages += std::holds_alternative<chat::Message>(*chat_line);
        std::string written = serialize_chat_line(*chat_line);
        written.pop_back();
        auto back = deserialize_chat_line(written);
        ASSERT_TRUE(back.ok()) << text;
        EXPECT_EQ(*back, *chat_line) << text;
    }
    // Refused and unconverted lines are skipped above, so without this floor the test would pass
    // even if nothing was converted.
    EXPECT_GT(messages, 800u);
}

} // namespace
} // namespace kavre
