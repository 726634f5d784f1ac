#pragma once
// Finishing's ffmpeg runs and its progress reports; used by finishing.cpp only.

#include "app/async.hpp"
#include "app/error.hpp"
#include "library/finishing.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace kavre::finishing {

// Gathers the fractions of finishing's runs into the routine's one fraction and hands it to
// the caller's callback, one call at a time. Clean runs may run side by side; each has a slot.
// Any thread.
class ProgressHub {
public:
    explicit ProgressHub(FinishProgress callback) : callback_(std::move(callback)) {}

    // A fraction of the whole routine.
    void report(double fraction);
    // Clean run `index` of `count` reached its own fraction `p`.
    void report_clean(std::size_t index, std::size_t count, double p);
    // Repeats the last fraction when nothing was reported for a second, so the caller hears at
    // least once a second while ffmpeg writes an index or a run starts.
    void beat();

    // The pictures a run that read a part copied, as ffmpeg counted them; none stands for a run
    // that didn't tell. Added once per successful run.
    void add_part_pictures(std::optional<std::uint64_t> count);
    // The pictures the runs took from the parts: none before any run, or when one didn't tell.
    [[nodiscard]] std::optional<std::uint64_t> part_pictures();

private:
    void send(double fraction, std::chrono::steady_clock::time_point now);

    std::mutex mutex_; // guards everything below; held while the callback runs
    FinishProgress callback_;
    std::optional<double> last_;
    std::chrono::steady_clock::time_point last_at_{};
    std::vector<double> clean_;
    std::uint64_t part_pictures_ = 0;
    std::size_t counted_runs_ = 0;
    bool untold_ = false;
};

// Calls hub->beat() every 250 ms until cancelled.
[[nodiscard]] Task<void> heartbeat(std::shared_ptr<ProgressHub> hub);

// One stream-copy run of ffmpeg into an MP4. `report` gets the run's own fraction (0 to 1)
// when `expected_secs` is above 0. A failure for want of space is an I/O error with ENOSPC. A
// run whose sound holds an AAC frame too broken for the MP4 writer's conversion runs once more
// with the conversion asked for by name, which drops that frame and goes on.
struct Run {
    std::filesystem::path input;
    std::filesystem::path output;
    bool concat = false;
    double expected_secs = 0;
    std::function<void(double)> report;
    // The index at the front ("+faststart") costs a second pass over the file; a clean copy,
    // read once by the join on this disk, goes without.
    bool index_first = true;
};
[[nodiscard]] Task<Status> run_ffmpeg(std::filesystem::path ffmpeg, Run run);

// The one part of a recording copied into `converting`, its pictures counted into the hub.
[[nodiscard]] Task<Status> remux_part(std::filesystem::path ffmpeg, std::filesystem::path part,
                                      std::filesystem::path converting, double recorded_secs,
                                      std::shared_ptr<ProgressHub> hub);

// Several parts: each is remuxed into a clean MP4 beside it (a few at a time, their pictures
// counted into the hub), then the clean copies are joined through an ffconcat list into
// `converting`. The clean copies and the list are removed whatever the outcome.
[[nodiscard]] Task<Status> clean_and_join(std::filesystem::path ffmpeg,
                                          std::vector<std::filesystem::path> parts,
                                          std::filesystem::path converting, double recorded_secs,
                                          std::shared_ptr<ProgressHub> hub);

} // namespace kavre::finishing
