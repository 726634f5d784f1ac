#pragma once
// What the finishing benchmarks share: a scratch folder, a tool run to its end, a finish run on
// a run time to its outcome, the 720p test stream they finish, and the same steps as finishing's
// run by hand.

#include "app/async.hpp"
#include "app/process.hpp"
#include "finishing/finishing.hpp"

#include <boost/asio/co_spawn.hpp>

#include <stdlib.h>

#include <chrono>
#include <exception>
#include <filesystem>
#include <future>
#include <iterator>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace kavre::bench {

// A fresh folder under the temporary folder, removed with everything in it when the object goes.
struct Folder {
    std::filesystem::path path;
    Folder()
    {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "kavre-bench-XXXXXX").string();
        path = ::mkdtemp(pattern.data());
    }
    ~Folder()
    {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;
};

// Runs `program` with `args` (its standard output into `out_file` when given) and waits up to
// ten minutes; true when it exited 0.
inline bool run_tool(const std::string& program, std::vector<std::string> args,
                     std::optional<std::filesystem::path> out_file = std::nullopt)
{
    Command cmd(program, std::move(args));
    cmd.out_file = std::move(out_file);
    auto done = run_output_blocking(std::move(cmd), std::chrono::minutes(10));
    return done && done->status.success();
}

inline double seconds_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Finishes on the run time and waits for the outcome.
inline FinishOutcome finish_and_wait(Runtime& rt, FinishRequest request)
{
    std::promise<FinishOutcome> done;
    auto future = done.get_future();
    asio::co_spawn(
        rt.executor(), finish_recording(std::move(request)),
        [&done](std::exception_ptr, FinishOutcome out) { done.set_value(std::move(out)); });
    return future.get();
}

// 720p30 test pictures and a tone for `secs` seconds, by x264's fastest preset with AAC sound;
// `rest` gives the rate control and the output.
inline bool make_test_stream(const std::string& secs, std::vector<std::string> rest)
{
    std::vector<std::string> args{
        "-hide_banner", "-loglevel", "error", "-y",
        "-f",           "lavfi",     "-i",    "testsrc2=size=1280x720:rate=30",
        "-f",           "lavfi",     "-i",    "sine=frequency=440:sample_rate=48000",
        "-t",           secs,        "-c:v",  "libx264",
        "-preset",      "ultrafast", "-c:a",  "aac",
        "-b:a",         "128k"};
    args.insert(args.end(), std::make_move_iterator(rest.begin()),
                std::make_move_iterator(rest.end()));
    return run_tool("/usr/bin/ffmpeg", std::move(args));
}

// The same work as finishing's, one step after the other, by hand: the remux of `part` with the
// index in front into "hand.mp4" in `folder`, the probe of the result and a thumbnail from it at
// `seek_secs`. Leaves the two files for the caller to remove.
inline bool same_steps_by_hand(const std::filesystem::path& part,
                               const std::filesystem::path& folder, int seek_secs)
{
    const std::string hand = (folder / "hand.mp4").string();
    return run_tool("/usr/bin/ffmpeg",
                    {"-hide_banner", "-loglevel", "error", "-y", "-i", part.string(), "-c", "copy",
                     "-movflags", "+faststart", hand}) &&
           run_tool("/usr/bin/ffprobe", {"-v", "error", "-show_entries",
                                         "stream=codec_type,start_time,duration,nb_frames:format="
                                         "duration",
                                         "-of", "flat", hand}) &&
           run_tool("/usr/bin/ffmpeg",
                    {"-hide_banner", "-loglevel", "error", "-y", "-ss", std::to_string(seek_secs),
                     "-i", hand, "-frames:v", "1", "-vf", "scale=640:-2", "-q:v", "4",
                     (folder / "hand.jpg").string()});
}

} // namespace kavre::bench
