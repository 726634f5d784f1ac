/*
 * Switches chat capture on and off for a recording and checks what that leaves in the chat file,
 * the status and the log. The switches share one ChatControl, which carries the state between
 * them: the running capture, its published status and the chat files still open. Connections are
 * either the site's own code pointed at a local server or small coroutines that write a line
 * through the ChatSink. Timeouts run on a manual clock, so a test waits until the code sleeps
 * before it advances the clock. File contents are often polled for, because tasks on the runtime
 * write them.
 */
#include "chat/chat_capture.hpp"

#include "chat/chat_control.hpp"
#include "chat/chat_file.hpp"
#include "chat/chat_reader.hpp"
#include "platforms/health.hpp"
#include "recorder/rewind_buffer.hpp"
#include "support/chat_capture_fixture.hpp"
#include "support/intruders.hpp"
#include "support/local_http_server.hpp"
#include "support/run.hpp"
#include "support/scripted_ws_server.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>

#include <fmt/format.h>

namespace kavre {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The doubled backslashes leave the two-character escapes \r and \n in the text. The frame is
// pasted into a JSON script, whose parser then turns them into the real line ending.
constexpr std::string_view kPrivmsg =
    "@badges=;color=;display-name=Viewer;emotes=;id=m{};tmi-sent-ts=1700000000000;user-id=5 "
    ":viewer!viewer@viewer.tmi.twitch.tv PRIVMSG #chan :hello\\r\\n";

// Builds the script for one connection: four client frames, the join echo, one chat message, then
// silence. The number goes into the message id, so session 1 sends "m1". The outer format string
// doubles its braces because they are JSON, not placeholders.
std::string twitch_session(int n)
{
    return fmt::format(R"([{{"op": "expect", "count": 4}}, {{"op": "join_echo"}},
        {{"op": "send", "frames": ["{}"]}}, {{"op": "silent"}}])",
                       fmt::format(fmt::runtime(kPrivmsg), n));
}

