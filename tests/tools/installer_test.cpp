/*
 * Runs complete installs and updates against a local HTTP server that serves a small release tree,
 * then checks what they leave behind: events, manifest, files, Python calls and Activity lines.
 * The fixture points the installer at that server and at a temporary data folder through
 * environment variables. Its install() drives the coroutine on a shared runtime and returns the
 * final status, while the sink stores events under a mutex for the test to read afterwards. Tests
 * steer a run by changing the release tree, the tools folder or the recording count beforehand.
 * The last tests check the pinned streamlink list and pip's arguments and error text on their own,
 * without a server.
 */
#include "tools/installer.hpp"

#include "app/activity_events.hpp"
#include "app/process.hpp"
#include "support/installer_fixture.hpp"
#include "support/local_http_server.hpp"
#include "support/run.hpp"
#include "support/temp_dir.hpp"
#include "support/tools_fixture.hpp"
#include "tools/manifest.hpp"
#include "tools/streamlink_install.hpp"
#include "tools/streamlink_pins.hpp"
#include "tools/tool_paths.hpp"

#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>

namespace kavre {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::LocalHttpServer;
using test::ServedRequest;
using test::ServedResponse;

// One run time for the whole program, never destroyed: the transfer thread may still be
// posting a result into it when a test's task has already ended, and its threads keep the
// per-thread state that OpenSSL gave them until the process ends.
Runtime& runtime()
{
    static auto* rt = new Runtime(2);
    return *rt;
}

// One progress event with what the manifest on disk held when it came.
struct Seen {
    ToolsProgress event;
    Manifest manifest;
};

class Installer : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure in SetUp makes gtest skip the test body, so no install runs against a
        // half-built release tree.
        ASSERT_TRUE(releases_.ok());
        server_.serve_folder("/", releases_dir_.path());
    }

    InstallToolsContext context()
    {
        // The callbacks capture the fixture, so a run must have ended before the fixture is
        // destroyed. They are called from the runtime's threads, which is why the counters are
        // atomic and the event list has a mutex.
        InstallToolsContext c;
        c.tools = tools_;
        c.sink = [this](const ToolsProgress& p) {
            std::lock_guard lock(mutex_);
            // Reading the manifest inside the sink ties its state to this very event. That is how
            // a test can tell that a tool was entered before the next step began, which the final
            // manifest could not show.
            seen_.push_back({p, read_tools_manifest(tools_)});
        };
        c.running_recordings = [this] { return recordings_.load(); };
        c.wake_watcher = [this] { ++wakes_; };
        return c;
    }

    // Runs one install to its end and returns its status. Only the events are cleared first, so
    // steps() and last_event() speak of the latest run, while wakes_, requests() and told() add up
    // over the whole test.
    Status install(bool update, std::chrono::milliseconds limit = 60s)
    {
        {
            std::lock_guard lock(mutex_);
            seen_.clear();
        }
        // Starts out as a failure, so a run that exceeds the limit can't pass for a success.
        Status out = box_text_error("the run didn't end in time");
        test::run_until(
            runtime().executor(),
            [](Task<Status> t, Status& o) -> Task<void> {
                // The lambda captures nothing and takes the task as a parameter: parameters are
                // kept in the coroutine frame, whereas captures live in the lambda object, which
                // is a temporary here and may be gone when the coroutine resumes.
                o = co_await std::move(t);
            }(install_tools(update, context()), out),
            limit);
        return out;
    }

    // The step texts in order, each once however many byte events it had.
    std::vector<std::string> steps()
    {
        std::lock_guard lock(mutex_);
        // Only neighbouring repeats are folded: events a, a, b, a give a, b, a. A step that
        // wrongly came back later would therefore still show up.
        std::vector<std::string> out;
        for (const auto& s : seen_)
            if (out.empty() || out.back() != s.event.step)
                out.push_back(s.event.step);
        return out;
    }

    // The result points into seen_, so use it only after the run has ended and before the next
    // install() clears the list.
    const Seen& first_of(std::string_view step)
    {
        std::lock_guard lock(mutex_);
        for (const auto& s : seen_)
            if (s.event.step == step)
                return s;
        ADD_FAILURE() << "no event " << step;
        return seen_.front();
    }

    ToolsProgress last_event()
    {
        std::lock_guard lock(mutex_);
        return seen_.empty() ? ToolsProgress{} : seen_.back().event;
    }

    // Returns the argument lines logged by the installed Python, or an empty list while there is
    // no log. The log lies inside the runtime's folder, so replacing the runtime also starts the
    // log afresh.
    std::vector<std::string> python_calls() const
    {
        const fs::path log = tools_ / "python" / "calls.log";
        std::vector<std::string> out;
        if (!fs::exists(log))
            return out;
        std::string text = test::read_text(log);
        // For "ab\ncd\n" the first newline is at 2, which yields "ab" and moves on to 3; the next
        // is at 5, which yields "cd" and moves on to 6, the end.
        for (std::size_t at = 0; at < text.size();) {
            const std::size_t nl = text.find('\n', at);
            out.push_back(text.substr(at, nl - at));
            at = nl + 1;
        }
        return out;
    }

    std::size_t requests() const { return server_.requests().size(); }

    // The Activity view's lines the runs left, "text: detail".
    static std::vector<std::string> told()
    {
        std::vector<std::string> out;
        for (const ActivityEvent& e : read_activity_events(activity_file()))
            out.push_back(e.text + ": " + e.detail);
        return out;
    }

    static std::string run_program(const fs::path& program, const std::string& arg)
    {
        Result<Output> r = run_output_blocking(Command(program, {arg}), 60s);
        // A program that can't be started and one that exits with an error both give "failed",
        // which then shows up in the comparison of the calling test.
        return r && r->status.success() ? r->out : "failed";
    }

    // The order of these members matters, since they are built from top to bottom: the release
    // tree needs its folder, the base address needs the running server, and the data folder must
    // exist before the variable and the path made from it.
    test::TempDir releases_dir_;
    test::ReleaseTree releases_{releases_dir_.path()};
    LocalHttpServer server_;
    test::ScopedEnv base_{"KAVRE_TOOLS_BASE", server_.url("")};
    // Overrides set on the developer's machine would make the installer skip a tool's step, so
    // they are cleared for these tests.
    test::ScopedEnv no_ffmpeg_{"KAVRE_FFMPEG", std::nullopt};
    test::ScopedEnv no_ffprobe_{"KAVRE_FFPROBE", std::nullopt};
    test::ScopedEnv no_ytdlp_{"KAVRE_YTDLP", std::nullopt};
    test::TempDir data_;
    test::ScopedEnv data_dir_{"KAVRE_DATA_DIR", data_.path().string()};
    fs::path tools_ = data_ / "tools";
    std::mutex mutex_;
    std::vector<Seen> seen_;
    std::atomic<std::size_t> recordings_{0};
    std::atomic<int> wakes_{0};
};

