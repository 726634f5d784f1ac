// add_channel, update_channel and remove_channel through the core's router, with the page's
// events and the desktop's notifications as the fake desktop gets them.
#include "commands/core.hpp"

#include "app/folders.hpp"
#include "app/json_reader.hpp"
#include "commands/channel_commands.hpp"
#include "platforms/health.hpp"
#include "platforms/polite.hpp"
#include "platforms/site_client.hpp"
#include "platforms/site_fixtures.hpp"
#include "recorder/capture_attempt.hpp"
#include "support/core_fixture.hpp"
#include "support/local_http_server.hpp"
#include "watcher/watch_loop.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

namespace kavre {
namespace {

namespace fs = std::filesystem;
using test::ServedRequest;
using test::ServedResponse;

// Reads a stored site answer from the platforms folder of the test data, whose root is set when
// the tests are built.
std::string fixture(std::string_view name)
{
    return test::read_text(fs::path(KAVRE_TEST_DATA_DIR) / "platforms" / name);
}

// Joins the core to a local server in place of the sites and to a clock moved by hand. Tests send
// commands with call() and run the watcher with pass(); both drive the clock, because paced site
// checks sleep on it. No recording starts: the begin seam notes the request in begun_ for the test
// to inspect.
class ChannelCommandsTest : public test::CoreFixture {
protected:
    void SetUp() override
    {
        // The core has to exist first, since the seams are set on its watcher. They carry the
        // fixture's own gate, health book and clock, so the waits of a watch pass are ones that
        // the fixture can move along.
        make_core(test_settings());
        WatchSeams seams;
        seams.guards = SiteGuards{&gate_, &health_};
        seams.clock = &clock_;
        // Answers yes whatever is installed, so a pass doesn't depend on the tools of the machine
        // it runs on.
        seams.tools_ready = [](const fs::path&) { return true; };
        // This runs on the core's side while the test thread may read begun_, hence the lock.
        // Nothing is awaited while it is held, so it is released on the thread that took it. The
        // fixed "rec" stands for the new recording's id.
        seams.begin = [this](Manager, BeginRequest r) -> Task<Result<std::string>> {
            std::lock_guard lock(mutex_);
            begun_.push_back(r);
            co_return std::string("rec");
        };
        core_->watcher().set_watch_seams(std::make_shared<WatchSeams>(seams));
    }

