#pragma once
// The installer's progress: the "tools-progress" payload, the reporter that one installation run
// publishes it through, and the one sentence the user reads when a run fails.

#include "app/error.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kavre::json {
class Writer;
}

namespace kavre {

// The payload of the "tools-progress" event.
struct ToolsProgress {
    std::string step;                 // what the installer is doing, or the run's closing words
    double overall = 0.0;             // share of the whole run done, 0.0 to 1.0
    std::uint64_t bytes_done = 0;     // bytes of the current download; 0 outside downloads
    std::uint64_t bytes_total = 0;    // the download's announced length; 0 when unknown
    bool finished = false;            // true only in the last event of a run
    std::optional<std::string> error; // the failure text, in the last event of a failed run

    bool operator==(const ToolsProgress&) const = default;
};

// Publishes one event. Called from the installation task; may be called from any thread.
using ToolsProgressSink = std::function<void(const ToolsProgress&)>;

// The reporter of one installation run: the current step's text, its start fraction (overall)
// and the share of the run that its download covers (span). Copies share one state, so the
// installer and the steps it awaits see the same step; only the installation task uses it.
class InstallProgress {
public:
    explicit InstallProgress(ToolsProgressSink sink);

    [[nodiscard]] const std::string& step() const;
    [[nodiscard]] double overall() const;
    [[nodiscard]] double span() const;
    // Calls the sink; an exception from it is caught, logged and dropped.
    void publish(const ToolsProgress& event) const;

private:
    friend void report_install_step(InstallProgress& progress, std::string_view step, double start,
                                    double span);
    struct State;
    std::shared_ptr<State> state_;
};

// Starts a step: the reporter takes the text, start and span, and the sink gets one event with
// overall = min(start, 1.0) and no byte counts.
void report_install_step(InstallProgress& progress, std::string_view step, double start,
                         double span);

// A download advanced: overall = start + span * received / announced (start alone when the
// length is unknown, 0), capped at 1.0. The reporter's fields stay as they are.
void report_install_bytes(const InstallProgress& progress, std::uint64_t received,
                          std::uint64_t announced);

// The event's payload: "step", "overall", "bytes_done", "bytes_total", "finished", "error"
// (null when absent), in that order.
void write_tools_progress(json::Writer& w, const ToolsProgress& progress);

// The refusal of a run that would replace tools a running recording uses.
inline constexpr std::string_view kStopRecordingsText =
    "Stop your recordings first, then update the tools";
// The refusal of a second run while one is busy.
inline constexpr std::string_view kAlreadyWorkingText = "Already working on it";

// The one message a user reads for a failed run, chosen by the error's first I/O cause and the
// words of its whole chain: disk full, permission, checksum, connection, pip, anything else.
// The disk-full text names the free space of the tools folder's volume (statvfs): blocks briefly.
[[nodiscard]] std::string install_error_text(const AppError& error,
                                             const std::filesystem::path& tools);
// The same with the free space given (nullopt when it can't be read); never touches the disk.
[[nodiscard]] std::string install_error_text(const AppError& error,
                                             const std::filesystem::path& tools,
                                             std::optional<std::uint64_t> free_bytes);

// The kind of a failed run, for the page to name beside the sentence: "disk full", "name not
// found" (the download server's name didn't resolve), "server refused" (it refused the
// connection or answered with an error status), "no connection" (the connection failed or
// stopped otherwise); nullopt for failures of another kind (permission, checksum, pip, the rest).
[[nodiscard]] std::optional<std::string_view> install_failure_kind(const AppError& error);

// "735 MB" below 10^9 bytes (rounded, halves up), "12.3 GB" from there, "unknown" for nullopt.
[[nodiscard]] std::string free_space_text(std::optional<std::uint64_t> free_bytes);

} // namespace kavre