TEST_F(Installer, InstallsEverythingInOrderThenHasNothingToDo)
{
    Status st = install(false);
    ASSERT_TRUE(st.ok()) << st.error().full_text();
    EXPECT_EQ(steps(),
              (std::vector<std::string>{"Downloading Python (for streamlink)", "Unpacking Python",
                                        "Installing streamlink", "Checking ffmpeg",
                                        "Downloading ffmpeg", "Unpacking ffmpeg", "Checking yt-dlp",
                                        "Downloading yt-dlp", "All set"}));
    EXPECT_EQ(last_event(), (ToolsProgress{"All set", 1.0, 0, 0, true, std::nullopt}));
    // The manifest gains each tool as soon as it is in place.
    EXPECT_TRUE(first_of("Installing streamlink").manifest.python.has_value());
    // The event announces the step before its work is done, so the tool's own entry must still be
    // absent while the one before it is present.
    EXPECT_FALSE(first_of("Installing streamlink").manifest.streamlink.has_value());
    EXPECT_EQ(first_of("Checking ffmpeg").manifest.streamlink, "8.6.3");
    EXPECT_FALSE(first_of("Checking ffmpeg").manifest.ffmpeg.has_value());
    EXPECT_TRUE(first_of("Checking yt-dlp").manifest.ffmpeg.has_value());
    EXPECT_FALSE(first_of("Checking yt-dlp").manifest.ytdlp.has_value());
    EXPECT_EQ(first_of("Downloading ffmpeg").event.overall, 0.3);
    EXPECT_EQ(wakes_, 1);
    EXPECT_FALSE(tools_busy());

    const Manifest m = read_tools_manifest(tools_);
    ASSERT_TRUE(m.python && m.ffmpeg && m.ytdlp && m.updated_at);
    // The checksum kept for Python is that of the downloaded archive, not of the unpacked files;
    // the same goes for ffmpeg. yt-dlp is a single program, so there the download and the
    // installed file are the same bytes.
    EXPECT_EQ(*m.python, (PinnedFile{"3.13.18", test::sha256sum(releases_.python_archive())}));
    EXPECT_EQ(*m.ffmpeg, (FfmpegEntry{"ffmpeg-n9.0-latest-linux64-lgpl-9.0.tar.xz",
                                      test::sha256sum(releases_.ffmpeg_archive())}));
    EXPECT_EQ(m.ytdlp->sha256, test::sha256sum(releases_.ytdlp_program()));
    // The manifest stores the version without the newline that the program prints after it.
    EXPECT_EQ(m.ytdlp->version + "\n", run_program("/usr/bin/yt-dlp", "--version"));
    EXPECT_TRUE(tools_status(tools_).ready);
    EXPECT_FALSE(fs::exists(tools_ / ".staging"));
    EXPECT_TRUE(fs::exists(tools_ / "kavre_streamlink.py"));

    // pip installed exactly the pinned list, binaries only.
    EXPECT_EQ(test::read_text(tools_ / "streamlink-requirements.txt"),
              pinned_streamlink_requirements());
    const auto calls = python_calls();
    ASSERT_EQ(calls.size(), 2u);
    // The first call installs and the second proves that the package can be imported. Python's -I
    // keeps the user's own packages and PYTHON variables out of both.
    EXPECT_EQ(calls[0], "-I -m pip install --upgrade --disable-pip-version-check "
                        "--no-warn-script-location --no-input --only-binary=:all: -r " +
                            (tools_ / "streamlink-requirements.txt").string());
    EXPECT_EQ(calls[1], "-I -c import streamlink; print(streamlink.__version__)");
    EXPECT_TRUE(run_program(tools_ / "ffmpeg" / "ffmpeg", "-version").starts_with("ffmpeg"));
    EXPECT_TRUE(run_program(tools_ / "ffmpeg" / "ffprobe", "-version").starts_with("ffprobe"));

    // Everything is in place: no request, only the closing event, a newer updated_at.
    const std::size_t before = requests();
    ASSERT_TRUE(install(false).ok());
    EXPECT_EQ(requests(), before);
    EXPECT_EQ(steps(), std::vector<std::string>{"All set"});
    // Not strictly greater, because two quick runs may get the same time stamp.
    EXPECT_GE(read_tools_manifest(tools_).updated_at, m.updated_at);
    // Still the two calls of the first run: with streamlink in place, neither pip nor the import
    // check is started again.
    EXPECT_EQ(python_calls().size(), 2u);
    EXPECT_FALSE(fs::exists(tools_ / ".staging"));
}

