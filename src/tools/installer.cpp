/*
 * Runs an installation as a chain of coroutines that hand one shared Run along. install_tools
 * claims the process-wide busy flag and awaits install_tools_task, which takes the steps in a
 * fixed order and skips the rest after the first error. The steps for Python, ffmpeg and yt-dlp
 * follow one path: see whether the tool is current, fetch its listed hash, download into staging,
 * swap in, record it in the manifest. The manifest held in Run links the steps, so prepare must
 * load it before the others read it. File work is passed to blocking().
 */
#include "tools/installer.hpp"

#include "app/clock.hpp"
#include "app/log.hpp"
#include "app/process.hpp"
#include "app/utf8.hpp"
#include "tools/folder_swap.hpp"
#include "tools/manifest.hpp"
#include "tools/streamlink_install.hpp"
#include "tools/tool_download.hpp"
#include "tools/tool_paths.hpp"
#include "tools/unpack.hpp"
#include "tools/wrapper_script.hpp"

#include <fmt/format.h>

#include <atomic>
#include <memory>
#include <utility>

namespace kavre {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kPythonBase =
    "https://github.com/astral-sh/python-build-standalone/releases/download";
// The "latest" release moves, so one file name can stand for different builds over time; the
// listed hash tells them apart.
constexpr std::string_view kFfmpegBase =
    "https://github.com/BtbN/FFmpeg-Builds/releases/download/latest";
constexpr std::string_view kYtdlpBase = "https://github.com/yt-dlp/yt-dlp/releases/latest/download";

constexpr std::chrono::seconds kVersionTimeLimit{60};

// Claimed by the exchange in install_tools, cleared through BusyFlag and read by tools_busy.
std::atomic<bool> g_tools_busy{false};

std::string python_archive_name_for_url(std::string_view target)
{
    // Differs from python_archive_name only in the escaped plus: "cpython-3.13.18%2B20261110-..."
    // here, "cpython-3.13.18+20261110-..." in the listing. The listing lookup needs the plain
    // form.
    return fmt::format("cpython-{}%2B{}-{}-install_only_stripped.tar.gz", kPythonVersion,
                       kPythonRelease, target);
}

// What one run keeps while it works. Shared by the steps, which run one after another.
struct Run {
    fs::path tools;
    fs::path staging;
    InstallProgress progress;
    bool update = false;
    RunningRecordings running_recordings;
    HttpClient client = build_tools_http_client();
    Manifest manifest;

