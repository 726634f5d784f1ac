#pragma once
// Site health: when the live check, the video capture and the chat capture last worked and last
// failed on each site, kept in the data folder's site-status.json, and the site_status answer
// that shows it (with any pause of the pacing gate) to the page.

#include "app/clock.hpp"
#include "app/error.hpp"
#include "app/time.hpp"
#include "platforms/live_check.hpp"

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavre {

class PacingGate;

// Which record of a site a call updates.
enum class CheckKind : std::uint8_t { live_check = 0, video = 1, chat = 2 };

struct Check {
    std::optional<UtcTime> ok_at;
    std::optional<UtcTime> fail_at;
    std::optional<std::string> fail_reason; // at most 200 characters

    friend bool operator==(const Check&, const Check&) = default;
};

struct SiteHealth {
    Check live_check;
    Check video;
    Check chat;

    [[nodiscard]] Check& of(CheckKind kind);
    friend bool operator==(const SiteHealth&, const SiteHealth&) = default;
};

// Site key text ("kick", "twitch", ...; unknown keys of the file are kept) to its health, in
// key order.
using HealthTable = std::map<std::string, SiteHealth, std::less<>>;

// The file's text: pretty JSON, every member written, absent values as null.
[[nodiscard]] std::string format_site_status_file(const HealthTable& table);
// Reads the file's text; a site object without "live_check", "video" or "chat" fails it.
[[nodiscard]] Result<HealthTable> read_site_status_file(std::string_view text);

// The health table of one file. Any thread. Records are cheap: an unforced success takes the
// lock, finds its record and reads the clock. Writes of the file run on the blocking pool, one
// at a time, each carrying the table as it is when the write starts.
class SiteHealthBook {
public:
    // `file` absent: the data folder's site-status.json, found when the table is first used.
    // `clock` must outlive the book.
    SiteHealthBook(std::optional<std::filesystem::path> file, const Clock& clock);
    ~SiteHealthBook(); // waits for the writes in flight
    SiteHealthBook(const SiteHealthBook&) = delete;
    SiteHealthBook& operator=(const SiteHealthBook&) = delete;

    // Sets `ok_at` to now. Writes the file at once when this ends a failing spell or is the
    // record's first success, else only when the last write is 30 s old or more.
    void record_ok(Platform site, CheckKind kind);
    // Sets `fail_at` to now and `fail_reason` to the text (addresses redacted, cut to 200
    // characters), and writes the file at once.
    void record_failure(Platform site, CheckKind kind, std::string_view text);
    // A copy of the table.
    [[nodiscard]] HealthTable snapshot();
    // Reads the file now if nothing has read it yet; call from a thread that may block.
    void preload();

    // Blocks until every write asked for so far has finished. For tests and benchmarks.
    void wait_for_writes();
    // How many writes of the file the write rule has let through since the book was made
    // (writes asked for while an earlier one still waits are carried out together).
    [[nodiscard]] std::uint64_t writes_started() const;

private:
    void load_locked();
    void request_write_locked(bool force);
    void write_job();

    std::optional<std::filesystem::path> file_;
    const Clock& clock_;

    mutable std::mutex mutex_; // the health lock
    HealthTable table_;
    bool loaded_ = false;
    std::optional<std::chrono::steady_clock::time_point> last_write_;
    bool write_queued_ = false;
    std::uint64_t jobs_in_flight_ = 0;
    std::uint64_t writes_started_ = 0;
    std::condition_variable writes_done_;

    std::mutex write_mutex_; // keeps the jobs' writes in the order of their snapshots
};

// The process-wide book on the data folder's file and the real clock.
[[nodiscard]] SiteHealthBook& site_health();
void record_site_ok(Platform site, CheckKind kind);
void record_site_failure(Platform site, CheckKind kind, std::string_view text);

// One row of the site_status answer.
struct SiteStatus {
    std::string platform; // the site's key
    std::string name;     // "Twitch", ..., "Other sites"
    bool experimental = false;
    bool has_chat = true;
    Check live_check;
    Check video;
    Check chat;
    std::optional<std::string> paused; // pause_message while the gate pauses the site

    friend bool operator==(const SiteStatus&, const SiteStatus&) = default;
};

// The five rows, twitch, kick, youtube, rumble, other. Never fails. Takes the health lock and
// the pacing lock one after the other, never both.
[[nodiscard]] std::vector<SiteStatus> site_status_rows(SiteHealthBook& book,
                                                       const PacingGate& gate);
// The rows of the process-wide book and gate.
[[nodiscard]] std::vector<SiteStatus> site_status();
// The command's answer: the rows as a compact JSON array.
[[nodiscard]] std::string site_status_json(const std::vector<SiteStatus>& rows);

} // namespace kavre
