// Capture attempts end to end: Debian's streamlink through the wrapper recording a live HLS
// stream on 127.0.0.1 (into a part file, and through the real chunk writer into a rewind
// buffer), and the streamlink stub for the scripted roads.
#include "recorder/capture_attempt.hpp"

#include "app/files.hpp"
#include "recorder/rewind_buffer.hpp"
#include "support/intruders.hpp"
#include "support/log_to_temp.hpp"
#include "support/run.hpp"
#include "support/temp_dir.hpp"
#include "support/tools_fixture.hpp"
#include "tools/tool_paths.hpp"

#include <atomic>
#include <condition_variable>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <mutex>
#include <set>
#include <thread>

namespace kavre {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::StreamlinkKind;

// Handed to run_value with each attempt. It has to stay longer than the waits inside the tests,
// the longest being the 60 s a held write may take below.
constexpr auto kLimit = std::chrono::seconds(90);

// A recording as the recording task sets it up before its first attempt, with a base name
// that streamlink would read as a template.
class AttemptFixture {
public:
    // Without `buffer` the attempt records into the part file; with a number of minutes it records
    // into a rewind buffer. gtest's fatal assertions can't be used in a constructor, so a tools
    // folder that couldn't be made is only remembered, and a test has to assert ok() before it
    // runs anything.
    explicit AttemptFixture(StreamlinkKind kind, std::optional<std::uint32_t> buffer = {},
                            std::string_view name = "Show {title} } 2025")
    {
        ok_ = test::make_tools_folder(dir_ / "tools", kind);
        base_ = dir_ / "rec" / name;
        // ".parts" is added to the path's text: `/` would make a child of the base, and replacing
        // an extension could cut a name that holds a dot.
        fs::create_directories(fs::path(base_.native() + ".parts"));
        auto& info = record_->info;
        info.id = "0d4c7a46-0000-4000-8000-000000000001";
        info.channel = "foo";
        info.quality = "best";
        info.stream_id = "s1";
        info.buffer_minutes = buffer;
        // The part is in the record before the attempt starts. Its index 1 goes with "part001.ts"
        // and with the 1 the tests give buffer_folder_path.
        Part part;
        part.index = 1;
        part.file = part_file();
        info.parts.push_back(part);

        ctx_.id = info.id;
        ctx_.tools_dir = dir_ / "tools";
        ctx_.place.base = base_;
        ctx_.channel = ChannelRef{Platform::Twitch, "foo", "https://www.twitch.tv/foo"};
        ctx_.buffer_minutes = buffer;
        // The record is shared, not copied: what the attempt books is what info() and the stop
        // watcher read.
        ctx_.record = record_;
        // Called from the runtime's side while the test's thread waits in run(), hence the mutex.
        // It holds `this`, so the fixture must outlive the attempt.
        ctx_.recording_sink = [this](const RecordingView& v) {
            std::lock_guard lock(views_mutex_);
            views_.push_back(v);
        };
        ctx_.chat = std::make_shared<ChatControl>();
        ctx_.live_info = std::make_shared<LiveInfoSlot>();
        ctx_.info_writer = std::make_shared<InfoFileWriter>();
        ctx_.logs_dir = dir_ / "logs";
        // 1 << 40 bytes is 1 TiB, far from the 500 MB limit, so a full disk on the test machine
        // can't end an attempt. The test of low space puts its own function here.
        ctx_.free_space = [](const fs::path&) { return std::optional<std::uint64_t>(1ull << 40); };
        ctx_.video_ok = [](Platform) {};
    }

    [[nodiscard]] bool ok() const { return ok_; }
    // Relative to the folder that holds the base, as the record keeps it: "Show {title} }
    // 2025.parts/part001.ts" for the default name. part_path() puts that folder in front again.
    [[nodiscard]] std::string part_file() const
    {
        return base_.filename().string() + ".parts/part001.ts";
    }
    [[nodiscard]] fs::path part_path() const { return base_.parent_path() / part_file(); }
    [[nodiscard]] fs::path log_path() const
    {
        return dir_ / "logs" / ("rec-" + record_->info.id + ".log");
    }
    // The attempt finds its address in this slot, so it has to be set before run(). Another call
    // replaces the address for the next run.
    void address(StreamSource source)
    {
        LiveInfo live;
        live.record_from = std::move(source);
        ctx_.live_info->set(std::move(live));
    }

