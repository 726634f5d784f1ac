/*
 * Builds a tools folder from the system's programs and runs a live HLS stream for tests. The
 * folder comes together in steps that each fail the test and stop the build when they go wrong.
 * For the stream, ffmpeg writes segments into a temporary folder that a local server hands out,
 * while a detached coroutine reads ffmpeg's log and counts the segments opened. The test's thread
 * waits on that count, shared under a mutex, to know when the playlist is long enough.
 */
#include "support/tools_fixture.hpp"

#include "app/time.hpp"
#include "support/local_http_server.hpp"
#include "support/run.hpp"
#include "support/temp_dir.hpp"
#include "tools/manifest.hpp"
#include "tools/tool_paths.hpp"
#include "tools/wrapper_script.hpp"

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>

namespace kavre::test {

namespace fs = std::filesystem;

namespace {

// Runs a short command of the fixture; fails the test with its output when it doesn't succeed.
std::optional<std::string> run_step(Command cmd, std::string_view what)
{
    // With no input to read, a step can't sit waiting on the terminal of whoever runs the tests.
    cmd.in = Stdio::Null;
    auto out = run_output_blocking(std::move(cmd), std::chrono::seconds(60));
    if (!out) {
        ADD_FAILURE() << what << ": " << out.error().full_text();
        return std::nullopt;
    }
    if (!out->status.success()) {
        ADD_FAILURE() << what << ": " << out->status.describe() << "\n" << out->err;
        return std::nullopt;
    }
    return std::move(out->out);
}

// An existing `link_path` is an error, so the tools folder must start out without these links. A
// folder that couldn't be created shows up as the failure of the link itself, since the second
// call sets `ec` anew.
bool link(const fs::path& target, const fs::path& link_path)
{
    std::error_code ec;
    fs::create_directories(link_path.parent_path(), ec);
    fs::create_symlink(target, link_path, ec);
    if (ec)
        ADD_FAILURE() << "linking " << link_path << ": " << ec.message();
    return !ec;
}

// Merges into a folder that already exists, replacing files of the same name. Only the last folder
// of `to` is created, so its parent must be there: here the venv's site-packages.
bool copy_tree(const fs::path& from, const fs::path& to)
{
    std::error_code ec;
    fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::overwrite_existing, ec);
    if (ec)
        ADD_FAILURE() << "copying " << from << ": " << ec.message();
    return !ec;
}

// Puts streamlink into the venv's site-packages; gives its version text.
std::optional<std::string> add_streamlink(const fs::path& site, StreamlinkKind kind)
{
    const fs::path stub = tools_test_data() / "streamlink_stub";
    switch (kind) {
    case StreamlinkKind::Debian: {
        // Linked in rather than seen through the system packages alone, so that the package
        // marker is where the program looks for it.
        auto where = run_step(
            Command(debian_tool("python3"), {"-c", "import os, streamlink, streamlink_cli; "
                                                   "print(streamlink.__version__); "
                                                   "print(os.path.dirname(streamlink.__file__))"}),
            "Debian's streamlink (apt-get install streamlink)");
        if (!where)
            return std::nullopt;
        // The script prints two lines, the version and then the package's folder. The folder loses
        // its line end below, which would otherwise become part of the link's target.
        auto newline = where->find('\n');
        std::string version = where->substr(0, newline);
        std::string folder = where->substr(newline + 1);
        while (!folder.empty() && (folder.back() == '\n' || folder.back() == '\r'))
            folder.pop_back();
        if (!link(folder, site / "streamlink"))
            return std::nullopt;
        return version;
    }
    case StreamlinkKind::Stub:
        if (!copy_tree(stub / "streamlink", site / "streamlink") ||
            !copy_tree(stub / "streamlink_cli", site / "streamlink_cli"))
            return std::nullopt;
        return "6.99.0+stub";
    case StreamlinkKind::Bare:
        // The command line is the stub's, but the package it imports from holds nothing except a
        // version, so importing any submodule of streamlink fails.
        if (!copy_tree(stub / "streamlink_cli", site / "streamlink_cli"))
            return std::nullopt;
        write_text(site / "streamlink" / "__init__.py", "__version__ = \"0.0.0+bare\"\n");
        return "0.0.0+bare";
    }
    return std::nullopt;
}

} // namespace

fs::path tools_test_data()
{
    return fs::path(KAVRE_TEST_DATA_DIR) / "tools";
}

// Gives the path even when the program is missing, so a caller that goes on to run it adds a
// second failure after this one.
fs::path debian_tool(std::string_view name)
{
    fs::path path = fs::path("/usr/bin") / name;
    if (!fs::exists(path))
        ADD_FAILURE() << path << " is missing: scripts/install-deps installs the tools the tests "
                      << "run (ffmpeg, streamlink, yt-dlp, python3-venv)";
    return path;
}

