// Chat on real recordings: Debian's streamlink records the fixture's live HLS stream while the
// recording's chat capture follows a scripted Twitch chat server (python3-websockets), or a
// Rumble event stream or YouTube's chat page and polls served on 127.0.0.1. Chat is switched off
// and on with set_chat while it runs; after the finish the chat file sits beside the MP4 with every
// line, and the information file has the stream's sync points and the chat count the library counts
// again.
#include "chat/chat_control.hpp"
#include "chat/chat_reader.hpp"
#include "chat/chat_status.hpp"
#include "finishing/finishing.hpp"
#include "library/names.hpp"
#include "recording_world.hpp"
#include "support/local_http_server.hpp"
#include "support/scripted_ws_server.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>

namespace kavre {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct NoProxy {
    test::ScopedEnv a{"HTTPS_PROXY", std::nullopt};
    test::ScopedEnv b{"https_proxy", std::nullopt};
    test::ScopedEnv c{"ALL_PROXY", std::nullopt};
    test::ScopedEnv d{"all_proxy", std::nullopt};
    test::ScopedEnv e{"HTTP_PROXY", std::nullopt};
    test::ScopedEnv f{"http_proxy", std::nullopt};
};

std::int64_t now_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// A Twitch chat session that sends `count` messages numbered from `first`, then stays quiet.
std::string twitch_session(int first, int count)
{
    std::string frames;
    for (int i = first; i < first + count; ++i)
        frames += fmt::format(
            R"({}"@badges=;color=;display-name=Viewer;emotes=;id=m{};tmi-sent-ts={};user-id=5 )"
            R"(:viewer!viewer@viewer.tmi.twitch.tv PRIVMSG #chan :hello {}\r\n")",
            i == first ? "" : ", ", i, now_ms(), i);
    return fmt::format(R"([{{"op": "expect", "count": 4}}, {{"op": "join_echo"}},
        {{"op": "send", "frames": [{}]}}, {{"op": "silent"}}])",
                       frames);
}

// The kinds of the chat file's lines, in order.
std::string kinds(const fs::path& chat)
{
    auto read = read_chat_file(chat);
    if (!read)
        return "unreadable: " + read.error().full_text();
    std::string out;
    for (const auto& line : read->lines)
        out +=
            std::string(out.empty() ? "" : ",") + std::string(chat_line_tag(chat_line_kind(line)));
    if (read->bad_lines != 0)
        out += fmt::format(" and {} bad", read->bad_lines);
    return out;
}

class RecordingChatEndToEnd : public test::RecordingWorld {
protected:
    void SetUp() override
    {
        RecordingWorld::SetUp();
        // Re-checks stay on this machine: the stream is live while the source runs.
        seams_->live_check = [this](HttpClient, ChannelRef) -> Task<Result<LiveCheck>> {
            co_return LiveCheck::live(live_);
        };
    }

    // A recording of `platform` whose video is the fixture's stream and whose chat is `target`.
    Result<std::string> begin_with_chat(Platform platform, ChatTarget target,
                                        const std::string& playlist)
    {
        live_.record_from = StreamSource::hls(playlist);
        live_.stream_id = "s1";
        live_.title = "Chat test";
        live_.display_name = "Chan";
        live_.channel_key = "chan";
        live_.channel_link = "https://www.twitch.tv/chan";
        live_.chat_target = std::move(target);
        BeginRequest request;
        request.platform = platform;
        request.live = live_;
        request.save_chat = true;
        return begin(std::move(request));
    }

    Status set_chat(const std::string& id, bool on)
    {
        std::optional<Status> out;
        test::run_until(
            runtime_.executor(),
            [](Manager m, std::string i, bool o, std::optional<Status>& result) -> Task<void> {
                auto set = set_recording_chat(std::move(m), std::move(i), o);
                result.emplace(co_await std::move(set));
            }(*manager_, id, on, out),
            30s);
        if (!out)
            return box_text_error("set_chat didn't answer");
        return std::move(*out);
    }

    std::uint64_t live_count(const std::string& id)
    {
        auto h = manager_->find_recording(id);
        auto status = h->chat->published_status();
        return status ? status->messages.load() : 0;
    }

