#pragma once
// One running copy of the program per data folder: a lock on "<data folder>/kavre.lock", held
// for the process's life. Copies with data folders of their own (test copies) run side by side;
// one started on a data folder already in use ends.

#include "app/error.hpp"
#include "os/lock_file.hpp"

#include <filesystem>
#include <optional>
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

} // namespace kavre
