#pragma once
// The small commands behind the Library and Settings pages: the save folder, the name preview,
// trash, keep, play and the waiting cuts, and the bridge's reveal. They run on the command
// thread and touch the disk briefly; none starts a task.

#include "app/desktop.hpp"
#include "app/error.hpp"
#include "app/file_scope.hpp"
#include "app/settings.hpp"
#include "cuts/jobs.hpp"
#include "os/opener.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavre {

class Manager;

// The folders the folder dialog answered in this run, as the dialog gave them (the page gets
// their lossy text). Any thread.
class PickedFolders {
public:
    void add(std::filesystem::path folder);
    // The picked folder whose lossy text is exactly `text`.
    [[nodiscard]] std::optional<std::filesystem::path> find(std::string_view text) const;

private:
    mutable std::mutex mutex_;
    std::vector<std::filesystem::path> folders_;
};

// What the handlers reach. Every pointer outlives the router.
struct LibraryCommandsContext {
    SettingsStore* settings = nullptr;
    Desktop* desktop = nullptr;
    FileScope* scope = nullptr;
    PickedFolders* picked = nullptr;
    // The opener behind play and reveal: the desktop's, or a test's fake.
    std::function<os::Opener&()> opener;
    // The ids of recordings whose task still runs.
    std::function<std::vector<std::string>()> running_ids;
    std::filesystem::path pending_file;
};

// Each answers the command's JSON, or the rejection whose full text the page shows.
[[nodiscard]] Result<std::string> save_folder_command(const LibraryCommandsContext& c);
// Only an absolute folder the dialog picked in this run, the current save folder or a library
// folder; "Can't use that folder: pick it with the folder dialog first" otherwise.
[[nodiscard]] Result<std::string> set_save_folder_command(const LibraryCommandsContext& c,
                                                          const std::string& path);
[[nodiscard]] Result<std::string> forget_folder_command(const LibraryCommandsContext& c,
                                                        const std::string& path);
[[nodiscard]] Result<std::string> preview_name_command(const LibraryCommandsContext& c,
                                                       std::string_view pattern);
[[nodiscard]] Result<std::string> trash_recording_command(const LibraryCommandsContext& c,
                                                          std::string_view id);
[[nodiscard]] Result<std::string> set_keep_command(const LibraryCommandsContext& c,
                                                   std::string_view id, bool keep);
[[nodiscard]] Result<std::string> play_recording_command(const LibraryCommandsContext& c,
                                                         std::string_view id);
[[nodiscard]] Result<std::string> cancel_pending_command(const LibraryCommandsContext& c,
                                                         std::string_view id);
// Shows a file or folder in the file manager; only a current library root or a path inside
// one, after every link is resolved. Blocks on the session bus.
[[nodiscard]] Result<std::string> reveal_command(const LibraryCommandsContext& c,
                                                 const std::string& path);

// The write test of a chosen folder: ".kavre-write-test" created exclusively without following
// links (a name already there is unlinked, never followed, and tried once more), "ok" written,
// then deleted. The failure names the step's system error.
[[nodiscard]] Status write_test(const std::filesystem::path& folder);

} // namespace kavre
