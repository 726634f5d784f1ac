// Watch passes against one local server standing in for Twitch, Kick, YouTube and Rumble, with
// the pacing gate on a manual clock and the start of recordings at its seam.
#include "watcher/watch_fixture.hpp"

#include "platforms/page_builders.hpp"
#include "support/fake_shell.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <fmt/format.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>

namespace kavre {
namespace {

using test::kick_channel_answer;
using test::listed;
using test::ServedRequest;
using test::ServedResponse;
namespace fs = std::filesystem;

// The "l" array of a batch request.
std::vector<std::string> batch_logins(const std::string& body)
{
    // A plain scan, not a JSON parser: it walks from one quoted name to the next and stops at the
    // first character that isn't a quote. "l":["a","b"] gives a and b; a missing key or an empty
    // array gives an empty vector. Logins must hold no escaped quotes.
    std::vector<std::string> out;
    std::size_t at = body.find(R"("l":[)");
    if (at == std::string::npos)
        return out;
    // The key with its colon and bracket is five characters long, so this lands on the opening
    // quote of the first name.
    at += 5;
    while (at < body.size() && body[at] == '"') {
        const std::size_t end = body.find('"', at + 1);
        out.push_back(body.substr(at + 1, end - at - 1));
        at = end + 1;
        // Reading a const string at size() gives a null character, so a body that ends right after
        // a name is still in range.
        if (body[at] == ',')
            ++at;
    }
    return out;
}

// Adds Kick routes whose answers can change between passes, and a short way to read one channel's
// status.
class WatchPassTest : public test::WatchFixture {
protected:
    // Kick answers per slug: a stream id (live), nullopt (offline); unknown slugs 404.
    // The answers live as long as the routes that read them: the server (the base fixture's)
    // can still answer a late request while this fixture's own members are gone.
    struct KickStreams {
        // Guards streams, which the test replaces through kick() while a route's handler may be
        // reading it.
        std::mutex mutex;
        std::map<std::string, std::optional<std::string>> streams;
    };

    void kick(std::map<std::string, std::optional<std::string>> channels)
    {
        std::lock_guard lock(kick_streams->mutex);
        kick_streams->streams = std::move(channels);
        // Later calls only swap the answers, because the routes already read the shared map. The
        // first call must therefore name every slug a test will use; one dropped by a later call
        // gets the handler's 404.
        if (kick_routed)
            return;
        kick_routed = true;
        for (const auto& [slug, stream] : kick_streams->streams) {
            (void)stream;
            // The handler holds a share of the state and its own copy of the slug rather than
            // this, which is what lets it outlive the fixture's members.
            server.route("GET", "/api/v2/channels/" + slug,
                         [state = kick_streams, slug](const ServedRequest&) {
                             std::lock_guard served(state->mutex);
                             auto it = state->streams.find(slug);
                             if (it == state->streams.end())
                                 return ServedResponse::text(404, "{}", "application/json");
                             return ServedResponse::text(200, kick_channel_answer(slug, it->second),
                                                         "application/json");
                         });
        }
    }

    // Empty when the watcher holds no status for the channel, which the tests take as proof that
    // no check of it was booked.
    std::optional<ChannelStatus> status(const Watcher& w, std::string_view platform,
                                        std::string_view login)
    {
        return w.status(channel_key(platform, login));
    }

