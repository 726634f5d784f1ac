#pragma once
// What every step of finishing shares, at the bottom of src/finishing/: the progress callback
// and the shares of the routine its steps report in, and the texts of sizes and lengths its
// messages use. Every other file of the folder includes only files below it (the floor order in
// docs/ARCHITECTURE.md says which).

#include <cstdint>
#include <functional>
#include <string>

namespace kavre {

// Told how far finishing has come, from 0 to 1 (not always growing: it follows ffmpeg's
// reports). Called on the finishing task, about twice a second while ffmpeg runs.
using FinishProgress = std::function<void(double fraction)>;

// Told when finishing begins or ends waiting for the machine: its children are ready to run but
// other work keeps the processors busy. Called on the finishing task.
using FinishWaiting = std::function<void(bool waiting)>;

// The progress share of cleaning the parts when there are several; the join has the rest.
inline constexpr double kCleanShare = 0.8;
// The bar's share of reading the parts for changes of format and cutting them into pieces, before
// the copies: the rest of the bar holds the copies, the counts and the join.
inline constexpr double kCutShare = 0.1;

// "1000 MB" below 10^9 bytes (megabytes rounded), else "2.3 GB" (one decimal).
[[nodiscard]] std::string finish_size_text(std::uint64_t bytes);
// "62:05": whole minutes and two-digit seconds, rounded; negative or not a number shows 0:00.
[[nodiscard]] std::string finish_length_text(double seconds);

} // namespace kavre
