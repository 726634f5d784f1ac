/*
 * Tests fetching the recording tools: downloading to a file with its digest and progress, reading
 * a checksum listing, picking a hash out of it, and choosing the release address. The transfers go
 * to a server inside the test, whose routes shape the answer: slow pieces, a missing or wrong
 * length, a stall, a redirect. The helpers block the test until the coroutine ends, so its results
 * and recorded events can be checked straight afterwards.
 */
#include "tools/tool_download.hpp"

#include "app/process.hpp"
#include "support/local_http_server.hpp"
#include "support/run.hpp"
#include "support/temp_dir.hpp"
#include "tools/sha256.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <vector>

namespace kavre {
namespace {

using namespace std::chrono_literals;
using test::LocalHttpServer;
using test::ServedRequest;
using test::ServedResponse;
using Framing = ServedResponse::Framing;
using SteadyClock = std::chrono::steady_clock;

// One run time for the whole program, never destroyed: the transfer thread may still be
// posting a result into it when a test's task has already ended, and its threads keep the
// per-thread state that OpenSSL gave them until the process ends.
Runtime& runtime()
{
    static auto* rt = new Runtime(2);
    return *rt;
}

// Runs the task to its end; an error value when it didn't end in time.
template <class T> Result<T> run(Task<Result<T>> task, std::chrono::milliseconds limit = 20s)
{
    std::optional<Result<T>> out;
    // The lambda captures nothing and takes the task and `out` as parameters, because a
    // coroutine's frame keeps its parameters but not the lambda's captures. `out` stays empty when
    // the limit passes first, and that becomes the error below.
    test::run_until(
        runtime().executor(),
        [](Task<Result<T>> t, std::optional<Result<T>>& o) -> Task<void> {
            o.emplace(co_await std::move(t));
        }(std::move(task), out),
        limit);
    if (!out)
        return box_text_error("the task didn't end in time");
    return std::move(*out);
}

// The same size always gives the same bytes. Letters step by 7, and every 251 bytes the pattern
// shifts by one more, so it repeats only after 26 * 251 = 6526 bytes. The piece sizes used here
// aren't multiples of that, so a piece lost or out of place changes the digest.
std::string body_of(std::size_t bytes)
{
    std::string s(bytes, '\0');
    for (std::size_t i = 0; i < bytes; ++i)
        s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    return s;
}

// Records every event with the time it came.
struct Events {
    // Guards both vectors, which grow together: at[i] is the arrival time of list[i].
    std::mutex mutex;
    std::vector<ToolsProgress> list;
    std::vector<SteadyClock::time_point> at;

