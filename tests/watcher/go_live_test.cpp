// The go-live history file and notices: the file read back after a kill at every byte it wrote,
// its bound, and the real watch pass against a stand-in Kick telling a watch-only channel's
// broadcasts, a start that failed and a channel its site no longer has.
#include "watcher/watch_fixture.hpp"

#include "support/fake_shell.hpp"
#include "support/temp_dir.hpp"
#include "watcher/go_live_history.hpp"

#include <fmt/format.h>

#include <fstream>
#include <map>
#include <set>

namespace kavre {
namespace {

using test::kick_channel_answer;
using test::listed;
using test::ServedRequest;
using test::ServedResponse;
namespace fs = std::filesystem;

UtcTime go_live_second(std::int64_t s)
{
    return UtcTime(std::chrono::seconds(1'800'000'000 + s));
}

std::string go_live_file_bytes(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void put_go_live_bytes(const fs::path& p, std::string_view bytes)
{
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A broadcast's lines as the watch pass writes them, a title with a line feed and quotes too.
std::vector<GoLiveEvent> two_go_live_broadcasts()
{
    return {
        {GoLiveKind::Live, go_live_second(0), "41", "Late \"night\"\nstream", "Just Chatting", {}},
        {GoLiveKind::NotRecorded, go_live_second(1), {}, {}, {}, "auto-record is off"},
        {GoLiveKind::Shown, go_live_second(600), {}, "Now: ünïcode ✓", "Music", {}},
        {GoLiveKind::Seen, go_live_second(1200), {}, {}, {}, {}},
        {GoLiveKind::Ended, go_live_second(1300), {}, {}, {}, {}},
        {GoLiveKind::Live, go_live_second(9000), "42", "Second", std::nullopt, {}},
        {GoLiveKind::Gap, go_live_second(9100), {}, {}, {}, {}},
        {GoLiveKind::Recorded, go_live_second(9101), {}, {}, {}, "20260101-abc"},
    };
}

TEST(GoLiveHistory, EveryLineReadsBackAndTheBroadcastsFold)
{
    test::TempDir dir;
    const fs::path file = go_live_history_path(dir.path(), "youtube", "UC/x y");
    EXPECT_EQ(file.filename(), "youtube-UC%2Fx%20y.jsonl");
    EXPECT_EQ(go_live_history_path(dir.path(), "kick", "..").filename(), "kick-%2E..jsonl");
    for (const auto& e : two_go_live_broadcasts()) {
        ASSERT_TRUE(append_go_live_event(file, e));
        auto line = go_live_event_line(e);
        EXPECT_EQ(parse_go_live_event(std::string_view(line).substr(0, line.size() - 1)), e);
    }
    auto read = read_go_live_history(file);
    ASSERT_TRUE(read);
    ASSERT_EQ(read->size(), 2u);
    const GoLiveBroadcast& a = (*read)[0];
    EXPECT_EQ(a.stream_id, "41");
    EXPECT_EQ(a.went_live, go_live_second(0));
    EXPECT_EQ(a.last_seen, go_live_second(1300));
    EXPECT_TRUE(a.ended);
    EXPECT_EQ(a.titles, (std::vector<std::string>{"Late \"night\"\nstream", "Now: ünïcode ✓"}));
    EXPECT_EQ(a.categories, (std::vector<std::string>{"Just Chatting", "Music"}));
    EXPECT_EQ(a.not_recorded, "auto-record is off");
    EXPECT_FALSE(a.gap);
    const GoLiveBroadcast& b = (*read)[1];
    EXPECT_FALSE(b.ended);
    EXPECT_TRUE(b.gap);
    EXPECT_EQ(b.recordings, std::vector<std::string>{"20260101-abc"});
    EXPECT_EQ(b.last_seen, go_live_second(9100));
}

// A kill may stop the file at any byte: each cut reads as the whole lines before it (the cut
// line skipped), and the next line appended after the cut reads back whole.
TEST(GoLiveHistory, AFileCutAtEveryByteReadsItsWholeLinesAndTakesTheNextOne)
{
    test::TempDir dir;
    const fs::path whole = dir.path() / "whole.jsonl";
    std::vector<std::size_t> line_ends;
    for (const auto& e : two_go_live_broadcasts()) {
        ASSERT_TRUE(append_go_live_event(whole, e));
        line_ends.push_back(go_live_file_bytes(whole).size());
    }
    const std::string bytes = go_live_file_bytes(whole);
    const std::vector<GoLiveEvent> events = two_go_live_broadcasts();
    const GoLiveEvent next{GoLiveKind::Live, go_live_second(20000), "43", "After the kill", {}, {}};
    const fs::path cut = dir.path() / "cut.jsonl";
    for (std::size_t n = 0; n <= bytes.size(); ++n) {
        SCOPED_TRACE(fmt::format("cut at byte {} of {}", n, bytes.size()));
        std::size_t whole_lines = 0;
        while (whole_lines < line_ends.size() && line_ends[whole_lines] <= n)
            ++whole_lines;
        std::string expected_text;
        for (std::size_t i = 0; i < whole_lines; ++i)
            expected_text += go_live_event_line(events[i]);
        put_go_live_bytes(cut, bytes.substr(0, n));
        auto read = read_go_live_history(cut);
        ASSERT_TRUE(read);
        // A cut that leaves a line's closing brace but not its line feed still reads whole.
        const bool last_line_whole = whole_lines < events.size() && n + 1 == line_ends[whole_lines];
        if (last_line_whole)
            expected_text += go_live_event_line(events[whole_lines]);
        const auto expected = fold_go_live_history(expected_text);
        ASSERT_EQ(read->size(), expected.size());
        for (std::size_t i = 0; i < expected.size(); ++i) {
            EXPECT_EQ((*read)[i].stream_id, expected[i].stream_id);
            EXPECT_EQ((*read)[i].titles, expected[i].titles);
            EXPECT_EQ((*read)[i].last_seen, expected[i].last_seen);
            EXPECT_EQ((*read)[i].recordings, expected[i].recordings);
            EXPECT_EQ((*read)[i].not_recorded, expected[i].not_recorded);
        }

        ASSERT_TRUE(append_go_live_event(cut, next));
        auto after = read_go_live_history(cut);
        ASSERT_TRUE(after);
        ASSERT_FALSE(after->empty());
        EXPECT_EQ(after->back().stream_id, "43");
        EXPECT_EQ(after->back().titles, std::vector<std::string>{"After the kill"});
        EXPECT_EQ(after->size(), expected.size() + 1);
    }
}

TEST(GoLiveHistory, OnlyTheLastBroadcastsAreKept)
{
    test::TempDir dir;
    const fs::path file = dir.path() / "h" / "kick-chan.jsonl";
    for (std::size_t i = 0; i < kGoLiveHistoryBroadcasts + 7; ++i) {
        const GoLiveEvent live{GoLiveKind::Live,
                               go_live_second(static_cast<std::int64_t>(i) * 100),
                               std::to_string(i),
                               "Title",
                               {},
                               {}};
        ASSERT_TRUE(append_go_live_event(file, live));
        ASSERT_TRUE(append_go_live_event(
            file, {GoLiveKind::Ended, live.at + std::chrono::seconds(50), {}, {}, {}, {}}));
    }
    auto read = read_go_live_history(file);
    ASSERT_TRUE(read);
    ASSERT_EQ(read->size(), kGoLiveHistoryBroadcasts);
    EXPECT_EQ(read->front().stream_id, "7");
    EXPECT_EQ(read->back().stream_id, std::to_string(kGoLiveHistoryBroadcasts + 6));
    EXPECT_TRUE(read->back().ended);
}

class GoLiveWatchTest : public test::WatchFixture {
protected:
    // Kick's answer for each slug: a stream id (live), nullopt (offline); a slug left out 404s.
    struct KickAnswers {
        std::mutex mutex;
        std::map<std::string, std::optional<std::string>> streams;
    };

    void kick(const std::string& slug, std::optional<std::optional<std::string>> stream)
    {
        {
            std::lock_guard lock(answers->mutex);
            if (stream)
                answers->streams[slug] = *stream;
            else
                answers->streams.erase(slug);
        }
        if (!routed.insert(slug).second)
            return;
        server.route("GET", "/api/v2/channels/" + slug,
                     [state = answers, slug](const ServedRequest&) {
                         std::lock_guard served(state->mutex);
                         auto it = state->streams.find(slug);
                         if (it == state->streams.end())
                             return ServedResponse::text(404, "{}", "application/json");
                         return ServedResponse::text(200, kick_channel_answer(slug, it->second),
                                                     "application/json");
                     });
    }

    void next_pass(const Watcher& w, std::chrono::seconds after = std::chrono::seconds(60))
    {
        clock.advance(after);
        pass(w);
    }

    std::vector<GoLiveBroadcast> history(const std::string& login)
    {
        auto read =
            read_go_live_history(go_live_history_path(data.path() / "history", "kick", login));
        EXPECT_TRUE(read);
        return read ? *read : std::vector<GoLiveBroadcast>{};
    }

    std::shared_ptr<KickAnswers> answers = std::make_shared<KickAnswers>();
    std::set<std::string> routed;
};

TEST_F(GoLiveWatchTest, AWatchOnlyChannelIsToldOnceForEachBroadcastWithARecordAction)
{
    using Note = test::FakeDesktop::Notification;
    Channel quiet = listed("kick", "chan", clock.now());
    quiet.auto_record = false;
    Watcher w = make({quiet});
    const Note live{"K_chan is live", "On air"};
    const NoticeAction record{"Record", "record_channel", R"({"platform":"kick","login":"chan"})"};

    kick("chan", std::optional<std::string>("1"));
    for (int i = 0; i < 4; ++i)
        next_pass(w);
    EXPECT_EQ(desktop.notifications(), std::vector<Note>{live});
    EXPECT_EQ(desktop.actions(), std::vector<NoticeAction>{record});
    EXPECT_TRUE(starts().empty());

    // Offline, then live again on a new broadcast once the notices' least gap has passed.
    kick("chan", std::optional<std::string>());
    next_pass(w);
    kick("chan", std::optional<std::string>("2"));
    next_pass(w, kUnrecordedNoticeGap);
    next_pass(w);
    next_pass(w);
    EXPECT_EQ(desktop.notifications(), (std::vector<Note>{live, live}));
    EXPECT_EQ(desktop.actions(), (std::vector<NoticeAction>{record, record}));

    // The notice's Record starts it as the row would, and the history keeps its id.
    auto started = std::make_shared<Result<std::string>>(box_text_error("not run"));
    drive([](Watcher watcher, std::shared_ptr<Result<std::string>> out) -> Task<void> {
        auto start = record_live_channel(watcher, "kick", "chan");
        *out = co_await std::move(start);
    }(w, started));
    ASSERT_TRUE(*started);
    EXPECT_EQ(**started, "rec-1");
    ASSERT_EQ(starts().size(), 1u);
    EXPECT_EQ(starts()[0].live.stream_id, "2");

    const auto told = history("chan");
    ASSERT_EQ(told.size(), 2u);
    EXPECT_EQ(told[0].stream_id, "1");
    EXPECT_TRUE(told[0].ended);
    EXPECT_EQ(told[0].not_recorded, "auto-record is off");
    EXPECT_EQ(told[0].titles, std::vector<std::string>{"On air"});
    EXPECT_EQ(told[1].stream_id, "2");
    EXPECT_FALSE(told[1].ended);
    EXPECT_EQ(told[1].recordings, std::vector<std::string>{"rec-1"});
}

// A broadcast left open in the file by an earlier run: still live (same stream) or offline by
// now, either way Kavre wasn't there for part of it.
TEST_F(GoLiveWatchTest, ABroadcastKavreWasntRunningForIsSaidSo)
{
    const fs::path dir = data.path() / "history";
    const UtcTime then = clock.now() - std::chrono::hours(2);
    for (const auto& [login, stream] : {std::pair{"still", "7"}, std::pair{"over", "8"}}) {
        ASSERT_TRUE(append_go_live_event(go_live_history_path(dir, "kick", login),
                                         {GoLiveKind::Live, then, stream, "On air", {}, {}}));
    }
    Channel still = listed("kick", "still", clock.now());
    still.auto_record = false;
    Watcher w = make({still, listed("kick", "over", clock.now())});
    kick("still", std::optional<std::string>("7"));
    kick("over", std::optional<std::string>());
    next_pass(w);
    next_pass(w);

    const auto on = history("still");
    ASSERT_EQ(on.size(), 1u);
    EXPECT_TRUE(on[0].gap);
    EXPECT_FALSE(on[0].ended);
    EXPECT_EQ(on[0].not_recorded, "auto-record is off");
    const auto off = history("over");
    ASSERT_EQ(off.size(), 1u);
    EXPECT_TRUE(off[0].gap);
    EXPECT_TRUE(off[0].ended);
    EXPECT_EQ(off[0].last_seen, then);
}

TEST_F(GoLiveWatchTest, AStartThatFailsIsKeptWithItsError)
{
    begin_failure = "Your disk is almost full";
    kick("chan", std::optional<std::string>("5"));
    Watcher w = make({listed("kick", "chan", clock.now())});
    next_pass(w);
    next_pass(w);
    const auto told = history("chan");
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].not_recorded, "the start failed: Your disk is almost full");
    EXPECT_TRUE(told[0].recordings.empty());
    // The failed start's own notice is the one notice of this broadcast.
    ASSERT_EQ(desktop.notifications().size(), 1u);
    EXPECT_EQ(desktop.notifications()[0].title, "Not recording K_chan");
    EXPECT_TRUE(desktop.actions().empty());
}

TEST_F(GoLiveWatchTest, AChannelItsSiteNoLongerHasIsToldOnceAfterADay)
{
    Watcher w = make({listed("kick", "gone", clock.now())});
    kick("gone", std::nullopt);
    next_pass(w);
    next_pass(w, std::chrono::hours(12));
    EXPECT_TRUE(desktop.notifications().empty());
    EXPECT_EQ(w.status(channel_key("kick", "gone"))->problem,
              "This channel doesn't exist any more (renamed or banned?)");
    next_pass(w, std::chrono::hours(13));
    next_pass(w);
    next_pass(w, std::chrono::hours(30));
    ASSERT_EQ(desktop.notifications().size(), 1u);
    EXPECT_EQ(desktop.notifications()[0].title, "gone seems to be gone");
    EXPECT_EQ(desktop.notifications()[0].body,
              "Kick has said for a day that this channel doesn't exist. Open the Watch list to "
              "remove it, or add its new name.");
    EXPECT_EQ(desktop.places(), std::vector<std::string>{"\"watch\""});
    EXPECT_EQ(w.status(channel_key("kick", "gone"))->problem,
              "Its site has said for a day that this channel doesn't exist. If it was renamed, "
              "remove it and add its new name.");

    // Back on its site, the row clears; gone again, a new day starts.
    kick("gone", std::optional<std::string>());
    next_pass(w);
    EXPECT_FALSE(w.status(channel_key("kick", "gone"))->problem);
    kick("gone", std::nullopt);
    next_pass(w);
    next_pass(w, std::chrono::hours(2));
    EXPECT_EQ(desktop.notifications().size(), 1u);
}

// What the site has said of a missing channel outlives Kavre's restarts: a user who quits it
// every night still learns after a day of passes that the channel is gone, and only once.
TEST_F(GoLiveWatchTest, ADayOfAMissingChannelCountsAcrossRestartsAndIsToldOnce)
{
    const auto key = channel_key("kick", "gone");
    const std::vector<Channel> list{listed("kick", "gone", clock.now())};
    kick("gone", std::nullopt);
    {
        Watcher first = make(list);
        next_pass(first);
        next_pass(first, std::chrono::hours(12));
    }
    {
        // Restarted: the day goes on from the first pass that found it missing.
        Watcher second = make(list);
        next_pass(second, std::chrono::hours(13));
        ASSERT_EQ(desktop.notifications().size(), 1u);
        EXPECT_EQ(desktop.notifications()[0].title, "gone seems to be gone");
        next_pass(second);
    }
    {
        // Restarted again: the row still says so, and the notification isn't given again.
        Watcher third = make(list);
        next_pass(third);
        EXPECT_EQ(third.status(key)->problem,
                  "Its site has said for a day that this channel doesn't exist. If it was "
                  "renamed, remove it and add its new name.");
        EXPECT_EQ(desktop.notifications().size(), 1u);

        // Seen on its site again: cleared for good.
        kick("gone", std::optional<std::string>());
        next_pass(third);
        EXPECT_FALSE(third.status(key)->problem);
    }
    kick("gone", std::nullopt);
    {
        Watcher fourth = make(list);
        next_pass(fourth);
        EXPECT_EQ(fourth.status(key)->problem,
                  "This channel doesn't exist any more (renamed or banned?)");
    }
    {
        // Missing again after it came back: a new day, counted from its own first pass.
        Watcher fifth = make(list);
        next_pass(fifth, std::chrono::hours(23));
        EXPECT_EQ(desktop.notifications().size(), 1u);
        next_pass(fifth, std::chrono::hours(2));
        EXPECT_EQ(desktop.notifications().size(), 2u);
    }
}

} // namespace
} // namespace kavre
