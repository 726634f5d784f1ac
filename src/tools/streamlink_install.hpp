#pragma once
// The installer's streamlink step: pip installs streamlink into the private runtime (the pinned
// list on a first install, the newest release on an update), an import check confirms it, and
// the manifest records the version.

#include "app/async.hpp"
#include "app/error.hpp"
#include "tools/install_progress.hpp"
#include "tools/manifest.hpp"

#include <chrono>
#include <filesystem>

namespace kavre {

// pip may take long on a slow connection; its own network timeouts end a dead one sooner.
inline constexpr std::chrono::minutes kPipTimeLimit{20};
inline constexpr std::chrono::seconds kImportCheckTimeLimit{60};

// tools/streamlink-requirements.txt
[[nodiscard]] std::filesystem::path
streamlink_requirements_path(const std::filesystem::path& tools);

// Skipped (the manifest comes back unchanged, no event) when `update` is off, the manifest names
// a streamlink version and the package is present. Otherwise reports "Installing streamlink" or
// "Updating streamlink" (start 0.15, span 0.15), runs pip with the runtime's interpreter (a
// first install writes the pinned list to the tools folder and installs exactly it), checks that
// "import streamlink" works and gives the manifest with the printed version, already written.
// Failures: "running pip" over the I/O error; "pip couldn't install streamlink: " and pip's last
// error line; "streamlink isn't working"; a file or manifest write error. The manifest's entry
// changes only after the import check passed.
[[nodiscard]] Task<Result<Manifest>> install_streamlink(std::filesystem::path tools, bool update,
                                                        Manifest manifest,
                                                        InstallProgress progress);

} // namespace kavre
