#pragma once
// What a capture attempt does with the output of streamlink inside the wrapper: the pumps that
// carry its lines into the attempt's channel, the wrapper's event lines (chunk reports,
// warnings), and streamlink's own lines: copied into the recording's log, read for the quality
// it opened, announced ad breaks and error lines. Also the "stop" command to the wrapper.

#include "app/async.hpp"
#include "app/error.hpp"
#include "app/process.hpp"
#include "recorder/chunk_events.hpp"
#include "recorder/line_channel.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kavre {

struct LiveRecord;
struct RecordingInfo;

// "Opening stream: (\S+) \(" anywhere in the line: the quality streamlink opened.
[[nodiscard]] std::optional<std::string_view> opened_quality(std::string_view line);
// Keeps the quality streamlink opened for part `part`: the record's `quality_actual`, and once it
// differs from what an earlier part opened, each part's own (the earlier ones that hold video
// given the quality they had).
void note_opened_quality(RecordingInfo& info, std::uint32_t part, std::string_view quality);
// "Detected advertisement break of (\d+) second" anywhere: the announced seconds (0 when the
// digits don't make a number).
[[nodiscard]] std::optional<double> announced_ad_secs(std::string_view line);
// Starts with "error:" or holds "[error]"; both case-sensitive.
[[nodiscard]] bool is_error_line(std::string_view line);

// Reads a stream line by line (a carriage return before the line feed dropped, invalid UTF-8
// replaced) and sends each line until the stream ends, a read fails or the receiver is gone.
// Runs as a task of its own on the strand of the line handling, which then handles each line
// as it is read; between lines it waits on the pipe alone, so a quiet child costs nothing.
[[nodiscard]] Task<void> pump_child_output(PipeReader pipe, LineChannel::Sender sender);

// Writes "stop" and a line feed to the wrapper's input; an absent input returns at once. The
// caller awaits it directly and ignores a failure (its kill deadline still applies).
[[nodiscard]] Task<Status> send_stop_to_wrapper(PipeWriter& input);

// The line handling of one attempt. Lines come one at a time, from its pumps on the attempt's
// strand.
class CaptureOutput {
public:
    struct Setup {
        std::shared_ptr<LiveRecord> record;
        Platform site = Platform::Other;
        std::uint32_t part = 1;
        std::string name; // the recording's channel, opening every log line
        std::optional<LastChunk> last_chunk;
        VideoOkFn video_ok; // record_site_ok when empty
    };

    // `log` is the per-recording log file (absent: lines are not copied anywhere).
    CaptureOutput(Setup setup, std::optional<std::filesystem::path> log);
    ~CaptureOutput();
    CaptureOutput(const CaptureOutput&) = delete;
    CaptureOutput& operator=(const CaptureOutput&) = delete;

    void handle_line(std::string_view line);

    // The last error line, addresses redacted.
    [[nodiscard]] const std::optional<std::string>& last_error() const { return last_error_; }
    [[nodiscard]] bool hook_error_seen() const { return hook_error_seen_; }
    [[nodiscard]] bool first_chunk_seen() const { return chunks_.regular_seen; }
    [[nodiscard]] bool log_open() const { return log_fd_ >= 0; }
    [[nodiscard]] std::optional<LastChunk> take_last_chunk()
    {
        return std::move(setup_.last_chunk);
    }

private:
    void handle_event(std::string_view line);
    void handle_plain(std::string_view line);
    void write_log(std::string_view line);

    Setup setup_;
    int log_fd_ = -1;
    AttemptChunks chunks_;
    bool hook_error_seen_ = false;
    std::optional<std::string> last_error_;
};

} // namespace kavre
