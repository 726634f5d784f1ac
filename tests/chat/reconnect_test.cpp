/*
 * Runs the chat reconnect loop against scripted connections on a clock that costs no real time.
 * Each case lists steps; scripted_attempt plays one step for each connection the loop opens, while
 * ScriptClock notes the sleeps in between. After the loop ends, the test compares what it left
 * behind: the waits, the chat file's lines, the user's notice, the log and the health record. One
 * stop signal is shared by the clock, the script and the loop, and setting it is how a case
 * without a final end of its own finishes.
 */
#include "chat/reconnect.hpp"

#include "chat/chat_reader.hpp"
#include "platforms/health.hpp"
#include "support/log_to_temp.hpp"
#include "support/run.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace kavre {
namespace {

using namespace std::chrono;

// A clock that never waits: each sleep is noted and the manual clock moved past it, except the
// sleep chosen to be cut short by the stop signal, which sets the signal and then waits.
class ScriptClock final : public Clock {
public:
    [[nodiscard]] UtcTime now() const override { return inner.now(); }
    [[nodiscard]] steady_clock::time_point steady_now() const override
    {
        return inner.steady_now();
    }
    [[nodiscard]] Task<void> sleep_for(steady_clock::duration d) const override
    {
        // Noted before the comparison below, so the size of the list is the 1-based number of the
        // current sleep.
        waits.push_back(duration_cast<seconds>(d));
        if (stop_at_wait && *stop_at_wait == waits.size()) {
            stop.set();
            // Nobody moves the manual clock any more, so this sleep cannot finish by itself. The
            // loop has to leave it because of the signal, or the test hangs.
            co_await inner.sleep_for(d);
            co_return;
        }
        inner.advance(d);
    }

