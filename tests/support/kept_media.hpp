#pragma once
// Media that Debian's ffmpeg makes from lavfi's sources alone depends on its arguments alone.
// Every test runs in a process of its own and both builds run the same tests, so such media is
// made once: kept in the source tree's .cache/test-media under a digest of the arguments and of
// the ffmpeg that made it, and copied from there later.

#include "app/process.hpp"

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace kavre::test {

// Runs Debian's ffmpeg with `args`, every file of whose outputs lies in `folder`: the answer is
// ffmpeg's own (a failed run is not kept), or a success with empty outputs when the media was
// kept. A run that reads anything but lavfi's sources, or names a file outside `folder`, is
// simply run.
[[nodiscard]] Result<Output> ffmpeg_kept(const std::filesystem::path& folder,
                                         std::vector<std::string> args, std::chrono::seconds limit);

} // namespace kavre::test
