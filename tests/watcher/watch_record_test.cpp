// One watch pass that records for real: a Rumble channel whose stand-in livestreams page names a
// live HLS stream that Debian's ffmpeg makes on 127.0.0.1, recorded by Debian's streamlink
// through the recorder.
#include "app/clock.hpp"
#include "app/time.hpp"
#include "chat/chat_reader.hpp"
#include "commands/channel_commands.hpp"
#include "commands/page_commands.hpp"
#include "commands/router.hpp"
#include "library/names.hpp"
#include "library/recording_info.hpp"
#include "platforms/health.hpp"
#include "platforms/page_builders.hpp"
#include "platforms/polite.hpp"
#include "platforms/site_client.hpp"
#include "recorder/keep_awake.hpp"
#include "recorder/recorder_seams.hpp"
#include "support/cut_media.hpp"
#include "support/fake_shell.hpp"
#include "support/local_http_server.hpp"
#include "support/log_to_temp.hpp"
#include "support/temp_dir.hpp"
#include "support/tools_fixture.hpp"
#include "tools/tool_paths.hpp"
#include "watcher/watch_loop.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include <sys/stat.h>

namespace kavre {
namespace {

namespace fs = std::filesystem;
using test::ServedRequest;
using test::ServedResponse;

// A livestreams page whose live item `id` plays `playlist`.
std::string rumble_live_page(std::uint64_t id, const std::string& playlist)
{
    std::string item = test::rumble_item(id, true, "v4abc-stream");
    const std::string placeholder =
        "https://rumble.com/live-hls/" + std::to_string(id) + "/playlist.m3u8";
    item.replace(item.find(placeholder), placeholder.size(), playlist);
    return test::rumble_page(R"({"page":1,"items":[)" + item + "]}", 20000);
}

// Puts a recorder of arguments in front of the tools folder's Python: every run appends its
// arguments to `log`, one per line and a blank line after them, then becomes the venv's own
// interpreter (same process, so the wrapper's parent check still holds).
void record_python_runs(const fs::path& tools, const fs::path& log)
{
    const fs::path python = python_exe_path(tools);
    fs::rename(python, python.parent_path() / "python3.real");
    test::write_text(python, "#!/bin/sh\n"
                             "for a in \"$@\"; do printf '%s\\n' \"$a\"; done >> '" +
                                 log.string() +
                                 "'\n"
                                 "echo >> '" +
                                 log.string() +
                                 "'\n"
                                 "exec \"$(dirname \"$0\")/python3.real\" \"$@\"\n");
    ASSERT_EQ(::chmod(python.c_str(), 0755), 0);
}

// The argument lists of the runs in `log`, in order.
std::vector<std::vector<std::string>> python_runs(const fs::path& log)
{
    std::vector<std::vector<std::string>> runs(1);
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) {
        if (line.empty())
            runs.emplace_back();
        else
            runs.back().push_back(line);
    }
    runs.pop_back();
    return runs;
}

// A Rumble chat that says one numbered message ("m<n>", sent at the start plus n × kChatStep)
// every kChatStep for ten minutes. Each connection opens with the last two seconds of messages
// as its history, then sends each new one at its time.
constexpr std::chrono::milliseconds kChatStep{200};

class SplitChatSite {
public:
    explicit SplitChatSite(test::LocalHttpServer& server, std::uint64_t chat_id)
    {
        server.route("GET", "/chat/api/chat/" + std::to_string(chat_id) + "/stream",
                     [this](const ServedRequest&) { return answer(); });
    }

private:
    static std::string event(const char* type, int from, int to, UtcTime start)
    {
        std::string messages;
        for (int n = from; n < to; ++n)
            messages += std::string(messages.empty() ? "" : ",") + R"({"id":"m)" +
                        std::to_string(n) + R"(","time":")" +
                        format_rfc3339(start + n * kChatStep) +
                        R"(","user_id":"u1","text":"hello )" + std::to_string(n) + "\"}";
        return std::string("data: {\"type\":\"") + type +
               R"(","data":{"users":[{"id":"u1","username":"viewer"}],"messages":[)" + messages +
               "]}}\n\n";
    }