    // The staging path is built from the member `tools`, not from the moved-from parameter `t`.
    // This works because members are initialized in declaration order, so `tools` must stay
    // declared before `staging`.
    Run(fs::path t, InstallProgress p, bool u, RunningRecordings r)
        : tools(std::move(t)), staging(tools / ".staging"), progress(std::move(p)), update(u),
          running_recordings(std::move(r))
    {
    }
};
using RunPtr = std::shared_ptr<Run>;

// On Linux a folder renames away under running programs: a recording's streamlink would lose
// its modules and its ffmpeg its files, so tools they use are never replaced while one runs.
Status refuse_while_recording(const Run& run)
{
    // An empty function counts as no recording; calling it would throw. The count is read anew at
    // each call, so the answer holds only for that moment and the steps ask again before a swap.
    if (run.running_recordings && run.running_recordings() > 0)
        return box_text_error(kStopRecordingsText);
    return {};
}

Task<Status> save_manifest(RunPtr run)
{
    // The lambda may hold a reference to `run` because the coroutine frame, which owns the
    // parameter, stays alive while the co_await is pending.
    auto save = [&run] { return write_tools_manifest(run->tools, run->manifest); };
    co_return co_await blocking(std::move(save));
}

// The paths are taken by value so the frame owns them: callers pass temporaries, and the lambda
// refers to them during the wait.
Task<Status> swap_in(fs::path source, fs::path destination)
{
    auto swap = [&source, &destination] { return replace_folder_keeping_old(source, destination); };
    co_return co_await blocking(std::move(swap));
}

// The listing's hash for `name`, or `not_listed` as the error.
Task<Result<std::string>> listed_checksum(RunPtr run, std::string listing_url, std::string name,
                                          std::string not_listed)
{
    Result<std::string> listing = co_await fetch_text(run->client, listing_url);
    if (!listing)
        co_return std::move(listing).error();
    std::optional<std::string> hash = find_listed_checksum(*listing, name);
    // The listing arrived but has no line for this file. The caller's text names the missing
    // build, which sets this case apart from a failed fetch.
    if (!hash)
        co_return box_formatted_error(std::move(not_listed));
    co_return std::move(*hash);
}

// Downloads into the staging folder and compares the digest with the listed one.
Task<Status> download_checked(RunPtr run, std::string url, fs::path target, std::string expected,
                              std::string_view mismatch)
{
    Result<std::string> digest = co_await download_to_file(run->client, url, target, run->progress);
    if (!digest)
        co_return std::move(digest).error();
    // An exact text comparison, so both digests must use the same letter case.
    if (*digest != expected) {
        log_warn("tools: {} has SHA-256 {}, listed {}", url, *digest, expected);
        // The removal's error code is ignored on purpose: whatever happens to the file, the caller
        // gets the mismatch as the error.
        auto drop = [&target] {
            std::error_code ec;
            fs::remove(target, ec);
        };
        co_await blocking(std::move(drop));
        co_return box_text_error(mismatch);
    }
    co_return Status();
}

// The order matters: the tools folder must exist before the wrapper is written into it, and the
// old staging tree must go before a new one is made, or files from an interrupted run would mix
// with this run's.
Task<Status> prepare(RunPtr run)
{
    auto make_folders = [&run]() -> Status {
        std::error_code ec;
        fs::create_directories(run->tools, ec);
        if (ec)
            return box_io_error(ec);
        if (Status st = write_streamlink_wrapper(run->tools); !st)
            return st;
        if (Status st = remove_tree(run->staging); !st)
            return st;
        fs::create_directory(run->staging, ec);
        if (ec)
            return box_io_error(ec);
        // An unreadable manifest comes back empty rather than as an error, so the run goes on and
        // install_python fetches the runtime again.
        run->manifest = read_tools_manifest(run->tools);
        return {};
    };
    co_return co_await blocking(std::move(make_folders));
}

// `update` plays no part here: the runtime is replaced only when it is missing, unrecorded or
// recorded at a version other than the pinned one.
Task<Status> install_python(RunPtr run)
{
    // The pinned version alone says the runtime is current: no pinned digest of the archive can
    // be carried, so the archive is checked against its release's listing instead.
    auto current = [&run] {
        return python_installed(run->tools) && run->manifest.python &&
               run->manifest.python->version == kPythonVersion;
    };
    const bool is_current = co_await blocking(std::move(current));
    if (is_current)
        co_return Status();

    // The download covers 0.0 to 0.15 of the run: with half the bytes received, overall is 0.0 +
    // 0.15 * 0.5 = 0.075.
    report_install_step(run->progress, "Downloading Python (for streamlink)", 0.0, 0.15);
    // Asked before the download to spare a fetch that couldn't be used, and again before the swap,
    // since a recording may start while the archive is downloaded and unpacked.
    if (Status st = refuse_while_recording(*run); !st)
        co_return st;
    const std::string name = python_archive_name(kPythonTarget);
    Result<std::string> expected = co_await listed_checksum(
        run, python_checksums_url(), name, fmt::format("Python build {} not listed", name));
    if (!expected)
        co_return std::move(expected).error();
    const fs::path archive = run->staging / "python.tar.gz";
    Status downloaded =
        co_await download_checked(run, python_download_url(kPythonTarget), archive, *expected,
                                  "Python download didn't match its checksum; try again later");
    if (!downloaded)
        co_return downloaded;

    report_install_step(run->progress, "Unpacking Python", 0.15, 0.0);
    const fs::path unpacked = run->staging / "py";
    auto unpack = [&archive, &unpacked] { return unpack_tar_gz(archive, unpacked); };
    Status st = co_await blocking(std::move(unpack));
    if (!st)
        co_return st;
    if (st = refuse_while_recording(*run); !st)
        co_return st;
    // The archive's files sit under a top-level "python" folder, so that inner folder is swapped
    // in, not the unpacking folder around it.
    st = co_await swap_in(unpacked / "python", run->tools / "python");
    if (!st)
        co_return st;
    log_info("tools: Python {} installed", kPythonVersion);

    // The listed hash can be stored as the archive's own, since download_checked succeeds only
    // when the two are equal. The entry is set after the swap, so a failed swap leaves the old one
    // in place.
    run->manifest.python = PinnedFile{std::string(kPythonVersion), *expected};
    run->manifest.streamlink.reset(); // the new runtime has no packages yet
    // Saved at once, not at the end of the run: if a later step fails, the file already names the
    // new runtime and no longer claims streamlink.
    co_return co_await save_manifest(run);
}

Task<Status> install_streamlink_step(RunPtr run)
{
    // pip changes the runtime's packages under a running streamlink just as a swap would.
    auto needed = [&run] {
        // Disk and manifest must both show streamlink. After a fresh runtime the entry was reset
        // by install_python, so this is true even in a run that isn't an update.
        return run->update || !run->manifest.streamlink || !streamlink_installed(run->tools);
    };
    const bool will_run = co_await blocking(std::move(needed));
    if (will_run)
        if (Status st = refuse_while_recording(*run); !st)
            co_return st;
    // Called even when `will_run` is false; that value only decides whether recordings can refuse
    // the step.
    Result<Manifest> manifest =
        co_await install_streamlink(run->tools, run->update, run->manifest, run->progress);
    if (!manifest)
        co_return std::move(manifest).error();
    // The returned manifest replaces the run's copy whole, so the later steps save streamlink's
    // entry along with their own.
    run->manifest = std::move(*manifest);
    co_return Status();
}

Task<Status> install_ffmpeg(RunPtr run)
{
    // Both programs count as one tool: if either is missing, the whole folder is fetched again.
    auto both_present = [&run] {
        return path_exists(ffmpeg_path(run->tools)) && path_exists(ffprobe_path(run->tools));
    };
    const bool present = co_await blocking(std::move(both_present));
    // An ordinary run stops here without any network request; only an update goes on to compare a
    // present ffmpeg with the listing.
    if (!run->update && present)
        co_return Status();

    report_install_step(run->progress, "Checking ffmpeg", 0.3, 0.0);
    const std::string asset = ffmpeg_asset_name();
    Result<std::string> expected = co_await listed_checksum(
        run, ffmpeg_checksums_url(), asset, fmt::format("ffmpeg build {} not listed", asset));
    if (!expected)
        co_return std::move(expected).error();
    // Name and hash must both match the record, and an empty record equals nothing. The file check
    // is needed too: with ffprobe deleted, a matching record alone would leave it missing.
    if (present && run->manifest.ffmpeg == FfmpegEntry{asset, *expected})
        co_return Status();
    if (Status st = refuse_while_recording(*run); !st)
        co_return st;

    // Covers 0.3 to 0.8: at half the download, overall is 0.3 + 0.5 * 0.5 = 0.55. Unpacking then
    // starts at 0.8, so the bar doesn't jump back.
    report_install_step(run->progress, "Downloading ffmpeg", 0.3, 0.5);
    const fs::path archive = run->staging / asset;
    Status st =
        co_await download_checked(run, ffmpeg_download_url(), archive, *expected,
                                  "ffmpeg download didn't match its checksum; try again later");
    if (!st)
        co_return st;

    report_install_step(run->progress, "Unpacking ffmpeg", 0.8, 0.0);
    const fs::path unpacked = run->staging / "ffmpeg";
    auto unpack = [&archive, &unpacked] { return unpack_ffmpeg_archive(archive, unpacked); };
    st = co_await blocking(std::move(unpack));
    if (!st)
        co_return st;
    // The download may have taken long enough for a recording to start, so the earlier answer no
    // longer counts.
    if (st = refuse_while_recording(*run); !st)
        co_return st;
    st = co_await swap_in(unpacked, run->tools / "ffmpeg");
    if (!st)
        co_return st;
    log_info("tools: ffmpeg {} installed", asset);

    run->manifest.ffmpeg = FfmpegEntry{asset, *expected};
    co_return co_await save_manifest(run);
}

// yt-dlp's own version text; "unknown" when it can't be started. The exit status is not read.
Task<std::string> ytdlp_version(fs::path program)
{
    Command cmd(program);
    cmd.arg("--version");
    // The time limit keeps a program that hangs from holding up the run, and with it the busy
    // flag, without end.
    Result<Output> ran = co_await run_output(std::move(cmd), kVersionTimeLimit);
    if (!ran) {
        log_warn("tools: yt-dlp --version: {}", ran.error().full_text());
        co_return std::string("unknown");
    }
    const std::string text = utf8_lossy(ran->out);
    const std::size_t start = text.find_first_not_of(" \t\r\n\f\v");
    if (start == std::string::npos)
        co_return std::string();
    // Trims both ends: for "abc\n" start is 0 and the last kept index is 2, so 2 - 0 + 1 = 3
    // characters remain. The blank case has returned above, so find_last_not_of finds a character.
    co_return text.substr(start, text.find_last_not_of(" \t\r\n\f\v") - start + 1);
}

Task<Status> install_ytdlp(RunPtr run)
{
    auto exists = [&run] { return path_exists(ytdlp_path(run->tools)); };
    const bool present = co_await blocking(std::move(exists));
    if (!run->update && present)
        co_return Status();

    report_install_step(run->progress, "Checking yt-dlp", 0.8, 0.0);
    Result<std::string> expected =
        co_await listed_checksum(run, ytdlp_checksums_url(), std::string(kYtdlpAsset),
                                 fmt::format("yt-dlp build {} not listed", kYtdlpAsset));
    if (!expected)
        co_return std::move(expected).error();
    // Only the hash is compared: the listing gives no version, and the recorded one came from
    // running the program.
    if (present && run->manifest.ytdlp && run->manifest.ytdlp->sha256 == *expected)
        co_return Status();

    // The last download fills 0.8 to 1.0, so overall can reach 1.0 before the run is over;
    // `finished` marks the end, not the fraction.
    report_install_step(run->progress, "Downloading yt-dlp", 0.8, 0.2);
    const fs::path staged = run->staging / "yt-dlp";
    Status st =
        co_await download_checked(run, ytdlp_download_url(), staged, *expected,
                                  "yt-dlp download didn't match its checksum; try again later");
    if (!st)
        co_return st;
    auto make_executable = [&staged]() -> Status {
        std::error_code ec;
        // The mode is octal: the owner may write, everyone may read and run. It is set in staging
        // so that the file is already executable when it goes live.
        fs::permissions(staged, fs::perms(0755), ec);
        if (ec)
            return box_io_error(ec);
        return {};
    };
    st = co_await blocking(std::move(make_executable));
    if (!st)
        co_return st;
    const fs::path live = run->tools / "yt-dlp";
    st = co_await swap_in(staged, live);
    if (!st)
        co_return st;

    // Asked after the swap, from the live path. A program that won't start yields "unknown" and
    // doesn't fail the step, since the file has already passed its checksum.
    std::string version = co_await ytdlp_version(live);
    log_info("tools: yt-dlp {} installed", version);
    run->manifest.ytdlp = YtdlpEntry{std::move(version), *expected};
    co_return co_await save_manifest(run);
}

// Removes the staging folder; a leftover is removed by the next run.
Task<void> clear_staging(RunPtr run)
{
    // A failed removal is only logged, so it can't turn a successful run into a failure or hide
    // the error of a failed one.
    auto clean = [&run] {
        if (Status st = remove_tree(run->staging); !st)
            log_warn("tools: couldn't remove {}: {}", run->staging.string(),
                     st.error().full_text());
    };
    co_await blocking(std::move(clean));
}

Task<Status> finish(RunPtr run)
{
    // The time is set only when every step has succeeded; a failed run keeps the earlier
    // updated_at.
    run->manifest.updated_at = real_clock().now();
    Status st = co_await save_manifest(run);
    if (!st)
        co_return st;
    co_await clear_staging(run);
    co_return Status();
}

// Clears the busy flag once: after the run's last event, or when the command ends otherwise.
class BusyFlag {
public:
    BusyFlag() = default;
    BusyFlag(const BusyFlag&) = delete;
    BusyFlag& operator=(const BusyFlag&) = delete;
    ~BusyFlag() { release(); }
    void release()
    {
        // The exchange makes a second call do nothing. After the explicit release another run may
        // claim the global flag, and an unconditional store from the destructor would clear that
        // run's claim.
        if (std::exchange(held_, false))
            g_tools_busy.store(false);
    }

private:
    bool held_ = true;
};

} // namespace

