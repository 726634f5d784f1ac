/*
 * Carries out the page's small library and settings actions, each as a plain function over a
 * LibraryCommandsContext, with the router handlers at the end only reading arguments and calling
 * them. Actions on a recording look its id up in a fresh settings snapshot, work on the files
 * beside its info file, and emit "library-changed" once files or pending cuts have changed.
 * Changes to the folder list go through the settings store first and reach the page's file scope
 * only when the save succeeded. Paths that come from the page are checked against picked folders,
 * known folders or the scope's roots before they are used.
 */
#include "commands/library_commands.hpp"

#include "app/files.hpp"
#include "app/folders.hpp"
#include "app/json_writer.hpp"
#include "app/log.hpp"
#include "app/utf8.hpp"
#include "commands/command_args.hpp"
#include "commands/page_commands.hpp"
#include "commands/settings_commands.hpp"
#include "cuts/pending.hpp"
#include "library/auto_delete.hpp"
#include "library/listing.hpp"
#include "library/names.hpp"
#include "library/recording_info.hpp"
#include "library/trash.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace kavre {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kWriteTestName = ".kavre-write-test";
constexpr std::string_view kNotFound = "Couldn't find that recording";

std::string json_text(std::string_view text)
{
    std::string out;
    json::append_quoted(out, text);
    return out;
}

// The page gets the whole settings as saved, not just the field that changed, so it can replace
// its copy.
Result<std::string> settings_answer(Result<Settings> saved)
{
    if (!saved)
        return std::move(saved).error();
    return serialize_settings(*saved);
}

void library_changed(const LibraryCommandsContext& c)
{
    // The payload is the JSON value null: the event says only that something changed, and carries
    // no id.
    c.desktop->emit("library-changed", "null");
}

// Whether the page may use `folder` as the save folder: refused unless the dialog picked it in
// this run or it already is the save folder or a library folder.
Status check_folder_choice(const LibraryCommandsContext& c, const std::string& text,
                           const Settings& s)
{
    const fs::path folder(text);
    if (folder.is_absolute()) {
        // The page knows a picked folder only by its lossy text. If the real name holds invalid
        // bytes, that text would lead to a different path, because the caller builds its folder
        // from the text; so such a pick is refused here, not silently swapped.
        if (auto picked = c.picked->find(text)) {
            if (!is_valid_utf8(picked->native()))
                return box_text_error("Can't use that folder: its name isn't valid UTF-8");
            return {};
        }
        // Folders already in the settings need no new pick, which lets the page switch back to an
        // earlier save folder after a restart.
        if (same_path(folder, s.save_folder))
            return {};
        for (const auto& known : s.library_folders)
            if (same_path(folder, known))
                return {};
    }
    return box_text_error("Can't use that folder: pick it with the folder dialog first");
}

// True when `path` is `root` or lies below it; both resolved.
bool is_under(const fs::path& path, const fs::path& root)
{
    // Compares whole path components, not characters: "/media/rec2" isn't under "/media/rec",
    // although the text starts the same.
    auto p = path.begin();
    for (auto r = root.begin(); r != root.end(); ++r, ++p) {
        if (r->empty())
            continue;
        if (p == path.end() || *p != *r)
            return false;
    }
    return true;
}

} // namespace

// Keeps duplicates; `find` copes with them by taking the newest.
void PickedFolders::add(fs::path folder)
{
    std::lock_guard lock(mutex_);
    folders_.push_back(std::move(folder));
}

// Searches from the newest pick back, so when two folders share one lossy text the latest choice
// wins. Returns a copy, because a reference into the vector could dangle after the next `add` once
// the lock is gone.
std::optional<fs::path> PickedFolders::find(std::string_view text) const
{
    std::lock_guard lock(mutex_);
    for (auto it = folders_.rbegin(); it != folders_.rend(); ++it)
        if (utf8_lossy(it->native()) == text)
            return *it;
    return std::nullopt;
}

