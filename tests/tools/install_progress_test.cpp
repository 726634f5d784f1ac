/*
 * Checks the reporting side of a tools install without running one: how steps and byte counts
 * become progress events and JSON, and how an error becomes a sentence for the user and a short
 * failure kind. The progress tests call the report functions with a sink that records events, then
 * compare the events with what the reporter itself still holds. The error tests build chains by
 * hand, with the root cause innermost and context wrapped around it, and run them through tables
 * of cases. Several rows match two rules on purpose, so they pin the order in which the rules are
 * tried.
 */
#include "tools/install_progress.hpp"

#include "app/json_writer.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <vector>

namespace kavre {
namespace {

// The sink captures this, so a Recorder must stay where it was built: a copy's events would still
// land in the vector of the original. The vector is declared before the reporter, so it exists
// before the sink can be called and outlives it.
struct Recorder {
    std::vector<ToolsProgress> events;
    InstallProgress progress{[this](const ToolsProgress& p) { events.push_back(p); }};
};

TEST(InstallProgress, StepsCapOverallAtOneButKeepTheirStart)
{
    Recorder r;
    report_install_step(r.progress, "Downloading ffmpeg", 1.2, 0.5);
    ASSERT_EQ(r.events.size(), 1u);
    // Only the event is capped. The reporter keeps 1.2, because later byte events are worked out
    // from that start.
    EXPECT_EQ(r.events[0], (ToolsProgress{"Downloading ffmpeg", 1.0, 0, 0, false, std::nullopt}));
    EXPECT_EQ(r.progress.overall(), 1.2);
    EXPECT_EQ(r.progress.span(), 0.5);
    EXPECT_EQ(r.progress.step(), "Downloading ffmpeg");
}

TEST(InstallProgress, BytesMoveOverallThroughTheStepsSpan)
{
    Recorder r;
    report_install_step(r.progress, "Downloading ffmpeg", 0.3, 0.5);
    InstallProgress copy = r.progress; // copies share the step
    report_install_bytes(copy, 50, 100);
    report_install_bytes(copy, 70, 0);    // unknown length: the start alone
    report_install_bytes(copy, 300, 100); // more than announced: capped at 1.0
    ASSERT_EQ(r.events.size(), 4u);
    // The start plus the done share of the span: 0.3 + 0.5 * 50 / 100 = 0.55.
    EXPECT_EQ(r.events[1], (ToolsProgress{"Downloading ffmpeg", 0.55, 50, 100, false, {}}));
    EXPECT_EQ(r.events[2], (ToolsProgress{"Downloading ffmpeg", 0.3, 70, 0, false, {}}));
    // The cap applies to the sum, not to the share of bytes: 0.3 + 0.5 * 300 / 100 = 1.8, cut to
    // 1.0. Capping the share first would stop at 0.3 + 0.5 = 0.8.
    EXPECT_EQ(r.events[3].overall, 1.0);
    EXPECT_EQ(r.progress.overall(), 0.3); // byte events change nothing in the reporter
}

TEST(InstallProgress, PayloadHasEveryKeyInOrder)
{
    std::string out;
    json::Writer w(out, json::Writer::Style::Compact);
    write_tools_progress(w, ToolsProgress{"All set", 1.0, 0, 0, true, std::nullopt});
    // A whole number keeps its decimal point (1.0), and an absent error is written as null instead
    // of being left out, so a reader finds the same keys in every payload.
    EXPECT_EQ(out, R"({"step":"All set","overall":1.0,"bytes_done":0,"bytes_total":0,)"
                   R"("finished":true,"error":null})");
    out.clear();
    json::Writer w2(out, json::Writer::Style::Compact);
    write_tools_progress(w2, ToolsProgress{"Something went wrong", 0.3, 0, 0, true, "x"});
    EXPECT_EQ(out, R"({"step":"Something went wrong","overall":0.3,"bytes_done":0,)"
                   R"("bytes_total":0,"finished":true,"error":"x"})");
}

TEST(InstallProgress, AThrowingSinkDoesNotEndTheRun)
{
    // The exception has to be swallowed inside the reporter. If it got out of report_install_step,
    // the test would fail there, and in a real run a broken listener would stop the install.
    InstallProgress p([](const ToolsProgress&) { throw std::runtime_error("page gone"); });
    report_install_step(p, "Checking ffmpeg", 0.3, 0.0);
    EXPECT_EQ(p.step(), "Checking ffmpeg");
}

TEST(FreeSpaceText, RoundsMegabytesAndShowsGigabytesWithOneDecimal)
{
    struct Case {
        std::optional<std::uint64_t> bytes;
        std::string_view text;
    };
    // Units are decimal, and the unit is picked before rounding: 999'999'999 is still below
    // 1'000'000'000, so it stays in megabytes and rounds up to "1000 MB", while one byte more
    // gives "1.0 GB". 734.5 rounds up to 735, and 12.345 is cut to one decimal.
    const Case cases[] = {
        {734'500'000, "735 MB"},
        {999'999'999, "1000 MB"},
        {12'345'678'901, "12.3 GB"},
        {1'000'000'000, "1.0 GB"},
        {0, "0 MB"},
        {std::nullopt, "unknown"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(free_space_text(c.bytes), c.text);
    }
}

AppError http_failure(std::string head, std::string cause)
{
    // The head goes in front of the cause, so the general request message is outermost and the
    // reason, such as a refusal or a timeout, lies below it. A rule that read only the outer text
    // could not tell those reasons apart.
    return box_http_error(std::move(cause)).prepend(ErrorLink{ErrorKind::Http, std::move(head)});
}

TEST(InstallErrorText, PicksTheFirstMatchingRule)
{
    const std::filesystem::path tools = "/home/u/.local/share/kavre/tools";
    const std::string connection =
        "Couldn't download the recording tools: the connection failed or stopped. Check your "
        "internet connection and try again; it picks up from the start of the file that failed.";
    const std::string pip = "Couldn't install streamlink. Check your internet connection and try "
                            "again. If it keeps failing, the log file has the details.";
    const std::string permission =
        "Kavre can't write to its own folder (/home/u/.local/share/kavre/tools). Check that "
        "folder's permissions, then try again.";
    const std::string disk =
        "There isn't enough free disk space to get the recording tools (they need about 500 MB, "
        "735 MB free). Free up some space and try again.";
    // The fallback sentence, for errors that no other rule claims. It quotes the root cause and
    // drops the context around it, as the broken pipe row shows: "unpacking python/bin/x" does not
    // appear in its text.
    auto general = [](std::string_view cause) {
        return "Couldn't get the recording tools: " + std::string(cause) +
               ". Try again; if it keeps failing, the log file has the details.";
    };

    struct Case {
        std::string name;
        AppError error;
        std::string text;
    };
    std::vector<Case> cases;
    cases.push_back(
        {"request failed",
         http_failure("error sending request for url (https://x/y)", "connection refused"),
         connection});
    cases.push_back({"body stalled",
                     http_failure("request or response body error for url (https://x/y)",
                                  "operation timed out"),
                     connection});
    cases.push_back(
        {"checksum", box_text_error("Python download didn't match its checksum; try again later"),
         "Python download didn't match its checksum; try again later. Nothing was installed from "
         "that download."});
    // The outer text alone would match the connection rule, but the checksum found deeper in the
    // chain wins. The sentence still opens with the outermost text, unlike the fallback, which
    // quotes the innermost.
    cases.push_back(
        {"checksum before connection",
         box_text_error("ffmpeg download didn't match its checksum").context("waiting timed out"),
         "waiting timed out. Nothing was installed from that download."});
    cases.push_back({"permission before connection",
                     box_io_error(EACCES).context("unpacking x").context("connection lost"),
                     permission});
    cases.push_back({"disk full by kind", box_io_error(ENOSPC).context("unpacking x"), disk});
    // Pip's failures arrive as plain text without an errno, so a full disk must also be recognised
    // by its wording, and before the pip rule gets a look.
    cases.push_back(
        {"disk full by words", box_formatted_error("pip: No space left on device"), disk});
    cases.push_back({"pip failed",
                     box_formatted_error("pip couldn't install streamlink: ERROR: No matching "
                                         "distribution found for streamlink==8.6.3"),
                     pip});
    cases.push_back({"pip didn't start", box_io_error(ENOENT).context("running pip"), pip});
    // Pip's own text speaks of a failed connect, so the connection sentence is chosen ahead of the
    // pip one.
    cases.push_back({"pip lost its connection",
                     box_formatted_error("pip couldn't install streamlink: ERROR: Could not "
                                         "connect to the package index"),
                     connection});
    // A broken pipe is not pip: "pipe" holds the letters "pip".
    cases.push_back({"broken pipe", box_io_error(EPIPE).context("unpacking python/bin/x"),
                     general("Broken pipe (os error 32)")});
    cases.push_back({"import check", box_text_error("streamlink isn't working"),
                     general("streamlink isn't working")});
    cases.push_back(
        {"not listed",
         box_formatted_error("ffmpeg build ffmpeg-n9.0-latest-linux64-lgpl-9.0.tar.xz not listed"),
         general("ffmpeg build ffmpeg-n9.0-latest-linux64-lgpl-9.0.tar.xz not listed")});
    // This text already tells the user what to do, so it passes through without the fallback's
    // wrapping.
    cases.push_back({"recordings running", box_text_error(kStopRecordingsText),
                     std::string(kStopRecordingsText)});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The free space is given here, so the disk sentence is predictable: 734'500'000 bytes
        // reads "735 MB free". The other sentences ignore it.
        EXPECT_EQ(install_error_text(c.error, tools, 734'500'000), c.text);
    }
}

// The kind is a short label next to the sentence, and nullopt means that no label fits. The rows
// with a request error share nearly the same outer text, so the cause has to decide.
TEST(InstallFailureKind, NamesTheFourKindsTheCardExplains)
{
    struct Case {
        std::string name;
        AppError error;
        std::optional<std::string_view> kind;
    };
    std::vector<Case> cases;
    cases.push_back(
        {"disk full by kind", box_io_error(ENOSPC).context("unpacking x"), "disk full"});
    cases.push_back(
        {"disk full by words", box_formatted_error("pip: No space left on device"), "disk full"});
    cases.push_back({"unresolved name",
                     http_failure("error sending request for url (https://x/y)",
                                  "dns error: Could not resolve host: x"),
                     "name not found"});
    // The text also mentions a failed new connection, so name resolution has to be tested before
    // the broader connection wording.
    cases.push_back({"pip without a name server",
                     box_formatted_error("pip couldn't install streamlink: Failed to establish a "
                                         "new connection: [Errno -3] Temporary failure in name "
                                         "resolution"),
                     "name not found"});
    cases.push_back(
        {"refused connection",
         http_failure("error sending request for url (https://x/y)", "connection refused"),
         "server refused"});
    // A server that answers with an error status counts as refusing, just like a connection that
    // was turned away.
    cases.push_back({"error status",
                     box_http_error("HTTP status server error (503 Service Unavailable) for url "
                                    "(https://x/y)",
                                    503)
                         .context("downloading yt-dlp"),
                     "server refused"});
    cases.push_back({"stalled body",
                     http_failure("request or response body error for url (https://x/y)",
                                  "operation timed out"),
                     "no connection"});
    cases.push_back(
        {"reset", http_failure("error sending request for url (https://x/y)", "connection reset"),
         "no connection"});
    // The permission error underneath rules out a network kind, although the context talks of a
    // lost connection.
    cases.push_back({"permission", box_io_error(EACCES).context("connection lost"), std::nullopt});
    cases.push_back(
        {"checksum", box_text_error("ffmpeg download didn't match its checksum"), std::nullopt});
    cases.push_back({"import check", box_text_error("streamlink isn't working"), std::nullopt});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(install_failure_kind(c.error), c.kind);
    }
}

TEST(InstallErrorText, DiskFullNamesTheRealFreeSpace)
{
    const std::string text =
        install_error_text(box_io_error(ENOSPC), std::filesystem::temp_directory_path());
    EXPECT_TRUE(text.starts_with("There isn't enough free disk space")) << text;
    EXPECT_EQ(text.find("unknown"), std::string::npos) << text;
    // A used-up quota counts as a full disk too. The folder doesn't exist, yet a real figure is
    // expected: "B free" fits both "MB free" and "GB free" but not "unknown free".
    EXPECT_NE(install_error_text(box_io_error(EDQUOT), "/no/such/volume/at/all").find("B free"),
              std::string::npos);
}

} // namespace
} // namespace kavre