std::size_t occurrences(const std::string& text, std::string_view what)
{
    std::size_t n = 0;
    // The search resumes one character after a match, so overlapping matches count too: "aa"
    // occurs twice in "aaa".
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

chat::Message message(const Clock& clock, std::string text)
{
    chat::Message m;
    // The id takes its copy of the text before the move below empties it, so these lines can't
    // change places.
    m.id = text;
    m.ts = m.recv = clock.now();
    m.user.login = "viewer";
    m.user.name = "Viewer";
    m.text = std::move(text);
    return m;
}

// A connection that writes one message and waits for the stop, as real ones do.
Task<Result<ConnectionEnd>> polite_connection(ChatSink sink, std::string text)
{
    mark_chat_connected(sink, "fake");
    emit_chat_line(sink, message(sink.time_source(), std::move(text)));
    // The message goes out before the first suspension, so a stop set right after the switch-on
    // can't skip it once the coroutine runs.
    co_await sink.stop.wait();
    co_return ConnectionEnd::stopped();
}

// A connection that never looks at the stop: it writes its line when the test releases it.
Task<Result<ConnectionEnd>> stubborn_connection(ChatSink sink, Signal release)
{
    mark_chat_connected(sink, "fake");
    co_await release.wait();
    // By now the capture may have been switched off; the line still goes through the old sink, to
    // the file handle that capture opened.
    emit_chat_line(sink, message(sink.time_source(), "late"));
    co_return ConnectionEnd::stopped();
}

// An emote task that holds the file until released, then writes its line.
Task<void> held_emotes(std::shared_ptr<SharedChatFile> file, Signal release,
                       std::shared_ptr<std::vector<std::string>> started, std::string id)
{
    // The id is noted before the wait, so a test can see that the task began while it is still
    // held.
    started->push_back(std::move(id));
    co_await release.wait();
    chat::Snapshot line;
    // One source with a count of 0 and no error is enough to give a line of the emotes kind.
    line.sources.push_back({"7tv", "channel", 0, std::nullopt});
    (void)file->write_line(line);
}

// Gives the tests one chat file, one control and one runtime. Switches within a test therefore act
// on the same recording, and the next fixture object starts from nothing.
class ChatCaptureTest : public ::testing::Test {
protected:
    ~ChatCaptureTest() override
    {
        // Held emote tasks are let go before the runtime stops. Both steps happen in the
        // destructor's body, while the clock, the health book and the folder those tasks may use
        // still exist.
        release_.set();
        runtime_.stop();
    }

    [[nodiscard]] fs::path path() const { return dir_ / "rec.chat.jsonl"; }

    // The channel id stays unset, and without one a Twitch capture starts no emote task. Tests
    // that want emotes set it themselves.
    [[nodiscard]] RecordingInfo info(std::string platform = "twitch") const
    {
        RecordingInfo i;
        i.id = "rec";
        i.platform = std::move(platform);
        i.channel = "chan";
        return i;
    }

    // Options on the manual clock; with a connection of the test's own when given.
    [[nodiscard]] std::shared_ptr<ChatCaptureOptions> options(ChatConnection connection = {})
    {
        auto o = std::make_shared<ChatCaptureOptions>();
        o->clock = &clock_;
        o->health = &health_;
        // Without a connection of the test's own the option stays unset, and the capture makes the
        // site's real one. Those tests redirect it to a local server through the environment.
        if (connection)
            o->connection = [connection](const ChatTarget&, const std::string&) {
                return connection;
            };
        // The signal and the list of ids are captured by value, so a task that outlives the switch
        // still has both.
        o->emotes = [release = release_.signal(), started = emotes_started_](
                        std::string id, std::shared_ptr<SharedChatFile> file) {
            return held_emotes(std::move(file), release, started, std::move(id));
        };
        return o;
    }

    // Returns without waiting, so a test can move the clock or look around while the switch is
    // still under way. flip() is the form that waits.
    std::future<Status> start_switch(bool on, ChatTarget target, RecordingInfo i,
                                     std::shared_ptr<ChatCaptureOptions> o)
    {
        return test::start_task(runtime_.executor(),
                                switch_chat_capture(path(), control_, std::move(i),
                                                    std::move(target), on, std::move(o)));
    }
    Status flip(bool on, ChatTarget target, RecordingInfo i,
                std::shared_ptr<ChatCaptureOptions> o = nullptr)
    {
        // Left-out options mean a fresh set for this switch, with the held emotes and the site's
        // real connection.
        auto future = start_switch(on, std::move(target), std::move(i), o ? o : options());
        auto result = test::result_within(future);
        if (!result)
            return box_text_error("the switch didn't end");
        return std::move(*result);
    }

    [[nodiscard]] ChatFileLines read() const
    {
        auto read = read_chat_file(path());
        EXPECT_TRUE(read.ok());
        // An unreadable file fails the test through the check above, yet the caller still gets an
        // empty list and can carry on.
        return read ? std::move(*read) : ChatFileLines{};
    }
    [[nodiscard]] std::string kinds() const
    {
        std::string out;
        // The range binds to a member of the temporary that read() returns, which keeps the whole
        // temporary alive for the loop.
        for (const auto& line : read().lines)
            out += std::string(out.empty() ? "" : ",") +
                   std::string(chat_line_tag(chat_line_kind(line)));
        return out;
    }

    test::NoProxyEnv no_proxy_;
    test::LogToTemp log_;
    test::TempDir dir_;
    ManualClock clock_;
    // Built from dir_ and clock_, so both must stay declared above it.
    SiteHealthBook health_{dir_ / "site-status.json", clock_};
    SignalSender release_;
    std::shared_ptr<std::vector<std::string>> emotes_started_ =
        std::make_shared<std::vector<std::string>>();
    Runtime runtime_{2};
    std::shared_ptr<ChatControl> control_ = std::make_shared<ChatControl>();
};

// Uses the real Twitch connection against a server with two scripted sessions, one for each
// switch-on that starts a capture.
TEST_F(ChatCaptureTest, TwitchCaptureSwitchesOnOffAndOnAgainWithoutLosingTheCount)
{
    test::ScriptedWsServer server{"{\"connections\": [" + twitch_session(1) + ", " +
                                  twitch_session(2) + "]}"};
    test::ScopedEnv address("KAVRE_TWITCH_CHAT", server.url("/"));
    RecordingInfo recording = info();
    // The recording already holds 7 messages, so the first one received makes 8.
    recording.chat_messages = 7;

    ASSERT_TRUE(flip(true, ChatTarget{ChatTarget::Twitch{}}, recording));
    auto status = control_->published_status();
    ASSERT_TRUE(status);
    EXPECT_TRUE(test::eventually([&] { return status->messages == 8 && status->connected; }));
    // A message is counted just before its line is written.
    EXPECT_TRUE(test::eventually([&] { return kinds() == "header,connected,msg"; })) << kinds();
    // A second switch-on changes nothing and says nothing.
    ASSERT_TRUE(flip(true, ChatTarget{ChatTarget::Twitch{}}, recording));
    // The same status object as before means that no second capture replaced the first.
    EXPECT_EQ(control_->published_status(), status);
    EXPECT_EQ(occurrences(log_.text(), "chat on for chan"), 1u);
    EXPECT_TRUE(emotes_started_->empty()); // no channel id, no emotes

    ASSERT_TRUE(flip(false, ChatTarget{ChatTarget::Twitch{}}, recording));
    EXPECT_EQ(occurrences(log_.text(), "chat off for chan"), 1u);
    // No polling is needed here: once the switch-off returns, the disconnected line has to be in
    // the file already.
    const auto lines = read().lines;
    ASSERT_FALSE(lines.empty());
    const auto* last = std::get_if<chat::Disconnected>(&lines.back());
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(last->reason, "stopped");
    EXPECT_EQ(control_->published_status(), status); // its final count stays readable
    ASSERT_TRUE(flip(false, ChatTarget{ChatTarget::Twitch{}}, recording));
    EXPECT_EQ(occurrences(log_.text(), "chat off for chan"), 1u);

    // On again with the information file's older count: the count goes on from 8.
    ASSERT_TRUE(flip(true, ChatTarget{ChatTarget::Twitch{}}, recording));
    // The recording still says 7, but the control remembers 8. The new capture has a status object
    // of its own and reaches 9 with the second session's message.
    auto again = control_->published_status();
    ASSERT_NE(again, status);
    EXPECT_TRUE(test::eventually([&] { return again->messages == 9; }));
    ASSERT_TRUE(flip(false, ChatTarget{ChatTarget::Twitch{}}, recording));
    // There is one header only, since the second capture appended to the file the first one began.
    EXPECT_EQ(kinds(), "header,connected,msg,disconnected,connected,msg,disconnected");
    EXPECT_EQ(read().bad_lines, 0u);
    EXPECT_EQ(server.records().front().kind, test::WsRecord::Kind::Open);
    // Connections are numbered from 0. The second one was opened, and no third appears within 50
    // ms, so the repeated switch-on never connected.
    EXPECT_TRUE(server.wait_for(test::WsRecord::Kind::Open, 1));
    EXPECT_FALSE(server.wait_for(test::WsRecord::Kind::Open, 2, 50ms));
}

TEST_F(ChatCaptureTest, NoTargetWarnsAndLeavesTheFileAlone)
{
    ASSERT_TRUE(flip(true, ChatTarget{}, info("kick")));
    EXPECT_TRUE(test::eventually([&] {
        return log_.text().find("chat: nothing to connect to for chan") != std::string::npos;
    }));
    // Opening the file writes the header. With nothing to connect to, no connected or disconnected
    // line follows it.
    EXPECT_EQ(kinds(), "header");
    const auto status = control_->published_status();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->notice(), std::nullopt);
    // It still counts as on until switched off.
    EXPECT_TRUE(control_->current != nullptr);
    ASSERT_TRUE(flip(false, ChatTarget{}, info("kick")));
    EXPECT_TRUE(control_->current == nullptr);
}

