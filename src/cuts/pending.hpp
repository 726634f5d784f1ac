#pragma once
// Waiting cuts: pending-cuts.json in the data folder, one JSON array of Pending entries in the
// order they were added. Add and remove are read-change-write steps serialised by one
// process-wide lock. Every function blocks on the file: call from the blocking pool.

#include "app/error.hpp"
#include "app/time.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavre {

namespace json {
class Writer;
}

struct Pending {
    std::string id;
    std::string url;
    std::string platform;
    std::string channel_display;
    std::string title;
    double start = 0; // seconds on the stream's clock
    double end = 0;
    UtcTime created_at{};
    std::optional<UtcTime> last_try;

    bool operator==(const Pending&) const = default;
};

// data_dir() / "pending-cuts.json".
[[nodiscard]] std::filesystem::path pending_cuts_path();

// One entry with its nine keys in file order; start and end as null when not finite.
void write_pending(json::Writer& w, const Pending& p);
// The file's text: a pretty array, "[]" when empty.
[[nodiscard]] std::string pending_cuts_text(const std::vector<Pending>& list);
// Each element an object (other keys ignored, a repeated or missing key other than last_try is
// a fault) or an array of the nine values (the ninth may be left out).
[[nodiscard]] Result<std::vector<Pending>> parse_pending_cuts(std::string_view text);

// The entries in file order; a missing, unreadable or broken file gives an empty list, silently.
// The file is read only when it is a regular file of at most kStateFileLimit bytes.
[[nodiscard]] std::vector<Pending> load_pending_cuts(const std::filesystem::path& file);
// Writes the whole list through the atomic writer.
[[nodiscard]] Status save_pending_cuts(const std::filesystem::path& file,
                                       const std::vector<Pending>& list);
// Appends the entry. A file that doesn't parse is first moved aside as
// "pending-cuts.json.broken" (with a warning), so its entries are never written over; a file
// that exists but can't be read fails the call with the read error and stays as it is.
[[nodiscard]] Status add_pending_cut(const std::filesystem::path& file, Pending entry);
// Removes every entry with this id and writes the rest back, also when none matched. The same
// rules for a broken or unreadable file as add_pending_cut.
[[nodiscard]] Status remove_pending_cut(const std::filesystem::path& file, std::string_view id);

} // namespace kavre