std::string python_archive_name(std::string_view target)
{
    return fmt::format("cpython-{}+{}-{}-install_only_stripped.tar.gz", kPythonVersion,
                       kPythonRelease, target);
}

std::string python_download_url(std::string_view target)
{
    return tools_release_address(
        fmt::format("{}/{}/{}", kPythonBase, kPythonRelease, python_archive_name_for_url(target)));
}

std::string python_checksums_url()
{
    return tools_release_address(fmt::format("{}/{}/SHA256SUMS", kPythonBase, kPythonRelease));
}

std::string ffmpeg_asset_name()
{
    return std::string("ffmpeg-") + "n9.0" + "-latest-" + "linux64" + "-lgpl-" + "9.0" + "." +
           "tar.xz";
}

std::string ffmpeg_download_url()
{
    return tools_release_address(fmt::format("{}/{}", kFfmpegBase, ffmpeg_asset_name()));
}

std::string ffmpeg_checksums_url()
{
    return tools_release_address(fmt::format("{}/checksums.sha256", kFfmpegBase));
}

std::string ytdlp_download_url()
{
    return tools_release_address(fmt::format("{}/{}", kYtdlpBase, kYtdlpAsset));
}

std::string ytdlp_checksums_url()
{
    return tools_release_address(fmt::format("{}/SHA2-256SUMS", kYtdlpBase));
}

