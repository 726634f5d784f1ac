#pragma once
// Finishing's ffmpeg runs and its progress: one run of ffmpeg into a file the run makes for it
// (written through its descriptor 3, an input in the held work folder read through its standard
// input: finishing_parts_folder.hpp), tried once more when another program ended it, and the hub
// that gathers the runs' fractions into the finish's one. The copies, the conversions and the
// join all run through it.

#include "app/async.hpp"
#include "app/error.hpp"
#include "app/process.hpp"
#include "finishing/finishing_shared.hpp"
#include "os/spawn.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kavre::finishing {

// Gathers the fractions of finishing's runs into the routine's one fraction and hands it to
// the caller's callback, one call at a time; and tells the caller's `waiting` whether the finish
// waits for the machine: a child of it (a copy, a count, a conversion, the join) was found
// waiting for a processor at its last few looks. Clean runs may run side by side; each part has
// a slot, which its copy and the count beside it fill half each. Any thread.
class ProgressHub {
public:
    explicit ProgressHub(FinishProgress callback, FinishWaiting waiting = nullptr)
        : callback_(std::move(callback)), waiting_(std::move(waiting))
    {
    }

    // A fraction of the whole routine.
    void report(double fraction);
    // The copy of part `index` of `count` reached its own fraction `p`; `share` is the part of
    // the routine the copies and counts of the parts take (kCleanShare, or all of it for one
    // part).
    void report_clean(std::size_t index, std::size_t count, double p, double share = kCleanShare);
    // The count beside that copy has read the share `p` of its part.
    void report_count(std::size_t index, std::size_t count, double p, double share = kCleanShare);
    // The reading of the parts for changes of format and the cutting of pieces (finishing_split)
    // reached its own fraction `p` of the parts' bytes: told as the first kCutShare of the bar.
    // Once the cut ends (cut_done), every later fraction is told within the rest of the bar, and
    // a later cut (the parts cut anew) tells nothing.
    void report_cut(double p);
    void cut_done();
    // A child of the finish was looked at: whether it waits for a processor.
    void child_looked(bool starved);
    // Repeats the last fraction when nothing was reported for a second, so the caller hears at
    // least once a second while ffmpeg writes an index or a run starts; and tells the end of a
    // wait for the machine once no child was found waiting for a while.
    void beat();

private:
    struct Slot {
        double copy = 0;
        double count = 0;
    };
    // `fraction` of the routine after the cut, told within the bar's rest once the cut is done.
    void send(double fraction, std::chrono::steady_clock::time_point now);
    void send_told(double told, std::chrono::steady_clock::time_point now);
    void send_parts(std::size_t count, double share);
    void tell_waiting(bool waiting);

    std::mutex mutex_; // guards everything below; held while the callbacks run
    FinishProgress callback_;
    FinishWaiting waiting_;
    std::optional<double> last_;
    std::chrono::steady_clock::time_point last_at_{};
    std::vector<Slot> clean_;
    std::optional<std::chrono::steady_clock::time_point> starved_at_;
    bool told_waiting_ = false;
    bool cut_done_ = false;
};

// Calls hub->beat() every 250 ms until cancelled.
[[nodiscard]] Task<void> heartbeat(std::shared_ptr<ProgressHub> hub);

// One stream-copy run of ffmpeg into an MP4, written into a file the run has just made at
// `output` (whatever was at that name goes first, never written through) through the descriptor
// that made it: the run's command line names the output kFd3Output. `report` gets the
// run's own fraction (0 to 1) when `expected_secs` is above 0.
struct Run {
    std::filesystem::path input;
    std::filesystem::path output;
    double expected_secs = 0;
    std::function<void(double)> report = nullptr;
    // The index at the front ("+faststart") costs a second pass over the file; a clean copy,
    // read once by the join on this disk, goes without.
    bool index_first = true;
    // A part's name for messages and the record ("<base>.parts/part001.ts"), and the descriptor
    // `input` reads through; empty: `input` names itself.
    std::filesystem::path shown = {};
    std::shared_ptr<const os::UniqueFd> file = nullptr;
    // Told the share of the part the count beside the copy has read (0 to 1).
    std::function<void(double)> count_report = nullptr;
    // Told at each look at the run's child (and the count's) whether it waits for a processor.
    std::function<void(bool)> waiting = nullptr;

    [[nodiscard]] const std::filesystem::path& named() const
    {
        return shown.empty() ? input : shown;
    }
};

// One run's ending: a failure, and how ffmpeg was stopped from outside rather than refusing the
// input (killed, or a quiet exit after SIGINT or SIGTERM), which is worth one more try, or
// whether the conversion of AAC sound ended it.
struct RunEnd {
    Status status;
    std::optional<ExitStatus> stopped_from_outside = std::nullopt;
    // ffmpeg ended with an error of its own: it refused what it was given, which another
    // command line may carry.
    bool refused = false;
    // Sound frames the AAC conversion refused and the run went on without.
    std::uint64_t refused_sound = 0;
    // The MP4 couldn't be set up for want of a sound stream's sample rate: no frame of it could
    // be read, so neither the copy's probe nor the count's found one.
    bool sound_unset = false;
    // ffmpeg refused the part as a file of no media: it read none in it either.
    bool no_media = false;
};

// The run with `args` into a file it makes itself at the output's name (what was there goes,
// unopened), once more when another program (or the machine running short of memory) ended it:
// the parts are untouched, so the same run starts over once. A failure for want of space is an
// I/O error with ENOSPC.
[[nodiscard]] Task<RunEnd> run_ffmpeg_retrying(std::filesystem::path ffmpeg, Run run,
                                               std::vector<std::string> args);

// One ffmpeg run of finishing with `args`, whose output is kFd3Output, into `output`: a file the
// run makes there (whatever stood at the name goes first) and ffmpeg writes through the
// descriptor that made it, in the background only while a capture runs, once more when another
// program ended it. Inputs in the held folder are read through its descriptor (hand_reach).
// `report` gets the run's own fraction of `expected_secs`, `waiting` whether it waits for a
// processor at each look.
[[nodiscard]] Task<Status> run_finishing_ffmpeg(std::filesystem::path ffmpeg,
                                                std::filesystem::path output,
                                                std::vector<std::string> args, double expected_secs,
                                                std::function<void(double)> report,
                                                std::function<void(bool)> waiting = nullptr);

// Removes what finishing made at `paths`; what can't go stays.
[[nodiscard]] Task<void> remove_quietly(std::vector<std::filesystem::path> paths);

} // namespace kavre::finishing