    // Runs the attempt; `stop_after_secs` of video (when given) fires the stop signal.
    CaptureResult run(std::optional<double> stop_after_secs = {})
    {
        // The lambda captures nothing and takes its values as parameters: a coroutine keeps
        // parameters in its own frame, while captures stay behind in the closure. `ctx_` is copied
        // at this call, so a test has to change timings, writers or paths before run().
        return test::run_value(
            runtime_.executor(),
            [](RecordingContext ctx, std::string part,
               std::optional<double> after) -> Task<CaptureResult> {
                // Spawned first because awaiting the attempt comes back only at its end, and
                // because `ctx` is moved from in that call.
                if (after)
                    spawn_detached(co_await asio::this_coro::executor, "stop when recorded",
                                   stop_when_recorded(ctx.record, ctx.stop, *after));
                co_return co_await run_capture_attempt(std::move(part), std::move(ctx),
                                                       std::nullopt, 1);
            }(ctx_, part_file(), stop_after_secs),
            kLimit);
    }

    // A copy taken inside with_record, so a test can check its fields one by one without holding a
    // reference into the shared record.
    RecordingInfo info() const
    {
        return record_->with_record([](const LiveRecord& r) { return r.info; });
    }

    test::LogToTemp log_;
    test::TempDir dir_;
    fs::path base_;
    std::shared_ptr<LiveRecord> record_ = std::make_shared<LiveRecord>();
    RecordingContext ctx_;
    std::mutex views_mutex_;
    std::vector<RecordingView> views_;
    // Members are destroyed in reverse order, so the runtime goes before the record, the views,
    // their mutex and the folder that its tasks use. Keep it below them.
    Runtime runtime_{2};

private:
    // Takes the record by value so that it lives as long as the polling does. Nothing but enough
    // video ends the loop; an attempt that gets no video is bounded by kLimit in run().
    static Task<void> stop_when_recorded(std::shared_ptr<LiveRecord> record, Signal stop,
                                         double secs)
    {
        // The seconds of the parts are added up, and reaching `secs` exactly is enough: with three
        // chunks of 2 s and 6.0 asked for, the sums 2 and 4 go on and 6 stops.
        while (!record->with_record(
            [secs](const LiveRecord& r) { return total_video_secs(r.info.parts) >= secs; }))
            co_await sleep_for(100ms);
        stop.set();
    }

