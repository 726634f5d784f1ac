#pragma once
// Moments: where a finished recording's chat stood out, found from its chat file, and clips of
// the video around them.
//
// The finder reads no file, logs nothing and never fails. The file pass gives exactly what the
// finder gives for the lines of the file that read, without holding the file or its lines. The
// two commands do their file work on the blocking pool and answer the page's texts.

#include "app/async.hpp"
#include "app/error.hpp"
#include "app/settings.hpp"
#include "chat/chat_line.hpp"
#include "library/recording_info.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace kavre {

namespace json {
class Writer;
}

// One found moment. Seconds are video seconds.
struct Moment {
    double at = 0;            // the peak: 5 × bin + 5
    double start = 0;         // at − 30, not below 0
    double end = 0;           // at + 15, not past the recording's length
    double heat = 0;          // how many times busier than normal, to one decimal
    std::uint64_t people = 0; // distinct authors over the peak's two bins, each counted once
    // At most 3 (word, number of distinct authors who used it).
    std::vector<std::pair<std::string, std::uint64_t>> top;
    std::optional<std::string> note; // "gifted subs" or "a raid"

    bool operator==(const Moment&) const = default;
};

struct MomentsResult {
    double duration = 0;
    std::uint64_t messages = 0; // messages placed on the video
    std::vector<float> timeline;
    std::vector<Moment> moments; // in time order
    std::optional<std::string> empty_reason;

    bool operator==(const MomentsResult&) const = default;
};

// The moments of `lines` (a chat file's lines in file order) over the recording. Chat whose time
// maps more than 2 s outside the video (an ad break, a reconnect gap, after the end, before the
// first chunk) is left out: it would pile up where the video resumes.
[[nodiscard]] MomentsResult find_moments(const RecordingInfo& info,
                                         std::span<const ChatLine> lines);

// The same over the chat file at `path`, read in up to `threads` byte ranges at once (0: one per
// processor, at most 8; a file under 8 MiB is one range): lines
// that don't read are passed over. The error is the operating system's.
[[nodiscard]] Result<MomentsResult> find_moments_in_file(const RecordingInfo& info,
                                                         const std::filesystem::path& path,
                                                         unsigned threads = 0);

// {"at":..,"start":..,"end":..,"heat":..,"people":..,"top":[[word,n],..],"note":..}
void serialize_moment(json::Writer& w, const Moment& moment);
// The command's answer: duration, messages, timeline, moments, empty_reason.
[[nodiscard]] std::string serialize_moments_result(const MomentsResult& result);

// The moments of the recording whose information file is `info_path`, from the chat file beside
// it. Error: "Couldn't read the chat file: {reason}". Blocks.
[[nodiscard]] Result<MomentsResult> moments_task(const RecordingInfo& info,
                                                 const std::filesystem::path& info_path);

// The recording_moments command: the library scan and moments_task on the blocking pool. The
// answer is the result's JSON. Core only.
[[nodiscard]] Task<Result<std::string>> recording_moments(Settings settings, std::string id);

// "1-02-05" for 3725.4: whole seconds (halves up, negatives 0) as hours-minutes-seconds.
[[nodiscard]] std::string format_clip_offset(double seconds);

// The save_moment_clip command: seconds `start` to `end` of the recording's video copied into
// "{stem} (clip {start})[ k].mp4" beside it with ffmpeg. The answer is the clip's path as a JSON
// string. Core only.
[[nodiscard]] Task<Result<std::string>> save_moment_clip(Settings settings,
                                                         std::filesystem::path tools_dir,
                                                         std::string id, double start, double end);

} // namespace kavre