// The order matters: the venv creates the lib folder that python_lib_dir looks for, streamlink
// goes into that folder's site-packages, and the manifest records the version that step returned.
// The first failure returns false and leaves what was already made in place.
bool make_tools_folder(const fs::path& tools, StreamlinkKind kind)
{
    std::vector<std::string> venv_args = {"-m", "venv", "--without-pip"};
    // Debian's streamlink needs the other Python packages of the system. The other two kinds leave
    // this out, so that Debian's streamlink can't be found in place of theirs.
    if (kind == StreamlinkKind::Debian)
        venv_args.emplace_back("--system-site-packages");
    venv_args.push_back((tools / "python").string());
    if (!run_step(Command(debian_tool("python3"), std::move(venv_args)),
                  "making a venv (apt-get install python3-venv)"))
        return false;
    auto lib = python_lib_dir(tools);
    if (!lib) {
        ADD_FAILURE() << "the venv has no lib/python3.MINOR folder";
        return false;
    }
    // The standard library stays with the system interpreter; the marker stands in for it.
    write_text(*lib / "encodings" / "__init__.py", "");
    auto streamlink_version = add_streamlink(*lib / "site-packages", kind);
    if (!streamlink_version)
        return false;

    if (!link(debian_tool("ffmpeg"), tools / "ffmpeg" / "ffmpeg") ||
        !link(debian_tool("ffprobe"), tools / "ffmpeg" / "ffprobe") ||
        !link(debian_tool("yt-dlp"), tools / "yt-dlp"))
        return false;

    const std::string zeros(64, '0');
    Manifest manifest;
    manifest.python = PinnedFile{"debian", zeros};
    manifest.streamlink = *streamlink_version;
    manifest.ffmpeg = FfmpegEntry{"debian", zeros};
    manifest.ytdlp = YtdlpEntry{"debian", zeros};
    manifest.updated_at = utc_now();
    if (auto st = write_tools_manifest(tools, manifest); !st) {
        ADD_FAILURE() << "writing the manifest: " << st.error().full_text();
        return false;
    }
    if (auto st = write_streamlink_wrapper(tools); !st) {
        ADD_FAILURE() << "writing the wrapper: " << st.error().full_text();
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------------------------

namespace {

// How many segments ffmpeg has opened, from its log; the playlist lists one fewer.
struct HlsProgress {
    // Guards the fields below: the log reader writes them on the runtime while the test's thread
    // waits on them or sets up the next run.
    std::mutex mutex;
    std::condition_variable changed;
    // Counts the current run only; run_ffmpeg sets it back to zero.
    int opened = 0;
    std::string last_line;
    int first_number = 0; // of the running ffmpeg's segments
};

} // namespace

struct LiveHlsStream::Impl {
    // Declared first and so destroyed last: the folder is removed only after the server and ffmpeg
    // that use it are gone.
    TempDir dir;
    Runtime runtime{1};
    std::optional<Child> ffmpeg;
    LocalHttpServer server;

    // Shared with the log reader, which runs detached and holds its own reference, so the counters
    // live as long as either side needs them.
    std::shared_ptr<HlsProgress> progress = std::make_shared<HlsProgress>();
    std::string picture_encoder = "libx264";
    int sample_rate = 48000;

    ~Impl()
    {
        // Killed and reaped as it goes; its log reader then reaches the end of the pipe.
        ffmpeg.reset();
        runtime.stop();
    }
};

namespace {

// Takes both arguments by value because nobody waits for this coroutine: its frame has to own the
// pipe and a share of the counters. It ends when the pipe does. ffmpeg also logs the opening of
// the playlist, so a line counts only when the name it opens ends in .ts.
Task<void> follow_ffmpeg_log(PipeReader err, std::shared_ptr<HlsProgress> p)
{
    while (auto line = co_await err.read_line()) {
        const bool segment = line->find("Opening '") != std::string::npos &&
                             line->find(".ts' for writing") != std::string::npos;
        std::lock_guard lock(p->mutex);
        p->last_line = *line;
        if (segment)
            ++p->opened;
        // Wakes the waiter on every line, not just on segments; the waiter checks the count again
        // each time.
        p->changed.notify_all();
    }
}

} // namespace

// The constructor and destructor are defined here because unique_ptr needs the complete Impl to
// delete it.
LiveHlsStream::LiveHlsStream() : impl_(std::make_unique<Impl>()) {}

LiveHlsStream::~LiveHlsStream() = default;

// The folder is put on the server once, here. A restart goes straight to run_ffmpeg and so keeps
// the address.
bool LiveHlsStream::start(int segments, std::chrono::milliseconds limit)
{
    impl_->server.serve_folder("/", impl_->dir.path());
    return run_ffmpeg(segments, limit);
}

// Polls every 20 ms for at most 10 s. Letting go of the child afterwards ends an ffmpeg that
// ignored the signal, and leaves `ffmpeg` empty, so a second call does nothing.
void LiveHlsStream::stop()
{
    if (!impl_->ffmpeg)
        return;
    impl_->ffmpeg->signal(SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!impl_->ffmpeg->try_wait() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    impl_->ffmpeg.reset();
}

bool LiveHlsStream::restart(int segments, std::chrono::milliseconds limit)
{
    stop();
    return run_ffmpeg(segments, limit);
}

// Shared by start and restart. The input is read at its own speed (-re), and a key frame every 25
// pictures at 25 a second lets each one-second segment begin on one.
bool LiveHlsStream::run_ffmpeg(int segments, std::chrono::milliseconds limit)
{
    const fs::path dir = impl_->dir.path();
    int first = 0;
    {
        // A restart goes on past every number the last run may have used.
        std::lock_guard lock(impl_->progress->mutex);
        auto& p = *impl_->progress;
        // After a first run that opened 5 segments, 0 to 4, the next starts at 0 + 5 + 10 = 15.
        // The 10 spare numbers cover segments whose log lines weren't counted. A run that opened
        // none keeps its first number.
        if (p.opened > 0)
            p.first_number += p.opened + 10;
        first = p.first_number;
        p.opened = 0;
    }
    // clang-format off
    Command ffmpeg(debian_tool("ffmpeg"),
                   {"-hide_banner", "-nostdin", "-nostats", "-loglevel", "info", "-re",
                    "-f", "lavfi", "-i", "testsrc=size=160x120:rate=25",
                    "-f", "lavfi", "-i",
                    "sine=frequency=440:sample_rate=" + std::to_string(impl_->sample_rate),
                    "-c:v", impl_->picture_encoder, "-preset", "ultrafast", "-tune", "zerolatency",
                    "-g", "25", "-keyint_min", "25", "-sc_threshold", "0", "-pix_fmt", "yuv420p",
                    "-c:a", "aac", "-b:a", "48k",
                    "-f", "hls", "-hls_time", "1", "-hls_list_size", "6",
                    "-hls_flags", "program_date_time+delete_segments",
                    "-start_number", std::to_string(first),
                    "-hls_segment_filename", (dir / "seg%d.ts").string(),
                    (dir / "live.m3u8").string()});
    // clang-format on
    ffmpeg.in = Stdio::Null;
    ffmpeg.out = Stdio::Null;
    // The log is the only sign of progress, which is why the command asks for level info: the
    // lines about opened files come at that level.
    ffmpeg.err = Stdio::Pipe;
    auto started = spawn_on(impl_->runtime.executor(), std::move(ffmpeg));
    if (!started) {
        ADD_FAILURE() << "starting ffmpeg: " << started.error().full_text();
        return false;
    }
    // The child is stored before its pipe is moved out, so the process stays with Impl while the
    // reader owns only the log.
    impl_->ffmpeg.emplace(std::move(started).value());
    spawn_detached(impl_->runtime.executor(), "ffmpeg log",
                   follow_ffmpeg_log(std::move(impl_->ffmpeg->stderr_pipe()), impl_->progress));

    // Opening segment N+1 comes after the playlist that lists N segments is in place.
    auto& p = *impl_->progress;
    std::unique_lock lock(p.mutex);
    // For 3 segments this waits for the fourth to be opened. On a timeout the lock is held again,
    // so the message can read the counters.
    if (!p.changed.wait_for(lock, limit, [&] { return p.opened > segments; })) {
        ADD_FAILURE() << "ffmpeg wrote " << p.opened << " segments; its last line: " << p.last_line;
        return false;
    }
    return true;
}

void LiveHlsStream::encode_next(std::string picture_encoder, int sample_rate)
{
    // Only stored, so a running ffmpeg isn't touched. The command passes -preset, -tune and
    // yuv420p whatever the encoder, so the one named here has to work with them.
    impl_->picture_encoder = std::move(picture_encoder);
    impl_->sample_rate = sample_rate;
}

fs::path LiveHlsStream::folder() const
{
    return impl_->dir.path();
}

std::string LiveHlsStream::playlist_url() const
{
    return impl_->server.url("/live.m3u8");
}

} // namespace kavre::test
