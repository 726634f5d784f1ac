#pragma once
// Finishing's ffmpeg runs and its progress reports; used by finishing.cpp and
// finishing_split.cpp.

#include "app/async.hpp"
#include "app/error.hpp"
#include "library/finishing.hpp"
#include "library/finishing_checks.hpp"
#include "library/finishing_tally.hpp"
#include "tools/ffmpeg_args.hpp"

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

private:
    void send(double fraction, std::chrono::steady_clock::time_point now);

    std::mutex mutex_; // guards everything below; held while the callback runs
    FinishProgress callback_;
    std::optional<double> last_;
    std::chrono::steady_clock::time_point last_at_{};
    std::vector<double> clean_;
};

// Calls hub->beat() every 250 ms until cancelled.
[[nodiscard]] Task<void> heartbeat(std::shared_ptr<ProgressHub> hub);

// One ffmpeg run of finishing with `args`, whose output is kFd3Output, into `output`: a file the
// run makes there (whatever stood at the name goes first) and ffmpeg writes through the
// descriptor that made it, in the background only while a capture runs, once more when another
// program ended it. `report` gets the run's own fraction of `expected_secs`.
[[nodiscard]] Task<Status> run_finishing_ffmpeg(std::filesystem::path ffmpeg,
                                                std::filesystem::path output,
                                                std::vector<std::string> args, double expected_secs,
                                                std::function<void(double)> report);

// A part left out of the video: it holds nothing a copy can carry.
struct LeftOut {
    std::filesystem::path path;
    std::string why; // "it holds no picture or sound", ...
};

// How the parts became one video at the converting output: the runs' outcome and, when every
// part could be counted, what each carried part holds and how it was carried, and the parts
// left out.
struct Made {
    Status status;
    std::vector<CarriedPart> carried = {};
    std::vector<LeftOut> left_out = {};
    bool uncounted = false; // the failure is a part's count, not a run
    bool nothing = false;   // the failure is that no part holds anything to carry
};

// The copy of a part that its count says can carry it: its picture streams with a keyframe (read
// from the head where the opening probe found no size) and its sound streams with packets, AAC
// converted on the AAC tracks, with a probe long enough to find the size of pictures that start
// late. None when it holds nothing to carry.
[[nodiscard]] std::optional<PartCopyArgs> plan_part_copy(const PartTally& tally, bool index_first);

// The one part of a recording copied into `converting`, counted beside the copy. A copy that
// ffmpeg refuses is made again as the count says it can be carried.
[[nodiscard]] Task<Made> remux_part(std::filesystem::path ffmpeg, std::filesystem::path ffprobe,
                                    std::filesystem::path part, std::filesystem::path converting,
                                    double recorded_secs, std::shared_ptr<ProgressHub> hub);

// Several parts: each is remuxed into a clean MP4 beside it and counted beside that (a few parts
// at a time), made over into the recording's format where the parts differ (finishing_formats.hpp),
// then joined through ffconcat lists into `converting`: one list when every part holds the same
// kinds of stream, else one for the pictures and one for the sound, each part where it lies on the
// recording's clock. A part that holds nothing to carry is left out. The clean copies, the
// made-over copies and the lists are removed whatever the outcome. A part that can't be counted
// fails the whole before the join.
[[nodiscard]] Task<Made> clean_and_join(std::filesystem::path ffmpeg, std::filesystem::path ffprobe,
                                        std::vector<std::filesystem::path> parts,
                                        std::filesystem::path converting, double recorded_secs,
                                        std::shared_ptr<ProgressHub> hub);

// Where each part lies in the join of parts of differing kinds: what to write in each kind's
// list. Each list holds the parts of its kind in order (`pictures[i]` the file with part i's
// pictures, `sound[i]` the one with its sound alone); an entry lasts until the next entry of its
// list begins (the last, its own length), so a part of the other kind alone leaves a gap, and a
// list starts where its first part lies. Every entry is read from the time 0 of its file, as the
// clean copies' times are laid out. Lengths are the tallies'. Plain work.
struct KindLists {
    std::vector<ConcatEntry> pictures;
    double pictures_from = 0;
    std::vector<ConcatEntry> sound;
    double sound_from = 0;
};
[[nodiscard]] Result<KindLists> plan_kind_lists(const std::vector<std::filesystem::path>& pictures,
                                                const std::vector<std::filesystem::path>& sound,
                                                const std::vector<CarriedPart>& parts);

} // namespace kavre::finishing