TEST_F(Installer, AnUpdateChecksTheListingsAndUpgradesStreamlink)
{
    ASSERT_TRUE(install(false).ok());
    // Read from the manifest rather than written out, because the version depends on the yt-dlp
    // installed on the test machine.
    const std::string ytdlp = read_tools_manifest(tools_).ytdlp->version;
    std::vector<std::string> lines = {
        "Installed Python: 3.13.18", "Installed streamlink: 8.6.3",
        "Installed ffmpeg: ffmpeg-n9.0-latest-linux64-lgpl-9.0.tar.xz",
        "Installed yt-dlp: " + ytdlp};
    EXPECT_EQ(told(), lines);
    const std::size_t before = requests();
    Status st = install(true);
    ASSERT_TRUE(st.ok()) << st.error().full_text();
    EXPECT_EQ(steps(), (std::vector<std::string>{"Updating streamlink", "Checking ffmpeg",
                                                 "Checking yt-dlp", "All set"}));
    // Python takes no part in an update: the requests are for the ffmpeg and yt-dlp listings, and
    // matching checksums end the matter there.
    EXPECT_EQ(requests(), before + 2); // the two listings, no download
    // Index 2 is the first call of the update, after the two of the install. It names plain
    // streamlink instead of the pinned list, so pip is free to pick a newer version.
    EXPECT_EQ(python_calls().at(2), "-I -m pip install --upgrade --disable-pip-version-check "
                                    "--no-warn-script-location --no-input --only-binary=:all: "
                                    "streamlink");
    EXPECT_EQ(read_tools_manifest(tools_).streamlink, "9.0.0");
    // Only a tool that changed gets a line. ffmpeg and yt-dlp were checked too but stayed as they
    // were.
    lines.emplace_back("Updated streamlink: 9.0.0");
    EXPECT_EQ(told(), lines);

    // A new ffmpeg build is listed: it replaces the old one.
    ASSERT_TRUE(test::write_archive(
        releases_.ffmpeg_archive(), test::ArchiveFormat::TarXz,
        {test::copy_member("n/bin/ffmpeg", "/usr/bin/ffmpeg"),
         test::file_member("n/bin/ffprobe", "#!/bin/sh\necho newer ffprobe\n", 0755)}));
    // The listing must carry the new archive's checksum. The build keeps its file name, so the
    // checksum is the only sign that there is something new to fetch.
    releases_.relist_all();
    ASSERT_TRUE(install(true).ok());
    EXPECT_EQ(steps(), (std::vector<std::string>{"Updating streamlink", "Checking ffmpeg",
                                                 "Downloading ffmpeg", "Unpacking ffmpeg",
                                                 "Checking yt-dlp", "All set"}));
    EXPECT_EQ(run_program(tools_ / "ffmpeg" / "ffprobe", "-version"), "newer ffprobe\n");
    EXPECT_FALSE(fs::exists(tools_ / "ffmpeg.old"));
    lines.emplace_back("Updated ffmpeg: ffmpeg-n9.0-latest-linux64-lgpl-9.0.tar.xz");
    // Streamlink went through pip once more but stayed at 9.0.0, so this run adds the ffmpeg line
    // alone.
    EXPECT_EQ(told(), lines);
}