    std::shared_ptr<KickStreams> kick_streams = std::make_shared<KickStreams>();
    bool kick_routed = false;
};

TEST_F(WatchPassTest, TwitchIsAskedInBatchesOfThirtyFiveAfterOneTurnAtTheGate)
{
    std::vector<Channel> channels;
    std::vector<std::string> logins;
    // ch00 to ch34 fill the first batch and ch35 is alone in the second, so 36 logins are the
    // fewest that show the split.
    for (int i = 0; i < 36; ++i) {
        logins.push_back(fmt::format("ch{:02}", i));
        channels.push_back(listed("twitch", logins.back(), clock.now()));
    }
    channels.push_back(listed("vimeo", "elsewhere", clock.now())); // never polled
    // The answer is built from the logins in the request, so a batch hears only about users it
    // asked for. ch03 comes back as null, ch01 and ch35 are live, and the others are offline.
    server.route("POST", "/gql", [](const ServedRequest& r) {
        std::string users;
        for (const auto& login : batch_logins(r.body)) {
            if (!users.empty())
                users += ',';
            if (login == "ch03") {
                users += "null";
            } else if (login == "ch04") {
                // The capitals check that an answer is matched to the listed login whatever its
                // case: the status is looked up below as ch04.
                users += R"({"id":"4","login":"CH04","displayName":"Ch04","stream":null})";
            } else if (login == "ch01" || login == "ch35") {
                users += R"({"id":"1","login":")" + login +
                         R"(","displayName":"Ch01","broadcastSettings":{"title":"Speedruns"},)"
                         R"("stream":{"id":"s-)" +
                         login +
                         R"(","createdAt":"2024-05-01T16:00:00Z","game":{"displayName":"Chess"}}})";
            } else {
                users += R"({"id":"9","login":")" + login + R"(","displayName":"X","stream":null})";
            }
        }
        return ServedResponse::text(200, R"({"data":{"users":[)" + users + "]}}",
                                    "application/json");
    });
    Watcher w = make(channels);
    pass(w);

    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    // Comparing whole bodies pins both the split and the order, which follows the list.
    EXPECT_EQ(requests[0].body, twitch_users_request_body({logins.begin(), logins.begin() + 35}));
    EXPECT_EQ(requests[1].body, twitch_users_request_body({"ch35"}));
    EXPECT_EQ(requests[0].header("Client-ID"), "q4tz8pw2vmr7dkn0xa5cs3jh6ye9lb");
    EXPECT_NE(requests[0].body.find(std::string(kTwitchUsersQuery)), std::string::npos);

    // A login the answer doesn't name is left alone, not even last_checked.
    EXPECT_FALSE(status(w, "twitch", "ch03"));
    EXPECT_FALSE(status(w, "vimeo", "elsewhere"));
    auto capital = status(w, "twitch", "ch04");
    ASSERT_TRUE(capital);
    EXPECT_EQ(capital->live, false);
    // The clock moves only when something sleeps on it, so an exact match means that nothing
    // waited on it after this stamp.
    EXPECT_EQ(capital->last_checked, clock.now());
    auto live = status(w, "twitch", "ch01");
    ASSERT_TRUE(live);
    EXPECT_EQ(live->live, true);
    EXPECT_EQ(live->title, "Speedruns");
    EXPECT_EQ(live->category, "Chess");
    EXPECT_EQ(live->stream_id, "s-ch01");
    EXPECT_EQ(live->recording_key, "ch01");

    auto started = starts();
    // One start for each live login: ch01 from the first batch and ch35 from the second.
    ASSERT_EQ(started.size(), 2u);
    EXPECT_EQ(started[0].live.channel_key, "ch01");
    EXPECT_EQ(started[0].platform, Platform::Twitch);
    EXPECT_EQ(started[0].trigger, RecordingTrigger::WatchList);
    EXPECT_EQ(started[0].save_chat, false);
    EXPECT_EQ(started[0].quality, std::nullopt);
    EXPECT_EQ(desktop.notifications().at(0),
              (test::FakeDesktop::Notification{"Recording Ch01", "Speedruns"}));
    EXPECT_NE(data.log().find("watch: twitch:ch01 is live"), std::string::npos);
    EXPECT_NE(data.log().find("watch: started recording twitch:ch01"), std::string::npos);

    // last_live_at reached the file; the list went to the page once.
    EXPECT_NE(test::read_text(w.list_path()).find("\"last_live_at\": \""), std::string::npos);
    ASSERT_EQ(watchlist_events().size(), 1u);
    EXPECT_EQ(health.snapshot()["twitch"].live_check.ok_at, clock.now());
}

