/*
 * Checks how the archive of a running stream is looked up: the address of a channel's listing, the
 * offset between stream and archive, the text drawn from a failed listing, and the search as a
 * whole. The whole searches are steered through environment variables, which put a scripted yt-dlp
 * or another web address in place of the usual ones. Those overrides must be set before the search
 * starts. Answers are compared by their reason text, and the scripted program's run log shows
 * which runs were made.
 */
#include "cuts/archive_lookup.hpp"

#include "support/archive_site.hpp"
#include "support/log_to_temp.hpp"
#include "support/run_result.hpp"
#include "support/temp_dir.hpp"
#include "support/tools_fixture.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <fstream>

namespace kavre {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs the search on the shared cut runtime and hands back its plain answer, with 120 seconds as
// the limit.
ArchiveLookup lookup(const fs::path& tools, const RecordingInfo& info, Platform site)
{
    return test::run_value(test::cut_runtime().executor(), find_stream_archive(tools, info, site),
                           std::chrono::seconds(120));
}

// A found archive becomes "(found)", so an unexpected success shows as a readable mismatch instead
// of a null pointer being followed.
std::string reason_of(const ArchiveLookup& answer)
{
    const auto* unusable = std::get_if<ArchiveUnusable>(&answer);
    return unusable ? unusable->reason : "(found)";
}

// A fixed instant, 10:00 UTC on 13 December 2026. The records and the served site both use it, so
// their stream starts agree in each run.
UtcTime lookup_stream_start()
{
    return UtcTime{std::chrono::sys_days{std::chrono::year{2026} / 12 / 13}} + 10h;
}

RecordingInfo live_record(std::string platform, std::string channel)
{
    RecordingInfo info;
    info.platform = std::move(platform);
    info.channel = std::move(channel);
    info.stream_started_at = lookup_stream_start();
    info.quality = "best";
    return info;
}

// A yt-dlp that lists `listing` for the channel page and answers every video probe with
// `probe_error` on its error stream and exit status 1; a listing answer of "" fails the listing
// with `probe_error` instead. Every run's arguments are appended to "runs".
class ScriptedYtdlp {
public:
    ScriptedYtdlp(const std::string& listing, const std::string& probe_error)
    {
        test::write_text(dir_ / "listing", listing);
        test::write_text(dir_ / "error", probe_error);
        // The script finds its files through its own path. "$*" joins the arguments into one line
        // per run, so counting newlines in "runs" counts runs. The -s test holds only for a file
        // with content, which is why an empty listing falls through to the error.
        test::write_text(dir_ / "yt-dlp", R"(#!/bin/sh
d=$(dirname "$0")
printf '%s\n' "$*" >> "$d/runs"
case "$*" in
*--flat-playlist*) if [ -s "$d/listing" ]; then cat "$d/listing"; exit 0; fi ;;
esac
cat "$d/error" >&2
exit 1
)");
        ::chmod((dir_ / "yt-dlp").c_str(), 0755);
    }
    [[nodiscard]] std::string runs() const
    {
        // The file appears with the first run, so an empty answer means that yt-dlp was not
        // started.
        return fs::exists(dir_ / "runs") ? test::read_text(dir_ / "runs") : std::string();
    }

private:
    test::TempDir dir_;
    // Must stay below dir_: members are initialised in order of declaration and this one reads
    // dir_'s path. It is also destroyed first, while the folder still exists.
    test::ScopedEnv env_{"KAVRE_YTDLP", (dir_ / "yt-dlp").string()};
};