    // Mutable, like the list of waits, because the Clock interface makes sleeping const although
    // it moves the time and adds to the list here.
    mutable ManualClock inner;
    mutable std::vector<seconds> waits;
    std::optional<std::size_t> stop_at_wait; // 1-based
    // The loop is given a copy of this signal. Copies must share one state, or setting it here
    // would not reach the loop.
    Signal stop;
};

// One scripted attempt.
struct Step {
    // How the attempt ends: a returned error, an exception that leaves the coroutine, a server's
    // request to reconnect, a final refusal of chat, or the user's stop during a connected spell.
    enum class End { Error, Throw, Reconnect, Unavailable, StopWhileConnected };
    bool connects = false;
    // How far the clock moves between connecting and the end, which is the length of the spell as
    // the loop sees it.
    seconds lasts{0};
    End end = End::Error;
    std::string text; // the error's text or the Unavailable reason
};

// Shared by the test and the attempts. The attempts field is both the index of the next step and,
// once the loop is over, the number of steps played. The clock is not owned and must outlive the
// loop.
struct Script {
    std::vector<Step> steps;
    std::size_t attempts = 0;
    ScriptClock* clock = nullptr;
};

// Both parameters are taken by value, so they live in the coroutine's frame and the reference to
// the script stays valid across suspensions.
Task<Result<ConnectionEnd>> scripted_attempt(std::shared_ptr<Script> script, ChatSink sink)
{
    Script& s = *script;
    // Reached by the attempt after the last step. It does not raise the count, so attempts still
    // equals the steps played; without it the loop would keep retrying and the case would never
    // end.
    if (s.attempts == s.steps.size()) {
        // The script is over: chat is switched off.
        sink.stop.set();
        co_return ConnectionEnd::stopped();
    }
    const Step step = s.steps[s.attempts++];
    if (step.connects) {
        // Marked twice on purpose: the second call must add neither a line to the chat file nor
        // one to the log. The case that counts "connected" in the log expects 2 for its two
        // connected spells, not 4.
        mark_chat_connected(sink, "twitch/ann");
        mark_chat_connected(sink, "twitch/ann");
    }
    // The time moves after the connection is marked, so that it counts as connected time and not
    // as time spent connecting.
    s.clock->inner.advance(step.lasts);
    switch (step.end) {
    case Step::End::Error:
        co_return box_formatted_error(step.text);
    case Step::End::Throw:
        throw std::runtime_error(step.text);
    case Step::End::Reconnect:
        co_return ConnectionEnd::reconnect_requested();
    case Step::End::Unavailable:
        co_return ConnectionEnd::unavailable(step.text);
    case Step::End::StopWhileConnected:
        break;
    }
    sink.stop.set();
    // The signal is already set, so this returns without waiting.
    co_await sink.stop.wait();
    co_return ConnectionEnd::stopped();
}

// A connection that fails before it was ever up, taking no time.
Step fails(std::string text)
{
    return {false, seconds{0}, Step::End::Error, std::move(text)};
}
Step throws(std::string text)
{
    return {false, seconds{0}, Step::End::Throw, std::move(text)};
}
// A connection that comes up, holds for the given time and then fails with the text.
Step drops(seconds lasts, std::string text)
{
    return {true, lasts, Step::End::Error, std::move(text)};
}
Step reconnect(bool connects, seconds lasts)
{
    return {connects, lasts, Step::End::Reconnect, {}};
}
Step unavailable(bool connects, std::string reason)
{
    return {connects, seconds{1}, Step::End::Unavailable, std::move(reason)};
}
Step stop_while_connected()
{
    return {true, seconds{30}, Step::End::StopWhileConnected, {}};
}

// The chat file's lines after the header, as short texts: "connected", "disconnected: why".
std::vector<std::string> file_lines(const std::filesystem::path& path)
{
    auto read = read_chat_file(path);
    EXPECT_TRUE(read.ok());
    // A line the reader could not parse would otherwise be missing from the result without a
    // trace.
    EXPECT_EQ(read->bad_lines, 0u);
    std::vector<std::string> out;
    for (const auto& line : read->lines) {
        // Other kinds of line are left out, so the expected lists show only the connection's
        // history.
        if (std::holds_alternative<chat::Connected>(line))
            out.push_back("connected");
        else if (const auto* d = std::get_if<chat::Disconnected>(&line))
            out.push_back("disconnected: " + d->reason);
    }
    return out;
}

// Counts matches from left to right, moving on by one character after each, so overlapping matches
// count too.
std::size_t count_of(const std::string& text, std::string_view part)
{
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

TEST(ChatReconnectLoop, FollowsItsScript)
{
    using S = std::vector<seconds>;
    const std::string kNotice = "Chat isn't available for Twitch right now.";
    struct Case {
        const char* name;
        std::vector<Step> steps;
        // The loop's sleeps in order. A reconnect without a wait adds nothing, so S{} means that
        // it never slept.
        S waits;
        std::vector<std::string> lines;
        // The notice standing at the end. Connecting clears an earlier one, which is why the
        // slow-down case expects none although its file shows that chat was given up on before.
        std::optional<std::string> notice{};
        std::vector<std::pair<std::string, std::size_t>> logged{}; // line, times
        bool stop_first = false;
        std::optional<std::size_t> stop_at_wait{};
        std::optional<std::size_t> attempts{}; // when not every step runs
    };
    // Ordinary failures wait 1, 2, 4, 8 and then 15 s. From the third failure on the notice is up,
    // and a network failure then waits 60 s: hence 1, 2, 60, 60. Only a connected spell longer
    // than 60 s restarts the table, so after waits of 1 and 2 s a spell of 61 s gives 1 again.
    // Rate limits have their own table, 60, 120, 300 and 600 s, restarted by any connection. The
    // first quick reconnect request is free, the next ones wait 1 and 2 s, and a spell of 6 s ends
    // the row.
    const Case cases[] = {
        {"stop before the first attempt",
         {fails("x")},
         {},
         {},
         std::nullopt,
         {},
         true,
         std::nullopt,
         0},
        {"three failures give the notice, a network failure then waits 60 s",
         {fails("connection refused"), fails("connection refused"), fails("connection refused"),
          fails("connection refused")},
         S{1s, 2s, 60s, 60s},
         {"disconnected: chat unavailable: connection refused"},
         kNotice,
         {{"[warn] chat twitch/ann: connection refused; reconnecting\n", 4},
          {"[warn] chat twitch/ann: " + kNotice + " (connection refused)\n", 1}}},
        {"other failures follow the normal table up to 15 s",
         {fails("bad answer"), fails("bad answer"), fails("bad answer"), fails("bad answer"),
          fails("bad answer"), fails("bad answer")},
         S{1s, 2s, 4s, 8s, 15s, 15s},
         {"disconnected: chat unavailable: bad answer"},
         kNotice},
        {"after the notice only network failures wait 60 s",
         {fails("bad"), fails("bad"), fails("bad"), fails("timed out"), fails("bad")},
         S{1s, 2s, 4s, 60s, 15s},
         {"disconnected: chat unavailable: bad"},
         kNotice},
        {"a long connected spell resets the table; exactly 60 s does not",
         {fails("x"), drops(60s, "chat connection closed"), drops(61s, "chat connection closed")},
         S{1s, 2s, 1s},
         {"connected", "disconnected: chat connection closed", "connected",
          "disconnected: chat connection closed"},
         std::nullopt,
         {{"[info] chat twitch/ann: connected\n", 2}}},
        {"short connected spells keep the waits growing",
         {drops(10s, "x"), drops(10s, "x"), drops(10s, "x")},
         S{1s, 2s, 4s},
         {"connected", "disconnected: x", "connected", "disconnected: x", "connected",
          "disconnected: x"}},
        {"slow-down waits grow to 600 s and reset once connected",
         {fails("HTTP 429 Too Many Requests"), fails("rate limit"), fails("rate limit"),
          fails("rate limit"), fails("rate limit"), drops(5s, "rate limit"), fails("rate limit")},
         S{60s, 120s, 300s, 600s, 600s, 60s, 120s},
         {"disconnected: chat unavailable: rate limit", "connected", "disconnected: rate limit"},
         std::nullopt},
        {"the notice after a connected spell writes no second Disconnected",
         {drops(5s, "x"), fails("y"), fails("y"), fails("y")},
         S{1s, 2s, 4s, 8s},
         {"connected", "disconnected: x"},
         kNotice},
        {"unavailable at once",
         {unavailable(false, "no chat room")},
         S{},
         {"disconnected: chat unavailable: no chat room"},
         "No chat for this stream (no chat room).",
         {{"[warn] chat twitch/ann: no chat room; giving up\n", 1}}},
        {"unavailable after the notice writes no second line",
         {fails("x"), fails("x"), fails("x"), unavailable(false, "gone")},
         S{1s, 2s, 4s},
         {"disconnected: chat unavailable: x"},
         "No chat for this stream (gone)."},
        {"unavailable after a connected spell",
         {drops(5s, "x"), unavailable(false, "gone")},
         S{1s},
         {"connected", "disconnected: x"},
         "No chat for this stream (gone)."},
        {"an exception that escapes a connection is its failure",
         {throws("boom")},
         S{1s},
         {},
         std::nullopt,
         {{"[warn] chat twitch/ann: chat connection failed: boom; reconnecting\n", 1}}},
        {"stop while connected",
         {stop_while_connected()},
         S{},
         {"connected", "disconnected: stopped"}},
        {"stop during a wait", {fails("x"), fails("x")}, S{1s}, {}, std::nullopt, {}, false, 1, 1},
        {"a reconnect request reconnects at once",
         {reconnect(true, 30s), reconnect(false, 0s), reconnect(true, 6s)},
         S{},
         {"connected", "disconnected: server asked us to reconnect", "connected",
          "disconnected: server asked us to reconnect"}},
        {"quick reconnect requests in a row wait",
         {reconnect(true, 1s), reconnect(true, 1s), reconnect(true, 1s), reconnect(true, 6s),
          reconnect(true, 1s)},
         S{1s, 2s},
         {"connected", "disconnected: server asked us to reconnect", "connected",
          "disconnected: server asked us to reconnect", "connected",
          "disconnected: server asked us to reconnect", "connected",
          "disconnected: server asked us to reconnect", "connected",
          "disconnected: server asked us to reconnect"}},
        {"a wait after quick requests ends on the stop signal",
         {reconnect(false, 0s), reconnect(false, 0s), reconnect(false, 0s)},
         S{1s},
         {},
         std::nullopt,
         {},
         false,
         1,
         2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Log, directory and clock are new for each case, so counts and waits do not carry over.
        // They are declared before the objects that use them and so are destroyed after them.
        test::LogToTemp log;
        test::TempDir dir;
        ScriptClock clock;
        clock.stop_at_wait = c.stop_at_wait;
        SiteHealthBook health(dir / "site-status.json", clock.inner);
        const auto path = dir / "rec.chat.jsonl";
        auto opened = open_chat_file(path, chat::Header{}, clock);
        ASSERT_TRUE(opened.ok());

        auto script = std::make_shared<Script>();
        script->steps = c.steps;
        script->clock = &clock;
        ChatLoopSetup setup;
        setup.platform = Platform::Twitch;
        setup.label = "twitch/ann";
        setup.chat_file = std::make_shared<SharedChatFile>(std::move(opened).value());
        setup.status = std::make_shared<ChatStatus>();
        setup.stop = clock.stop;
        // The loop gets plain pointers to the health book and the clock. Both are locals that
        // outlive it, because run_until below returns only when the loop has ended.
        setup.health = &health;
        setup.clock = &clock;
        if (c.stop_first)
            clock.stop.set();
        // Kept aside because setup is moved into the loop, while the notice and the connected flag
        // are checked afterwards.
        auto status = setup.status;
        ChatConnection connection = [script](ChatSink sink) {
            return scripted_attempt(script, std::move(sink));
        };

        Runtime runtime(1);
        test::run_until(runtime.executor(),
                        run_chat_reconnect_loop(std::move(setup), std::move(connection)));
        // Stopped before the checks, which read the waits and the script that the loop's tasks
        // wrote to without a lock.
        runtime.stop();

        EXPECT_EQ(clock.waits, c.waits);
        EXPECT_EQ(file_lines(path), c.lines);
        EXPECT_EQ(status->notice(), c.notice);
        // Must hold after every way out, including a stop in the middle of a connected spell.
        EXPECT_FALSE(status->connected.load());
        // Without a number of its own a case must play all its steps, which catches a loop that
        // gives up too early.
        EXPECT_EQ(script->attempts, c.attempts.value_or(c.steps.size()));
        const std::string logged = log.text();
        for (const auto& [line, times] : c.logged)
            EXPECT_EQ(count_of(logged, line), times) << line << "\n" << logged;

        // Every failure is a failed chat check with its full reason.
        std::optional<std::string> last_error;
        // Only the steps that ran count. Reconnect requests, refusals and stops are not failures
        // and leave the reason as it was: three times "x" followed by unavailable "gone" still
        // expects "x". With no failure at all the expected reason is empty.
        for (std::size_t i = 0; i < script->attempts; ++i)
            if (c.steps[i].end == Step::End::Error)
                last_error = c.steps[i].text;
            else if (c.steps[i].end == Step::End::Throw)
                last_error = "chat connection failed: " + c.steps[i].text;
        EXPECT_EQ(health.snapshot()["twitch"].chat.fail_reason, last_error);
    }
}

TEST(ChatReconnectLoop, EndOfAConnectionBecomesItsReason)
{
    EXPECT_EQ(connection_end_reason(ConnectionEnd::stopped()), "stopped");
    EXPECT_EQ(connection_end_reason(ConnectionEnd::reconnect_requested()),
              "server asked us to reconnect");
    EXPECT_EQ(connection_end_reason(ConnectionEnd::unavailable("no room")), "no room");
    // A failed result gives its context and the system's message joined by a colon. The expected
    // text asks os_error_text for that message, because its wording differs between platforms.
    EXPECT_EQ(connection_end_reason(box_io_error_with_context("chat connection error", ECONNRESET)),
              "chat connection error: " + os_error_text(ECONNRESET));
}

} // namespace
} // namespace kavre