TEST_F(WatchPassTest, AFailedTwitchBatchFailsTheWholePhase)
{
    struct Case {
        int failing_batch;
        int status;
        std::string body;
        std::string problem_prefix;
        std::size_t requests;
    };
    // Eighty logins need three batches (35, 35 and 10). The first row fails the second batch, so
    // two requests go out and the third is never sent; the other rows fail the first batch, so one
    // request is all there is.
    const std::vector<Case> cases = {
        {1, 500, "oops", "Paused checking Twitch for 1 min (", 2},
        {0, 429, "slow down", "Paused checking Twitch for 1 min (", 1},
        {0, 200, R"({"data":null,"errors":[{"message":"x"}]})", "Can't reach Twitch right now", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        // Each case has its own server, address and gate, so neither the request count nor a pause
        // carries over from the case before.
        test::LocalHttpServer gql;
        test::ScopedEnv env("KAVRE_TWITCH_GQL", gql.url("/gql"));
        PacingGate fresh_gate(clock);
        std::atomic<int> batch{0};
        gql.route("POST", "/gql", [&](const ServedRequest&) {
            // batch++ yields the zero-based number of this request, so failing_batch 1 means the
            // second one.
            if (batch++ == c.failing_batch)
                return ServedResponse::text(c.status, c.body, "application/json");
            // A good batch names only t0. In the first row t0 is thus answered properly, and the
            // problem expected on it below shows that a later failure overrides that answer.
            return ServedResponse::text(
                200,
                R"({"data":{"users":[{"id":"1","login":"t0","displayName":"T0","stream":null}]}})",
                "application/json");
        });
        std::vector<Channel> channels;
        for (int i = 0; i < 80; ++i)
            channels.push_back(listed("twitch", "t" + std::to_string(i), clock.now()));
        Watcher w = make(channels);
        WatchSeams s = seams();
        // make() has already installed the fixture's gate; only that pointer is exchanged, while
        // the health book and the clock stay the fixture's.
        s.guards.gate = &fresh_gate;
        w.set_watch_seams(std::make_shared<WatchSeams>(s));
        // Seeds t1 before the pass, so that the failure has something it could wipe.
        w.change_status(channel_key("twitch", "t1"), [](ChannelStatus& st) {
            st.live = true;
            st.title = "Before";
        });
        pass(w);

        EXPECT_EQ(gql.requests().size(), c.requests);
        // t0 and t1 sit in the first batch and t79 in the third, which is never sent, yet all
        // three must carry the same problem.
        for (const char* login : {"t0", "t1", "t79"}) {
            auto st = status(w, "twitch", login);
            ASSERT_TRUE(st) << login;
            ASSERT_TRUE(st->problem);
            // rfind with position 0 is a starts-with test; the text after the prefix is left open.
            EXPECT_EQ(st->problem->rfind(c.problem_prefix, 0), 0u) << *st->problem;
            EXPECT_EQ(st->last_checked, clock.now());
        }
        // A failure keeps what was known.
        EXPECT_EQ(status(w, "twitch", "t1")->live, true);
        EXPECT_EQ(status(w, "twitch", "t1")->title, "Before");
        EXPECT_FALSE(status(w, "twitch", "t0")->live);
        EXPECT_TRUE(health.snapshot()["twitch"].live_check.fail_at);

        if (c.status == 429) {
            // While paused, the phase sends nothing and says so.
            pass(w);
            EXPECT_EQ(gql.requests().size(), 1u);
            EXPECT_EQ(status(w, "twitch", "t0")->problem->rfind("Paused checking Twitch", 0), 0u);
        }
    }
    // The log is shared by all the cases, so it is searched once after the loop.
    EXPECT_NE(data.log().find("watch list check failed (twitch): unexpected answer from Twitch"),
              std::string::npos);
}

TEST_F(WatchPassTest, KickYoutubeAndRumbleChannelsGetTheirOutcomes)
{
    // "missing" is listed below but gets no entry here, so the server has no route for it.
    kick({{"onair", "41"}, {"resting", std::nullopt}});
    answer("GET", "/@livehandle/live", 200,
           test::youtube_page(test::youtube_player_json(20000, true), 60000), "text/html");
    answer("GET", "/@quiet/live", 200,
           test::youtube_page(test::youtube_player_json(20000, false), 60000), "text/html");
    answer("GET", "/@gone/live", 404, "", "text/html");
    answer("GET", "/@odd/live", 200, "<html>nothing to read</html>", "text/html");
    // The @odd page holds nothing the page check can use, so that channel is settled by yt-dlp,
    // whose fake gives this live answer. That is why ytdlp.ran() and a live @odd are expected
    // together.
    ytdlp.answer(test::read_text(fs::path(KAVRE_TEST_DATA_DIR) / "platforms" / "ytdlp-live.json"));
    // The grid made with 0 is expected to read as live, the one made with -1 as offline.
    answer("GET", "/c/Grid/livestreams", 200, test::rumble_page(test::rumble_grid(30000, 0), 80000),
           "text/html");
    answer("GET", "/c/Calm/livestreams", 200,
           test::rumble_page(test::rumble_grid(30000, -1), 80000), "text/html");
    answer("GET", "/c/Closed/livestreams", 410, "", "text/html");

    // No site has more than four channels here, and a single pass reaches all ten.
    Watcher w =
        make({listed("kick", "onair", clock.now()), listed("kick", "resting", clock.now()),
              listed("kick", "missing", clock.now()), listed("youtube", "@livehandle", clock.now()),
              listed("youtube", "@quiet", clock.now()), listed("youtube", "@gone", clock.now()),
              listed("youtube", "@odd", clock.now()), listed("rumble", "c/Grid", clock.now()),
              listed("rumble", "c/Calm", clock.now()), listed("rumble", "c/Closed", clock.now())});
    pass(w);

    auto live_flag = [&](std::string_view p, std::string_view l) {
        auto st = status(w, p, l);
        // A channel without a status gives nullopt, which equals neither true nor false, so an
        // expected "offline" can't pass just because the check never ran.
        return st ? st->live : std::optional<bool>{};
    };
    EXPECT_EQ(live_flag("kick", "onair"), true);
    EXPECT_EQ(live_flag("kick", "resting"), false);
    EXPECT_EQ(live_flag("youtube", "@livehandle"), true);
    EXPECT_EQ(live_flag("youtube", "@quiet"), false);
    EXPECT_TRUE(ytdlp.ran());
    EXPECT_EQ(live_flag("youtube", "@odd"), true);
    EXPECT_EQ(live_flag("rumble", "c/Grid"), true);
    EXPECT_EQ(live_flag("rumble", "c/Calm"), false);
    // A slug without a route, a 404 and a 410 must all end the same way: offline, with the same
    // problem text.
    for (auto [p, l] :
         {std::pair{"kick", "missing"}, {"youtube", "@gone"}, {"rumble", "c/Closed"}}) {
        SCOPED_TRACE(l);
        EXPECT_EQ(live_flag(p, l), false);
        EXPECT_EQ(status(w, p, l)->problem,
                  "This channel doesn't exist any more (renamed or banned?)");
    }
    // The four live ones are onair, @livehandle, @odd and c/Grid.
    EXPECT_EQ(starts().size(), 4u);
    // ok_at is set although one Kick channel was missing.
    EXPECT_TRUE(health.snapshot()["kick"].live_check.ok_at);
}

TEST_F(WatchPassTest, ABudgetPerSiteAndTheLeastCheckedFirst)
{
    std::vector<Channel> channels;
    // Twenty channels on one site are more than three passes of six can cover. The 410 still
    // leaves a status behind, which is how checked() below knows that a channel had its turn.
    for (int i = 0; i < 20; ++i) {
        channels.push_back(listed("rumble", "c/r" + std::to_string(i), clock.now()));
        answer("GET", "/c/r" + std::to_string(i) + "/livestreams", 410, "", "text/html");
    }
    Watcher w = make(channels);
    pass(w);
    auto checked = [&] {
        std::vector<int> out;
        for (int i = 0; i < 20; ++i)
            if (status(w, "rumble", "c/r" + std::to_string(i)))
                out.push_back(i);
        return out;
    };
    // All twenty start unchecked, so the tie is broken by list order and the budget of six ends at
    // index 5.
    EXPECT_EQ(checked(), (std::vector<int>{0, 1, 2, 3, 4, 5}));
    clock.advance(std::chrono::seconds(25)); // younger than 55 s: the first six wait
    pass(w);
    EXPECT_EQ(checked(), (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
    // Twelve requests for twelve channels: none was asked twice.
    EXPECT_EQ(server.requests().size(), 12u);
}

TEST_F(WatchPassTest, TheFiveRulesInOrderAndTheirNotes)
{
    // Each channel is set up to meet a different rule. Five are live on streams 1 to 5 and quiet
    // is offline.
    kick({{"off", "1"},
          {"running", "2"},
          {"stopped", "3"},
          {"failing", "4"},
          {"fresh", "5"},
          {"quiet", std::nullopt}});
    Channel off = listed("kick", "off", clock.now());
    off.auto_record = false;
    Channel fresh = listed("kick", "fresh", clock.now());
    fresh.quality = "720p";
    fresh.save_chat = true;
    fresh.buffer_minutes = 15;
    Watcher w =
        make({off, listed("kick", "running", clock.now()), listed("kick", "stopped", clock.now()),
              listed("kick", "failing", clock.now()), fresh, listed("kick", "quiet", clock.now())});
    // Puts a recording into the manager as if it were running. The returned handle reaches the
    // same state through its pointers, so the test can mark the recording finished afterwards.
    auto running = [&](std::string id, std::string login, std::string stream) {
        RecordingHandle h;
        h.record->info.platform = "kick";
        h.record->info.channel = std::move(login);
        h.record->info.stream_id = std::move(stream);
        mgr.insert_recording(std::move(id), h);
        return h;
    };
    // off has a running recording as well as auto-record turned off. Its expected note,
    // "auto-record is off", shows that this rule is applied before the one for running recordings.
    running("a", "off", "1");
    running("b", "running", "2");
    RecordingHandle stopped = running("c", "stopped", "3");
    // A requested stop followed by the finished flag makes stream 3 one that the user ended, which
    // the pass must not start again.
    mgr.request_recording_stop("c");
    stopped.finished->store(true);
    // This entry names stream 4, so it holds back that stream of the channel and not a later one.
    mgr.add_kept_failing({"kick", "failing", "4"});
    // An old note is planted on the offline channel to show that the pass clears it.
    w.change_status(channel_key("kick", "quiet"),
                    [](ChannelStatus& s) { s.note = "stopped by you"; });

    pass(w);
    auto note = [&](const char* login) { return status(w, "kick", login)->note; };
    EXPECT_EQ(note("off"), "auto-record is off");
    EXPECT_EQ(note("running"), std::nullopt);
    EXPECT_EQ(note("stopped"), "stopped by you");
    EXPECT_EQ(note("failing"), "this stream kept failing; will record the next one");
    EXPECT_EQ(note("fresh"), std::nullopt);
    EXPECT_EQ(note("quiet"), std::nullopt);
    auto started = starts();
    // fresh is held back by no earlier rule, so it is the one start, and its own quality, chat and
    // buffer settings travel with the request.
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0].live.channel_key, "fresh");
    EXPECT_EQ(started[0].quality, "720p");
    EXPECT_EQ(started[0].save_chat, true);
    EXPECT_EQ(started[0].buffer_minutes, 15u);
    EXPECT_EQ(started[0].platform, Platform::Kick);
    EXPECT_EQ(desktop.notifications().at(0),
              (test::FakeDesktop::Notification{"Recording K_fresh", "On air"}));

    // Without tools the start waits; a new stream of a stopped channel records again; a failed
    // start shows its outermost message and is tried again next pass.
    tools_ready = false;
    // Only the stopped channel's stream changes, from 3 to 33; the others answer as before.
    kick({{"off", "1"},
          {"running", "2"},
          {"stopped", "33"},
          {"failing", "4"},
          {"fresh", "5"},
          {"quiet", std::nullopt}});
    // The failure is set already but not reached in the next pass: the tools are looked at before
    // the begin seam is called, so starts() stays at 1.
    begin_failure = "Your disk is almost full";
    clock.advance(std::chrono::seconds(30));
    pass(w);
    // The fake start puts no recording into the manager, so fresh still counts as unrecorded and
    // is tried again together with stopped.
    EXPECT_EQ(note("fresh"), "tools not installed");
    EXPECT_EQ(note("stopped"), "tools not installed");
    EXPECT_EQ(starts().size(), 1u);

    tools_ready = true;
    clock.advance(std::chrono::seconds(30));
    pass(w);
    // One start from the first pass plus a failed attempt each for fresh and stopped.
    EXPECT_EQ(starts().size(), 3u);
    EXPECT_EQ(status(w, "kick", "stopped")->problem,
              "Couldn't start recording: Your disk is almost full");
    EXPECT_EQ(note("stopped"), std::nullopt);
    // The log carries the whole chain including the cause, while the status shows only the outer
    // message.
    EXPECT_NE(data.log().find("watch: couldn't start kick:stopped: Your disk is almost full: "
                              "the cause"),
              std::string::npos);
}

// A watched channel that is live but can't be recorded (no tools, or a start that fails) is
// told once per live session and at most once an hour, through the notification setting.
TEST_F(WatchPassTest, ALiveChannelThatCantBeRecordedIsToldOncePerLiveSession)
{
    using Note = test::FakeDesktop::Notification;
    const Note no_tools{"Not recording K_chan", "They're live, but the recording tools aren't "
                                                "installed. Open Kavre to install them."};
    tools_ready = false;
    kick({{"chan", "1"}});
    Watcher w = make({listed("kick", "chan", clock.now())});
    auto next_pass = [&] {
        clock.advance(std::chrono::seconds(30));
        pass(w);
    };

    // Two passes over the same stream must give a single notice.
    pass(w);
    next_pass();
    EXPECT_EQ(desktop.notifications(), std::vector<Note>{no_tools});
    // The text asks the user to open the app, and the notice is expected among those that open the
    // window.
    EXPECT_EQ(desktop.opening_window(), desktop.notifications());
    EXPECT_NE(data.log().find("watch: kick:chan is live but not recording: the recording tools "
                              "aren't installed."),
              std::string::npos);

    // A new session within the hour waits; once the hour is over it is told.
    kick({{"chan", std::nullopt}});
    // The offline pass ends the session, so stream 2 begins a new one. Only about 90 s have gone
    // by on the clock, so the hour still holds its notice back.
    next_pass();
    kick({{"chan", "2"}});
    next_pass();
    EXPECT_EQ(desktop.notifications(), std::vector<Note>{no_tools});
    // Stream 2 is still live and untold. The first pass after the gap gives its notice, so it was
    // put off rather than dropped, and the second pass stays silent.
    clock.advance(kUnrecordedNoticeGap);
    next_pass();
    next_pass();
    EXPECT_EQ(desktop.notifications(), (std::vector<Note>{no_tools, no_tools}));

    // A start that fails, on a new stream an hour later: told with its reason, once.
    tools_ready = true;
    begin_failure = "Your disk is almost full";
    kick({{"chan", "3"}});
    clock.advance(kUnrecordedNoticeGap);
    next_pass();
    next_pass();
    // Two passes make two attempts, since a failed start is retried each time even though it is
    // told once. The earlier passes had no tools and never reached the begin seam.
    EXPECT_EQ(starts().size(), 2u);
    const auto told = desktop.notifications();
    ASSERT_EQ(told.size(), 3u);
    EXPECT_EQ(told[2], (Note{"Not recording K_chan",
                             "They're live, but recording couldn't start: Your disk is almost "
                             "full"}));

    // With notifications off nothing is shown.
    ASSERT_TRUE(mgr.app().settings().update([](Settings& s) -> Status {
        s.notifications = false;
        return {};
    }));
    // A new stream and a full gap would make a notice due, so the setting alone keeps the count at
    // 3.
    tools_ready = false;
    kick({{"chan", "4"}});
    clock.advance(kUnrecordedNoticeGap);
    next_pass();
    EXPECT_EQ(desktop.notifications().size(), 3u);
}

// A site's stream id is whatever its page says, and a live flag may flap: ten channels whose id
// changes every pass, then whose live flag flaps, are each told once in the hour; after the hour
// each is told once more.
TEST_F(WatchPassTest, NotRecordingIsToldAtMostOncePerChannelAnHour)
{
    tools_ready = false;
    std::vector<Channel> channels;
    std::map<std::string, std::optional<std::string>> streams;
    for (int i = 0; i < 10; ++i) {
        channels.push_back(listed("kick", fmt::format("c{}", i), clock.now()));
        streams[channels.back().login] = std::nullopt;
    }
    // This first call registers the routes for all ten slugs; the calls inside twelve_passes only
    // change the answers.
    kick(streams);
    Watcher w = make(channels);
    // Twelve passes, 30 s apart; `stream` gives pass n's stream id (nullopt: offline).
    auto twelve_passes = [&](const std::function<std::optional<std::string>(int)>& stream) {
        for (int n = 0; n < 12; ++n) {
            // stream is called once for each channel, not once for each pass, so a counter inside
            // it moves on by ten every pass.
            for (auto& entry : streams)
                entry.second = stream(n);
            kick(streams);
            clock.advance(std::chrono::seconds(30));
            pass(w);
        }
    };
    // Counts notices by title, which contains the channel's name. A notice of another kind fails
    // the check in the loop.
    auto told = [&] {
        std::map<std::string, int> per_channel;
        for (const auto& note : desktop.notifications()) {
            EXPECT_EQ(note.title.rfind("Not recording K_c", 0), 0u) << note.title;
            ++per_channel[note.title];
        }
        return per_channel;
    };
    // Lists all ten channels, so comparing the maps catches one that was never told as well as one
    // told too often.
    auto each_told = [&](int times) {
        std::map<std::string, int> expected;
        for (const auto& c : channels)
            expected["Not recording K_" + c.login] = times;
        return expected;
    };

    // Every answer gets an id not used before. In the first pass c0 to c9 have 101 to 110, in the
    // second c0 has 111, and the run ends at 220, so each pass looks like a new stream.
    int id = 100;
    twelve_passes([&](int) { return std::to_string(++id); });
    EXPECT_EQ(told(), each_told(1));
    // Even passes are live under the same id and odd ones offline, which makes six short sessions
    // per channel, all still within the hour of the first notice.
    twelve_passes(
        [](int n) { return n % 2 == 0 ? std::optional<std::string>("7") : std::nullopt; });
    EXPECT_EQ(told(), each_told(1));

    clock.advance(kUnrecordedNoticeGap);
    // The ids go on from 221. Each channel is told in this run once and not again, which brings
    // its count to two.
    twelve_passes([&](int) { return std::to_string(++id); });
    EXPECT_EQ(told(), each_told(2));
}

TEST_F(WatchPassTest, AYoutubeChannelListedByItsIdMatchesRecordingsUnderTheProbesKey)
{
    const std::string id = "UCabcdefghijklmnopqrstuv";
    answer("GET", "/channel/" + id + "/live", 200,
           test::youtube_page(test::youtube_player_json(20000, true), 60000), "text/html");
    Watcher w = make({listed("youtube", id, clock.now())});
    pass(w);
    ASSERT_EQ(starts().size(), 1u);
    const LiveInfo live = starts()[0].live;
    // The rest of the test has a point only if the probe's key differs from the listed id.
    ASSERT_NE(live.channel_key, id);
    EXPECT_EQ(status(w, "youtube", id)->recording_key, live.channel_key);

    // The recording runs under the probe's "@name": no second start, and the view shows it.
    RecordingHandle h;
    h.record->info.platform = "youtube";
    // The recording is filed under the probe's key, so a lookup by the listed id alone would miss
    // it and start a second one.
    h.record->info.channel = live.channel_key;
    h.record->info.stream_id = live.stream_id;
    mgr.insert_recording("yt", h);
    clock.advance(std::chrono::seconds(60));
    pass(w);
    EXPECT_EQ(starts().size(), 1u);
    EXPECT_EQ(status(w, "youtube", id)->note, std::nullopt);
    EXPECT_EQ(status(w, "youtube", id)->problem, std::nullopt);
    // The newest event is the one sent by the pass that found the recording running.
    const std::string last = watchlist_events().back();
    EXPECT_NE(last.find(R"("recording":true,"recording_key":")" + live.channel_key + "\""),
              std::string::npos)
        << last;

    // The user stops it: the same stream stays stopped.
    mgr.request_recording_stop("yt");
    // h still reaches the recording held by the manager, so setting its flag completes the stop
    // requested above.
    h.finished->store(true);
    clock.advance(std::chrono::seconds(60));
    pass(w);
    EXPECT_EQ(starts().size(), 1u);
    EXPECT_EQ(status(w, "youtube", id)->note, "stopped by you");
}