TEST(ArchiveLookup, ListAddressKeepsTheLoginOneSegment)
{
    // An override inherited from the caller's environment would change the addresses expected
    // below.
    test::ScopedEnv twitch("KAVRE_TWITCH_WEB", std::nullopt);
    test::ScopedEnv kick("KAVRE_KICK_WEB", std::nullopt);
    struct Case {
        Platform site;
        std::string_view login;
        std::optional<std::string> address;
    };
    // Characters that would end the segment are percent-encoded: a slash becomes %2F, a question
    // mark %3F, a hash %23 and a space %20. The dots of "a/../b" may stay, because without bare
    // slashes they no longer form a path step.
    const Case cases[] = {
        {Platform::Twitch, "some_streamer",
         "https://www.twitch.tv/some_streamer/videos?filter=archives&sort=time"},
        {Platform::Kick, "name-1.x", "https://kick.com/name-1.x/videos"},
        {Platform::Twitch, "a/../b?c#d e",
         "https://www.twitch.tv/a%2F..%2Fb%3Fc%23d%20e/videos?filter=archives&sort=time"},
        {Platform::Kick, "-J", "https://kick.com/-J/videos"},
        {Platform::Youtube, "x", std::nullopt},
        {Platform::Rumble, "x", std::nullopt},
        {Platform::Other, "x", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.login);
        EXPECT_EQ(archive_list_address(c.site, c.login), c.address);
    }
    test::ScopedEnv local("KAVRE_KICK_WEB", "http://127.0.0.1:9");
    EXPECT_EQ(archive_list_address(Platform::Kick, "x"), "http://127.0.0.1:9/x/videos");
}

TEST(ArchiveLookup, OffsetIsTruncatedToMillisecondsAndBoundedBelow900Seconds)
{
    const UtcTime s = lookup_stream_start();
    struct Case {
        std::chrono::nanoseconds after;
        std::optional<double> offset;
    };
    // Truncation goes toward zero: -2.000999999 s gives -2.0, where rounding down would give
    // -2.001. The bound is exclusive on both sides, so 899.999 s still has an offset and exactly
    // 900 s has none.
    const Case cases[] = {
        {6s + 1234567ns, 6.001}, {-(2s + 999999ns), -2.0}, {899999ms, 899.999},
        {900s, std::nullopt},    {-900s, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.after.count());
        EXPECT_EQ(archive_offset(s + c.after, s), c.offset);
    }
}

TEST(ArchiveLookup, FailureTextIsTheLastErrorLine)
{
    struct Case {
        std::string_view err, text;
    };
    // The last line with the error mark wins, even with other text after it, and its carriage
    // return is dropped. A byte that isn't UTF-8 becomes the replacement character, the three
    // bytes ef bf bd.
    const Case cases[] = {
        {"WARNING: a\nERROR: first\r\nERROR: second\r\ntrailer\n", "ERROR: second"},
        {"nothing useful\n", "yt-dlp failed"},
        {"", "yt-dlp failed"},
        {"ERROR: bad \xff byte", "ERROR: bad \xef\xbf\xbd byte"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.err);
        EXPECT_EQ(archive_list_failure_text(c.err), c.text);
    }
}

TEST(ArchiveLookup, AnswersWithoutRunningYtdlpWhenNoArchiveCanHelp)
{
    // Needed for its run log: any start of yt-dlp would leave a line there, and the log must be
    // empty at the end.
    ScriptedYtdlp ytdlp("{}", "ERROR: should not run");
    RecordingInfo no_start = live_record("twitch", "x");
    no_start.stream_started_at.reset();
    EXPECT_EQ(reason_of(lookup("/nonexistent", no_start, Platform::Twitch)),
              "Kavre doesn't know when this stream started");
    struct Case {
        Platform site;
        std::string_view reason;
    };
    const Case cases[] = {
        {Platform::Youtube, "YouTube has no archive while live"},
        {Platform::Rumble, "Rumble has no archive while live"},
        {Platform::Other, "this site has no archive while live"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(reason_of(lookup("/nonexistent", live_record("x", "x"), c.site)), c.reason);
    EXPECT_EQ(ytdlp.runs(), "");
}

TEST(ArchiveLookup, SubscriberOnlyArchiveAnswersItsOwnReason)
{
    // Two entries are listed so that the test can tell whether the search stops after the first
    // one's subscriber error. The fragment on the first must be gone before the probe.
    ScriptedYtdlp ytdlp(R"({"entries":[{"url":"https://127.0.0.1:9/videos/1#frag"},
                                         {"url":"https://127.0.0.1:9/videos/2"}]})",
                        "ERROR: [twitch:vod] 1: This video is only available to subscribers");
    test::ScopedEnv web("KAVRE_TWITCH_WEB", "https://127.0.0.1:9");
    EXPECT_EQ(reason_of(lookup("/nonexistent", live_record("twitch", "chan"), Platform::Twitch)),
              "Twitch keeps this archive for subscribers only");
    // The listing's arguments, then one probe of the first entry without its fragment.
    const std::string runs = ytdlp.runs();
    // The text up to the first newline is the first run. The "--" ends the options, so an address
    // can't be read as one.
    EXPECT_EQ(runs.substr(0, runs.find('\n')),
              "--flat-playlist -J --no-warnings --socket-timeout 15 --playlist-items 1:3 -- "
              "https://127.0.0.1:9/chan/videos?filter=archives&sort=time");
    // The newline at the end pins the end of the address; a fragment still attached would break
    // the match.
    EXPECT_NE(runs.find("-- https://127.0.0.1:9/videos/1\n"), std::string::npos) << runs;
    EXPECT_EQ(runs.find("videos/2"), std::string::npos) << runs;
}