Task<Status> install_tools_task(fs::path tools, InstallProgress progress, bool update,
                                RunningRecordings running_recordings)
{
    // Shared ownership lets each step's frame hold the Run by itself; the steps are awaited in
    // turn, so its fields need no lock.
    auto run = std::make_shared<Run>(std::move(tools), std::move(progress), update,
                                     std::move(running_recordings));
    Status st = co_await prepare(run);
    if (st)
        st = co_await install_python(run);
    if (st)
        st = co_await install_streamlink_step(run);
    if (st)
        st = co_await install_ffmpeg(run);
    if (st)
        st = co_await install_ytdlp(run);
    // Once a step fails, `st` stays false and each later `if` is skipped, so the `else` of this
    // last one serves a failure in any earlier step. The cleanup doesn't touch `st`, which still
    // holds the first error.
    if (st)
        st = co_await finish(run);
    else
        co_await clear_staging(run); // nothing half-unpacked or unchecked stays behind
    co_return st;
}

Task<Status> install_tools(bool update, InstallToolsContext context)
{
    // Checked before the flag is claimed, so this refusal has nothing to undo. A first
    // installation passes even during a recording; its steps refuse only if they would replace
    // something in use.
    if (update && context.running_recordings && context.running_recordings() > 0)
        co_return box_text_error(kStopRecordingsText);
    // Exchange reads and sets in one atomic step: of two calls at the same moment, one sees false
    // and goes on, the other sees true and is refused.
    if (g_tools_busy.exchange(true))
        co_return box_text_error(kAlreadyWorkingText);
    // Must come after the claim: a guard made earlier would, on the refusal above, clear the flag
    // of the run that is still busy.
    BusyFlag busy;

    InstallProgress progress(context.sink);
    auto read_before = [tools = context.tools] { return read_tools_manifest(tools); };
    // Read before the run starts, as the steps overwrite the file; tools_activity needs the old
    // state to tell "Installed" from "Updated".
    const Manifest before = co_await blocking(std::move(read_before));
    Status result =
        co_await install_tools_task(context.tools, progress, update, context.running_recordings);
    // Runs after failures as well, because tools swapped in before the failing step stay and are
    // already in the saved manifest.
    auto tell = [tools = context.tools, before] {
        for (const ActivityEvent& e : tools_activity(before, read_tools_manifest(tools), utc_now()))
            note_activity(e);
    };
    co_await blocking(std::move(tell));
    if (!result) {
        log_error("tools: {}", result.error().full_text());
        const AppError& error = result.error();
        // Goes through blocking() because the disk-full text asks the volume for its free space.
        auto explain = [&error, &context] { return install_error_text(error, context.tools); };
        std::string text = co_await blocking(std::move(explain));
        auto tell_failure = [failed = ActivityEvent{utc_now(),
                                                    "tools_failed",
                                                    update ? "Updating the tools failed"
                                                           : "Installing the tools failed",
                                                    text,
                                                    {}}] { note_activity(failed); };
        co_await blocking(std::move(tell_failure));
        // The task worked on a copy of `progress` that shares its state, so overall() gives the
        // start of the step that failed. `text` is copied here and moved only afterwards.
        progress.publish(
            ToolsProgress{"Something went wrong", progress.overall(), 0, 0, true, text});
        // Released before the rejection is returned, so a caller that retries on seeing it isn't
        // told that a run is busy.
        busy.release();
        // The rejection leads with the failure's kind, when it has one of the four, so the page
        // can name the cause beside the sentence: "name not found: Couldn't download ...".
        AppError rejection = box_formatted_error(std::move(text));
        if (auto kind = install_failure_kind(error))
            co_return std::move(rejection).context(std::string(*kind));
        co_return rejection;
    }
    progress.publish(ToolsProgress{"All set", 1.0, 0, 0, true, std::nullopt});
    busy.release();
    if (context.wake_watcher)
        context.wake_watcher();
    co_return Status();
}