TEST_F(Installer, AChecksumMismatchInstallsNothingFromThatDownload)
{
    ASSERT_TRUE(install(false).ok());
    const fs::path ffmpeg = tools_ / "ffmpeg" / "ffmpeg";
    const auto before = fs::last_write_time(ffmpeg);
    // Sixty-four hex digits have the form of a real SHA-256. The value differs from the manifest,
    // so the update downloads the archive, and it differs from the archive's own checksum, so the
    // result is rejected.
    releases_.list(releases_.ffmpeg_listing(), ffmpeg_asset_name(), std::string(64, 'a'));

    Status st = install(true);
    ASSERT_FALSE(st.ok());
    const std::string text = "ffmpeg download didn't match its checksum; try again later. Nothing "
                             "was installed from that download.";
    EXPECT_EQ(st.error().full_text(), text);
    // The failure event keeps the overall value of the step that broke, here ffmpeg's start at
    // 0.3, with the byte counts back at zero.
    EXPECT_EQ(last_event(), (ToolsProgress{"Something went wrong", 0.3, 0, 0, true, text}));
    // An unchanged write time shows that the old program was not even replaced by an identical
    // copy.
    EXPECT_EQ(fs::last_write_time(ffmpeg), before);
    EXPECT_TRUE(run_program(ffmpeg, "-version").starts_with("ffmpeg"));
    EXPECT_EQ(read_tools_manifest(tools_).ffmpeg->sha256,
              test::sha256sum(releases_.ffmpeg_archive()));
    EXPECT_EQ(wakes_, 1); // only the first run woke the watcher
    EXPECT_FALSE(tools_busy());
    // Only the last line is compared, because streamlink is upgraded before ffmpeg is checked and
    // leaves a line of its own.
    EXPECT_EQ(told().back(), "Updating the tools failed: " + text);
}