TEST_F(ChatCaptureTest, SwitchedOnMidRecordingItNeverAppendsThroughALink)
{
    // A link at the chat file's name, to a file that doesn't exist yet, when chat is switched
    // on: the capture writes a file of its own and makes nothing where the link points.
    const fs::path elsewhere = dir_ / "elsewhere" / "x.chat.jsonl";
    // The folder behind the link exists, so a write that followed the link would succeed and
    // create the file there. Without it the check below would prove nothing.
    fs::create_directories(elsewhere.parent_path());
    fs::create_symlink(elsewhere, path());
    ASSERT_TRUE(flip(true, ChatTarget{}, info("kick")));
    EXPECT_TRUE(test::eventually([&] {
        return log_.text().find("chat: nothing to connect to for chan") != std::string::npos;
    }));
    ASSERT_TRUE(flip(false, ChatTarget{}, info("kick")));
    EXPECT_FALSE(fs::exists(elsewhere));
    EXPECT_TRUE(test::is_own_regular_file(path()));
    EXPECT_EQ(kinds(), "header");
}

TEST_F(ChatCaptureTest, AFolderThatHasGoneGivesTheSystemsMessageAndChatStaysOff)
{
    // Calls the switch directly because flip() is tied to the fixture's own path.
    auto future =
        test::start_task(runtime_.executor(),
                         switch_chat_capture(dir_ / "gone" / "rec.chat.jsonl", control_, info(),
                                             ChatTarget{ChatTarget::Twitch{}}, true, options()));
    auto result = test::result_within(future);
    ASSERT_TRUE(result);
    ASSERT_FALSE(*result);
    EXPECT_EQ(result->error().full_text(), os_error_text(ENOENT));
    EXPECT_TRUE(control_->current == nullptr);
    // The failed open happens before anything is published, so neither a status nor a running
    // capture is left behind.
    EXPECT_EQ(control_->published_status(), nullptr);
    EXPECT_EQ(log_.text().find("chat on for"), std::string::npos);
}

