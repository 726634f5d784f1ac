/*
 * Keeps the last success and last failure of three kinds of check for each site, saves them as
 * JSON and turns them into rows for the page. A record call takes mutex_, loads the file on first
 * use, changes one Check and asks for a write. request_write_locked decides whether a write is due
 * and keeps at most one job waiting; write_job copies the table under the lock but formats and
 * writes the copy outside it. Readers get a snapshot, so they hold no lock while they build rows.
 */
#include "platforms/health.hpp"

#include "app/async.hpp"
#include "app/files.hpp"
#include "app/folders.hpp"
#include "app/json_reader.hpp"
#include "app/json_writer.hpp"
#include "platforms/address.hpp"
#include "platforms/polite.hpp"
#include "platforms/site_text.hpp"

#include <boost/asio/post.hpp>

#include <array>

namespace kavre {

namespace {

constexpr std::size_t kMaxReasonChars = 200;
constexpr auto kUnforcedWriteGap = std::chrono::seconds{30};

// A name's position here is its case number in read_check, so the two must change together.
constexpr std::array<json::Field, 3> kCheckFields = {json::Field{"ok_at"}, json::Field{"fail_at"},
                                                     json::Field{"fail_reason"}};
// The order must match the CheckKind values, because the reader casts the index straight to a
// CheckKind. `true` marks a member the file must have.
constexpr std::array<json::Field, 3> kSiteFields = {
    json::Field{"live_check", true}, json::Field{"video", true}, json::Field{"chat", true}};

Check read_check(json::Reader& r)
{
    Check check;
    r.record(kCheckFields, std::nullopt, [&](std::size_t i) {
        switch (i) {
        case 0:
            check.ok_at = r.optional_time();
            break;
        case 1:
            check.fail_at = r.optional_time();
            break;
        default:
            check.fail_reason = r.optional_string();
            break;
        }
    });
    return check;
}

// Shared by the file and the page's answer, so a change to these members shows in both.
void write_check(json::Writer& w, const Check& check)
{
    w.begin_object();
    w.key("ok_at");
    w.optional_time(check.ok_at);
    w.key("fail_at");
    w.optional_time(check.fail_at);
    w.key("fail_reason");
    w.optional_string(check.fail_reason);
    w.end_object();
}

std::string_view site_name(Platform p)
{
    return p == Platform::Other ? std::string_view("Other sites") : platform_display_name(p);
}

} // namespace

// `chat` leaves the switch by `break`, so the last return covers every path. The reference points
// into this object.
Check& SiteHealth::of(CheckKind kind)
{
    switch (kind) {
    case CheckKind::live_check:
        return live_check;
    case CheckKind::video:
        return video;
    case CheckKind::chat:
        break;
    }
    return chat;
}

std::string format_site_status_file(const HealthTable& table)
{
    std::string out;
    json::Writer w(out, json::Writer::Style::Pretty);
    w.begin_object();
    for (const auto& [key, health] : table) {
        w.key(key);
        w.begin_object();
        w.key("live_check");
        write_check(w, health.live_check);
        w.key("video");
        write_check(w, health.video);
        w.key("chat");
        write_check(w, health.chat);
        w.end_object();
    }
    w.end_object();
    return out;
}

Result<HealthTable> read_site_status_file(std::string_view text)
{
    return json::read_document<HealthTable>(text, [](json::Reader& r) {
        HealthTable table;
        r.object([&](std::string_view key) {
            SiteHealth health;
            r.record(kSiteFields, std::nullopt,
                     [&](std::size_t i) { health.of(static_cast<CheckKind>(i)) = read_check(r); });
            // emplace leaves an existing entry alone, so if a key came up twice the first would
            // stay.
            table.emplace(std::string(key), std::move(health));
        });
        return table;
    });
}

SiteHealthBook::SiteHealthBook(std::optional<std::filesystem::path> file, const Clock& clock)
    : file_(std::move(file)), clock_(clock)
{
}

SiteHealthBook::~SiteHealthBook()
{
    wait_for_writes();
}

// The caller holds mutex_. The file is read under that lock, so other callers wait during the
// first load; preload() lets a thread that may block take that cost early.
void SiteHealthBook::load_locked()
{
    if (loaded_)
        return;
    // Set before the read, so a failed load isn't tried again. A second load could replace records
    // made since the first.
    loaded_ = true;
    if (!file_)
        file_ = data_dir() / "site-status.json";
    // A missing, unreadable, refused (not a regular file, over the cap) or broken file gives an
    // empty table, silently: the next write replaces it with this run's table.
    auto text = read_regular_file(*file_, kStateFileLimit);
    if (!text)
        return;
    auto table = read_site_status_file(*text);
    if (table)
        table_ = std::move(*table);
}

void SiteHealthBook::preload()
{
    std::lock_guard lock(mutex_);
    load_locked();
}

void SiteHealthBook::record_ok(Platform site, CheckKind kind)
{
    std::lock_guard lock(mutex_);
    load_locked();
    auto it = table_.find(platform_key(site));
    if (it == table_.end())
        it = table_.emplace(std::string(platform_key(site)), SiteHealth{}).first;
    Check& check = it->second.of(kind);
    // Worked out before `ok_at` is overwritten. With ok 10:00 and fail 10:05, a success at 10:06
    // is forced; the next, at 10:07, is not, since 10:05 is no longer later than `ok_at`.
    const bool force = !check.ok_at || (check.fail_at && *check.fail_at > *check.ok_at);
    check.ok_at = clock_.now();
    request_write_locked(force);
}

void SiteHealthBook::record_failure(Platform site, CheckKind kind, std::string_view text)
{
    // Redaction comes before the cut, because a cut through an address could leave a piece that is
    // no longer recognized as one. Doing both before taking the lock keeps the locked part short.
    std::string reason(site_text::first_chars(redact_addresses(text), kMaxReasonChars));
    std::lock_guard lock(mutex_);
    load_locked();
    auto it = table_.find(platform_key(site));
    if (it == table_.end())
        it = table_.emplace(std::string(platform_key(site)), SiteHealth{}).first;
    Check& check = it->second.of(kind);
    // `ok_at` stays as it was; record_ok compares the two times to tell when a failing spell ends.
    check.fail_at = clock_.now();
    check.fail_reason = std::move(reason);
    request_write_locked(true);
}

HealthTable SiteHealthBook::snapshot()
{
    std::lock_guard lock(mutex_);
    load_locked();
    return table_;
}

// The caller holds mutex_. The gap is measured on the steady clock, so setting the wall clock
// doesn't disturb it. After a write at 0 s, an unforced request at 12 s returns early and one at
// 30 s goes through. The skipped change stays in the table and goes out with the next write; no
// timer is set for it.
void SiteHealthBook::request_write_locked(bool force)
{
    const auto now = clock_.steady_now();
    if (!force && last_write_ && now - *last_write_ < kUnforcedWriteGap)
        return;
    // One time serves the whole file, whether or not the write below succeeds.
    last_write_ = now;
    ++writes_started_;
    if (write_queued_)
        return; // the queued job hasn't taken its copy yet; it will carry this change too
    write_queued_ = true;
    // Counted under the lock and before the post, so wait_for_writes can't see zero between the
    // request and the job's start.
    ++jobs_in_flight_;
    // The job holds a bare `this`; the destructor's wait keeps the book alive until the job is
    // done.
    asio::post(blocking_pool(), [this] { write_job(); });
}

void SiteHealthBook::write_job()
{
    {
        // Taken before the copy and held through the write. A job that starts meanwhile waits here
        // and copies the table later, so an older copy can't land on top of a newer one. The lock
        // order is write_mutex_, then mutex_.
        std::lock_guard order(write_mutex_);
        HealthTable copy;
        std::filesystem::path path;
        {
            std::lock_guard lock(mutex_);
            // Cleared in the same locked section as the copy: a change made before it is in the
            // copy, and one made after it queues a new job.
            write_queued_ = false;
            copy = table_;
            path = *file_;
        }
        // A failed write is dropped silently: the table keeps the change and the next write
        // carries it again.
        (void)write_file_atomically(path, format_site_status_file(copy));
    }
    // The notify happens under mutex_ on purpose. A waiting destructor needs this lock to return,
    // so it can't destroy writes_done_ while notify_all still uses it.
    std::lock_guard lock(mutex_);
    --jobs_in_flight_;
    writes_done_.notify_all();
}

void SiteHealthBook::wait_for_writes()
{
    std::unique_lock lock(mutex_);
    // The wait releases mutex_ while it sleeps; the jobs need it to copy the table and count
    // themselves off.
    writes_done_.wait(lock, [&] { return jobs_in_flight_ == 0; });
}

std::uint64_t SiteHealthBook::writes_started() const
{
    std::lock_guard lock(mutex_);
    return writes_started_;
}

SiteHealthBook& site_health()
{
    // Never destroyed: a write may still be queued on the blocking pool when the program ends.
    static SiteHealthBook* book = new SiteHealthBook(std::nullopt, real_clock());
    return *book;
}

void record_site_ok(Platform site, CheckKind kind)
{
    site_health().record_ok(site, kind);
}

void record_site_failure(Platform site, CheckKind kind, std::string_view text)
{
    site_health().record_failure(site, kind, text);
}

std::vector<SiteStatus> site_status_rows(SiteHealthBook& book, const PacingGate& gate)
{
    const HealthTable table = book.snapshot(); // the health lock is released here
    std::vector<SiteStatus> rows;
    rows.reserve(kAllPlatforms.size());
    for (Platform p : kAllPlatforms) {
        SiteStatus row;
        row.platform = std::string(platform_key(p));
        row.name = std::string(site_name(p));
        row.experimental = p == Platform::Other;
        row.has_chat = p != Platform::Other;
        // A site with no record yet keeps three empty checks, so it still gets its row.
        if (auto it = table.find(platform_key(p)); it != table.end()) {
            row.live_check = it->second.live_check;
            row.video = it->second.video;
            row.chat = it->second.chat;
        }
        if (auto pause = gate.pause_left(p))
            row.paused = pause_message(p, *pause);
        rows.push_back(std::move(row));
    }
    return rows;
}

std::vector<SiteStatus> site_status()
{
    return site_status_rows(site_health(), pacing_gate());
}

std::string site_status_json(const std::vector<SiteStatus>& rows)
{
    std::string out;
    json::Writer w(out, json::Writer::Style::Compact);
    w.begin_array();
    for (const auto& row : rows) {
        w.begin_object();
        w.key("platform");
        w.string(row.platform);
        w.key("name");
        w.string(row.name);
        w.key("experimental");
        w.boolean(row.experimental);
        w.key("has_chat");
        w.boolean(row.has_chat);
        w.key("live_check");
        write_check(w, row.live_check);
        w.key("video");
        write_check(w, row.video);
        w.key("chat");
        write_check(w, row.chat);
        w.key("paused");
        w.optional_string(row.paused);
        w.end_object();
    }
    w.end_array();
    return out;
}

} // namespace kavre
