#pragma once
// A tools folder built from Debian's programs, and a live HLS stream on 127.0.0.1, for tests of
// everything that runs the tools: the wrapper, the recorder, finishing, cuts.
//
// The folder has the layout the program expects: python/ is a venv of /usr/bin/python3 (the
// python3 first on PATH may be another interpreter without streamlink) with the runtime markers
// under python/lib/python3.MINOR/, ffmpeg/ffmpeg and ffmpeg/ffprobe and yt-dlp are links to
// Debian's programs, plus manifest.json and the wrapper script. A tool that is missing fails the
// test loudly: CI installs them all.

#include "app/async.hpp"
#include "app/process.hpp"
#include "support/scoped_env.hpp"

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kavre::test {

// Which streamlink the tools folder's Python sees.
enum class StreamlinkKind {
    Debian, // Debian's streamlink (5.x layout), through the system site-packages
    Stub,   // tests/data/tools/streamlink_stub: the newer module layout, scripted scenarios
    Bare,   // the stub's command line with a streamlink package that has no HLS module
};

// Builds a complete tools folder at `tools`. Returns false, having failed the test with the
// reason, when a tool is missing or a step fails.
[[nodiscard]] bool make_tools_folder(const std::filesystem::path& tools,
                                     StreamlinkKind kind = StreamlinkKind::Debian);

// The file of a Debian program the tests use ("ffmpeg", "ffprobe", "yt-dlp", "python3") under
// /usr/bin; fails the test when it is missing.
[[nodiscard]] std::filesystem::path debian_tool(std::string_view name);

// tests/data/tools
[[nodiscard]] std::filesystem::path tools_test_data();

// A live HLS stream: Debian's ffmpeg writes one-second segments (seg<N>.ts, N the media-sequence
// number) with program date-times into a temporary folder, and a LocalHttpServer on 127.0.0.1
// serves that folder. Both end with the object.
class LiveHlsStream {
public:
    LiveHlsStream();
    ~LiveHlsStream();
    LiveHlsStream(const LiveHlsStream&) = delete;
    LiveHlsStream& operator=(const LiveHlsStream&) = delete;

    // Starts ffmpeg and returns once the playlist lists `segments` segments, or false (with the
    // test failed) when that doesn't happen within `limit`.
    [[nodiscard]] bool start(int segments = 3,
                             std::chrono::milliseconds limit = std::chrono::seconds(20));
    // "http://127.0.0.1:PORT/live.m3u8"
    [[nodiscard]] std::string playlist_url() const;
    // The folder ffmpeg writes the playlist and its segments into, for a server of one's own.
    [[nodiscard]] std::filesystem::path folder() const;
    // Ends ffmpeg with SIGTERM, so that it closes the playlist (#EXT-X-ENDLIST) as a stream
    // that ended does, and waits for it. The address keeps answering with the ended playlist.
    void stop();
    // Starts ffmpeg again on the same address, its segment numbers going on from the old ones,
    // and returns once the new playlist lists `segments` segments.
    [[nodiscard]] bool restart(int segments = 3,
                               std::chrono::milliseconds limit = std::chrono::seconds(20));
    // The encoding of the next start or restart, as a reconnect may find the stream's encoder
    // set up anew: its picture encoder (libx264 unless set) and its sound's sample rate (48 kHz).
    void encode_next(std::string picture_encoder, int sample_rate);

private:
    bool run_ffmpeg(int segments, std::chrono::milliseconds limit);
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace kavre::test