    bool ok_ = false;
};

// 0x47 is the sync byte that begins each packet of an MPEG transport stream. Only the first byte
// is looked at, and an empty file counts as a failure instead of being indexed.
bool starts_as_transport_stream(const fs::path& file)
{
    const std::string bytes = test::read_text(file);
    return !bytes.empty() && bytes[0] == '\x47';
}

TEST(CaptureAttemptStreamlink, RecordsALiveStreamIntoThePartFileAndStops)
{
    AttemptFixture f(StreamlinkKind::Debian);
    ASSERT_TRUE(f.ok());
    test::LiveHlsStream stream;
    ASSERT_TRUE(stream.start());
    f.address(StreamSource::hls(stream.playlist_url()));

    CaptureResult result = f.run(3.0);
    // The message is evaluated only when the check fails, which is when `end_text` holds a value,
    // so the dereference is valid there. A stop that was asked for leaves no end text.
    EXPECT_FALSE(result.end_text) << *result.end_text;
    EXPECT_FALSE(result.disk_full);
    EXPECT_FALSE(result.hook_error);
    ASSERT_TRUE(result.last_chunk);

    const RecordingInfo info = f.info();
    // "live" is the name in streamlink's own "Opening stream: live (hls)" line, not the "best"
    // that the record asked for.
    EXPECT_EQ(info.quality_actual, "live");
    EXPECT_EQ(info.status, RecordingStatus::Recording);
    EXPECT_GE(info.parts[0].video_secs, 3.0);
    EXPECT_TRUE(info.parts[0].first_pdt);
    EXPECT_EQ(info.sync_clock, "program_date_time");
    EXPECT_TRUE(starts_as_transport_stream(f.part_path()));
    // The name stayed as it is: no "{title}" expanded, no crash on the lone "}".
    EXPECT_EQ(fs::directory_iterator(f.part_path().parent_path())->path(), f.part_path());
    EXPECT_EQ(f.record_->note, "Stopping…");

    const std::string log = test::read_text(f.log_path());
    EXPECT_NE(log.find(" part001 [cli][info] Opening stream: live (hls)"), std::string::npos);
    // Lines with this mark are the wrapper's events for the app; they are taken out before the log
    // is written.
    EXPECT_EQ(log.find("@@KAVRE"), std::string::npos);
    const std::string app_log = f.log_.text();
    EXPECT_NE(app_log.find("foo: part 1: streamlink pid "), std::string::npos);
    // Exit status 0 shows that streamlink ended by itself after the stop; one ended by force would
    // show a signal, as in the stubborn stub's test.
    EXPECT_NE(app_log.find("foo: part 1: streamlink exited exit status: 0"), std::string::npos)
        << app_log;
    EXPECT_TRUE(fs::exists(fs::path(f.base_.native() + ".json")));
    ASSERT_FALSE(f.views_.empty());
    EXPECT_EQ(f.views_.front().bytes, 0u); // the first tick comes before any video
}

TEST(CaptureAttemptStreamlink, RecordsIntoTheRewindBufferThroughTheChunkWriter)
{
    // ffmpeg reads "%" in its file pattern, streamlink "{" and "}" in its output.
    AttemptFixture f(StreamlinkKind::Debian, 5, "Show {title} } 100%d");
    ASSERT_TRUE(f.ok());
    test::LiveHlsStream stream;
    ASSERT_TRUE(stream.start());
    f.address(StreamSource::hls(stream.playlist_url()));

    CaptureResult result = f.run(4.0);
    EXPECT_FALSE(result.end_text) << *result.end_text;

    auto segments = list_buffer_segments(buffer_folder_path(f.base_, 1));
    ASSERT_FALSE(segments.empty());
    EXPECT_TRUE(starts_as_transport_stream(segments.front().path));
    // With a buffer the video goes into segments in the buffer's folder, so no file may appear at
    // the part's name.
    EXPECT_FALSE(fs::exists(f.part_path()));
    const RecordingInfo info = f.info();
    EXPECT_EQ(info.quality_actual, "live");
    EXPECT_TRUE(f.record_->buffer_reach_secs);
    const std::string app_log = f.log_.text();
    EXPECT_NE(app_log.find("foo: part 1: chunk writer exited exit status: 0"), std::string::npos)
        << app_log;
    // streamlink logs to its error stream with --stdout; the recording's log has it.
    EXPECT_NE(test::read_text(f.log_path()).find("Opening stream: live (hls)"), std::string::npos);
}

TEST(CaptureAttemptStreamlink, TheChunkWriterWritesOnlyIntoAFolderTheAttemptMade)
{
    // A link at the attempt's folder's name that leads outside, or a folder there whose segment
    // names are links to an outside file: the segments go into a new folder of the attempt's own.
    struct Case {
        std::string_view what;
        bool folder_of_links;
    };
    constexpr Case kCases[] = {{"a link to an outside folder", false},
                               {"a folder of links to an outside file", true}};
    test::LiveHlsStream stream;
    ASSERT_TRUE(stream.start());
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        AttemptFixture f(StreamlinkKind::Debian, 5);
        ASSERT_TRUE(f.ok());
        f.address(StreamSource::hls(stream.playlist_url()));
        // The name the attempt will pick for part 1, taken before the run so that the link or
        // folder already stands there.
        const fs::path folder = buffer_folder_path(f.base_, 1);
        const fs::path outside = f.dir_ / "outside";
        fs::create_directories(outside);
        const fs::path outside_file = outside / "diary.txt";
        test::write_text(outside_file, "outside file, keep\n");
        if (c.folder_of_links) {
            fs::create_directories(folder);
            // seg000000.ts to seg000004.ts, the names the first segments would get. Opened for
            // writing through these links, they would overwrite the outside file.
            for (int n = 0; n < 5; ++n)
                fs::create_symlink(outside_file, folder / fmt::format("seg{:06}.ts", n));
        } else {
            fs::create_symlink(outside, folder);
        }

        CaptureResult result = f.run(4.0);
        EXPECT_FALSE(result.end_text) << *result.end_text;

        EXPECT_EQ(test::read_text(outside_file), "outside file, keep\n");
        // One entry is diary.txt alone. Segments written through the folder link would add to this
        // count while leaving the file's text as it was, so both are checked.
        EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1);
        // symlink_status looks at the name itself. A plain is_directory(folder) would follow a
        // link that was still there and pass.
        EXPECT_TRUE(fs::is_directory(fs::symlink_status(folder)));
        auto segments = list_buffer_segments(folder);
        ASSERT_FALSE(segments.empty());
        EXPECT_TRUE(starts_as_transport_stream(segments.front().path));
    }
}