TEST_F(WatchPassTest, LastLiveAtReachesTheFileAtMostEveryTenMinutes)
{
    kick({{"a", "8"}});
    // The two ages stand on either side of the limit: a stamp 9 minutes old is not written out
    // again, one 10 minutes old is.
    for (int minutes : {9, 10}) {
        SCOPED_TRACE(minutes);
        // Clears what an earlier round may have written, so that the file's existence alone tells
        // whether this pass saved it. Removing a file that isn't there is no error.
        fs::remove(data.path() / "watchlist.json");
        Channel c = listed("kick", "a", clock.now());
        c.last_live_at = clock.now() - std::chrono::minutes(minutes);
        c.auto_record = false;
        Watcher w = make({c});
        pass(w);
        // The list in memory takes the new time in both rounds; only the write to the file is held
        // back.
        EXPECT_EQ(w.list().channels[0].last_live_at, clock.now());
        EXPECT_EQ(fs::exists(data.path() / "watchlist.json"), minutes == 10);
        clock.advance(std::chrono::seconds(5));
    }
}

TEST_F(WatchPassTest, AnEmptyListDoesNothingAndTheLoopWaitsOrWakes)
{
    // The temporary Watcher lives until pass() returns, by which time the pass has ended.
    pass(make({}));
    EXPECT_TRUE(watchlist_events().empty());

    kick({{"a", std::nullopt}});
    Watcher w = make({listed("kick", "a", clock.now())});
    WatchSeams s = seams();
    s.random_ms = [] { return 1500u; };
    w.set_watch_seams(std::make_shared<WatchSeams>(s));
    SignalSender stop;
    // The loop's inputs are parameters rather than captures, so they are kept in the coroutine's
    // own frame.
    auto loop = [](Watcher watcher, HttpClient c, Signal ended) -> Task<void> {
        using namespace asio::experimental::awaitable_operators;
        auto run = run_watch_loop(std::move(watcher), std::move(c));
        auto stopped = ended.wait();
        // The || finishes when one side completes and cancels the other, so setting stop ends the
        // loop even while it sleeps.
        co_await (std::move(run) || std::move(stopped));
    };
    // drive() isn't used here because it would push the clock by itself; time must move only by
    // the advances below.
    auto done = asio::co_spawn(asio::make_strand(rt.executor()), loop(w, client, stop.signal()),
                               asio::use_future);
    auto wait_for = [&](auto&& ready) {
        // At 100 µs a turn this allows at least 10 s of real time before it gives up.
        for (int i = 0; i < 100000 && !ready(); ++i)
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        return ready();
    };
    // The first pass at once, then a wait of 30 s plus 1.5 s on the clock.
    ASSERT_TRUE(server.wait_for_requests(1, std::chrono::seconds(10)));
    // The loop must be asleep before the clock moves, or its wait would start from a later time
    // and the millisecond checks below would be off.
    ASSERT_TRUE(wait_for([&] { return clock.sleepers() == 1; }));
    // One millisecond short of 30 000 + 1 500, so the loop must still be asleep; the next
    // millisecond releases it.
    clock.advance(std::chrono::milliseconds(31'499));
    EXPECT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(clock.sleepers(), 1u);
    clock.advance(std::chrono::milliseconds(1));
    ASSERT_TRUE(server.wait_for_requests(2, std::chrono::seconds(10)));
    // A wake ends the wait at once.
    ASSERT_TRUE(wait_for([&] { return clock.sleepers() == 1 && watchlist_events().size() == 2; }));
    // Nothing pumps the clock here, so a pass that had to wait at the gate would stay there and
    // the third request would never come.
    clock.advance(std::chrono::seconds(2)); // Kick's spacing since the last check
    w.wake();
    ASSERT_TRUE(server.wait_for_requests(3, std::chrono::seconds(10)));
    // The loop uses the fixture's gate, clock and server, so it is stopped and waited for before
    // they go away.
    stop.set();
    ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

} // namespace
} // namespace kavre