Status write_test(const fs::path& folder)
{
    const fs::path file = folder / kWriteTestName;
    // O_EXCL makes the open fail when anything already has the name, a dangling link included, so
    // the test can't write into a file that was there before.
    constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    int fd = ::open(file.c_str(), kFlags, 0644);
    // Only a taken name earns a second try; any other error, such as a missing permission, goes
    // straight to the failure below.
    if (fd < 0 && errno == EEXIST) {
        // Whatever holds the name goes: a link is removed itself, never its target; a folder
        // can't be unlinked, and the test then fails.
        if (::unlink(file.c_str()) != 0)
            return box_io_error_with_context("removing the old write test", errno);
        fd = ::open(file.c_str(), kFlags, 0644);
    }
    if (fd < 0)
        return box_io_error_with_context("creating the write test", errno);
    // The result is held back until the file is closed and unlinked, so a failed write still gives
    // up the descriptor and tries to remove the test file.
    Status written = write_all(fd, "ok");
    const int closed = ::close(fd);
    // Saved at once because the unlink that follows may overwrite errno.
    const int close_errno = errno;
    ::unlink(file.c_str());
    if (!written)
        return std::move(written).error();
    // Some file systems report a failed write only at close, so a close error also counts as a
    // folder that can't be used.
    if (closed != 0)
        return box_io_error_with_context("closing the write test", close_errno);
    return {};
}

Result<std::string> save_folder_command(const LibraryCommandsContext& c)
{
    const Settings s = c.settings->snapshot();
    std::error_code ec;
    // A failure is ignored on purpose of the answer: the page gets the configured path even when
    // the folder can't be made now.
    fs::create_directories(s.save_folder, ec);
    return json_text(s.save_folder.native());
}

Result<std::string> set_save_folder_command(const LibraryCommandsContext& c,
                                            const std::string& path)
{
    // Runs before the folder is created or written to, so a refused path leaves no trace on disk.
    if (auto allowed = check_folder_choice(c, path, c.settings->snapshot()); !allowed)
        return std::move(allowed).error();
    const fs::path folder(path);
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec)
        return box_formatted_error("Can't use that folder: " + os_error_text(ec.value()));
    // The page gets one fixed sentence; the step and system error that `write_test` names are
    // dropped here.
    if (!write_test(folder))
        return box_text_error("Can't save files in that folder (no permission?)");
    log_info("save folder is now {}", display_path(folder));
    Result<Settings> saved = c.settings->update([&](Settings& s) -> Status {
        // The old save folder goes to the front of the library list, so its recordings stay
        // listed, and the new one leaves the list, so it isn't held twice. With save folder /a and
        // library [/b, /c], choosing /b gives [/a, /b, /c], then [/a, /c] with /b as save folder.
        // Choosing the current folder again changes nothing.
        if (!same_path(s.save_folder, folder)) {
            s.library_folders.insert(s.library_folders.begin(), s.save_folder);
            std::erase_if(s.library_folders,
                          [&](const fs::path& p) { return same_path(p, folder); });
            s.save_folder = folder;
        }
        return {};
    });
    // Only saved settings may widen or narrow the page's file access; after a failed save the old
    // roots stay in force.
    if (saved)
        c.scope->set_roots(file_access_roots(*saved));
    return settings_answer(std::move(saved));
}

// Drops a folder from the library list without touching its files. The match is on the exact
// stored text, not `same_path`, so another spelling of the same folder removes nothing. The save
// folder isn't in reach of this command.
Result<std::string> forget_folder_command(const LibraryCommandsContext& c, const std::string& path)
{
    Result<Settings> saved = c.settings->update([&](Settings& s) -> Status {
        std::erase_if(s.library_folders, [&](const fs::path& p) { return p.native() == path; });
        return {};
    });
    // The forgotten folder is no longer served to the page.
    if (saved)
        c.scope->set_roots(file_access_roots(*saved));
    return settings_answer(std::move(saved));
}