// Goes by what `after` holds, so a tool that lost its entry gets no line: if Python was replaced
// and the streamlink step then failed, the result is "Updated Python" alone.
std::vector<ActivityEvent> tools_activity(const Manifest& before, const Manifest& after, UtcTime at)
{
    std::vector<ActivityEvent> out;
    const auto told = [&](std::string_view name, bool was, bool changed, std::string version) {
        if (changed)
            out.push_back({at,
                           "tools",
                           fmt::format("{} {}", was ? "Updated" : "Installed", name),
                           std::move(version),
                           {}});
    };
    if (after.python)
        told("Python", before.python.has_value(), before.python != after.python,
             after.python->version);
    if (after.streamlink)
        told("streamlink", before.streamlink.has_value(), before.streamlink != after.streamlink,
             *after.streamlink);
    // The comparison covers the hash too: a new build under the same asset name counts as changed
    // and gives "Updated ffmpeg" with the same name as its version.
    if (after.ffmpeg)
        told("ffmpeg", before.ffmpeg.has_value(), before.ffmpeg != after.ffmpeg,
             after.ffmpeg->asset);
    if (after.ytdlp)
        told("yt-dlp", before.ytdlp.has_value(), before.ytdlp != after.ytdlp, after.ytdlp->version);
    return out;
}

bool tools_busy()
{
    return g_tools_busy.load();
}

} // namespace kavre