    // Whether a recording event for `id` said this about its chat.
    bool view_said(const std::string& id, std::string_view what)
    {
        for (const auto& e : desktop_.events())
            if (e.name == "recording" && e.payload.find(id) != std::string::npos &&
                e.payload.find(what) != std::string::npos)
                return true;
        return false;
    }

    // Stops the recording and checks what every finished chat recording has: an MP4, the chat
    // file beside it, sync points, and the same chat count in the record, on disk and recounted.
    void stop_and_check(const std::string& id, std::uint64_t messages,
                        const std::string& chat_kinds)
    {
        auto h = manager_->find_recording(id);
        ASSERT_TRUE(h);
        manager_->request_recording_stop(id);
        ASSERT_TRUE(eventually([&] { return h->finished->load(); }, 120s));
        const RecordingInfo info = record(id);
        EXPECT_EQ(info.status, RecordingStatus::Done) << info.error.value_or("");
        EXPECT_TRUE(fs::exists(video_path_for(h->base)));
        const fs::path chat = chat_path_for(h->base);
        EXPECT_EQ(chat.parent_path(), video_path_for(h->base).parent_path());
        EXPECT_EQ(info.files.chat, chat.filename().string());
        EXPECT_EQ(kinds(chat), chat_kinds);
        EXPECT_EQ(info.chat_messages, messages);
        EXPECT_EQ(count_chat_messages(chat), messages);
        EXPECT_FALSE(info.sync_points.empty());
        auto on_disk = read_recording_info(h->info_path);
        ASSERT_TRUE(on_disk);
        EXPECT_EQ(on_disk->chat_messages, messages);
        EXPECT_EQ(on_disk->sync_points.size(), info.sync_points.size());
        // Chat went off before the conversion; a finished recording takes no more switches.
        Status late = set_chat(id, true);
        ASSERT_FALSE(late);
        EXPECT_EQ(late.error().full_text(), "That recording has finished");
    }

    NoProxy no_proxy_;
    LiveInfo live_;
};

TEST_F(RecordingChatEndToEnd, TwitchChatSwitchedOffAndOnWhileRecording)
{
    test::LiveHlsStream stream;
    ASSERT_TRUE(stream.start());
    test::ScriptedWsServer server{"{\"connections\": [" + twitch_session(1, 2) + ", " +
                                  twitch_session(3, 3) + "]}"};
    test::ScopedEnv address("KAVRE_TWITCH_CHAT", server.url("/"));

    Result<std::string> id =
        begin_with_chat(Platform::Twitch, ChatTarget{ChatTarget::Twitch{}}, stream.playlist_url());
    ASSERT_TRUE(id) << id.error().full_text();
    ASSERT_TRUE(eventually([&] { return record(*id).status == RecordingStatus::Recording; }));
    ASSERT_TRUE(eventually([&] { return live_count(*id) == 2; }));
    // The page hears of the connection and the count with the next save.
    ASSERT_TRUE(eventually([&] {
        return view_said(*id, "\"chat_messages\":2,\"chat_connected\":true,\"chat_problem\":null");
    }));
    // The information file is written on the blocking pool, after or before the view goes out.
    EXPECT_TRUE(eventually([&] {
        auto saved = read_recording_info(manager_->find_recording(*id)->info_path);
        return saved && saved->chat_messages == 2u;
    }));

    ASSERT_TRUE(set_chat(*id, false));
    EXPECT_FALSE(record(*id).save_chat);
    EXPECT_EQ(record(*id).chat_messages, 2u);
    const fs::path chat = chat_path_for(manager_->find_recording(*id)->base);
    EXPECT_EQ(kinds(chat), "header,connected,msg,msg,disconnected");
    ASSERT_TRUE(server.wait_for(test::WsRecord::Kind::Closed, 0));

    // On again: the same file goes on and the count goes on from 2.
    ASSERT_TRUE(set_chat(*id, true));
    EXPECT_TRUE(record(*id).save_chat);
    ASSERT_TRUE(eventually([&] { return live_count(*id) == 5; }));
    Status unknown = set_chat("no-such-id", true);
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().full_text(), "That recording isn't running");

    stop_and_check(*id, 5,
                   "header,connected,msg,msg,disconnected,connected,msg,msg,msg,disconnected");
    EXPECT_TRUE(server.wait_for(test::WsRecord::Kind::Closed, 1));
}