    // The answer's JSON, or "err:" and the refusal; the manual clock moves while the gate waits.
    std::string call(std::string name, std::string args)
    {
        // The command runs elsewhere and fills the slot when it's done; this thread polls. Time
        // moves one second only when something sleeps on the clock, otherwise the loop yields for
        // 200 microseconds. The limit of 100000 rounds keeps a command that never answers from
        // hanging the loop.
        auto slot = test::dispatch_command(core_->router(), std::move(name), std::move(args));
        for (int i = 0; i < 100000 && !slot->done.is_set(); ++i) {
            if (clock_.sleepers() > 0)
                clock_.advance(std::chrono::seconds(1));
            else
                std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        // EXPECT and not ASSERT, because gtest's ASSERT macros need a function that returns void.
        EXPECT_TRUE(slot->done.is_set());
        return slot->text();
    }

    // Runs one watch pass to its end on a strand of its own, moving the clock in the same way as
    // call().
    void pass()
    {
        auto done = asio::co_spawn(asio::make_strand(rt_.executor()),
                                   run_watch_pass(core_->watcher(), build_site_http_client()),
                                   asio::use_future);
        for (int i = 0; i < 100000; ++i) {
            if (done.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready)
                break;
            if (clock_.sleepers() > 0)
                clock_.advance(std::chrono::seconds(1));
            else
                std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        // Rethrows here whatever the pass threw, so an exception in it fails the test instead of
        // being lost.
        done.get();
    }

    // Payloads of the "watchlist" events in the order they were sent; tests use the count to tell
    // whether a command announced a change.
    std::vector<std::string> watchlist_events() const
    {
        std::vector<std::string> out;
        for (auto& e : desktop_.events())
            if (e.name == "watchlist")
                out.push_back(e.payload);
        return out;
    }

    // Reads from disk each time, so a check on it covers what was saved and not just the list in
    // memory.
    std::string file() const { return test::read_text(watch_list_path()); }

    // Replaces the channels directly in the watcher, without a command. No "watchlist" event comes
    // from it, which the tests that count events rely on.
    void list(std::vector<Channel> channels)
    {
        core_->watcher().change_list([&](WatchList& l) { l.channels = std::move(channels); });
    }

    // The login is copied because it is needed twice; the display name is the same text, so
    // refusals and notifications show the login.
    static Channel channel(std::string platform, std::string login)
    {
        Channel c = default_channel(utc_now());
        c.platform = std::move(platform);
        c.login = login;
        c.display_name = login;
        return c;
    }

    test::TestDataDir data_;
    test::LocalHttpServer server_;
    // The site addresses are read from the environment, and these point them at server_, which
    // must therefore be declared earlier. Destruction runs in reverse, so the variables are put
    // back before the server goes.
    test::ScopedEnv twitch_env_{"KAVRE_TWITCH_GQL", server_.url("/gql")};
    test::ScopedEnv kick_env_{"KAVRE_KICK_API", server_.url("/api")};
    ManualClock clock_;
    // The gate and the health book are built on clock_, so it has to stay declared above them and
    // outlive them.
    PacingGate gate_{clock_};
    SiteHealthBook health_{dir_ / "site-status.json", clock_};
    std::mutex mutex_;
    std::vector<BeginRequest> begun_;
};

TEST_F(ChannelCommandsTest, AddChannelChecksTheSiteOnceAndListsItOnce)
{
    // This route answers both Twitch adds below, so the number of requests shows what each add
    // cost.
    server_.route("POST", "/gql", [](const ServedRequest&) {
        return ServedResponse::text(200, fixture("twitch-live.json"), "application/json");
    });
    // The answer is the display name as a JSON string, hence the quotes inside the raw string. The
    // login in the link has a capital letter and is stored in lower case.
    EXPECT_EQ(call("add_channel", R"({"input":"https://www.twitch.tv/Streamer_1"})"),
              R"("Streamer")");
    ASSERT_EQ(core_->watcher().list().channels.size(), 1u);
    const Channel added = core_->watcher().list().channels[0];
    EXPECT_EQ(added.platform, "twitch");
    EXPECT_EQ(added.login, "streamer_1");
    EXPECT_EQ(added.display_name, "Streamer");
    EXPECT_TRUE(added.auto_record);
    EXPECT_FALSE(added.save_chat);
    // The stamp comes from the manual clock, not the system's, so it can be compared exactly.
    EXPECT_EQ(added.added_at, clock_.now());
    EXPECT_NE(file().find(R"("login": "streamer_1")"), std::string::npos);
    ASSERT_EQ(watchlist_events().size(), 1u);
    // rfind with position 0 can match only at the start, so this is a prefix check; the fields
    // after the login are left open.
    EXPECT_EQ(watchlist_events()[0].rfind(R"([{"platform":"twitch","login":"streamer_1")", 0), 0u);

    // The second add costs one paced check and is refused.
    EXPECT_EQ(call("add_channel", R"({"input":"streamer_1"})"),
              "err:Streamer is already on your watch list");
    // One request for each add makes two. The refusal names the channel as the site spells it,
    // though the input was a bare login, which is taken as Twitch.
    EXPECT_EQ(server_.requests().size(), 2u);
    EXPECT_EQ(core_->watcher().list().channels.size(), 1u);

    // The same login on Kick is another channel.
    server_.route("GET", "/api/v2/channels/streamer_1", [](const ServedRequest&) {
        return ServedResponse::text(200, R"({"slug":"streamer_1","livestream":null})",
                                    "application/json");
    });
    EXPECT_EQ(call("add_channel", R"({"input":"kick.com/streamer_1"})"), R"("streamer_1")");
    // A channel is told apart by platform and login together, so the same login makes a second
    // entry here.
    EXPECT_EQ(core_->watcher().list().channels.size(), 2u);
}

TEST_F(ChannelCommandsTest, AddChannelRefusals)
{
    server_.route("GET", "/api/v2/channels/nobody", [](const ServedRequest&) {
        return ServedResponse::text(404, "{}", "application/json");
    });
    server_.route("GET", "/api/v2/channels/busy", [](const ServedRequest&) {
        return ServedResponse::text(429, "slow down", "text/plain");
    });
    struct Case {
        std::string input;
        std::string answer_prefix;
    };
    // The order matters. The 429 for "busy" pauses checks of Kick, so "someone", which has no
    // route, is refused by that pause. "nobody" has to come before it, or it would meet the pause
    // instead of its 404.
    const std::vector<Case> cases = {
        {"not a channel !!", "err:That doesn't look like a channel link"},
        {"https://vimeo.com/12345",
         "err:The watch list works with Twitch, Kick, YouTube and Rumble channels. For other "
         "sites, paste the link on Home while it's live."},
        {"kick.com/nobody", "err:Couldn't find that channel on Kick"},
        {"kick.com/busy", "err:"},
        {"kick.com/someone", "err:Paused checking Kick for "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        std::string args;
        json::append_quoted(args, c.input);
        std::string answer = call("add_channel", R"({"input":)" + args + "}");
        // Only the start is compared, because the pause message goes on with a length of time.
        EXPECT_EQ(answer.rfind(c.answer_prefix, 0), 0u) << answer;
        EXPECT_EQ(answer.find(" or stream link"), std::string::npos) << answer;
    }
    // No refusal may leave a trace: nothing listed, no event sent, and the file not even created.
    EXPECT_TRUE(core_->watcher().list().channels.empty());
    EXPECT_TRUE(watchlist_events().empty());
    EXPECT_FALSE(fs::exists(watch_list_path()));
}

TEST_F(ChannelCommandsTest, UpdateChannelAppliesThePatchFieldByField)
{
    list({channel("twitch", "foo")});
    struct Case {
        std::string patch;
        std::string expect; // "err:..." or a piece of the saved file
    };
    // The cases build on one another, as they patch the same channel in turn. Minutes are held to
    // 5 through 60, so 3 becomes 5 and 61 becomes 60. A null leaves the value alone: the {} case
    // still finds 60. A blank quality is stored as null, while " 720p " keeps its spaces, and the
    // unknown key "other" is ignored.
    const std::vector<Case> cases = {
        {R"({"quality":" 720p "})", R"("quality": " 720p ")"},
        {R"({"quality":"  "})", R"("quality": null)"},
        {R"({"buffer_minutes":3})", R"("buffer_minutes": 5)"},
        {R"({"buffer_minutes":61})", R"("buffer_minutes": 60)"},
        {R"({"buffer_minutes":null,"auto_record":false,"save_chat":true,"other":1})",
         R"("auto_record": false,
      "save_chat": true)"},
        {R"({})", R"("buffer_minutes": 60)"},
        {R"({"buffer_minutes":-1})", "err:"},
        {R"({"quality":5})", "err:"},
        {R"({"auto_record":"yes"})", "err:"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.patch);
        // Counted before the call so that the change can be checked: an accepted patch sends
        // exactly one event, even an empty one, and a refused patch sends none.
        const std::size_t events = watchlist_events().size();
        std::string answer = call("update_channel", R"({"login":"foo","patch":)" + c.patch + "}");
        if (c.expect.starts_with("err:")) {
            EXPECT_EQ(answer.rfind("err:", 0), 0u) << answer;
            EXPECT_EQ(watchlist_events().size(), events);
            continue;
        }
        EXPECT_EQ(answer, "null");
        EXPECT_NE(file().find(c.expect), std::string::npos) << file();
        EXPECT_EQ(watchlist_events().size(), events + 1);
    }
    // Zero isn't raised to 5 like 3 was; it takes the setting out of the file altogether.
    EXPECT_EQ(call("update_channel", R"({"login":"foo","patch":{"buffer_minutes":0}})"), "null");
    EXPECT_EQ(file().find("buffer_minutes"), std::string::npos);
    // Logins are compared exactly here, so "FOO" doesn't find "foo".
    EXPECT_EQ(call("update_channel", R"({"login":"FOO","patch":{}})"),
              "err:FOO isn't on the watch list");
}

TEST_F(ChannelCommandsTest, TheSameLoginOnTwoSitesByLoginAloneOrWithItsPlatform)
{
    list({channel("twitch", "same"), channel("kick", "same")});
    // Gives both channels a status under their "platform:login" keys, so that a removal can be
    // seen to drop one.
    auto mark = [&] {
        for (const char* p : {"twitch", "kick"})
            core_->watcher().change_status(channel_key(p, "same"),
                                           [](ChannelStatus& s) { s.live = true; });
    };
    mark();
    // Without a platform: the first channel; with one: exactly that channel.
    EXPECT_EQ(call("update_channel", R"({"login":"same","patch":{"save_chat":true}})"), "null");
    EXPECT_EQ(
        call("update_channel", R"({"login":"same","platform":"kick","patch":{"quality":"480p"}})"),
        "null");
    auto channels = core_->watcher().list().channels;
    EXPECT_TRUE(channels[0].save_chat);
    EXPECT_FALSE(channels[0].quality);
    EXPECT_FALSE(channels[1].save_chat);
    EXPECT_EQ(channels[1].quality, "480p");
    // A platform that doesn't match is refused; it doesn't fall back to the first channel with
    // that login.
    EXPECT_EQ(call("update_channel", R"({"login":"same","platform":"rumble","patch":{}})"),
              "err:same isn't on the watch list");

    EXPECT_EQ(call("remove_channel", R"({"login":"same","platform":"kick"})"), "null");
    ASSERT_EQ(core_->watcher().list().channels.size(), 1u);
    EXPECT_EQ(core_->watcher().list().channels[0].platform, "twitch");
    EXPECT_TRUE(core_->watcher().status("twitch:same"));
    EXPECT_FALSE(core_->watcher().status("kick:same"));

    // Both channels are listed and marked again, since the removal above took the Kick one and its
    // status away.
    list({channel("twitch", "same"), channel("kick", "same")});
    mark();
    EXPECT_EQ(call("remove_channel", R"({"login":"same"})"), "null");
    ASSERT_EQ(core_->watcher().list().channels.size(), 1u);
    // With the login alone, the first match leaves the list and the Kick channel stays, while a
    // status is no longer found under either key.
    EXPECT_EQ(core_->watcher().list().channels[0].platform, "kick");
    EXPECT_FALSE(core_->watcher().status("twitch:same"));
    EXPECT_FALSE(core_->watcher().status("kick:same"));
    EXPECT_EQ(call("remove_channel", R"({"login":"nobody"})"),
              "err:nobody isn't on the watch list");
    EXPECT_EQ(file().find("twitch"), std::string::npos);
}

TEST_F(ChannelCommandsTest, AQualityThatLooksLikeAnOptionIsHandedOnAsAQuality)
{
    server_.route("GET", "/api/v2/channels/foo", [](const ServedRequest&) {
        return ServedResponse::text(
            200, R"({"slug":"foo","livestream":{"id":5,"session_title":"","is_live":true}})",
            "application/json");
    });
    // The channel is on Kick so that the pass below asks the route above and finds it live.
    list({channel("kick", "foo")});
    EXPECT_EQ(
        call("update_channel", R"({"login":"foo","patch":{"quality":"--output=/tmp/kavre-evil"}})"),
        "null");
    pass();
    // Held to the end of the test, which is fine because no pass runs after this point and the
    // begin seam won't need the lock.
    std::lock_guard lock(mutex_);
    ASSERT_EQ(begun_.size(), 1u);
    // The text reaches the recorder's request unchanged; the update neither rejects nor rewrites
    // it.
    EXPECT_EQ(begun_[0].quality, "--output=/tmp/kavre-evil");
    // The Kick answer names no user: the slug is the name; an empty title gets the default body.
    EXPECT_EQ(desktop_.notifications(), (std::vector<test::FakeDesktop::Notification>{
                                            {"Recording foo", "They just went live."}}));
    // Clicking it opens the window where the notification server has actions.
    EXPECT_EQ(desktop_.opening_window(), desktop_.notifications());
    // The capture puts "--" before the address, so this quality can't be read as an option
    // (the recorder's tests check the argument list itself).
    EXPECT_EQ(streamlink_quality_arg(*begun_[0].quality), "--output=/tmp/kavre-evil,best");
}

} // namespace
} // namespace kavre

namespace kavre {
namespace {

TEST_F(ChannelCommandsTest, RulesAreTakenWholeAndABadOneIsRefusedWithNothingChanged)
{
    list({channel("kick", "foo"), channel("youtube", "@bar")});
    // Saved here to give a starting file without rules, which the end of the test must match byte
    // for byte.
    core_->watcher().save_watch_list();
    const std::string before = file();
    struct Refusal {
        std::string login;
        std::string rules;
        std::string answer;
    };
    // One row for each reason to refuse: a category rule on a site that gives no category, an
    // unknown choice, an entry with no word left in it, and a contradiction. The last is found
    // regardless of case, "ranked" against "Ranked".
    const std::vector<Refusal> refusals = {
        {"@bar", R"({"category_refuse":["Gaming"]})",
         "err:YouTube doesn't say a stream's category, so this channel can only have title "
         "rules"},
        {"foo", R"({"on_change":"sometimes"})",
         "err:'sometimes' isn't a choice for a change during a recording: keep, stop or split"},
        {"foo", R"({"title_refuse":["..."]})", "err:'...' has no word to look for in a title"},
        {"foo", R"({"title_require":["ranked"],"title_refuse":["Ranked"]})",
         "err:'ranked' is both required and refused in the title"},
    };
    for (const auto& r : refusals) {
        SCOPED_TRACE(r.rules);
        EXPECT_EQ(call("update_channel",
                       R"({"login":")" + r.login + R"(","patch":{"rules":)" + r.rules + "}}"),
                  r.answer);
    }
    EXPECT_EQ(file(), before);
    EXPECT_TRUE(watchlist_events().empty());
    // A string where a list belongs is refused as well; only the prefix is checked, not the
    // wording.
    EXPECT_EQ(call("update_channel", R"({"login":"foo","patch":{"rules":{"title_refuse":"x"}}})")
                  .rfind("err:", 0),
              0u);

    // Taken whole: tidied, saved, sent; {} clears them and the file is as before.
    EXPECT_EQ(call("update_channel",
                   R"({"login":"foo","patch":{"rules":{"title_refuse":[" rerun ","RERUN",""],)"
                   R"("category_require":["Chess"],"on_change":"stop"}}})"),
              "null");
    const Channel foo = core_->watcher().list().channels[0];
    // Three entries shrink to one: " rerun " is trimmed, "RERUN" repeats it in another case and
    // the empty one is dropped. The first spelling is kept.
    EXPECT_EQ(foo.rules.title_refuse, (std::vector<std::string>{"rerun"}));
    EXPECT_EQ(foo.rules.on_change, RuleChange::Stop);
    EXPECT_NE(file().find("\"on_change\": \"stop\""), std::string::npos) << file();
    EXPECT_NE(watchlist_events().back().find(R"("rules":{"title_refuse":["rerun"])"),
              std::string::npos);
    // The YouTube channel refused above for a category rule does accept a title rule.
    EXPECT_EQ(call("update_channel", R"({"login":"@bar","patch":{"rules":{"title_require":)"
                                     R"(["ranked"]}}})"),
              "null");
    EXPECT_EQ(call("update_channel", R"({"login":"foo","patch":{"rules":{}}})"), "null");
    EXPECT_EQ(call("update_channel", R"({"login":"@bar","patch":{"rules":{}}})"), "null");
    // Cleared rules leave nothing behind in the file, not even an empty entry that wasn't there at
    // the start.
    EXPECT_EQ(file(), before);
}

TEST_F(ChannelCommandsTest, ALiveChannelTheRulesHoldBackSaysWhyAndStartsOnceTheyLetItThrough)
{
    server_.route("GET", "/api/v2/channels/foo", [](const ServedRequest&) {
        return ServedResponse::text(200, fixture("kick-live.json"), "application/json");
    });
    list({channel("kick", "foo")});
    // The rule is in lower case and the site says "Chess"; they match anyway, and the note below
    // uses the site's spelling.
    EXPECT_EQ(call("update_channel",
                   R"({"login":"foo","patch":{"rules":{"category_refuse":["chess"]}}})"),
              "null");
    pass();
    // The reason is kept in the channel's status and sent to the page in the event, so both are
    // checked.
    EXPECT_EQ(core_->watcher().status("kick:foo")->note, "the category is 'Chess'");
    EXPECT_NE(watchlist_events().back().find(R"("note":"the category is 'Chess'")"),
              std::string::npos);
    {
        // The braces release mutex_ before the next pass(). The begin seam takes the same lock, so
        // holding it any longer would block that pass for good.
        std::lock_guard lock(mutex_);
        EXPECT_TRUE(begun_.empty());
    }
    // Rules are replaced as a whole, so this patch also drops category_refuse. Were the two
    // merged, the channel would still be held back for its category.
    EXPECT_EQ(
        call("update_channel", R"({"login":"foo","patch":{"rules":{"title_require":["CHESS"]}}})"),
        "null");
    // The clock moves on its own only while something sleeps on it, so the minute between the two
    // passes has to be added by hand.
    clock_.advance(std::chrono::seconds(60));
    pass();
    // Letting the channel through also clears the note, so the page doesn't go on showing an old
    // reason.
    EXPECT_EQ(core_->watcher().status("kick:foo")->note, std::nullopt);
    std::lock_guard lock(mutex_);
    ASSERT_EQ(begun_.size(), 1u);
    EXPECT_EQ(begun_[0].trigger, RecordingTrigger::WatchList);
}

} // namespace
} // namespace kavre