TEST(ArchiveLookup, FailedListingIsLoggedRedactedAndExplained)
{
    test::LogToTemp log;
    // The empty listing makes the listing run itself fail with this text. The 404 in it selects
    // the sentence shown to the user, while the log keeps yt-dlp's own line without the token's
    // value.
    ScriptedYtdlp ytdlp("", "WARNING: x\nERROR: Unable to download webpage: HTTP Error 404: Not "
                            "Found (caused by https://kick.example/v?token=secret123)\n");
    test::ScopedEnv web("KAVRE_KICK_WEB", "https://kick.example");
    EXPECT_EQ(reason_of(lookup("/nonexistent", live_record("kick", "chan"), Platform::Kick)),
              "That broadcast or clip isn't available any more. It may have been deleted or "
              "expired.");
    const std::string text = log.text();
    EXPECT_NE(text.find("[warn] archive list: ERROR: Unable to download webpage"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("secret123"), std::string::npos) << text;
}

TEST(ArchiveLookup, FindsTheArchiveOfThisStreamOnBothSites)
{
    test::TempDir dir;
    ASSERT_TRUE(test::make_tools_folder(dir / "tools"));
    test::ArchiveSiteOptions options;
    options.stream_started_at = lookup_stream_start();
    options.archive_secs = 8;
    test::ArchiveSite site(options);
    ASSERT_TRUE(site.ready());
    // No scripted program stands in here; the tools folder made above is handed to the search
    // instead.
    test::ScopedEnv ytdlp("KAVRE_YTDLP", std::nullopt);
    test::ScopedEnv twitch("KAVRE_TWITCH_WEB", site.origin());
    test::ScopedEnv kick("KAVRE_KICK_WEB", site.origin());
    for (Platform p : {Platform::Twitch, Platform::Kick}) {
        SCOPED_TRACE(std::string(platform_key(p)));
        ArchiveLookup answer =
            lookup(dir / "tools", live_record(std::string(platform_key(p)), options.channel), p);
        const auto* found = std::get_if<ArchiveFound>(&answer);
        ASSERT_NE(found, nullptr) << reason_of(answer);
        // The older archive in the listing lies hours away and is passed over.
        EXPECT_EQ(found->video.url, site.archive_url());
        // The site's configured estimate error is part of the expected value: the lookup reports
        // the offset without correcting for it.
        EXPECT_DOUBLE_EQ(found->offset, options.archive_from + options.estimate_error);
    }
}

TEST(ArchiveLookup, ChannelWithoutMatchingArchiveSaysSo)
{
    // Each entry is unusable in its own way: not an object, no url, a url that isn't text, and a
    // url that isn't a web address.
    ScriptedYtdlp ytdlp(
        R"({"entries":[7,{"title":"no url"},{"url":5},{"url":"file:///etc/passwd#x"}]})", "");
    test::ScopedEnv web("KAVRE_KICK_WEB", "https://127.0.0.1:9");
    EXPECT_EQ(reason_of(lookup("/nonexistent", live_record("kick", "chan"), Platform::Kick)),
              "Kick isn't keeping an archive of this stream (the channel may have them turned "
              "off)");
    const std::string runs = ytdlp.runs();
    // One line means one run, the listing; none of the bad entries was probed.
    EXPECT_EQ(std::count(runs.begin(), runs.end(), '\n'), 1) << runs;
}

} // namespace
} // namespace kavre
