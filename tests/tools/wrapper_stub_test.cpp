// The wrapper on the newer streamlink layout, through the stub package in tests/data/tools: the
// hooks' reports, the table of remembered durations, the road without hooks, exit codes and the
// ways it stops.
#include "tools/tool_paths.hpp"
#include "tools/wrapper_script.hpp"

#include "support/run.hpp"
#include "support/spawn_checked.hpp"
#include "support/temp_dir.hpp"
#include "support/tools_fixture.hpp"
#include "tools/wrapper_run.hpp"

#include <csignal>
#include <gtest/gtest.h>

namespace kavre {
namespace {

namespace fs = std::filesystem;
using test::helper_value;
using test::kind_of;
using test::read_text;
using test::run_until;
using test::StreamlinkKind;
using test::TempDir;
using test::WrapperEvents;

// Passed to run_until by each test here, and to run_output for each child that the exit code test
// starts.
constexpr auto kStubLimit = std::chrono::seconds(30);

// Members are built in the order they are declared, so dir must stay ahead of tools and out, which
// are paths inside it. Destruction runs the other way: the runtime goes first, while the folder
// still exists.
struct StubFolder {
    TempDir dir;
    fs::path tools = dir / "tools";
    fs::path out = dir / "out.txt";
    Runtime runtime{2};
};

UtcTime stub_utc(std::string_view text)
{
    return parse_rfc3339(text).value();
}

// The same event without its wrapper clock, which the caller checks separately.
SegmentEvent without_wall(SegmentEvent e)
{
    // The zero matches the last field of the expected events, so whole events can be compared with
    // ==. The parameter is a copy, and the caller's event keeps its clock for the range check.
    e.wall = 0;
    return e;
}

// Reads the play scenario's events up to its last segment and checks them.
Task<void> expect_play_events(WrapperEvents& events)
{
    (void)co_await events.expect("hooked");
    std::vector<SegmentEvent> segments;
    // These are segments 10 to 13; 14 comes only after the hook error. A missing or different
    // event fails the expectation and isn't collected, so the list comparison at the end fails too
    // instead of reading an empty optional.
    for (int i = 0; i < 4; ++i) {
        auto e = co_await events.next();
        EXPECT_EQ(kind_of(e), "seg") << events.transcript();
        if (e && e->segment)
            segments.push_back(*e->segment);
    }
    // A report that fails comes through as an event of its own, in its place in the order. The seg
    // read right after it shows that one failed report doesn't end the reporting.
    auto broken = co_await events.next();
    EXPECT_EQ(kind_of(broken), "hook_error");
    if (broken) {
        EXPECT_EQ(broken->err, "AttributeError('no number')");
    }
    auto last = co_await events.next();
    EXPECT_EQ(kind_of(last), "seg");
    if (last && last->segment)
        segments.push_back(*last->segment);

    // The map write of 10 gives no report; 13 is an advertisement whose length the Twitch
    // worker zeroed; 14 has no length at all.
    const std::vector<SegmentEvent> expected = {
        {10, stub_utc("2025-03-04T03:06:07.25Z"), 2.0, false, 0},
        {11, stub_utc("2025-03-04T03:06:09.25Z"), 2.0, false, 0},
        {12, std::nullopt, 1.5, false, 0},
        {13, stub_utc("2025-03-04T03:06:12.75Z"), 2.0, true, 0},
        {14, stub_utc("2025-03-04T03:06:14.75Z"), 0.0, false, 0},
    };
    std::vector<SegmentEvent> got;
    // Taken once, after the last event was read, so the clocks lie slightly in the past. The 60
    // seconds leave room for a slow machine.
    const double now = to_unix_seconds(utc_now());
    double previous_wall = 0;
    for (const auto& s : segments) {
        got.push_back(without_wall(s));
        EXPECT_NEAR(s.wall, now, 60.0);
        // Equal clocks are allowed, since two reports can be very close together; going backwards
        // is not. The first segment is compared with 0.
        EXPECT_GE(s.wall, previous_wall);
        previous_wall = s.wall;
    }
    EXPECT_EQ(got, expected) << events.transcript();
}

TEST(WrapperStub, NewerLayoutReportsSegmentsAdvertisementsAndFailedReports)
{
    StubFolder f;
    ASSERT_TRUE(test::make_tools_folder(f.tools, StreamlinkKind::Stub));
    // The lambda captures nothing and takes the paths by value: a coroutine copies its parameters
    // into its own frame, while captures would stay behind in the closure object.
    run_until(
        f.runtime.executor(),
        [](fs::path tools, fs::path out) -> Task<void> {
            Command cmd = streamlink_wrapper_command(tools, {"play", out.string()});
            auto child = co_await test::spawn_checked(std::move(cmd));
            if (!child)
                co_return;
            // The stderr pipe moves into the event reader, while stdin stays with the child for
            // the stop line further down.
            WrapperEvents events(std::move(child->stderr_pipe()));
            co_await expect_play_events(events);
            // The report of segment 14 goes out before the stub writes it: stop only once the
            // stub waits, or the stop lands inside that write.
            auto waiting = co_await events.next_plain_line();
            EXPECT_EQ(waiting, "stub: waiting") << events.transcript();
            {
                auto ok = co_await child->stdin_pipe().write("stop\n");
                EXPECT_TRUE(ok);
            }
            (void)co_await events.expect("stopping");
            (void)co_await events.expect("end");
            auto status = co_await child->wait();
            // 130 is 128 + 2, the shell convention for a program ended by SIGINT, and it agrees
            // with the "interrupted" line expected in the output file.
            EXPECT_EQ(status.code, 130) << status.describe();
        }(f.tools, f.out),
        kStubLimit);
    // Segment 13, the advertisement, was reported as an event but has no line here, while the
    // broken segment has one although its report failed. The file is read after run_until returns,
    // when the child has been waited for.
    EXPECT_EQ(read_text(f.out), "map 10\nsegment 10\nsegment 11\nsegment 12\nsegment broken\n"
                                "segment 14\ninterrupted\n");
}

TEST(WrapperStub, RemembersTheNewest200DurationsPastFiveHundred)
{
    StubFolder f;
    ASSERT_TRUE(test::make_tools_folder(f.tools, StreamlinkKind::Stub));
    run_until(
        f.runtime.executor(),
        [](fs::path tools, fs::path out) -> Task<void> {
            Command cmd = streamlink_wrapper_command(tools, {"prune", out.string()});
            auto child = co_await test::spawn_checked(std::move(cmd));
            if (!child)
                co_return;
            WrapperEvents events(std::move(child->stderr_pipe()));
            (void)co_await events.expect_other("hooked");
            (void)co_await events.expect_other("end");
            // 301 was pruned (the table kept 302 to 501) and its own length is zero.
            if (events.segments.size() != 2) {
                // The ASSERT macros contain a plain return, which a coroutine can't have, so the
                // failure is added by hand. Leaving here also keeps the indexing below within the
                // two entries.
                ADD_FAILURE() << events.transcript();
                co_return;
            }
            // 301 is the newest number the table dropped and 302 the oldest it kept (501 - 302 + 1
            // = 200), so the two together pin the border from both sides.
            EXPECT_EQ(events.segments[0].num, 301);
            EXPECT_EQ(events.segments[0].dur, 0.0);
            EXPECT_EQ(events.segments[1].num, 302);
            EXPECT_DOUBLE_EQ(events.segments[1].dur, 1.302);
            auto status = co_await child->wait();
            EXPECT_EQ(status.code, 0) << status.describe();
        }(f.tools, f.out),
        kStubLimit);
}

// The Bare package makes the hooks fail at their import. The error takes the place of the "hooked"
// event as the first one, and the recording must still run to its end with code 0.
TEST(WrapperStub, WithoutHlsModuleReportsHookErrorAndStillRecords)
{
    StubFolder f;
    ASSERT_TRUE(test::make_tools_folder(f.tools, StreamlinkKind::Bare));
    run_until(
        f.runtime.executor(),
        [](fs::path tools, fs::path out) -> Task<void> {
            Command cmd = streamlink_wrapper_command(tools, {"plain", out.string()});
            auto child = co_await test::spawn_checked(std::move(cmd));
            if (!child)
                co_return;
            WrapperEvents events(std::move(child->stderr_pipe()));
            auto first = co_await events.next();
            EXPECT_EQ(kind_of(first), "hook_error");
            if (first) {
                // Only the exception's type is compared; the message after the bracket is left
                // open and printed if the check fails.
                EXPECT_TRUE(first->err.starts_with("ModuleNotFoundError(")) << first->err;
            }
            (void)co_await events.expect("end");
            auto status = co_await child->wait();
            EXPECT_EQ(status.code, 0) << status.describe();
        }(f.tools, f.out),
        kStubLimit);
    EXPECT_EQ(read_text(f.out), "recorded\n");
}

TEST(WrapperStub, ExitCodeIsStreamlinks)
{
    StubFolder f;
    ASSERT_TRUE(test::make_tools_folder(f.tools, StreamlinkKind::Stub));
    run_until(
        f.runtime.executor(),
        [](fs::path tools) -> Task<void> {
            // One success and one failure code, so a wrapper that answered with a fixed code would
            // fail one of the two rounds.
            for (const char* code : {"0", "3"}) {
                Command cmd = streamlink_wrapper_command(tools, {"exit", code});
                auto output = co_await run_output(std::move(cmd), kStubLimit);
                if (!output) {
                    ADD_FAILURE() << output.error().full_text();
                    co_return;
                }
                EXPECT_EQ(output->status.code, std::stoi(code));
                // Compares the raw start of stderr, marker and JSON spacing included, so nothing
                // may be printed ahead of this line. It stops before the clock's value, which
                // differs on each run.
                EXPECT_TRUE(output->err.starts_with("@@KAVRE {\"t\": \"hooked\", \"wall\": "))
                    << output->err;
            }
        }(f.tools),
        kStubLimit);
}

TEST(WrapperStub, WithoutParentIdOnlyAStopLineEndsIt)
{
    StubFolder f;
    ASSERT_TRUE(test::make_tools_folder(f.tools, StreamlinkKind::Stub));
    run_until(
        f.runtime.executor(),
        [](fs::path tools, fs::path out) -> Task<void> {
            // The final false leaves out the parent's id, which the test of the lost parent leaves
            // at its default. The process started here is a helper: its stdout names the middle
            // process and later the wrapper's exit code, and its stderr carries the wrapper's
            // events.
            Command cmd = test::orphaned_wrapper_command(tools, {"play", out.string()}, false);
            auto helper = co_await test::spawn_checked(std::move(cmd));
            if (!helper)
                co_return;
            WrapperEvents events(std::move(helper->stderr_pipe()));
            auto middle = co_await helper_value(&helper->stdout_pipe(), "middle");
            co_await expect_play_events(events);
            // Checked before the kill because dereferencing an empty optional would hand kill an
            // undefined process id.
            if (!middle) {
                ADD_FAILURE() << "no middle process";
                co_return;
            }
            ::kill(*middle, SIGKILL);
            // Ten "waiting" lines take two seconds: a parent watch would have spoken by then.
            for (int i = 0; i < 10; ++i) {
                // Only plain lines are returned here; an event that arrives in between is put in
                // seen_while_waiting, which is checked after both loops.
                auto ok = co_await events.next_plain_line();
                EXPECT_TRUE(ok);
            }
            // Neither letter case nor a longer word counts as "stop".
            {
                auto ok = co_await helper->stdin_pipe().write("STOP\nstopping\n");
                EXPECT_TRUE(ok);
            }
            // At the pace of ten lines in two seconds, five more give the wrapper about a second
            // to react wrongly to the two lines just sent.
            for (int i = 0; i < 5; ++i) {
                auto ok = co_await events.next_plain_line();
                EXPECT_TRUE(ok);
            }
            // Being empty covers both waits: neither the killed middle process nor the two near
            // misses brought an event.
            EXPECT_TRUE(events.seen_while_waiting.empty()) << events.transcript();

            {
                // Blanks and tabs around the word are ignored, unlike a difference in case or
                // extra letters.
                auto ok = co_await helper->stdin_pipe().write(" \t stop  \n");
                EXPECT_TRUE(ok);
            }
            (void)co_await events.expect("stopping");
            (void)co_await events.expect("end");
            auto code = co_await helper_value(&helper->stdout_pipe(), "exit");
            // Two codes are checked: this one is the wrapper's, passed on by the helper, and the
            // status below is the helper's own.
            EXPECT_EQ(code, 130);
            auto status = co_await helper->wait();
            EXPECT_EQ(status.code, 0) << status.describe();
        }(f.tools, f.out),
        kStubLimit);
    EXPECT_TRUE(read_text(f.out).ends_with("interrupted\n"));
}

TEST(WrapperStub, LostParentEndsAStreamlinkThatIgnoresCtrlCAfterTheGrace)
{
    StubFolder f;
    ASSERT_TRUE(test::make_tools_folder(f.tools, StreamlinkKind::Stub));
    run_until(
        f.runtime.executor(),
        [](fs::path tools, fs::path out) -> Task<void> {
            Command cmd = test::orphaned_wrapper_command(tools, {"stubborn", out.string()});
            auto helper = co_await test::spawn_checked(std::move(cmd));
            if (!helper)
                co_return;
            WrapperEvents events(std::move(helper->stderr_pipe()));
            auto middle = co_await helper_value(&helper->stdout_pipe(), "middle");
            (void)co_await events.expect("hooked");
            (void)co_await events.expect("seg");
            if (!middle) {
                ADD_FAILURE() << "no middle process";
                co_return;
            }
            ::kill(*middle, SIGKILL);
            (void)co_await events.expect("parent_gone");
            // The interrupt reached streamlink, which goes on; the wrapper ends it with code 0.
            bool ignored = false;
            // Reads until the stream of lines ends rather than for a fixed count, since the number
            // of lines the stub writes before it is ended isn't fixed. The line sought may come
            // anywhere among them.
            while (auto line = co_await events.next_plain_line())
                ignored = ignored || *line == "stub: ignoring Ctrl+C";
            EXPECT_TRUE(ignored) << events.transcript();
            // After parent_gone no further event comes, not even the "end" that closes the other
            // runs.
            EXPECT_TRUE(events.seen_while_waiting.empty()) << events.transcript();
            auto code = co_await helper_value(&helper->stdout_pipe(), "exit");
            EXPECT_EQ(code, 0);
            auto status = co_await helper->wait();
            EXPECT_EQ(status.code, 0) << status.describe();
        }(f.tools, f.out),
        kStubLimit);
}

} // namespace
} // namespace kavre