TEST_F(Installer, AFailureMidwayKeepsWhatWasInstalledAndTheNextRunStartsClean)
{
    fs::remove(releases_.ytdlp_program()); // its download will answer 404
    Status st = install(false);
    ASSERT_FALSE(st.ok());
    const std::string url = ytdlp_download_url();
    const std::string text = "Couldn't get the recording tools: HTTP status client error (404 "
                             "Not Found) for url (" +
                             url +
                             "). Try again; if it keeps failing, the log file has the details.";
    // The rejection leads with the kind; the event carries the sentence alone.
    EXPECT_EQ(st.error().full_text(), "server refused: " + text);
    EXPECT_EQ(last_event().error, text);
    EXPECT_EQ(last_event().overall, 0.8);
    const Manifest m = read_tools_manifest(tools_);
    // Entries are written tool by tool, so the three finished ones survive the failure. updated_at
    // stands for a complete run and stays empty.
    EXPECT_TRUE(m.python && m.streamlink && m.ffmpeg);
    EXPECT_FALSE(m.ytdlp || m.updated_at);
    EXPECT_FALSE(fs::exists(tools_ / "yt-dlp"));
    EXPECT_FALSE(fs::exists(tools_ / ".staging")); // cleared after a failure too
    fs::create_directories(tools_ / ".staging");
    // The next run must not trip over or keep files from a staging folder that was never cleared.
    test::write_text(tools_ / ".staging" / "leftover", "x"); // as after a crash

    ASSERT_TRUE(fs::copy_file("/usr/bin/yt-dlp", releases_.ytdlp_program()));
    ASSERT_TRUE(install(false).ok());
    // The run resumes at yt-dlp, since the manifest already vouches for the other tools.
    EXPECT_EQ(steps(),
              (std::vector<std::string>{"Checking yt-dlp", "Downloading yt-dlp", "All set"}));
    EXPECT_FALSE(fs::exists(tools_ / ".staging"));
    EXPECT_TRUE(tools_status(tools_).ready);
}

TEST_F(Installer, ARefusedConnectionRejectsWithItsKind)
{
    // Nothing listens on the discard port of the loopback address.
    test::ScopedEnv closed("KAVRE_TOOLS_BASE", "http://127.0.0.1:9");
    Status st = install(false);
    ASSERT_FALSE(st.ok());
    // The returned status puts the failure kind in front of the sentence, which gives the caller
    // both in one text.
    EXPECT_EQ(st.error().full_text(),
              "server refused: Couldn't download the recording tools: the connection failed or "
              "stopped. Check your internet connection and try again; it picks up from the start "
              "of the file that failed.");
    EXPECT_EQ(last_event().step, "Something went wrong");
    EXPECT_FALSE(tools_busy());
}

TEST_F(Installer, AHostileFfmpegArchiveInstallsNothingAndLeavesNoStaging)
{
    // Listed with its true checksum, so only the unpacker stands in the way: two ffmpeg members
    // and no ffprobe.
    ASSERT_TRUE(test::write_archive(releases_.ffmpeg_archive(), test::ArchiveFormat::TarXz,
                                    {test::file_member("x/bin/ffmpeg", "#!/bin/sh\n", 0777),
                                     test::file_member("y/bin/ffmpeg", "#!/bin/sh\n", 0777)}));
    // Without new listings the archive would already fail on its checksum, and the unpacker would
    // never see it.
    releases_.relist_all();
    Status st = install(false);
    ASSERT_FALSE(st.ok());
    EXPECT_NE(st.error().full_text().find("ffmpeg archive has more than one ffmpeg"),
              std::string::npos)
        << st.error().full_text();
    EXPECT_FALSE(fs::exists(tools_ / "ffmpeg"));
    EXPECT_FALSE(fs::exists(tools_ / ".staging"));
    EXPECT_FALSE(read_tools_manifest(tools_).ffmpeg);
}