// A YouTube chat message action.
std::string youtube_message(int i)
{
    return fmt::format(
        R"({{"addChatItemAction":{{"item":{{"liveChatTextMessageRenderer":{{"message":{{"runs":)"
        R"([{{"text":"hello {0}"}}]}},"authorName":{{"simpleText":"viewer{0}"}},"id":"msg{0}",)"
        R"("timestampUsec":"{1}","authorExternalChannelId":"UC{0}"}}}}}}}})",
        i, now_ms() * 1000);
}

// YouTube's live_chat page with two messages, then polls: one more message, then none.
void serve_youtube_chat(test::LocalHttpServer& server)
{
    const std::string continuation =
        R"("continuations":[{"timedContinuationData":{"continuation":"next","timeoutMs":1000}}])";
    const std::string page =
        "<html><script>ytcfg.set({\"INNERTUBE_CONTEXT_CLIENT_VERSION\":\"2.20240101.00.00\"});"
        "</script><script>window[\"ytInitialData\"] = {\"contents\":{\"liveChatRenderer\":{" +
        continuation + ",\"actions\":[" + youtube_message(1) + "," + youtube_message(2) +
        "]}}};</script></html>";
    server.route("GET", "/live_chat", [page](const test::ServedRequest&) {
        return test::ServedResponse::text(200, page, "text/html");
    });
    auto polls = std::make_shared<std::atomic<int>>(0);
    server.route("POST", "/youtubei/v1/live_chat/get_live_chat",
                 [continuation, polls](const test::ServedRequest&) {
                     const std::string actions = (*polls)++ == 0 ? youtube_message(3) : "";
                     return test::ServedResponse::text(
                         200,
                         R"({"continuationContents":{"liveChatContinuation":{)" + continuation +
                             R"(,"actions":[)" + actions + "]}}}",
                         "application/json");
                 });
}

// A Rumble event stream: the history of "init" and three messages, then it stays open.
void serve_rumble_chat(test::LocalHttpServer& server)
{
    const std::string time = format_rfc3339(utc_now());
    std::string stream = ": welcome\n\n";
    stream += R"(data: {"type":"init","data":{"messages":[],"users":[]}})"
              "\n\n";
    for (int i = 1; i <= 3; ++i)
        stream += fmt::format(
            R"(data: {{"type":"messages","data":{{"users":[{{"id":"u{0}","username":"viewer{0}"}}],)"
            R"("messages":[{{"id":"m{0}","time":"{1}","user_id":"u{0}","text":"hello {0}"}}]}}}})"
            "\n\n",
            i, time);
    server.route("GET", "/chat/api/chat/42/stream", [stream](const test::ServedRequest&) {
        test::ServedResponse r;
        r.headers = {{"Content-Type", "text/event-stream"}};
        r.framing = test::ServedResponse::Framing::Chunked;
        r.pieces.push_back({stream, 0ms, {}});
        r.hold_open = true;
        return r;
    });
}

TEST_F(RecordingChatEndToEnd, RumbleAndYoutubeChatFromTheStartToTheFinish)
{
    struct Case {
        const char* site;
        Platform platform;
        ChatTarget target;
        const char* address_variable;
        void (*serve)(test::LocalHttpServer&);
    };
    const Case cases[] = {
        {"rumble", Platform::Rumble, ChatTarget{ChatTarget::Rumble{42}}, "KAVRE_RUMBLE_CHAT",
         serve_rumble_chat},
        {"youtube", Platform::Youtube, ChatTarget{ChatTarget::Youtube{"vid"}}, "KAVRE_YOUTUBE_WEB",
         serve_youtube_chat},
    };
    test::LiveHlsStream stream;
    ASSERT_TRUE(stream.start());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.site);
        test::LocalHttpServer server;
        c.serve(server);
        test::ScopedEnv address(c.address_variable, server.url(""));
        Result<std::string> id = begin_with_chat(c.platform, c.target, stream.playlist_url());
        ASSERT_TRUE(id) << id.error().full_text();
        ASSERT_TRUE(eventually([&] { return record(*id).status == RecordingStatus::Recording; }));
        ASSERT_TRUE(eventually([&] { return live_count(*id) == 3; }));
        ASSERT_TRUE(eventually([&] { return view_said(*id, "\"chat_connected\":true"); }));
        stop_and_check(*id, 3, "header,connected,msg,msg,msg,disconnected");
    }
}

} // namespace
} // namespace kavre
