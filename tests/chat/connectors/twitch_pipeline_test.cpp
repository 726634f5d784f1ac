// The Twitch road as the connection runs it, with its reused values: it must give exactly what
// the plain road gives, and the line writer exactly what the general JSON writer writes.
#include "app/json_writer.hpp"
#include "chat/connectors/twitch_irc.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <sstream>

namespace kavre {
namespace {

namespace fs = std::filesystem;

const fs::path kPipelineIrcData = fs::path(KAVRE_TEST_DATA_DIR) / "chat" / "twitch-irc";
const UtcTime kPipelineRecv{std::chrono::seconds{1'700'000'000} + std::chrono::microseconds{250}};

// Every line of the three corpus files.
std::vector<std::string> corpus_lines()
{
    std::vector<std::string> lines;
    for (const char* name :
         {"benchmark.txt", "tmijs-test-lines.txt", "ircv3-generic-escape-inputs.txt"}) {
        std::istringstream in(test::read_text(kPipelineIrcData / name));
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
    }
    return lines;
}

// Bytes a site may send where text goes: broken and overlong UTF-8, surrogates, controls,
// quotes, backslashes, IRC escapes and separators, and good multi-byte characters.
const std::string kHostile[] = {"\xFF",
                                "\xC3",
                                "\xE2\x82",
                                "\xF0\x9F\x98",
                                "\xED\xA0\x80",
                                "\xC0\xAF",
                                "\xF4\x90\x80\x80",
                                "\"",
                                "\\",
                                "\\s",
                                "\\:",
                                "\\\\",
                                "\x01",
                                "\x1f",
                                "\x7f",
                                "\t",
                                "\n",
                                "\r",
                                std::string(1, '\0'),
                                "\xC3\xA9",
                                "\xF0\x9F\x98\x80",
                                "\xE2\x80\xA8",
                                ";",
                                "=",
                                " ",
                                ":",
                                "/",
                                ",",
                                "-"};

// The corpus lines, then each again with up to four hostile pieces put in at random places
// (tags, prefix and text alike), from a fixed seed.
std::vector<std::string> lines_with_hostile_bytes()
{
    std::vector<std::string> lines = corpus_lines();
    std::mt19937 random(19);
    const std::size_t plain = lines.size();
    for (int round = 0; round < 4; ++round) {
        for (std::size_t i = 0; i < plain; ++i) {
            std::string line = lines[i];
            for (std::uint32_t edits = 1 + random() % 4; edits > 0; --edits)
                line.insert(random() % (line.size() + 1), kHostile[random() % std::size(kHostile)]);
            lines.push_back(std::move(line));
        }
    }
    return lines;
}

// The line as the general writer writes it, key by key: the reference for the line writer.
void write_user(json::Writer& w, const chat::User& u)
{
    w.begin_object();
    w.key("id");
    w.optional_string(u.id);
    w.key("login");
    w.string(u.login);
    w.key("name");
    w.string(u.name);
    w.key("color");
    w.optional_string(u.color);
    if (!u.badges.empty()) {
        w.key("badges");
        w.begin_array();
        for (const auto& b : u.badges) {
            w.begin_object();
            w.key("set");
            w.string(b.set);
            w.key("version");
            w.string(b.version);
            w.end_object();
        }
        w.end_array();
    }
    if (u.sub_months) {
        w.key("sub_months");
        w.uint(*u.sub_months);
    }
    w.end_object();
}

void write_emotes(json::Writer& w, const std::vector<chat::EmoteRef>& emotes)
{
    if (emotes.empty())
        return;
    w.key("emotes");
    w.begin_array();
    for (const auto& e : emotes) {
        w.begin_object();
        w.key("id");
        w.string(e.id);
        w.key("name");
        w.string(e.name);
        w.key("start");
        w.uint(e.start);
        w.key("end");
        w.uint(e.end);
        if (e.url) {
            w.key("url");
            w.string(*e.url);
        }
        w.end_object();
    }
    w.end_array();
}

void string_if(json::Writer& w, std::string_view key, const std::optional<std::string>& v)
{
    if (v) {
        w.key(key);
        w.string(*v);
    }
}

void flag_if(json::Writer& w, std::string_view key, bool v)
{
    if (v) {
        w.key(key);
        w.boolean(true);
    }
}

void write_payload(json::Writer& w, const chat::Message& m)
{
    w.key("id");
    w.string(m.id);
    w.key("ts");
    w.time(m.ts);
    w.key("recv");
    w.time(m.recv);
    w.key("user");
    write_user(w, m.user);
    w.key("text");
    w.string(m.text);
    write_emotes(w, m.emotes);
    if (m.bits) {
        w.key("bits");
        w.uint(*m.bits);
    }
    if (m.paid) {
        w.key("paid");
        w.begin_object();
        w.key("amount");
        w.number(m.paid->amount);
        w.key("currency");
        w.string(m.paid->currency);
        string_if(w, "level", m.paid->level);
        string_if(w, "text", m.paid->text);
        w.end_object();
    }
    if (m.reply_to) {
        w.key("reply_to");
        w.begin_object();
        w.key("msg_id");
        w.string(m.reply_to->msg_id);
        w.key("user_login");
        w.string(m.reply_to->user_login);
        w.key("text");
        w.string(m.reply_to->text);
        w.end_object();
    }
    flag_if(w, "action", m.action);
    flag_if(w, "first_msg", m.first_msg);
    flag_if(w, "highlighted", m.highlighted);
}

void write_payload(json::Writer& w, const chat::Event& e)
{
    w.key("id");
    w.string(e.id);
    w.key("ts");
    w.time(e.ts);
    w.key("recv");
    w.time(e.recv);
    w.key("kind");
    w.string(e.kind);
    w.key("user");
    write_user(w, e.user);
    w.key("system_text");
    w.string(e.system_text);
    string_if(w, "text", e.text);
    write_emotes(w, e.emotes);
    if (!e.params.empty()) {
        w.key("params");
        w.begin_object();
        for (const auto& [k, v] : e.params) {
            w.key(k);
            w.string(v);
        }
        w.end_object();
    }
}

void write_payload(json::Writer& w, const chat::Moderation& m)
{
    w.key("ts");
    w.time(m.ts);
    w.key("recv");
    w.time(m.recv);
    w.key("action");
    w.string(m.action);
    string_if(w, "target_login", m.target_login);
    string_if(w, "target_user_id", m.target_user_id);
    string_if(w, "target_msg_id", m.target_msg_id);
    if (m.duration_secs) {
        w.key("duration_secs");
        w.uint(*m.duration_secs);
    }
}

template <class T> void write_payload(json::Writer&, const T&)
{
    ADD_FAILURE() << "the Twitch road gave a kind it never gives";
}

std::string reference_line(const ChatLine& line)
{
    std::string out;
    json::Writer w(out, json::Writer::Style::Compact);
    w.begin_object();
    w.key("type");
    w.string(chat_line_tag(chat_line_kind(line)));
    std::visit([&](const auto& payload) { write_payload(w, payload); }, line);
    w.end_object();
    out += '\n';
    return out;
}

// "key=value|..." then prefix, command and parameters: a tokenized line, whole.
std::string render(const IrcMessage& msg)
{
    std::string out;
    for (std::size_t i = 0; i < msg.tag_count(); ++i) {
        const auto t = msg.tag_at(i);
        out.append(t.key).append("=").append(t.value).append("|");
    }
    out.append(" :").append(msg.prefix().value_or("(none)")).append(" ");
    out.append(msg.command());
    for (std::size_t i = 0; i < msg.param_count(); ++i)
        out.append("[").append(msg.param(i)).append("]");
    return out;
}

// Each line as the connection handles it (one IrcMessage, one ChatLine and one buffer reused in
// a shuffled order, so that every kind follows every other) against fresh values and the
// general writer.
TEST(TwitchPipeline, ReusedValuesAndTheLineWriterGiveWhatFreshValuesAndTheGeneralWriterGive)
{
    auto lines = lines_with_hostile_bytes();
    std::shuffle(lines.begin(), lines.end(), std::mt19937(21));
    IrcMessage reused_msg;
    ChatLine reused_line;
    std::string buffer;
    std::size_t written = 0;
    std::size_t bad_utf8 = 0;
    for (const auto& text : lines) {
        SCOPED_TRACE(text);
        auto fresh = parse_irc_line(text);
        ASSERT_EQ(parse_irc_line_into(text, reused_msg), fresh.has_value());
        if (!fresh)
            continue;
        ASSERT_EQ(render(reused_msg), render(*fresh));
        auto fresh_line = twitch_message_to_chat_line(*fresh, kPipelineRecv);
        ASSERT_EQ(twitch_message_to_chat_line_into(reused_msg, kPipelineRecv, reused_line),
                  fresh_line.has_value());
        if (!fresh_line)
            continue;
        ASSERT_EQ(reused_line, *fresh_line);
        const std::string expected = reference_line(*fresh_line);
        ASSERT_EQ(serialize_chat_line(*fresh_line), expected);
        const std::size_t end = write_chat_line_into(buffer, 0, reused_line);
        ASSERT_EQ(std::string_view(buffer.data(), end), expected);
        ++written;
        auto back =
            deserialize_chat_line(std::string_view(expected).substr(0, expected.size() - 1));
        ASSERT_TRUE(back.ok());
        if (*back != *fresh_line)
            ++bad_utf8; // read back with U+FFFD in place of the bad bytes
    }
    EXPECT_GT(written, 4000u);
    EXPECT_GT(bad_utf8, 100u); // the hostile bytes reached the writer
}

// A reused line keeps nothing of the line before it: a full message followed by a bare one.
TEST(TwitchPipeline, AReusedLineKeepsNothingOfTheLastOne)
{
    const std::string full =
        "@badge-info=subscriber/14;badges=subscriber/12,vip/1;bits=100;color=#FF0000;"
        "display-name=Ann;emotes=25:0-4;first-msg=1;id=m1;msg-id=highlighted-message;"
        "pinned-chat-paid-amount=500;pinned-chat-paid-currency=USD;pinned-chat-paid-exponent=2;"
        "pinned-chat-paid-level=ONE;reply-parent-msg-id=m0;reply-parent-msg-body=hi;"
        "reply-parent-user-login=bob;tmi-sent-ts=1700000000000;user-id=42 "
        ":ann!ann@ann.tmi.twitch.tv PRIVMSG #chan :\x01"
        "ACTION Kappa hello\x01";
    const std::string bare = ":b!b@b PRIVMSG #chan :plain";
    IrcMessage msg;
    ChatLine line;
    for (const auto* text : {&full, &bare, &full}) {
        ASSERT_TRUE(parse_irc_line_into(*text, msg));
        ASSERT_TRUE(twitch_message_to_chat_line_into(msg, kPipelineRecv, line));
        EXPECT_EQ(line, *twitch_message_to_chat_line(*parse_irc_line(*text), kPipelineRecv));
    }
    // A command that gives no line leaves the line as it was.
    ASSERT_TRUE(parse_irc_line_into(":tmi.twitch.tv ROOMSTATE #chan", msg));
    EXPECT_FALSE(twitch_message_to_chat_line_into(msg, kPipelineRecv, line));
    EXPECT_TRUE(std::get<chat::Message>(line).action);
}

} // namespace
} // namespace kavre