    ServedResponse answer() const
    {
        const auto now = std::chrono::steady_clock::now();
        const int next = static_cast<int>((now - steady_start_) / kChatStep) + 1;
        ServedResponse r;
        r.status = 200;
        r.headers = {{"Content-Type", "text/event-stream"}};
        r.framing = ServedResponse::Framing::Chunked;
        r.hold_open = true;
        r.pieces.push_back({event("init", std::max(0, next - 10), next, utc_start_), {}, {}});
        for (int n = next; n < next + 3000; ++n) {
            const auto at = steady_start_ + n * kChatStep;
            r.pieces.push_back({event("messages", n, n + 1, utc_start_), {}, [at] {
                                    return std::chrono::steady_clock::now() >= at;
                                }});
        }
        return r;
    }

    const std::chrono::steady_clock::time_point steady_start_ = std::chrono::steady_clock::now();
    const UtcTime utc_start_ =
        std::chrono::time_point_cast<UtcTime::duration>(std::chrono::system_clock::now());
};

// The numbers of the chat file's messages, in order.
std::vector<int> chat_message_numbers(const fs::path& chat)
{
    std::vector<int> out;
    auto read = read_chat_file(chat);
    if (!read)
        return out;
    for (const auto& line : read->lines)
        if (const auto* m = std::get_if<chat::Message>(&line))
            out.push_back(std::stoi(m->id.substr(1)));
    return out;
}

class WatchRecordTest : public ::testing::Test {
protected:
    // Runs a pass, moving the manual clock on whenever something sleeps on it.
    void pass(const Watcher& w)
    {
        auto done = asio::co_spawn(asio::make_strand(rt.executor()),
                                   run_watch_pass(w, build_site_http_client()), asio::use_future);
        for (int i = 0; i < 200000; ++i) {
            if (done.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready)
                break;
            if (clock.sleepers() > 0)
                clock.advance(std::chrono::seconds(1));
            else
                std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        ASSERT_EQ(done.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        done.get();
    }

    void SetUp() override
    {
        ASSERT_TRUE(test::make_tools_folder(dir.path() / "tools"));
        ASSERT_TRUE(stream.start());
        Settings s = settings_default();
        s.save_folder = dir.path() / "Recordings";
        recorder = Manager(
            AppContext(dir.path() / "tools",
                       std::make_shared<SettingsStore>(s, dir.path() / "settings.json"), desktop));
        auto seams = std::make_shared<RecorderSeams>();
        seams->keeper = &keeper;
        seams->free_space = [](const fs::path&) {
            return std::optional<std::uint64_t>(1ull << 40);
        };
        seams->live_check = [](HttpClient, ChannelRef) -> Task<Result<LiveCheck>> {
            co_return LiveCheck::offline("Some Name");
        };
        seams->finish = [](FinishRequest r) -> Task<FinishOutcome> {
            std::ofstream(r.video) << "mp4";
            co_return FinishOutcome{std::move(r.info), {}};
        };
        recorder->set_recorder_seams(seams);
        page(300000001);
        server.route("GET", "/c/SomeName/livestreams", [this](const ServedRequest&) {
            std::lock_guard lock(mutex);
            return ServedResponse::text(200, page_text, "text/html");
        });
    }

    // The recorder's tasks use the fixture's members: the run time stops first.
    void TearDown() override { rt.stop(); }

    void page(std::uint64_t id)
    {
        std::lock_guard lock(mutex);
        page_text = rumble_live_page(id, stream.playlist_url());
    }

    // The live stream `id` under another title.
    void retitle(std::uint64_t id, const std::string& title)
    {
        std::lock_guard lock(mutex);
        page_text = rumble_live_page(id, stream.playlist_url());
        const std::string old = "Stream number " + std::to_string(id) + " \\u2013 late night";
        page_text.replace(page_text.find(old), old.size(), title);
    }

    void rules(const Watcher& w, ChannelRules r)
    {
        w.change_list([&](WatchList& l) { l.channels[0].rules = std::move(r); });
    }

    // Recordings finish for real (the joined MP4), as the user gets them.
    void finish_for_real()
    {
        auto seams = std::make_shared<RecorderSeams>(*recorder->recorder_seams());
        seams->finish = {};
        recorder->set_recorder_seams(seams);
    }

    // A watcher on the recording Manager, starting recordings for real.
    Watcher watcher()
    {
        WatchList list;
        Channel c = default_channel(clock.now());
        c.platform = "rumble";
        c.login = "c/SomeName";
        c.display_name = "Some Name";
        list.channels.push_back(std::move(c));
        Watcher w(
            recorder->app(), *recorder, dir.path() / "watchlist.json", std::move(list),
            [](std::vector<ChannelView>) {},
            [this](std::string name, std::string text) {
                (void)desktop.show_notification("Recording " + name, text);
            });
        // begin_recording itself and the tools folder's own status.
        WatchSeams s;
        s.guards = SiteGuards{&gate, &health};
        s.clock = &clock;
        w.set_watch_seams(std::make_shared<WatchSeams>(s));
        return w;
    }

    // Waits (up to a minute) until the running recording's first part holds video bytes.
    bool recording_grows(const std::string& id)
    {
        for (int i = 0; i < 600; ++i) {
            auto h = recorder->find_recording(id);
            if (h && h->record->with_record([](const LiveRecord& r) {
                    return !r.info.parts.empty() && r.info.parts[0].bytes > 0;
                }))
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }

    bool finishes(const std::string& id)
    {
        auto h = recorder->find_recording(id);
        for (int i = 0; i < 600 && h && !h->finished->load(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return h && h->finished->load();
    }

    test::LogToTemp log;
    test::TempDir dir;
    test::LocalHttpServer server;
    test::ScopedEnv rumble_env{"KAVRE_RUMBLE_WEB", server.url("")};
    test::FakeDesktop desktop;
    ManualClock clock;
    PacingGate gate{clock};
    SiteHealthBook health{dir.path() / "site-status.json", clock};
    std::mutex mutex;
    Runtime rt{2};
    test::LiveHlsStream stream;
    KeepAwake keeper{[] { return os::InhibitOutcome{nullptr, "", "no bus in tests"}; }};
    std::optional<Manager> recorder;
    std::string page_text;
};

TEST_F(WatchRecordTest, ALiveChannelIsRecordedStoppedByTheUserAndRecordedAgainOnANewStream)
{
    Watcher w = watcher();
    pass(w);
    auto ids = recorder->running_recording_ids();
    ASSERT_EQ(ids.size(), 1u) << log.text();
    ASSERT_TRUE(recording_grows(ids[0])) << log.text();
    {
        auto h = recorder->find_recording(ids[0]);
        const RecordingInfo info =
            h->record->with_record([](const LiveRecord& r) { return r.info; });
        EXPECT_EQ(info.trigger, "watch_list");
        EXPECT_EQ(info.platform, "rumble");
        EXPECT_EQ(info.channel, "c/SomeName");
    }
    ASSERT_EQ(desktop.notifications().size(), 1u);
    EXPECT_EQ(desktop.notifications()[0].title, "Recording Some Name");
    EXPECT_EQ(desktop.notifications()[0].body, "Stream number 300000001 \u2013 late night");
    EXPECT_TRUE(w.channel_views()[0].recording);

    // The user stops it; the same stream stays stopped.
    recorder->request_recording_stop(ids[0]);
    ASSERT_TRUE(finishes(ids[0])) << log.text();
    clock.advance(std::chrono::seconds(60));
    pass(w);
    EXPECT_EQ(recorder->count_running_recordings(), 0u);
    EXPECT_EQ(w.status(channel_key("rumble", "c/SomeName"))->note, "stopped by you");

    // A new stream on the channel records again.
    page(300000002);
    clock.advance(std::chrono::seconds(60));
    pass(w);
    auto again = recorder->running_recording_ids();
    ASSERT_EQ(again.size(), 1u) << log.text();
    EXPECT_NE(again[0], ids[0]);
    ASSERT_TRUE(recording_grows(again[0])) << log.text();
    recorder->request_recording_stop(again[0]);
    ASSERT_TRUE(finishes(again[0])) << log.text();
}

TEST_F(WatchRecordTest, AQualityThatLooksLikeAnOptionReachesStreamlinkOnlyAfterTheAddress)
{
    const fs::path runs_log = dir.path() / "python-runs";
    record_python_runs(dir.path() / "tools", runs_log);
    const fs::path evil = dir.path() / "evil.ts";
    Watcher w = watcher();
    Runtime commands{1};
    Router router(commands.executor(), rt.executor());
    register_channel_commands(
        router, CommandDeps{.app = recorder->app(), .recordings = *recorder, .watcher = w});
    std::promise<std::string> answered;
    router.dispatch("update_channel",
                    R"({"login":"c/SomeName","patch":{"quality":"--output=)" + evil.string() +
                        R"("}})",
                    [&](Answer a) { answered.set_value(a ? *a : "err:" + a.error().full_text()); });
    ASSERT_EQ(answered.get_future().get(), "null");
    ASSERT_EQ(w.list().channels[0].quality, "--output=" + evil.string());

    pass(w);
    auto ids = recorder->running_recording_ids();
    ASSERT_EQ(ids.size(), 1u) << log.text();
    ASSERT_TRUE(recording_grows(ids[0])) << log.text();
    const fs::path base = recorder->find_recording(ids[0])->base;
    recorder->request_recording_stop(ids[0]);
    ASSERT_TRUE(finishes(ids[0])) << log.text();
    commands.stop();

    // streamlink ran once, with the quality as its stream argument after "--" and the address;
    // its only output is its standard output, the part file the recording made.
    const auto runs = python_runs(runs_log);
    ASSERT_EQ(runs.size(), 1u);
    const std::vector<std::string>& argv = runs[0];
    const auto dashes = std::find(argv.begin(), argv.end(), "--");
    ASSERT_NE(dashes, argv.end());
    EXPECT_EQ(std::vector<std::string>(dashes + 1, argv.end()),
              (std::vector<std::string>{"hls://" + stream.playlist_url(),
                                        "--output=" + evil.string() + ",best"}));
    EXPECT_EQ(std::count(argv.begin(), dashes, "--stdout"), 1);
    EXPECT_EQ(std::count_if(argv.begin(), dashes,
                            [](const std::string& a) { return a.starts_with("--output"); }),
              0);
    EXPECT_TRUE(fs::exists(video_path_for(base))) << log.text();
    EXPECT_FALSE(fs::exists(evil));
    EXPECT_FALSE(fs::exists(evil.string() + ",best"));
}

TEST_F(WatchRecordTest, ARuleHoldsALiveChannelBackAndOneThatLetsItThroughRecordsIt)
{
    Watcher w = watcher();
    ChannelRules held;
    held.title_refuse = {"Late Night"};
    rules(w, held);
    pass(w);
    EXPECT_EQ(recorder->count_running_recordings(), 0u) << log.text();
    EXPECT_EQ(w.status(channel_key("rumble", "c/SomeName"))->note, "the title has 'Late Night'");
    // A channel a rule holds back is told once as live, with its Record.
    ASSERT_EQ(desktop.notifications().size(), 1u);
    EXPECT_TRUE(desktop.notifications()[0].title.ends_with(" is live"))
        << desktop.notifications()[0].title;

    ChannelRules through;
    through.title_require = {"LATE"};
    through.title_refuse = {"rerun"};
    rules(w, through);
    clock.advance(std::chrono::seconds(60));
    pass(w);
    auto ids = recorder->running_recording_ids();
    ASSERT_EQ(ids.size(), 1u) << log.text();
    EXPECT_EQ(w.status(channel_key("rumble", "c/SomeName"))->note, std::nullopt);
    ASSERT_TRUE(recording_grows(ids[0])) << log.text();
    recorder->request_recording_stop(ids[0]);
    ASSERT_TRUE(finishes(ids[0])) << log.text();
}

TEST_F(WatchRecordTest, ATitleChangeStopsTheRecordingAndHoldsTheStreamBack)
{
    Watcher w = watcher();
    ChannelRules r;
    r.on_change = RuleChange::Stop;
    rules(w, r);
    pass(w);
    auto ids = recorder->running_recording_ids();
    ASSERT_EQ(ids.size(), 1u) << log.text();
    ASSERT_TRUE(recording_grows(ids[0])) << log.text();

    // The same title: nothing changes.
    clock.advance(std::chrono::seconds(60));
    pass(w);
    EXPECT_FALSE(recorder->find_recording(ids[0])->stop.is_set());

    retitle(300000001, "Q&A with the chat");
    clock.advance(std::chrono::seconds(60));
    pass(w);
    EXPECT_EQ(w.status(channel_key("rumble", "c/SomeName"))->note, "the title changed");
    ASSERT_TRUE(finishes(ids[0])) << log.text();
    EXPECT_FALSE(recorder->was_stopped_by_user({"rumble", "c/SomeName", "300000001"}));

    // The stream stays held back, said as such; a new stream records again.
    clock.advance(std::chrono::seconds(60));
    pass(w);
    EXPECT_EQ(recorder->count_running_recordings(), 0u) << log.text();
    EXPECT_EQ(w.status(channel_key("rumble", "c/SomeName"))->note, "the title changed");
    page(300000002);
    clock.advance(std::chrono::seconds(60));
    pass(w);
    auto again = recorder->running_recording_ids();
    ASSERT_EQ(again.size(), 1u) << log.text();
    recorder->request_recording_stop(again[0]);
    ASSERT_TRUE(finishes(again[0])) << log.text();
}

TEST_F(WatchRecordTest, ATitleChangeSplitsTheRecordingIntoTwoWholeOnes)
{
    finish_for_real();
    SplitChatSite chat(server, 300000001);
    test::ScopedEnv chat_env{"KAVRE_RUMBLE_CHAT", server.url("")};
    Watcher w = watcher();
    ChannelRules r;
    r.on_change = RuleChange::Split;
    rules(w, r);
    w.change_list([&](WatchList& l) { l.channels[0].save_chat = true; });
    pass(w);
    auto first = recorder->running_recording_ids();
    ASSERT_EQ(first.size(), 1u) << log.text();
    ASSERT_TRUE(recording_grows(first[0])) << log.text();
    std::this_thread::sleep_for(std::chrono::seconds(3));

    retitle(300000001, "Part two: the chat");
    clock.advance(std::chrono::seconds(60));
    pass(w);
    auto running = recorder->running_recording_ids();
    std::erase(running, first[0]);
    ASSERT_EQ(running.size(), 1u) << log.text();
    const std::string second = running[0];
    EXPECT_EQ(w.status(channel_key("rumble", "c/SomeName"))->note, std::nullopt);
    ASSERT_TRUE(recording_grows(second)) << log.text();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    // The next pass sees the second recording's own title: no further split.
    clock.advance(std::chrono::seconds(60));
    pass(w);
    EXPECT_FALSE(recorder->find_recording(second)->stop.is_set());
    // The split's stop doesn't hold the stream as stopped by the user.
    EXPECT_FALSE(recorder->was_stopped_by_user({"rumble", "c/SomeName", "300000001"}));
    recorder->request_recording_stop(second);
    ASSERT_TRUE(finishes(first[0])) << log.text();
    ASSERT_TRUE(finishes(second)) << log.text();

    std::vector<RecordingInfo> infos;
    std::vector<std::vector<int>> chats;
    for (const auto& id : {first[0], second}) {
        auto h = recorder->find_recording(id);
        auto info = read_recording_info(h->info_path);
        ASSERT_TRUE(info) << log.text();
        EXPECT_EQ(info->status, RecordingStatus::Done) << info->error.value_or("");
        EXPECT_EQ(info->trigger, "watch_list");
        EXPECT_GT(test::frame_count(video_path_for(h->base)), 25) << id;
        infos.push_back(*info);
        chats.push_back(chat_message_numbers(chat_path_for(h->base)));
    }
    // The stream's own clock (its program date-times, one segment a second) across the split:
    // the first recording goes on until the second holds its first segment, so none is lost
    // between the first's last segment and the second's first, however long the second takes to
    // start; the two may share the few segments between.
    ASSERT_FALSE(infos[0].parts.empty());
    ASSERT_FALSE(infos[1].parts.empty());
    ASSERT_TRUE(infos[0].parts.back().last_pdt && infos[1].parts.front().first_pdt);
    const double step = std::chrono::duration<double>(*infos[1].parts.front().first_pdt -
                                                      *infos[0].parts.back().last_pdt)
                            .count();
    std::printf("split: the second recording starts %.2f s of stream after the first's last "
                "segment began\n",
                step);
    EXPECT_LE(step, 1.1);

    // The chat across the split: each file's messages follow one another, and the second's
    // first comes right after the first's last, give or take one segment's worth of messages.
    for (const auto& numbers : chats) {
        ASSERT_GT(numbers.size(), 10u) << log.text();
        for (std::size_t i = 1; i < numbers.size(); ++i)
            ASSERT_EQ(numbers[i], numbers[i - 1] + 1) << "after message " << numbers[i - 1];
    }
    const int chat_step = chats[1].front() - (chats[0].back() + 1);
    std::printf("split: the second recording's chat starts at message %d, the first's ends at %d\n",
                chats[1].front(), chats[0].back());
    const int per_segment = static_cast<int>(std::chrono::seconds(1) / kChatStep);
    EXPECT_LE(chat_step, per_segment) << "messages lost between the two chats";
    EXPECT_GE(chat_step, -per_segment) << "messages in both chats";
    EXPECT_EQ(infos[0].title, "Stream number 300000001 \u2013 late night");
    EXPECT_EQ(infos[1].title, "Part two: the chat");
}

} // namespace
} // namespace kavre