TEST_F(Installer, NeverReplacesToolsUnderARunningRecording)
{
    // The count is read through the context's callback when a run asks for it, so changing it
    // between runs is enough to play a recording that starts or stops.
    recordings_ = 1;
    // An update is refused at once, without an event.
    Status update = install(true);
    ASSERT_FALSE(update.ok());
    EXPECT_EQ(update.error().full_text(), "Stop your recordings first, then update the tools");
    // The update is turned away before the reporter is used, in contrast to the first install
    // below, which ends with a failure event.
    EXPECT_TRUE(steps().empty());

    // A first install would swap in the runtime: refused before anything is downloaded.
    Status first = install(false);
    ASSERT_FALSE(first.ok());
    EXPECT_EQ(first.error().full_text(), "Stop your recordings first, then update the tools");
    EXPECT_EQ(last_event(), (ToolsProgress{"Something went wrong", 0.0, 0, 0, true,
                                           "Stop your recordings first, then update the tools"}));
    // The refusal has to come before the first listing is fetched; refusing only at the swap would
    // waste a large download.
    EXPECT_EQ(requests(), 0u);
    EXPECT_FALSE(fs::exists(tools_ / "python"));

    // With everything in place, a run while recording changes nothing and succeeds.
    recordings_ = 0;
    ASSERT_TRUE(install(false).ok());
    // Recordings matter only when something would be replaced. Refusing regardless would make a
    // harmless check fail whenever a recording is running.
    recordings_ = 2;
    EXPECT_TRUE(install(false).ok());
    EXPECT_EQ(steps(), std::vector<std::string>{"All set"});
}

TEST_F(Installer, ASecondRunWhileOneIsBusyIsRefused)
{
    // A server of routes only, whose runtime archive trickles in: the first run stays busy for
    // a while.
    LocalHttpServer slow;
    const fs::path files[] = {releases_.python_listing(), releases_.python_archive(),
                              releases_.ffmpeg_listing(), releases_.ffmpeg_archive(),
                              releases_.ytdlp_listing(),  releases_.ytdlp_program()};
    // The routes repeat the paths that the fixture's folder server uses, so the installer finds
    // the same tree under the other address.
    for (const fs::path& file : files) {
        const std::string body = test::read_text(file);
        const bool trickle = file == releases_.python_archive();
        // The body is captured by value because the handler answers later, when this pass of the
        // loop is long over.
        slow.route("GET", "/" + file.lexically_relative(releases_dir_.path()).string(),
                   [body, trickle](const ServedRequest&) {
                       ServedResponse r = ServedResponse::text(200, body);
                       if (trickle) {
                           // Gives at most four pieces: 1000 bytes make a piece size of 251, so
                           // 251, 251, 251 and 247. Adding one also keeps the size above zero for
                           // a very short body.
                           r.piece_size = body.size() / 4 + 1;
                           r.piece_delay = 300ms;
                       }
                       return r;
                   });
    }
    test::ScopedEnv base("KAVRE_TOOLS_BASE", slow.url(""));
    // Shared between the test and the detached coroutine, so it stays alive for whichever of them
    // ends last, even if a failed assertion leaves the test early.
    struct First {
        std::promise<void> ended;
        Status status = box_text_error("not ended");
    };
    auto first = std::make_shared<First>();
    std::future<void> first_ended = first->ended.get_future();
    asio::co_spawn(
        runtime().executor(),
        [](Task<Status> t, std::shared_ptr<First> f) -> Task<void> {
            // The status must be stored before the promise is set: the wait on the future is what
            // lets the test thread read it without a lock.
            f->status = co_await std::move(t);
            f->ended.set_value();
        }(install_tools(false, context()), first),
        asio::detached);
    // Once the archive is requested, the first run is certainly under way and held up by the slow
    // pieces, so the checks below don't depend on lucky timing.
    ASSERT_TRUE(slow.wait_for_requests(2, 10s)); // the listing, then the archive
    EXPECT_TRUE(tools_busy());

    // This also clears the events while the first run is still adding its own, so this test
    // compares statuses and not steps.
    Status second = install(false);
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error().full_text(), "Already working on it");

    // The wait is needed for more than the result: the first run still uses the fixture's
    // callbacks and the local server, both of which go away with the test.
    ASSERT_EQ(first_ended.wait_for(60s), std::future_status::ready);
    EXPECT_TRUE(first->status.ok()) << first->status.error().full_text();
    EXPECT_FALSE(tools_busy());
}