// Renders the pattern with made-up recording values and the current time, so the page can show a
// full path while the user types. The sample title holds ":" and "%" to show what the renderer
// does with such characters. Nothing is saved or created.
Result<std::string> preview_name_command(const LibraryCommandsContext& c, std::string_view pattern)
{
    const NameValues sample{"SomeStreamer", "twitch", "Speedrun night: any% attempts", "1080p60",
                            utc_now()};
    const fs::path relative = render_name_pattern(pattern, sample);
    std::string text = (c.settings->snapshot().save_folder / relative).native();
    // Appended as text, not set as an extension, so a dot in the rendered name survives: "run 1.5"
    // becomes "run 1.5.mp4".
    text += ".mp4";
    return json_text(text);
}

Result<std::string> trash_recording_command(const LibraryCommandsContext& c, std::string_view id)
{
    // Checked before the lookup, so files that a running task may still be writing are never moved
    // from under it.
    const auto running = c.running_ids();
    if (std::find(running.begin(), running.end(), id) != running.end())
        return box_text_error("Stop the recording first");
    auto entry = find_library_recording(c.settings->snapshot(), id);
    if (!entry)
        return box_text_error(kNotFound);
    if (auto moved = trash_recording_files(entry->info_path, entry->info->status); !moved)
        return std::move(moved).error();
    // Must follow the move, since only then can the recording's folder be empty. The library roots
    // are passed as the limit of the climb.
    remove_empty_folders_up_to_root(entry->info_path, library_roots(c.settings->snapshot()));
    library_changed(c);
    return null_answer();
}

Result<std::string> set_keep_command(const LibraryCommandsContext& c, std::string_view id,
                                     bool keep)
{
    auto entry = find_library_recording(c.settings->snapshot(), id);
    if (!entry)
        return box_text_error(kNotFound);
    // The mark is set on the info as it is on disk now, not on the listing's copy, because the
    // whole info is written back and older values would overwrite newer ones.
    auto info = read_recording_info(entry->info_path);
    if (!info)
        return std::move(info).error();
    // Any status other than Done or Failed is refused, so the mark isn't written into an info file
    // whose recording is still in progress.
    if (info->status != RecordingStatus::Done && info->status != RecordingStatus::Failed)
        return box_text_error("You can mark it once it has finished saving");
    info->keep = keep;
    if (auto written = write_recording_info(entry->info_path, *info); !written)
        return std::move(written).error();
    library_changed(c);
    return null_answer();
}

Result<std::string> play_recording_command(const LibraryCommandsContext& c, std::string_view id)
{
    auto entry = find_library_recording(c.settings->snapshot(), id);
    if (!entry)
        return box_text_error(kNotFound);
    std::string text = entry->info_path.native();
    if (!text.ends_with(".json"))
        return box_text_error("The video file is missing");
    // The video sits beside its info file under the same name: the last five characters, ".json",
    // give way to ".mp4", so "talk.json" leads to "talk.mp4".
    text.replace(text.size() - 5, 5, ".mp4");
    const fs::path video(text);
    std::error_code ec;
    if (!fs::exists(video, ec))
        return box_text_error("The video file is missing");
    // The player is handed the resolved path, so what was checked against the scope is also what
    // gets opened.
    auto real = c.scope->resolve(video);
    if (!real)
        return box_text_error(
            "Couldn't open a video player: that file is outside your recordings folders");
    // The opener answers a failure text, or nothing when it went well; hence the reversed-looking
    // test.
    if (auto failed = c.opener().play_video(*real))
        return box_formatted_error("Couldn't open a video player: " + *failed);
    return null_answer();
}

Result<std::string> cancel_pending_command(const LibraryCommandsContext& c, std::string_view id)
{
    if (auto removed = remove_pending_cut(c.pending_file, id); !removed)
        return box_formatted_error(removed.error().short_text());
    library_changed(c);
    return null_answer();
}

