/*
 * Runs yt-dlp as a child process and checks how its output, exit and time limit become results.
 * One test uses the real program against a local server; the others use a scripted fake, a small
 * shell script or no program at all. Probes run on the fixture's runtime while the test thread
 * waits in run_result. That gives two layers to check in order: an empty optional means that the
 * run didn't finish, and the Result inside holds the probe's answer or failure.
 */
#include "platforms/generic.hpp"
#include "platforms/polite.hpp"

#include "platforms/site_fixtures.hpp"
#include "support/local_http_server.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <thread>

namespace kavre {
namespace {

using namespace std::chrono_literals;

class YtdlpRunTest : public ::testing::Test {
protected:
    // Folds a run that didn't finish into an ordinary error, so the callers have one result to
    // check.
    Result<LiveCheck> generic(std::string url)
    {
        auto link = parse_channel_link(url);
        EXPECT_TRUE(link && link->platform == Platform::Other) << url;
        auto result = test::run_result(rt.executor(), generic_live_status(tools.path(), *link));
        if (!result)
            return box_text_error("the run didn't finish");
        return std::move(*result);
    }

    // Declared before the runtime and so destroyed after it: the folder outlives the threads that
    // may still use its path.
    test::TempDir tools;
    Runtime rt{2};
};

// Debian's yt-dlp on a local server: the real failure lines of a missing page and a refused
// connection.
TEST_F(YtdlpRunTest, RealYtdlpFailureRoads)
{
    // Needs yt-dlp installed at this path; without it the test fails, it isn't skipped.
    test::ScopedEnv real("KAVRE_YTDLP", "/usr/bin/yt-dlp");
    test::LocalHttpServer server;
    server.route("GET", "/gone", [](const test::ServedRequest&) {
        return test::ServedResponse::text(404, "no such page", "text/html");
    });
    auto missing = generic(server.url("/gone"));
    ASSERT_TRUE(missing) << missing.error().full_text();
    // A 404 is an answer about the channel, not a failure of the check.
    EXPECT_EQ(*missing, LiveCheck::not_found());

    // The server is gone at the end of the block, which leaves an address where nothing should be
    // listening.
    std::string closed;
    {
        test::LocalHttpServer gone;
        closed = gone.url("/live");
    }
    auto refused = generic(closed);
    ASSERT_FALSE(refused);
    const std::string text = refused.error().full_text();
    // Searching backwards from position 0 makes this a test for the start of the text.
    EXPECT_EQ(text.rfind("ERROR: ", 0), 0u) << text;
    EXPECT_TRUE(classify_network_error(text)) << text;
    EXPECT_EQ(classify_failure_text(text), RequestOutcome::Other) << text;
}

TEST_F(YtdlpRunTest, CommandLineAndAnswer)
{
    test::FakeYtdlp fake;
    fake.answer("  {\"id\": \"x\"}\n");
    auto answer =
        test::run_result(rt.executor(), run_ytdlp_probe(tools.path(), "-https://x.org/a", {}));
    ASSERT_TRUE(answer && *answer);
    EXPECT_EQ(**answer, "  {\"id\": \"x\"}\n");
    // The address starts with a dash on purpose: the "--" before it keeps it from being read as an
    // option.
    EXPECT_EQ(fake.args(),
              (std::vector<std::string>{"-J", "--no-warnings", "--no-playlist", "--socket-timeout",
                                        "15", "--", "-https://x.org/a"}));

    // The output has to be one JSON value and nothing more.
    fake.answer("{} trailing");
    auto bad = test::run_result(rt.executor(), run_ytdlp_probe(tools.path(), "https://x.org", {}));
    ASSERT_TRUE(bad);
    ASSERT_FALSE(*bad);
    EXPECT_EQ(bad->error().head().kind, ErrorKind::Json);

    // Of several error lines the last one is reported, without its carriage return; the warning is
    // passed over.
    fake.fail("WARNING: a\nERROR: first\r\nERROR: [x] y: second\r\n", 2);
    auto failed =
        test::run_result(rt.executor(), run_ytdlp_probe(tools.path(), "https://x.org", {}));
    ASSERT_TRUE(failed);
    ASSERT_FALSE(*failed);
    EXPECT_EQ(failed->error().full_text(), "ERROR: [x] y: second");

    // Without a word on its error output, the failure says how it ended.
    fake.fail("", 3);
    auto silent =
        test::run_result(rt.executor(), run_ytdlp_probe(tools.path(), "https://x.org", {}));
    ASSERT_TRUE(silent);
    ASSERT_FALSE(*silent);
    EXPECT_EQ(silent->error().full_text(), "yt-dlp ended with exit code 3");

    // The shell sends itself SIGTERM, so the child ends by a signal and has no exit code to
    // report.
    test::write_text(tools / "killed", "#!/bin/sh\nkill -TERM $$\n");
    std::filesystem::permissions(tools / "killed", std::filesystem::perms::owner_all);
    test::ScopedEnv killed("KAVRE_YTDLP", (tools / "killed").string());
    auto signalled =
        test::run_result(rt.executor(), run_ytdlp_probe(tools.path(), "https://x.org", {}));
    ASSERT_TRUE(signalled);
    ASSERT_FALSE(*signalled);
    EXPECT_EQ(signalled->error().full_text(), "yt-dlp ended with signal 15 (SIGTERM)");
}

TEST_F(YtdlpRunTest, MissingProgramIsAnOsFailure)
{
    test::ScopedEnv unset("KAVRE_YTDLP", std::nullopt);
    auto result =
        test::run_result(rt.executor(), run_ytdlp_probe(tools.path(), "https://x.org", {}));
    ASSERT_TRUE(result);
    ASSERT_FALSE(*result);
    EXPECT_TRUE(result->error().os_code()) << result->error().full_text();
}

TEST_F(YtdlpRunTest, ARunPastItsLimitIsEndedAndReported)
{
    test::FakeYtdlp fake;
    fake.hang();
    auto result =
        test::run_result(rt.executor(), run_ytdlp_probe(tools.path(), "https://x.org", {}, 300ms));
    ASSERT_TRUE(result);
    ASSERT_FALSE(*result);
    EXPECT_EQ(result->error().full_text(), "yt-dlp took too long");

    // The child is gone soon after: its group was killed and reaped.
    const int pid = fake.pid();
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    // Signal 0 sends nothing and only asks whether the process exists. An ended child that wasn't
    // reaped still exists, so this waits for the reaping too, and the deadline turns a survivor
    // into a failure instead of a hang.
    while (::kill(pid, 0) == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    EXPECT_NE(::kill(pid, 0), 0);
}

} // namespace
} // namespace kavre