// The stub writes the arguments it got to its output, so the part file shows them one to a line.
// The order counts: "--" ends the options, so the address after it can't be read as one.
TEST(CaptureAttemptStub, HandsStreamlinkItsArgumentsSafely)
{
    AttemptFixture f(StreamlinkKind::Stub);
    ASSERT_TRUE(f.ok());
    f.address(StreamSource::page("https://stub.test/args"));
    // streamlink reads an argument that starts with "@" as the name of a file of arguments. The
    // attempt has to fall back to "best", which is the last entry expected below, and say so in
    // the app's log.
    f.record_->with_record([](LiveRecord& r) { r.info.quality = "@/etc/passwd"; });
    CaptureResult result = f.run();
    EXPECT_EQ(result.end_text, "stream_ended");
    std::vector<std::string> expected{"--loglevel",
                                      "info",
                                      "--stream-timeout",
                                      "30",
                                      "--stream-segment-attempts",
                                      "5",
                                      "--hls-playlist-reload-attempts",
                                      "5",
                                      "--ffmpeg-ffmpeg",
                                      ffmpeg_path(f.ctx_.tools_dir).string(),
                                      "--stdout",
                                      "--",
                                      "https://stub.test/args",
                                      "best"};
    // The whole text is compared, so an added, missing or reordered argument fails the test too.
    std::string text;
    for (const auto& a : expected)
        text += a + "\n";
    EXPECT_EQ(test::read_text(f.part_path()), text);
    EXPECT_NE(f.log_.text().find("can't be handed to streamlink safely; using best"),
              std::string::npos);
}

TEST(CaptureAttemptStub, ThePartIsAFileOfItsOwn)
{
    // streamlink writes to the part the attempt made and handed over: whatever stood at the
    // part's name is cleared, never written through.
    for (const auto& c : test::intruders()) {
        SCOPED_TRACE(c.name);
        AttemptFixture f(StreamlinkKind::Stub);
        ASSERT_TRUE(f.ok());
        f.address(StreamSource::page("https://stub.test/args"));
        // Put in place before the run, so that the attempt meets it when it makes its part.
        test::IntruderAt intruder(f.part_path(), c.kind, f.part_path().parent_path().parent_path());
        CaptureResult result = f.run();
        EXPECT_EQ(result.end_text, "stream_ended");
        EXPECT_TRUE(intruder.left_alone());
        // Looked at before the text is read: through a link that was left in place, the read would
        // tell about another file. A failure skips to the next intruder, where an ASSERT would end
        // the whole test.
        if (const auto own = test::is_own_regular_file(f.part_path()); !own) {
            ADD_FAILURE() << own.message();
            continue;
        }
        EXPECT_NE(test::read_text(f.part_path()).find("https://stub.test/args\n"),
                  std::string::npos);
    }
}

