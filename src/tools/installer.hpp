#pragma once
// The tools installer: fetches the private Python runtime, streamlink (through pip), ffmpeg with
// ffprobe, and yt-dlp into the tools folder, each checked by SHA-256 against its publisher's
// listing, staged in tools/.staging and swapped in whole, with progress events and one
// sentence for the user when a run fails. One run at a time in the whole process.

#include "app/activity_events.hpp"
#include "app/async.hpp"
#include "app/error.hpp"
#include "tools/install_progress.hpp"
#include "tools/manifest.hpp"

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace kavre {

// The pinned Python runtime build.
inline constexpr std::string_view kPythonVersion = "3.13.18";
inline constexpr std::string_view kPythonRelease = "20261110";
inline constexpr std::string_view kPythonTarget = "x86_64-unknown-linux-gnu";
// The yt-dlp release file of this platform, installed as tools/yt-dlp.
inline constexpr std::string_view kYtdlpAsset = "yt-dlp_linux";

// "cpython-3.13.18+20261110-<target>-install_only_stripped.tar.gz", as its release lists it.
[[nodiscard]] std::string python_archive_name(std::string_view target);
// The release address of that archive ("+" written "%2B"); every address below goes through
// tools_release_address, so KAVRE_TOOLS_BASE moves it in a test copy.
[[nodiscard]] std::string python_download_url(std::string_view target);
// The release's SHA256SUMS listing.
[[nodiscard]] std::string python_checksums_url();
// "ffmpeg-n9.0-latest-linux64-lgpl-9.0.tar.xz"
[[nodiscard]] std::string ffmpeg_asset_name();
[[nodiscard]] std::string ffmpeg_download_url();
// The build's checksums.sha256 listing.
[[nodiscard]] std::string ffmpeg_checksums_url();
[[nodiscard]] std::string ytdlp_download_url();
// The release's SHA2-256SUMS listing.
[[nodiscard]] std::string ytdlp_checksums_url();

// The number of recordings whose task has not finished; the Manager answers it.
using RunningRecordings = std::function<std::size_t()>;

// One installation run, steps in this order: the wrapper script, a fresh tools/.staging, the
// Python runtime (fetched unless installed at the pinned version), streamlink, ffmpeg and
// ffprobe, yt-dlp, then the manifest's updated_at and the staging folder's removal. Every file
// is checked against its listed SHA-256 before use and swapped in whole; the manifest is written
// after each tool. A run that would replace the runtime or ffmpeg while `running_recordings` is
// above 0 fails with kStopRecordingsText before touching them (a rename succeeds under running
// programs on Linux, so nothing else would stop it). The first failure ends the run with its
// error; tools swapped in before it stay, the failed one is untouched.
[[nodiscard]] Task<Status> install_tools_task(std::filesystem::path tools, InstallProgress progress,
                                              bool update, RunningRecordings running_recordings);

struct InstallToolsContext {
    std::filesystem::path tools;          // the tools folder
    ToolsProgressSink sink;               // emits "tools-progress"
    RunningRecordings running_recordings; // none counts as no recording
    std::function<void()> wake_watcher;   // called after a successful run
};

// The body of the install_tools command. An update is refused while recordings run, and a
// second run while one is busy (kStopRecordingsText, kAlreadyWorkingText), without any event.
// Otherwise runs install_tools_task; its last event is "All set" (overall 1.0) or "Something
// went wrong" (the failed step's start) with install_error_text. The failure's text is that
// sentence, led by install_failure_kind and ": " when the failure has a kind ("server refused:
// Couldn't get the recording tools: ..."). A failure is logged with its whole chain. What the run
// installed or updated, and its failure, go to the activity file (tools_activity). Core only.
[[nodiscard]] Task<Status> install_tools(bool update, InstallToolsContext context);

// The Activity view's lines of what a run changed in the manifest, in install order: "Installed
// ffmpeg" for a tool that wasn't there, "Updated yt-dlp" for one replaced, each with its version
// (ffmpeg's release file). A tool the run left as it was has none. Pure.
[[nodiscard]] std::vector<ActivityEvent> tools_activity(const Manifest& before,
                                                        const Manifest& after, UtcTime at);

// True while a run is busy (the state answer's "tools_busy"). Any thread.
[[nodiscard]] bool tools_busy();

} // namespace kavre
