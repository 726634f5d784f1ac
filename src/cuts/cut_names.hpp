#pragma once
// What every cut shares: the range check, the output stem and the time texts.

#include "app/async.hpp"
#include "app/error.hpp"
#include "app/settings.hpp"
#include "app/time.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavre {

// A message for a range the user must fix, or nullopt. `length` <= 0 or NaN means unknown.
[[nodiscard]] std::optional<std::string> check_cut_range(double start, double end, double length);

// The output stem in the save folder: the naming pattern (quality "best") with " (label)"
// added to its last piece, unique at the moment it is chosen. Reserves nothing. Blocks.
[[nodiscard]] std::filesystem::path
cut_output_name(const Settings& settings, std::string_view channel, std::string_view platform,
                std::string_view title, UtcTime start_time, std::string_view label);

// cut_output_name, then the stem's work folder "<stem>.parts" made with its parents; a stem
// whose work folder another cut made in between is chosen again. The stem is the cut's own
// from here on. Fails with the folder's file-system error. Blocks.
[[nodiscard]] Result<std::filesystem::path>
reserve_cut_output(const Settings& settings, std::string_view channel, std::string_view platform,
                   std::string_view title, UtcTime start_time, std::string_view label);

// Removes everything of a cut's stem, each failure ignored: the work folder, then the outputs
// and their temporaries in the order they are made (video, chat, thumbnail, information file).
[[nodiscard]] Task<void> remove_cut_files(std::filesystem::path stem);

// "1:02:05"; "1.02.05"; "40 s", "2 min", "1 h 2 min". Seconds rounded half away from zero,
// negatives and NaN as 0, saturating.
[[nodiscard]] std::string format_clock(double seconds);
[[nodiscard]] std::string format_clock_for_name(double seconds);
[[nodiscard]] std::string format_duration_words(double seconds);

[[nodiscard]] std::vector<std::string> to_owned_args(const std::vector<std::string_view>& args);

} // namespace kavre
