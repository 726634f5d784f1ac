#pragma once
// One running copy of the program per data folder: a lock on "<data folder>/kavre.lock", held
// for the process's life. Copies with data folders of their own (test copies) run side by side;
// one started on a data folder already in use ends. Something other than a regular file in the
// lock's place (a symbolic link, a folder, a FIFO) is moved aside as "kavre.lock.broken" and a
// new lock file made; a copy that still can't lock runs on and says so in its window.

#include "app/error.hpp"
#include "os/lock_file.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kavre {

inline constexpr std::string_view kDataFolderLockName = "kavre.lock";
// What a copy started on a data folder in use says before it ends.
inline constexpr std::string_view kDataFolderInUse =
    "Kavre is already running with this data folder";

struct DataFolderClaim {
    os::LockFile lock;               // held: keep it for the life of the process
    bool in_use = false;             // another running process holds it: this one must end
    std::optional<AppError> failure; // it couldn't be taken at all (the program runs on)
};

// Takes the data folder's lock, making the folder when it is missing. Never waits for the
// lock. Blocks briefly on the disk. Any thread.
[[nodiscard]] DataFolderClaim claim_data_folder(const std::filesystem::path& data);

// The failure of this process's last claim, for the window: nullopt when the lock was taken or
// refused, or no claim was made. Any thread.
[[nodiscard]] std::optional<AppError> data_folder_lock_failure();

// What the window says when the program runs without the data folder's lock.
[[nodiscard]] std::string data_folder_unlocked_text(const AppError& failure);

} // namespace kavre