TEST_F(Installer, MissingListingEntriesAndOverridesAndBrokenYtdlp)
{
    // KAVRE_FFMPEG and KAVRE_FFPROBE pointing at programs: the ffmpeg step is skipped.
    test::ScopedEnv ffmpeg("KAVRE_FFMPEG", "/usr/bin/ffmpeg");
    test::ScopedEnv ffprobe("KAVRE_FFPROBE", "/usr/bin/ffprobe");
    // A yt-dlp that can't be started is recorded with the version "unknown".
    test::write_text(releases_.ytdlp_program(), "not a program");
    releases_.relist_all();
    ASSERT_TRUE(install(false).ok());
    EXPECT_EQ(steps(),
              (std::vector<std::string>{"Downloading Python (for streamlink)", "Unpacking Python",
                                        "Installing streamlink", "Checking yt-dlp",
                                        "Downloading yt-dlp", "All set"}));
    EXPECT_FALSE(fs::exists(tools_ / "ffmpeg"));
    EXPECT_EQ(read_tools_manifest(tools_).ytdlp->version, "unknown");

    // The update's listing lacks the ffmpeg build.
    releases_.list(releases_.ffmpeg_listing(), ffmpeg_asset_name(), "");
    // The two overrides are still set, yet an update looks up the ffmpeg listing all the same and
    // so fails on the absent build.
    Status st = install(true);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().full_text(),
              "Couldn't get the recording tools: ffmpeg build "
              "ffmpeg-n9.0-latest-linux64-lgpl-9.0.tar.xz not listed. Try again; if it keeps "
              "failing, the log file has the details.");
}

TEST_F(Installer, AnOlderRuntimeIsReplacedAndStreamlinkReinstalled)
{
    ASSERT_TRUE(install(false).ok());
    Manifest m = read_tools_manifest(tools_);
    // Only the manifest is changed, while the files on disk remain 3.13.18. The installer judges
    // by the recorded version, so this is enough to make the runtime look old.
    m.python->version = "3.13.17";
    ASSERT_TRUE(write_tools_manifest(tools_, m).ok());
    test::write_text(tools_ / "python" / "stale-file", "from the old runtime");
    ASSERT_TRUE(install(false).ok());
    // Streamlink lives inside the runtime and is lost with it, so it is installed again. ffmpeg
    // and yt-dlp are independent of Python and get no step.
    EXPECT_EQ(steps(),
              (std::vector<std::string>{"Downloading Python (for streamlink)", "Unpacking Python",
                                        "Installing streamlink", "All set"}));
    // Shows that the folder is swapped as a whole; unpacking over the old one would have left this
    // file behind.
    EXPECT_FALSE(fs::exists(tools_ / "python" / "stale-file"));
    EXPECT_EQ(read_tools_manifest(tools_).python->version, "3.13.18");
    EXPECT_EQ(read_tools_manifest(tools_).streamlink, "8.6.3");
}

