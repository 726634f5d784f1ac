/*
 * Keeps the waiting cuts in one JSON file that is rewritten whole at each change. Adding and
 * removing hold one lock while they load the list, change it in memory and save it, so no change
 * made in between is lost. Plain loading takes no lock and turns any failure into an empty list.
 * The changing path can't be so lenient, because it writes the file afterwards: it goes on only
 * from a list it could read, a missing file, or a broken one already moved away.
 */
#include "cuts/pending.hpp"

#include "app/files.hpp"
#include "app/folders.hpp"
#include "app/json_reader.hpp"
#include "app/json_writer.hpp"
#include "app/log.hpp"

#include <array>
#include <cerrno>
#include <cmath>
#include <limits>
#include <mutex>
#include <system_error>

namespace kavre {

namespace fs = std::filesystem;

namespace {

// read_pending switches on these positions, and write_pending must use the same key names. Only
// last_try may be absent.
constexpr std::array<json::Field, 9> kPendingFields{{
    {"id", true},
    {"url", true},
    {"platform", true},
    {"channel_display", true},
    {"title", true},
    {"start", true},
    {"end", true},
    {"created_at", true},
    {"last_try", false},
}};

// Serialises every read-change-write of the file in this process.
std::mutex& file_mutex()
{
    // Created at the first call, which C++ makes thread-safe. It isn't recursive, so code that
    // holds it must not call add_pending_cut or remove_pending_cut.
    static std::mutex m;
    return m;
}

// A number, or null for the values the writer wrote as null.
double read_seconds(json::Reader& r)
{
    // NaN is written as null again, so the value survives a rewrite. An entry holding one never
    // compares equal, not even to itself.
    if (r.null())
        return std::numeric_limits<double>::quiet_NaN();
    return r.number();
}

Pending read_pending(json::Reader& r)
{
    Pending p;
    // Eight is the fewest values the array form may hold; last_try then stays empty.
    r.record(kPendingFields, std::size_t{8}, [&](std::size_t i) {
        switch (i) {
        case 0:
            p.id = r.string();
            break;
        case 1:
            p.url = r.string();
            break;
        case 2:
            p.platform = r.string();
            break;
        case 3:
            p.channel_display = r.string();
            break;
        case 4:
            p.title = r.string();
            break;
        case 5:
            p.start = read_seconds(r);
            break;
        case 6:
            p.end = read_seconds(r);
            break;
        case 7:
            p.created_at = r.time();
            break;
        case 8:
            p.last_try = r.optional_time();
            break;
        }
    });
    return p;
}

// The whole file as bytes: nullopt when it doesn't exist, the read failure otherwise.
Result<std::optional<std::string>> read_existing(const fs::path& file)
{
    auto bytes = read_regular_file(file, kStateFileLimit);
    if (!bytes) {
        // Only "no such file" counts as missing. Another failure, such as denied permission, must
        // stay an error, or a change would start from an empty list and replace the entries.
        if (bytes.error().os_code() == ENOENT)
            return std::optional<std::string>{};
        return std::move(bytes).error();
    }
    return std::optional<std::string>(std::move(bytes).value());
}

// The list for a read-change-write: empty for a missing file; a broken file is moved aside
// first so that the write that follows never replaces the only copy of its entries.
Result<std::vector<Pending>> load_for_change(const fs::path& file)
{
    auto bytes = read_existing(file);
    if (!bytes)
        return std::move(bytes).error().context(
            fmt::format("Couldn't read {}", display_path(file)));
    if (!bytes->has_value())
        return std::vector<Pending>{};
    auto list = parse_pending_cuts(**bytes);
    if (list)
        return list;
    fs::path aside = file;
    // Added to the full name, giving "pending-cuts.json.broken", rather than replacing the
    // extension.
    aside += ".broken";
    log_warn("waiting cuts file is broken ({}); moving it aside to {}", list.error().full_text(),
             display_path(aside));
    std::error_code ec;
    fs::rename(file, aside, ec);
    // Stops the change before anything is written, so the broken file stays where it is.
    if (ec)
        return box_io_error_with_context(
            fmt::format("Couldn't move the broken {} aside", display_path(file)), ec);
    return std::vector<Pending>{};
}

} // namespace

fs::path pending_cuts_path()
{
    return data_dir() / "pending-cuts.json";
}

void write_pending(json::Writer& w, const Pending& p)
{
    w.begin_object();
    w.key("id");
    w.string(p.id);
    w.key("url");
    w.string(p.url);
    w.key("platform");
    w.string(p.platform);
    w.key("channel_display");
    w.string(p.channel_display);
    w.key("title");
    w.string(p.title);
    w.key("start");
    w.number(p.start);
    w.key("end");
    w.number(p.end);
    w.key("created_at");
    w.time(p.created_at);
    w.key("last_try");
    w.optional_time(p.last_try);
    w.end_object();
}

std::string pending_cuts_text(const std::vector<Pending>& list)
{
    std::string out;
    json::Writer w(out, json::Writer::Style::Pretty);
    w.begin_array();
    for (const Pending& p : list)
        write_pending(w, p);
    w.end_array();
    return out;
}

Result<std::vector<Pending>> parse_pending_cuts(std::string_view text)
{
    // One faulty element fails the whole list; no shortened list is returned that a later save
    // could make permanent.
    return json::read_document<std::vector<Pending>>(text, [](json::Reader& r) {
        std::vector<Pending> list;
        r.array([&](std::size_t) { list.push_back(read_pending(r)); });
        return list;
    });
}

std::vector<Pending> load_pending_cuts(const fs::path& file)
{
    auto bytes = read_existing(file);
    if (!bytes || !bytes->has_value())
        return {};
    auto list = parse_pending_cuts(**bytes);
    return list ? std::move(list).value() : std::vector<Pending>{};
}

// Takes no lock itself: add and remove already hold it here, and locking it twice in one thread
// would be an error. Other callers get no protection from changes made meanwhile.
Status save_pending_cuts(const fs::path& file, const std::vector<Pending>& list)
{
    return write_file_atomically(file, pending_cuts_text(list));
}

Status add_pending_cut(const fs::path& file, Pending entry)
{
    // Held until the save is over. If two adds could both load [A], the later save would drop the
    // other's entry.
    std::lock_guard lock(file_mutex());
    auto list = load_for_change(file);
    if (!list)
        return std::move(list).error();
    // Ids aren't compared, so adding the same one twice keeps both entries.
    list->push_back(std::move(entry));
    return save_pending_cuts(file, *list);
}

Status remove_pending_cut(const fs::path& file, std::string_view id)
{
    std::lock_guard lock(file_mutex());
    auto list = load_for_change(file);
    if (!list)
        return std::move(list).error();
    // Removing A from [A, B, A] leaves [B].
    std::erase_if(*list, [&](const Pending& p) { return p.id == id; });
    return save_pending_cuts(file, *list);
}

} // namespace kavre