// No stop is asked for here, so the end text tells why streamlink ended: "stream_ended" when it
// reported no error, else the error line, with the address's query cut to "?***".
TEST(CaptureAttemptStub, EndTextsOfAttemptsThatEndByThemselves)
{
    struct Case {
        const char* scenario;
        std::optional<std::string> end_text;
    };
    const Case cases[] = {
        {"early", "stream_ended"},
        {"errors", "error: Could not open stream HLSStream(https://cdn.test/v.m3u8?***)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scenario);
        AttemptFixture f(StreamlinkKind::Stub);
        ASSERT_TRUE(f.ok());
        f.address(StreamSource::page(std::string("https://stub.test/") + c.scenario));
        CaptureResult result = f.run();
        EXPECT_EQ(result.end_text, c.end_text);
        // The log on disk must be as redacted as the end text, which is checked separately above.
        EXPECT_EQ(test::read_text(f.log_path()).find("SECRET"), std::string::npos);
    }
}

// The counterpart of the test above: error lines came here as well, but the stop was asked for, so
// none of them becomes the end text. They still reach the log, with the query hidden.
TEST(CaptureAttemptStub, AStoppedAttemptEndsWithoutAnEndTextAfterErrorLines)
{
    AttemptFixture f(StreamlinkKind::Stub);
    ASSERT_TRUE(f.ok());
    f.address(StreamSource::page("https://stub.test/complains"));
    CaptureResult result = f.run(6.0);
    EXPECT_FALSE(result.end_text);
    EXPECT_NE(
        test::read_text(f.log_path()).find("Failed to fetch segment 4: https://cdn.test/4.ts?***"),
        std::string::npos);
}

TEST(CaptureAttemptStub, AnnouncedAdBreakAndItsChunks)
{
    AttemptFixture f(StreamlinkKind::Stub);
    ASSERT_TRUE(f.ok());
    f.address(StreamSource::page("https://stub.test/ads"));
    CaptureResult result = f.run(6.0);
    EXPECT_FALSE(result.end_text);
    const RecordingInfo info = f.info();
    // One break with three figures: 30 s announced, 4 s of ad chunks seen, and its place at 4 s of
    // recorded video. The part ends at 6 s, so the ad's seconds aren't counted as video; with them
    // it would hold at least 4 + 4 = 8.
    ASSERT_EQ(info.ad_breaks.size(), 1u);
    EXPECT_EQ(info.ad_breaks[0].announced_secs, 30.0);
    EXPECT_EQ(info.ad_breaks[0].secs, 4.0);
    EXPECT_EQ(info.ad_breaks[0].video_secs, 4.0);
    EXPECT_EQ(info.parts[0].video_secs, 6.0);
    EXPECT_EQ(info.quality_actual, "best");
}

TEST(CaptureAttemptStub, LinesAreHandledWhileTheInformationFileIsBeingWritten)
{
    // A disk that takes its time with the information file (the save of the first tick) must
    // not hold up streamlink's lines: each is handled as it is read.
    AttemptFixture f(StreamlinkKind::Stub);
    ASSERT_TRUE(f.ok());
    f.address(StreamSource::page("https://stub.test/record"));
    // `released` and `writes` are shared by the writer and the watcher thread, and are read and
    // changed only under `mutex`.
    struct Disk {
        std::mutex mutex;
        std::condition_variable changed;
        bool released = false;
        int writes = 0;
    };
    auto disk = std::make_shared<Disk>();
    f.ctx_.info_writer = std::make_shared<InfoFileWriter>(
        [disk](const fs::path& path, const std::string& text, SaveKind) {
            // The wait gives the mutex up, so the watcher can take it meanwhile. After the
            // release, later writes find `released` set and pass at once; the 60 s keep a broken
            // test from hanging.
            std::unique_lock lock(disk->mutex);
            ++disk->writes;
            disk->changed.wait_for(lock, 60s, [&] { return disk->released; });
            return write_file_atomically_unsynced(path, text);
        });
    // A thread of its own, as run() blocks this one until the attempt ends, and the attempt is
    // held up by the write. The watcher's 30 s are shorter than the writer's 60 s, so it gives its
    // verdict while the first write is still held.
    std::thread watcher([&] {
        // The stub's three chunks of 2 s, while the first write still waits.
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        bool handled = false;
        while (!handled && std::chrono::steady_clock::now() < deadline) {
            handled = f.record_->with_record([](const LiveRecord& r) {
                return r.info.quality_actual == "best" && total_video_secs(r.info.parts) >= 6.0;
            });
            if (!handled) {
                // Serves as a pause of 20 ms between two looks. Waking early does no harm, since
                // the loop checks the record again.
                std::unique_lock lock(disk->mutex);
                disk->changed.wait_for(lock, 20ms);
            }
        }
        // The checks are EXPECTs because the release must be reached even when they fail. `writes`
        // is read under the mutex before the release, so 1 means that the lines were handled
        // during the first write.
        std::lock_guard lock(disk->mutex);
        EXPECT_TRUE(handled) << "the lines waited for the write";
        EXPECT_EQ(disk->writes, 1);
        disk->released = true;
        disk->changed.notify_all();
    });
    CaptureResult result = f.run(6.0);
    // Joined before the results are read and before `f` and `disk` go, as the thread uses both;
    // destroying a thread that wasn't joined ends the program.
    watcher.join();
    EXPECT_FALSE(result.end_text);
    EXPECT_EQ(f.info().parts[0].video_secs, 6.0);
}

TEST(CaptureAttemptStub, AStreamlinkThatIgnoresStopIsEndedByForce)
{
    AttemptFixture f(StreamlinkKind::Stub);
    ASSERT_TRUE(f.ok());
    // Shortens the wait between asking streamlink to stop and ending it by force.
    f.ctx_.timings.kill_after = 500ms;
    f.address(StreamSource::page("https://stub.test/stubborn"));
    CaptureResult result = f.run(1.0);
    EXPECT_FALSE(result.end_text);
    const std::string log = f.log_.text();
    EXPECT_NE(log.find("foo: part 1: streamlink didn't stop in time; ending it"),
              std::string::npos);
    // Signal 9 is SIGKILL, which a process can't catch or ignore.
    EXPECT_NE(log.find("streamlink exited signal: 9"), std::string::npos) << log;
}

TEST(CaptureAttemptStub, AChunkWriterThatDoesntFinishIsEndedByForce)
{
    AttemptFixture f(StreamlinkKind::Stub, 5);
    ASSERT_TRUE(f.ok());
    // A chunk writer that never reads its input and never ends.
    const fs::path fake = f.dir_ / "fake-ffmpeg";
    // `exec` puts sleep in the shell's place, so the process that is ended is the sleep itself and
    // no child is left behind.
    test::write_text(fake, "#!/bin/sh\nexec sleep 100\n");
    fs::permissions(fake, fs::perms::owner_all);
    // Set before run(), so that the attempt starts the fake as its chunk writer, and held until
    // the test ends.
    test::ScopedEnv ffmpeg("KAVRE_FFMPEG", fake.string());
    f.ctx_.timings.writer_grace = 300ms;
    f.address(StreamSource::page("https://stub.test/record"));
    CaptureResult result = f.run(6.0);
    EXPECT_FALSE(result.end_text);
    EXPECT_NE(f.log_.text().find("foo: part 1: chunk writer didn't finish; ending it"),
              std::string::npos);
    // The fake writes nothing, so the folder must come from the attempt itself.
    EXPECT_TRUE(fs::is_directory(buffer_folder_path(f.base_, 1)));
}

TEST(CaptureAttemptStub, LowFreeSpaceStopsTheAttempt)
{
    // Both sides of the limit: with 499'999'999 bytes the attempt stops by itself, while exactly
    // 500'000'000 is still enough.
    for (std::uint64_t free : {499'999'999ull, 500'000'000ull}) {
        SCOPED_TRACE(free);
        AttemptFixture f(StreamlinkKind::Stub);
        ASSERT_TRUE(f.ok());
        f.ctx_.free_space = [free](const fs::path&) { return std::optional(free); };
        // The free space is looked at on a tick, so a short one brings the stop soon.
        f.ctx_.timings.tick = 200ms;
        // The running figures are progress saves; the notes of a stop are lasting ones.
        auto kinds = std::make_shared<std::pair<std::mutex, std::set<SaveKind>>>();
        f.ctx_.info_writer = std::make_shared<InfoFileWriter>(
            [kinds](const fs::path& path, const std::string& text, SaveKind kind) {
                std::lock_guard lock(kinds->first);
                kinds->second.insert(kind);
                return write_file_atomically_unsynced(path, text);
            });
        f.address(StreamSource::page("https://stub.test/record"));
        const bool low = free < kMinCaptureFreeBytes;
        // On a low disk no stop watcher is started: the attempt has to end by itself. With enough
        // space it is stopped at 6 s, as elsewhere.
        CaptureResult result = f.run(low ? std::nullopt : std::optional(6.0));
        // A low disk's note comes with a tick, the only lasting save when nothing asks to stop.
        EXPECT_TRUE(kinds->second.contains(SaveKind::Lasting));
        if (!low) {
            EXPECT_TRUE(kinds->second.contains(SaveKind::Progress));
        }
        EXPECT_FALSE(result.end_text);
        EXPECT_EQ(result.disk_full, low);
        // The tick that stops publishes the note (a chunk handled later may clear it).
        const std::string note = low ? "Your disk is almost full, stopping…" : "Stopping…";
        EXPECT_TRUE(std::any_of(f.views_.begin(), f.views_.end(),
                                [&](const RecordingView& v) { return v.note == note; }));
        EXPECT_EQ(f.log_.text().find("free space below 500 MB; stopping") != std::string::npos,
                  low);
    }
}

TEST(CaptureAttemptStub, TicksShowTheirFiguresMoreOftenThanTheyWriteThem)
{
    AttemptFixture f(StreamlinkKind::Stub);
    ASSERT_TRUE(f.ok());
    f.ctx_.timings.tick = 20ms;
    // Far longer than the test runs, so a second progress save can't fall due, however many ticks
    // of 20 ms there are.
    f.ctx_.timings.progress_write = 1h;
    auto progress_writes = std::make_shared<std::atomic<int>>(0);
    f.ctx_.info_writer = std::make_shared<InfoFileWriter>(
        [progress_writes](const fs::path& path, const std::string& text, SaveKind kind) {
            if (kind == SaveKind::Progress)
                ++*progress_writes;
            return write_file_atomically_unsynced(path, text);
        });
    f.address(StreamSource::page("https://stub.test/record"));
    CaptureResult result = f.run(6.0);
    EXPECT_FALSE(result.end_text);
    // Every tick shows the figures; only the first writes them.
    EXPECT_EQ(*progress_writes, 1);
    std::lock_guard lock(f.views_mutex_);
    EXPECT_GE(f.views_.size(), 3u);
}

// One fixture serves each case, since a refused address leaves nothing behind that could disturb
// the next.
TEST(CaptureAttemptStub, AddressesThatCantBeUsedStartNothing)
{
    AttemptFixture f(StreamlinkKind::Stub);
    ASSERT_TRUE(f.ok());
    struct Case {
        StreamSource source;
        std::string text;
    };
    const Case cases[] = {
        {StreamSource{}, "error: no stream address"},
        {StreamSource::hls("https://x.test/a b.m3u8"),
         "error: the stream address can't be used safely"},
        {StreamSource::page("--output=/tmp/x"), "error: the stream address can't be used safely"},
    };
    for (const auto& c : cases) {
        f.address(c.source);
        EXPECT_EQ(f.run().end_text, c.text);
    }
    // A usable address again, so the relative base is the only reason left to refuse. `f.base_`
    // stays as it was, so only the context's copy is relative.
    f.address(StreamSource::page("https://stub.test/record"));
    f.ctx_.place.base = "relative/rec";
    EXPECT_EQ(f.run().end_text, "error: the recording's folder isn't a full path");
    // Checked once after the refusals: no run got as far as opening the recording's log.
    EXPECT_FALSE(fs::exists(f.log_path()));
}

} // namespace
} // namespace kavre