TEST_F(ChatCaptureTest, SwitchOffGivesUpAfterFiveSecondsAndLateLinesStayWhole)
{
    SignalSender late;
    ChatConnection stubborn = [release = late.signal()](ChatSink sink) {
        return stubborn_connection(std::move(sink), release);
    };
    ASSERT_TRUE(flip(true, ChatTarget{ChatTarget::Kick{1, 2}}, info("kick"), options(stubborn)));
    // Other tasks may be sleeping on the clock already. The count taken here lets the switch-off's
    // own timeout be recognised as one more.
    const auto sleeping = clock_.sleepers();
    auto off =
        start_switch(false, ChatTarget{ChatTarget::Kick{1, 2}}, info("kick"), options(stubborn));
    // The clock may only move once the timeout is registered. Advanced earlier, the five seconds
    // would be over before the wait began and it would never end.
    ASSERT_TRUE(test::eventually([&] { return clock_.sleepers() == sleeping + 1; }));
    // Twenty real milliseconds pass while the manual clock stands still, so the switch must still
    // be waiting.
    EXPECT_NE(off.wait_for(20ms), std::future_status::ready);
    clock_.advance(5s);
    auto result = test::result_within(off);
    // Giving up on the old connection still counts as a successful switch-off.
    ASSERT_TRUE(result && *result);

    // The next capture starts at once beside the old task, on its own handle of the file.
    ChatConnection polite = [](ChatSink sink) {
        return polite_connection(std::move(sink), "next");
    };
    ASSERT_TRUE(flip(true, ChatTarget{ChatTarget::Kick{1, 2}}, info("kick"), options(polite)));
    late.set();
    ASSERT_TRUE(flip(false, ChatTarget{ChatTarget::Kick{1, 2}}, info("kick"), options(polite)));
    // The old capture's file closes only after its released task has written "late", so an empty
    // list means that both captures are done writing.
    EXPECT_TRUE(test::eventually([&] {
        const auto open = control_->open_chat_files();
        return open.empty();
    }));
    const ChatFileLines lines = read();
    EXPECT_EQ(lines.bad_lines, 0u);
    std::vector<std::string> texts;
    for (const auto& line : lines.lines)
        if (const auto* m = std::get_if<chat::Message>(&line))
            texts.push_back(m->text);
    // The two connections run independently, so the order of their lines isn't fixed and only the
    // set of texts is compared.
    std::sort(texts.begin(), texts.end());
    EXPECT_EQ(texts, (std::vector<std::string>{"late", "next"}));
    EXPECT_TRUE(emotes_started_->empty()); // never for Kick
}

TEST_F(ChatCaptureTest, TheTrimWaitsForALateEmoteTaskAndKeepsItsLine)
{
    ChatConnection polite = [](ChatSink sink) { return polite_connection(std::move(sink), "one"); };
    RecordingInfo recording = info();
    // With a channel id the capture starts the emote task, which the fixture holds until release_
    // is set.
    recording.channel_id = "62300805";
    ASSERT_TRUE(flip(true, ChatTarget{ChatTarget::Twitch{}}, recording, options(polite)));
    ASSERT_TRUE(flip(false, ChatTarget{ChatTarget::Twitch{}}, recording, options(polite)));
    EXPECT_EQ(*emotes_started_, std::vector<std::string>{"62300805"});
    ASSERT_EQ(control_->open_chat_files().size(), 1u); // the emote task still holds it

    const auto sleeping = clock_.sleepers();
    // The coroutine lambda takes parameters instead of capturing. The lambda object is gone after
    // this statement, while parameters live in the coroutine's own frame.
    auto trimmed = test::start_task(
        runtime_.executor(),
        [](std::shared_ptr<ChatControl> control, const Clock& clock, fs::path chat) -> Task<int> {
            co_await wait_for_chat_files_closed(control, clock);
            auto trim = [chat] {
                return trim_chat_file(chat, RecordingInfo{}, {{0, 1e9}}).has_value();
            };
            co_return co_await blocking(std::move(trim)) ? 1 : 0;
        }(control_, clock_, path()));
    // The trim has found the open file and sleeps on the clock. Setting release_ below ends that
    // wait without the clock moving.
    ASSERT_TRUE(test::eventually([&] { return clock_.sleepers() == sleeping + 1; }));
    EXPECT_NE(trimmed.wait_for(20ms), std::future_status::ready);
    release_.set();
    auto result = test::result_within(trimmed);
    ASSERT_TRUE(result);
    EXPECT_EQ(kinds(), "header,connected,disconnected,emotes"); // the message maps nowhere

    // A holder that never lets go delays the trim by 25 s at most.
    control_->track_chat_file(Signal());
    auto waited =
        test::start_task(runtime_.executor(),
                         [](std::shared_ptr<ChatControl> control, const Clock& clock) -> Task<int> {
                             co_await wait_for_chat_files_closed(control, clock);
                             co_return 1;
                         }(control_, clock_));
    ASSERT_TRUE(test::eventually([&] { return clock_.sleepers() == sleeping + 1; }));
    clock_.advance(25s);
    EXPECT_TRUE(test::result_within(waited));
}