TEST_F(Installer, PipAndImportFailuresKeepTheManifestEntry)
{
    ASSERT_TRUE(install(false).ok());
    // The Python in the release tree looks for marker files in its own folder: this one makes its
    // pip call fail with the given text, and import-fails further down breaks the import check.
    test::write_text(tools_ / "python" / "pip-fails",
                     "Collecting streamlink\nERROR: No matching distribution found for x\n");
    Status pip = install(true);
    ASSERT_FALSE(pip.ok());
    EXPECT_EQ(pip.error().full_text(),
              "Couldn't install streamlink. Check your internet connection and try again. If it "
              "keeps failing, the log file has the details.");
    // Streamlink's step starts at 0.15, so that is where the failure event stays.
    EXPECT_EQ(last_event().overall, 0.15);
    EXPECT_EQ(read_tools_manifest(tools_).streamlink, "8.6.3");

    fs::remove(tools_ / "python" / "pip-fails");
    test::write_text(tools_ / "python" / "import-fails", "");
    Status import = install(true);
    ASSERT_FALSE(import.ok());
    EXPECT_EQ(import.error().full_text(),
              "Couldn't get the recording tools: streamlink isn't working. Try again; if it keeps "
              "failing, the log file has the details.");
    // Pip had succeeded this time, but the entry is written only after the import check, so the
    // manifest doesn't claim a version that was never seen working.
    EXPECT_EQ(read_tools_manifest(tools_).streamlink, "8.6.3");
}

TEST(StreamlinkPins, TheEmbeddedListIsTheDataFile)
{
    const std::string file =
        test::read_text(fs::path(KAVRE_SOURCE_DIR) / "data" / "streamlink-requirements.txt");
    EXPECT_EQ(pinned_streamlink_requirements(), file);
    EXPECT_TRUE(
        file.starts_with("# streamlink and everything it needs, pinned for this Kavre version.\n"));
    // The leading newline ties the match to the start of a line, so a mention inside a comment
    // doesn't count.
    EXPECT_NE(file.find("\nstreamlink==8.6.3"), std::string::npos);
    // A checkout with Windows line endings would change the data file's bytes, and with them what
    // pip is given.
    EXPECT_EQ(file.find('\r'), std::string::npos);
}

TEST(StreamlinkPins, HashLinesAskForHashChecking)
{
    // A hash named only in a comment must not switch the checking on, because pip would then
    // reject the list for its lines without hashes.
    EXPECT_FALSE(requirements_have_hashes("# pip checks --hash=sha256 lines\n\nattrs==26.1.0\n"));
    // Hashes usually stand on a continuation line of their own, after the backslash, so they must
    // be found there too.
    EXPECT_TRUE(requirements_have_hashes("attrs==26.1.0 \\\n    --hash=sha256:ab\n"));
    const fs::path req = "/t/streamlink-requirements.txt";
    const std::vector<std::string> base = {"-I",
                                           "-m",
                                           "pip",
                                           "install",
                                           "--upgrade",
                                           "--disable-pip-version-check",
                                           "--no-warn-script-location",
                                           "--no-input"};
    auto with = [&](std::vector<std::string> tail) {
        std::vector<std::string> all = base;
        all.insert(all.end(), tail.begin(), tail.end());
        return all;
    };
    EXPECT_EQ(pip_install_args(false, true, req),
              with({"--require-hashes", "--only-binary=:all:", "-r", req.string()}));
    EXPECT_EQ(pip_install_args(false, false, req),
              with({"--only-binary=:all:", "-r", req.string()}));
    // An update ignores the hashes even when the list has them: pip's --require-hashes demands a
    // pinned version and a hash, and plain "streamlink" has neither.
    EXPECT_EQ(pip_install_args(true, true, req), with({"--only-binary=:all:", "streamlink"}));
}

TEST(StreamlinkPins, PipsLastErrorLine)
{
    struct Case {
        std::string_view err, line;
    };
    // One line ending is removed, including its carriage return, and the text after the last
    // remaining newline is returned. So "a\n\n" gives an empty line, while empty input falls back
    // to "unknown error". The byte 0xFF is not valid UTF-8 and becomes U+FFFD, which is EF BF BD
    // in UTF-8.
    const Case cases[] = {
        {"Collecting x\nERROR: no match\n", "ERROR: no match"},
        {"one line without end", "one line without end"},
        {"a\r\nlast\r\n", "last"},
        {"a\n\n", ""},
        {"", "unknown error"},
        {"bad \xff byte\n", "bad \xEF\xBF\xBD byte"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.err);
        EXPECT_EQ(pip_failure_line(c.err), c.line);
    }
}

} // namespace
} // namespace kavre