Result<std::string> reveal_command(const LibraryCommandsContext& c, const std::string& path)
{
    constexpr std::string_view kRefused = "Can't show that: it isn't in your recordings folders";
    const fs::path requested(path);
    if (!requested.is_absolute())
        return box_text_error(kRefused);
    std::error_code ec;
    // Needs an existing path and resolves every link and "..", so a link inside a library folder
    // that points to /etc is judged by /etc and refused.
    const fs::path real = fs::canonical(requested, ec);
    if (ec)
        return box_formatted_error("Can't show that: " + os_error_text(ec.value()));
    bool inside = false;
    // The roots are resolved too, or a library folder reached through a link would never match. A
    // root that can't be resolved, such as one on an unplugged drive, is passed over without
    // failing the others.
    for (const auto& root : c.scope->roots()) {
        const fs::path real_root = fs::canonical(root, ec);
        inside = inside || (!ec && is_under(real, real_root));
    }
    if (!inside)
        return box_text_error(kRefused);
    if (auto failed = c.opener().reveal(real))
        return box_formatted_error("Couldn't show it in the file manager: " + *failed);
    return null_answer();
}

namespace {

// Built once at registration and copied into the handlers. It holds plain pointers to the
// long-lived parts, while changing things are reached through callbacks.
LibraryCommandsContext library_context(const CommandDeps& deps)
{
    LibraryCommandsContext c;
    c.settings = &deps.app.settings();
    c.desktop = &deps.app.desktop();
    c.scope = deps.scope;
    c.picked = deps.picked.get();
    // Looks the opener up on each call, so one swapped into `seams` later is used; the captured
    // pointer keeps `seams` itself alive.
    c.opener = [seams = deps.seams]() -> os::Opener& { return *seams->opener; };
    c.running_ids = [m = deps.recordings] { return m.running_recording_ids(); };
    c.pending_file = deps.pending_file;
    return c;
}

Task<Answer> run_reveal(LibraryCommandsContext context, CallArgs args)
{
    auto path = args.text("path");
    if (!path)
        co_return std::move(path).error();
    // The work owns its context and path, since it runs on a blocking thread where waiting for the
    // file manager can't hold up the caller.
    auto work = [c = std::move(context), p = std::move(path).value()] {
        return reveal_command(c, p);
    };
    co_return co_await blocking(std::move(work));
}

Task<Answer> run_cleanup_preview(AppContext app, Manager recordings, CallArgs args)
{
    // The rules come from the call, not from the saved settings, so the page can preview rules the
    // user hasn't saved yet.
    auto rules = args.required<AutoDelete>("rules", read_auto_delete);
    if (!rules)
        co_return std::move(rules).error();
    auto preview =
        cleanup_preview(app.settings_snapshot(), *rules, recordings.running_recording_ids());
    Result<CleanupPreview> selected = co_await std::move(preview);
    if (!selected)
        co_return std::move(selected).error();
    co_return cleanup_preview_json(*selected);
}

} // namespace

void register_library_commands(Router& router, const CommandDeps& deps)
{
    const LibraryCommandsContext lib = library_context(deps);
    router.add("save_folder", [lib](const CallArgs&) { return save_folder_command(lib); });
    router.add("set_save_folder", with_text("path", [lib](const std::string& path) {
                   return set_save_folder_command(lib, path);
               }));
    router.add("forget_folder", with_text("path", [lib](const std::string& path) {
                   return forget_folder_command(lib, path);
               }));
    router.add("preview_name", with_text("pattern", [lib](const std::string& pattern) {
                   return preview_name_command(lib, pattern);
               }));
    router.add("trash_recording", with_text("id", [lib](const std::string& id) {
                   return trash_recording_command(lib, id);
               }));
    router.add("set_keep", [lib](const CallArgs& a) -> Answer {
        ArgReader in(a);
        const std::string id = in.text("id");
        const bool keep = in.boolean("keep");
        if (auto bad = in.take_failure())
            return std::move(*bad);
        return set_keep_command(lib, id, keep);
    });
    router.add("play_recording", with_text("id", [lib](const std::string& id) {
                   return play_recording_command(lib, id);
               }));
    router.add("cancel_pending", with_text("id", [lib](const std::string& id) {
                   return cancel_pending_command(lib, id);
               }));
    router.add_task("cleanup_preview", [app = deps.app, m = deps.recordings](CallArgs a) {
        return run_cleanup_preview(app, m, std::move(a));
    });
    router.add_bridge_task("reveal", [lib](CallArgs a) { return run_reveal(lib, std::move(a)); });
}

} // namespace kavre