TEST_F(ChatCaptureTest, ChatSwitchedOffDuringTheFetchStillGetsTheEmoteLine)
{
    test::LocalHttpServer server;
    for (const char* route :
         {"/v3/users/twitch/5", "/v3/emote-sets/global", "/3/cached/users/twitch/5",
          "/3/cached/emotes/global", "/v1/room/id/5", "/v1/set/global"})
        server.route("GET", route, [](const test::ServedRequest&) {
            test::ServedResponse r = test::ServedResponse::text(200, "{}");
            // The delay keeps the six requests unanswered while chat is switched on and off again,
            // so the emote line can only come after the disconnected one.
            r.head_delay = 300ms;
            return r;
        });
    test::ScopedEnv a("KAVRE_7TV", server.url(""));
    test::ScopedEnv b("KAVRE_BTTV", server.url(""));
    test::ScopedEnv c("KAVRE_FFZ", server.url(""));
    ChatConnection polite = [](ChatSink sink) { return polite_connection(std::move(sink), "one"); };
    auto o = options(polite);
    o->emotes = nullptr; // the real fetch
    RecordingInfo recording = info();
    recording.channel_id = "5";
    ASSERT_TRUE(flip(true, ChatTarget{ChatTarget::Twitch{}}, recording, o));
    ASSERT_TRUE(flip(false, ChatTarget{ChatTarget::Twitch{}}, recording, o));
    EXPECT_TRUE(test::eventually([&] { return control_->open_chat_files().empty(); }));
    EXPECT_EQ(kinds(), "header,connected,msg,disconnected,emotes");
    // Three providers, each asked for its channel and its global emotes, make six requests.
    // Switching chat off cancelled none of them.
    EXPECT_EQ(server.requests().size(), 6u);
}

} // namespace
} // namespace kavre

namespace kavre {
namespace {

// Each target reaches its own site's connection, named by its label.
TEST_F(ChatCaptureTest, YoutubeAndRumbleTargetsReachTheirSites)
{
    struct Case {
        ChatTarget target;
        std::string platform;
        std::string path;  // what the connection asks for first
        std::string label; // how the log names it
    };
    const Case cases[] = {
        {ChatTarget{ChatTarget::Rumble{42}}, "rumble", "/chat/api/chat/42/stream", "rumble/42"},
        {ChatTarget{ChatTarget::Youtube{"vid123"}}, "youtube", "/live_chat", "youtube/vid123"},
    };
    for (const Case& c : cases) {
        test::LocalHttpServer server; // every request answers 404: no chat there
        // Both sites are redirected in both cases. A target that went to the wrong site would
        // still reach this server and fail on the path, not go out to the network.
        test::ScopedEnv rumble("KAVRE_RUMBLE_CHAT", server.url(""));
        test::ScopedEnv youtube("KAVRE_YOUTUBE_WEB", server.url(""));
        ASSERT_TRUE(flip(true, c.target, info(c.platform)));
        ASSERT_TRUE(server.wait_for_requests(1, 10s));
        EXPECT_EQ(server.requests().front().path, c.path);
        EXPECT_TRUE(test::eventually(
            [&] { return log_.text().find("chat " + c.label) != std::string::npos; }));
        // Chat goes off before the iteration ends, because the server and the redirected addresses
        // disappear with it.
        ASSERT_TRUE(flip(false, c.target, info(c.platform)));
        EXPECT_EQ(chat_connection_label(c.target, "chan"), c.label);
    }
    // Kick and Twitch are labelled by the channel's name. The numbers 1 and 2 in the Kick target
    // don't show, whereas Rumble and YouTube use the target's own id.
    EXPECT_EQ(chat_connection_label(ChatTarget{ChatTarget::Kick{1, 2}}, "chan"), "kick/chan");
    EXPECT_EQ(chat_connection_label(ChatTarget{ChatTarget::Twitch{}}, "chan"), "twitch/chan");
}

} // namespace
} // namespace kavre