    // The returned reporter points back at this object, which must outlive the download. A
    // temporary Events() in the call's own arguments does, since it lives until the blocking call
    // has returned. `start` and `span` place the step within the whole install: 0.3 and 0.5 make
    // it run from 0.3 to 0.8.
    InstallProgress reporter(std::string step, double start, double span)
    {
        InstallProgress p([this](const ToolsProgress& e) {
            std::lock_guard lock(mutex);
            list.push_back(e);
            at.push_back(SteadyClock::now());
        });
        report_install_step(p, step, start, span);
        std::lock_guard lock(mutex);
        list.clear(); // only the byte events count here
        at.clear();
        return p;
    }
};

// Uses the program's own options with shorter waits. Both lie below the 20 s limit of run(), so a
// dead connection shows up as the client's error and not as a task that didn't end.
HttpClient quick_client(std::chrono::milliseconds idle = 10s)
{
    HttpClientOptions o = tools_http_options();
    o.connect_timeout = 2s;
    o.idle_timeout = idle;
    return HttpClient(o);
}

// Returns the digest of the file. No size cap is passed, so the test of the cap calls
// download_to_file itself.
Result<std::string> download(const std::string& url, const std::filesystem::path& target,
                             InstallProgress progress, HttpClient client = quick_client())
{
    return run(download_to_file(std::move(client), url, target, std::move(progress)));
}

// The body goes out as 48 pieces of 64 KiB, slow enough for several reports to fall due, and the
// file, the digest and each report are then checked against it.
TEST(ToolDownload, StreamsToTheFileHashingAndReportingAtMostEvery150ms)
{
    LocalHttpServer server;
    const std::string body = body_of(3 << 20);
    server.route("GET", "/asset", [&](const ServedRequest&) {
        ServedResponse r = ServedResponse::text(200, body, "application/octet-stream");
        r.piece_size = 64 * 1024;
        r.piece_delay = 25ms; // about 1.2 s in all
        return r;
    });
    test::TempDir dir;
    Events events;
    const auto start = SteadyClock::now();
    auto digest = download(server.url("/asset"), dir / "asset.bin",
                           events.reporter("Downloading ffmpeg", 0.3, 0.5));
    const auto elapsed = SteadyClock::now() - start;
    ASSERT_TRUE(digest.ok()) << digest.error().full_text();
    EXPECT_EQ(*digest, sha256_hex(body));
    EXPECT_EQ(test::read_text(dir / "asset.bin"), body);
    EXPECT_EQ(server.requests().at(0).header("User-Agent"), "Kavre/0.3.0-beta.1");

    const auto& list = events.list;
    ASSERT_GE(list.size(), 4u);
    // At one report per 150 ms, a run of 1.2 s has room for 8, and the closing one comes on top: 9
    // at most.
    ASSERT_LE(list.size(), static_cast<std::size_t>(elapsed / 150ms) + 1);
    // Stops before the last event, which has no successor to compare with and is checked whole at
    // the end.
    for (std::size_t i = 0; i + 1 < list.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(list[i].step, "Downloading ffmpeg");
        EXPECT_EQ(list[i].bytes_total, body.size());
        EXPECT_LT(list[i].bytes_done, list[i + 1].bytes_done);
        // Half the body done would give 0.3 + 0.5 * 0.5 = 0.55.
        EXPECT_DOUBLE_EQ(list[i].overall, 0.3 + 0.5 * static_cast<double>(list[i].bytes_done) /
                                                    static_cast<double>(body.size()));
    }
    // The reports before the last leave the transfer thread at least 150 ms apart; a loaded
    // machine may hand two over together, so their spacing is judged over the whole run, less
    // one late hand-over.
    const std::size_t throttled = list.size() - 1;
    // With 8 events, 7 are throttled: the first and the seventh lie 6 intervals apart, 900 ms, and
    // with the allowance at least 600 ms is asked for.
    EXPECT_GE(events.at[throttled - 1] - events.at[0],
              static_cast<int>(throttled - 1) * 150ms - 300ms);
    EXPECT_EQ(list.back(), (ToolsProgress{"Downloading ffmpeg", 0.8, body.size(), body.size(),
                                          false, std::nullopt}));
}

// The transfer is over before the first 150 ms are up, so no running report falls due, yet the
// step must still arrive at its end, 0.0 + 0.15.
TEST(ToolDownload, AQuickBodyGivesOnlyTheClosingEvent)
{
    LocalHttpServer server;
    const std::string body = body_of(1'000);
    server.route("GET", "/quick",
                 [&](const ServedRequest&) { return ServedResponse::text(200, body); });
    test::TempDir dir;
    Events events;
    ASSERT_TRUE(download(server.url("/quick"), dir / "q", events.reporter("s", 0.0, 0.15)).ok());
    ASSERT_EQ(events.list.size(), 1u);
    EXPECT_EQ(events.list[0], (ToolsProgress{"s", 0.15, 1'000, 1'000, false, std::nullopt}));
}

TEST(ToolDownload, WithoutALengthRunningEventsStayAtTheStart)
{
    LocalHttpServer server;
    const std::string body = body_of(600'000);
    server.route("GET", "/unsized", [&](const ServedRequest&) {
        ServedResponse r = ServedResponse::text(200, body);
        // The end of the body is marked by closing the connection, so no length is announced. The
        // 12 pieces at 60 ms take about 0.7 s, enough for running reports as well as the closing
        // one.
        r.framing = Framing::Close;
        r.piece_size = 50'000;
        r.piece_delay = 60ms;
        return r;
    });
    test::TempDir dir;
    Events events;
    auto digest = download(server.url("/unsized"), dir / "u", events.reporter("s", 0.8, 0.2));
    ASSERT_TRUE(digest.ok()) << digest.error().full_text();
    EXPECT_EQ(*digest, sha256_hex(body));
    ASSERT_GE(events.list.size(), 2u);
    for (std::size_t i = 0; i + 1 < events.list.size(); ++i) {
        // A total of 0 means unknown, and no share can be worked out from it. Only the closing
        // event, once the size is known, carries 600,000 as the total and moves on to 0.8 + 0.2.
        EXPECT_EQ(events.list[i].bytes_total, 0u);
        EXPECT_EQ(events.list[i].overall, 0.8);
    }
    EXPECT_EQ(events.list.back(), (ToolsProgress{"s", 1.0, 600'000, 600'000, false, {}}));
}

TEST(ToolDownload, EmptyAndNoContentBodiesMakeAnEmptyFile)
{
    LocalHttpServer server;
    server.route("GET", "/empty",
                 [](const ServedRequest&) { return ServedResponse::text(200, ""); });
    server.route("GET", "/none",
                 [](const ServedRequest&) { return ServedResponse::text(204, ""); });
    test::TempDir dir;
    for (const char* path : {"/empty", "/none"}) {
        SCOPED_TRACE(path);
        Events events;
        // The older content shows that a successful empty download replaces the file instead of
        // leaving it as it was.
        test::write_text(dir / "t", "older file");
        auto digest = download(server.url(path), dir / "t", events.reporter("s", 0.3, 0.5));
        ASSERT_TRUE(digest.ok()) << digest.error().full_text();
        EXPECT_EQ(*digest, sha256_hex(""));
        EXPECT_EQ(test::read_text(dir / "t"), "");
        ASSERT_EQ(events.list.size(), 1u);
        // With nothing to transfer the closing event stays at the start, 0.3, rather than moving
        // to 0.8.
        EXPECT_EQ(events.list[0], (ToolsProgress{"s", 0.3, 0, 0, false, {}}));
    }
}

// The status is judged before the target is opened: an existing file keeps its content, a new one
// isn't created, and no progress is reported. No route exists for /missing, which the server
// answers with 404.
TEST(ToolDownload, ARefusedRequestNamesTheAddressAndLeavesTheTargetAlone)
{
    LocalHttpServer server;
    server.route("GET", "/broken",
                 [](const ServedRequest&) { return ServedResponse::text(500, "oops"); });
    test::TempDir dir;
    test::write_text(dir / "t", "older file");
    struct Case {
        std::string path;
        std::string cause;
    };
    const Case cases[] = {
        {"/missing", "HTTP status client error (404 Not Found) for url ("},
        {"/broken", "HTTP status server error (500 Internal Server Error) for url ("},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        Events events;
        const std::string url = server.url(c.path);
        auto digest = download(url, dir / "t", events.reporter("s", 0, 0));
        ASSERT_FALSE(digest.ok());
        EXPECT_EQ(digest.error().full_text(), "downloading " + url + ": " + c.cause + url + ")");
        EXPECT_EQ(test::read_text(dir / "t"), "older file");
        EXPECT_TRUE(events.list.empty());
    }
    auto fresh = download(server.url("/missing"), dir / "new", Events().reporter("s", 0, 0));
    EXPECT_FALSE(fresh.ok());
    EXPECT_FALSE(std::filesystem::exists(dir / "new"));
}

TEST(ToolDownload, FollowsTenRedirectsButNotEleven)
{
    LocalHttpServer server;
    for (int i = 0; i < 11; ++i)
        server.route("GET", "/hop/" + std::to_string(i), [&server, i](const ServedRequest&) {
            // `i` is captured by value because the handler runs long after the loop has moved on.
            return ServedResponse::redirect(302, server.url("/hop/" + std::to_string(i + 1)));
        });
    server.route("GET", "/hop/11",
                 [](const ServedRequest&) { return ServedResponse::text(200, "x"); });
    test::TempDir dir;
    // From /hop/1 the hops 1 to 10 each redirect once, which makes ten before /hop/11 answers.
    // Starting at /hop/0 adds the eleventh.
    auto ten = download(server.url("/hop/1"), dir / "a", Events().reporter("s", 0, 0));
    ASSERT_TRUE(ten.ok()) << ten.error().full_text();
    EXPECT_EQ(test::read_text(dir / "a"), "x");

    const std::string url = server.url("/hop/0");
    auto eleven = download(url, dir / "b", Events().reporter("s", 0, 0));
    ASSERT_FALSE(eleven.ok());
    // The error names the address first asked for, not the hop where the client gave up.
    EXPECT_EQ(eleven.error().short_text(), "error following redirect for url (" + url + ")");
}

TEST(ToolDownload, BodyFailuresRemoveThePartialFileAndReadAsConnectionFailures)
{
    LocalHttpServer server;
    const std::string body = body_of(200'000);
    server.route("GET", "/stall", [&](const ServedRequest&) {
        ServedResponse r = ServedResponse::text(200, body);
        // Sends a quarter of the body and then pauses for 5 s, far beyond the 400 ms of idle time
        // this client allows.
        r.stall_after = 50'000;
        r.stall_for = 5s;
        return r;
    });
    server.route("GET", "/short", [&](const ServedRequest&) {
        ServedResponse r = ServedResponse::text(200, body);
        // Announces 201,000 bytes and sends 200,000, so the body ends before its length is
        // reached.
        r.announced_length = body.size() + 1000; // the connection closes early
        return r;
    });
    test::TempDir dir;
    const std::string stall_url = server.url("/stall");
    auto stalled =
        download(stall_url, dir / "stall", Events().reporter("s", 0, 0), quick_client(400ms));
    ASSERT_FALSE(stalled.ok());
    EXPECT_EQ(stalled.error().full_text(),
              "request or response body error for url (" + stall_url + "): operation timed out");
    EXPECT_FALSE(std::filesystem::exists(dir / "stall"));

    auto cut = download(server.url("/short"), dir / "short", Events().reporter("s", 0, 0));
    ASSERT_FALSE(cut.ok());
    EXPECT_TRUE(cut.error().short_text().starts_with("error decoding response body for url ("));
    EXPECT_FALSE(std::filesystem::exists(dir / "short"));
    // The two errors read differently in full, but the user is told the same for both: the
    // connection failed.
    for (const auto* error : {&stalled.error(), &cut.error()})
        EXPECT_TRUE(
            install_error_text(*error, dir.path(), 0)
                .starts_with("Couldn't download the recording tools: the connection failed"));
}

TEST(ToolDownload, ABodyLongerThanAnnouncedHashesOnlyTheAnnouncedBytes)
{
    LocalHttpServer server;
    const std::string body = body_of(10'000);
    server.route("GET", "/long", [&](const ServedRequest&) {
        ServedResponse r = ServedResponse::text(200, body);
        // The handler still hands over all 10,000 bytes; only the announced length is smaller.
        r.announced_length = 6'000;
        return r;
    });
    test::TempDir dir;
    Events events;
    auto digest = download(server.url("/long"), dir / "l", events.reporter("s", 0, 1));
    ASSERT_TRUE(digest.ok()) << digest.error().full_text();
    // The extra bytes never reach the file: the digest differs from the whole body's, and the
    // installer reports a checksum mismatch.
    EXPECT_EQ(*digest, sha256_hex(std::string_view(body).substr(0, 6'000)));
    EXPECT_NE(*digest, sha256_hex(body));
    // Progress counts the bytes taken, not those the server tried to send.
    EXPECT_EQ(events.list.back().bytes_done, 6'000u);
}

// The missing parent folder isn't created for the caller: opening the target fails, and the
// system's error code stays readable in the error chain.
TEST(ToolDownload, AFileThatCantBeCreatedIsAnIoError)
{
    LocalHttpServer server;
    server.route("GET", "/f", [](const ServedRequest&) { return ServedResponse::text(200, "x"); });
    test::TempDir dir;
    auto r = download(server.url("/f"), dir / "no-such-folder" / "f", Events().reporter("s", 0, 0));
    ASSERT_FALSE(r.ok());
    ASSERT_NE(r.error().find(ErrorKind::Io), nullptr);
    EXPECT_EQ(r.error().find(ErrorKind::Io)->os_code, ENOENT);
}

TEST(ToolDownload, AFullDiskEndsTheTransferWithItsError)
{
    LocalHttpServer server;
    const std::string body = body_of(3 << 20);
    server.route("GET", "/big", [&](const ServedRequest&) {
        ServedResponse r = ServedResponse::text(200, body);
        // Twelve pieces with a pause between them keep the transfer going while the writer fails,
        // so the error has to stop a download under way.
        r.piece_size = 256 * 1024;
        r.piece_delay = 10ms;
        return r;
    });
    // Every write to /dev/full fails with ENOSPC: the writer's failure reaches the transfer.
    auto r = download(server.url("/big"), "/dev/full", Events().reporter("s", 0, 0));
    ASSERT_FALSE(r.ok());
    // The system's code has to survive up to here, as the text shown to the user is chosen from
    // it.
    EXPECT_EQ(r.error().os_code(), ENOSPC);
    EXPECT_TRUE(install_error_text(r.error(), "/tmp")
                    .starts_with("There isn't enough free disk space to get the recording tools"));
}

TEST(ToolDownload, AsksForIdentityAndStopsAtTheCapWhateverComes)
{
    // 8 MiB of zeros, gzipped by the real gzip to a few kilobytes, sent as a compressed answer;
    // and a plain body larger than the cap without any length.
    test::TempDir dir;
    test::write_text(dir / "zeros", std::string(8 << 20, '\0'));
    Result<Output> gzip = run_output_blocking(Command("gzip", {"-c", (dir / "zeros").string()}));
    ASSERT_TRUE(gzip.ok() && gzip->status.success());
    const std::string bomb = gzip->out;
    // Makes sure the compressed body is far below the 1 MiB cap. Its refusal below then proves
    // that the cap counts the unpacked bytes, not those sent over the connection.
    ASSERT_LT(bomb.size(), 64u << 10);
    LocalHttpServer server;
    server.route("GET", "/bomb", [&](const ServedRequest&) {
        return ServedResponse::text(200, bomb, "application/octet-stream")
            .header("Content-Encoding", "gzip");
    });
    const std::string plain = body_of(3 << 20);
    server.route("GET", "/plain", [&](const ServedRequest&) {
        ServedResponse r = ServedResponse::text(200, plain, "application/octet-stream");
        // Without a length the size can't be refused up front, so the cap has to take effect while
        // the bytes arrive.
        r.framing = ServedResponse::Framing::Close;
        return r;
    });
    for (const char* path : {"/bomb", "/plain"}) {
        SCOPED_TRACE(path);
        const std::string url = server.url(path);
        const auto target = dir / "staged";
        // Calls download_to_file directly to pass the cap, 1 << 20 bytes, as its last argument.
        auto r = run(
            download_to_file(quick_client(), url, target, Events().reporter("s", 0, 0), 1 << 20));
        ASSERT_FALSE(r.ok());
        EXPECT_NE(r.error().full_text().find("the download from " + url + " is larger than 1 MiB"),
                  std::string::npos)
            << r.error().full_text();
        EXPECT_FALSE(std::filesystem::exists(target)); // the staging file goes on failure
    }
    // The client asks for an unpacked body each time, though the /bomb route shows that a server
    // may ignore that.
    for (const auto& request : server.requests())
        EXPECT_EQ(request.header("Accept-Encoding"), "identity");
}

// The byte FF is never valid in UTF-8 and comes back as the replacement character U+FFFD, the
// bytes EF BF BD. A refused request gives the bare status error, without the "downloading" prefix
// that download_to_file puts before it.
TEST(FetchText, DecodesLossilyAndReportsStatusErrorsAlone)
{
    LocalHttpServer server;
    server.route("GET", "/SHA2-256SUMS", [](const ServedRequest&) {
        return ServedResponse::text(200, "abc  yt-dlp_linux\n\xff\n");
    });
    auto text = run(fetch_text(quick_client(), server.url("/SHA2-256SUMS")));
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(*text, "abc  yt-dlp_linux\n\xEF\xBF\xBD\n");

    const std::string url = server.url("/checksums.sha256");
    auto missing = run(fetch_text(quick_client(), url));
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().full_text(),
              "HTTP status client error (404 Not Found) for url (" + url + ")");
}

TEST(FindListedChecksum, MatchesTheNameExactlyAndLowerCasesTheHash)
{
    struct Case {
        std::string_view name;
        std::string_view listing;
        std::optional<std::string> hash;
    };
    // A line matches when its second word, without leading asterisks, equals the name exactly,
    // case included. Later words are ignored, and both words must stand on one line. The hash
    // comes back in lower case and isn't checked for length, which is why four digits do here.
    const Case cases[] = {
        {"two spaces", "aa11  yt-dlp_linux\n", "aa11"},
        {"tab", "aa11\tyt-dlp_linux\n", "aa11"},
        {"binary mark", "aa11 *yt-dlp_linux\n", "aa11"},
        {"several marks", "aa11 **yt-dlp_linux\n", "aa11"},
        {"upper case hash", "AA11BB  yt-dlp_linux\n", "aa11bb"},
        {"first line wins", "11  yt-dlp_linux\n22  yt-dlp_linux\n", "11"},
        {"crlf", "00  other\r\naa11  yt-dlp_linux\r\n", "aa11"},
        {"no final line feed", "aa11  yt-dlp_linux", "aa11"},
        {"leading white space", "   aa11   yt-dlp_linux   extra\n", "aa11"},
        {"unicode space", "aa11\xE2\x80\x83yt-dlp_linux\n", "aa11"},
        {"name first", "yt-dlp_linux  aa11\n", std::nullopt},
        {"other case", "aa11  YT-DLP_linux\n", std::nullopt},
        {"longer name", "aa11  yt-dlp_linux.zip\n", std::nullopt},
        {"single words", "aa11\nyt-dlp_linux\n", std::nullopt},
        {"empty", "", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(find_listed_checksum(c.listing, "yt-dlp_linux"), c.hash);
    }
}

// Sets an environment variable for one scope.
class EnvVar {
public:
    // A null `value` unsets the variable for the scope. The old value is copied before the change,
    // because the pointer from getenv may not stay valid after it. Only the pointer to `name` is
    // kept, so it has to outlive the object, as a literal does.
    EnvVar(const char* name, const char* value) : name_(name)
    {
        if (const char* old = std::getenv(name))
            old_ = old;
        value ? ::setenv(name, value, 1) : ::unsetenv(name);
    }
    // Puts the old value back, or unsets a variable that wasn't set before. Objects in one scope
    // unwind in reverse order.
    ~EnvVar() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }
    EnvVar(const EnvVar&) = delete;
    EnvVar& operator=(const EnvVar&) = delete;

private:
    const char* name_;
    std::optional<std::string> old_;
};

TEST(ToolsReleaseAddress, TheBaseReplacesSchemeAndHostOnlyInATestCopy)
{
    const std::string github = "https://github.com/yt-dlp/yt-dlp/releases/latest/download/x";
    {
        // This first check counts on the data and configuration folders that test_main.cpp puts in
        // the environment. The base ends in a slash, which must not be doubled before the path.
        EnvVar base("KAVRE_TOOLS_BASE", "http://127.0.0.1:8123/");
        EXPECT_EQ(tools_release_address(github),
                  "http://127.0.0.1:8123/yt-dlp/yt-dlp/releases/latest/download/x");
        // With both folders unset the base is still there but has no effect, so the real address
        // comes back unchanged.
        EnvVar data("KAVRE_DATA_DIR", nullptr);
        EnvVar config("KAVRE_CONFIG_DIR", nullptr);
        EXPECT_EQ(tools_release_address(github), github);
    }
    // The scope's end has restored all three variables; with no base set, the address is left as
    // it is.
    EXPECT_EQ(tools_release_address(github), github);
}

} // namespace
} // namespace kavre
