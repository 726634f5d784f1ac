/*
 * Turns activity events into compact JSON lines, appends them to a file of bounded size and reads
 * them back. Both ways of noting an event meet in write_activity_event, whose lock covers the size
 * check, the rename of a full file and the append. Reading takes the older file first and then the
 * current one, and a line that doesn't parse costs only itself.
 */
#include "app/activity_events.hpp"

#include "app/async.hpp"
#include "app/files.hpp"
#include "app/folders.hpp"
#include "app/json_reader.hpp"
#include "app/json_writer.hpp"
#include "app/log.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <array>
#include <cerrno>
#include <mutex>
#include <unistd.h>

namespace kavre {

namespace fs = std::filesystem;

namespace {

// The most the reader takes of one file: well past the bound, so a file grown by hand is read.
constexpr std::uint64_t kActivityReadBytes = 16U << 20U;

// Adds to what `out` already holds, so one vector gathers both files in turn. A missing file is
// normal and passes quietly; one that exists but can't be read is logged.
void read_activity_lines(const fs::path& file, std::vector<ActivityEvent>& out)
{
    std::error_code ec;
    if (!fs::exists(file, ec))
        return;
    auto text = read_regular_file(file, kActivityReadBytes);
    if (!text) {
        log_warn("activity: couldn't read {}: {}", display_path(file), text.error().full_text());
        return;
    }
    std::string_view rest = *text;
    while (!rest.empty()) {
        // Without a line feed, find gives npos and min brings it down to the rest's length, so an
        // unfinished last line is tried too.
        const std::size_t end = std::min(rest.find('\n'), rest.size());
        if (auto e = parse_activity_event(rest.substr(0, end)))
            out.push_back(std::move(*e));
        // Takes the line feed along: for "ab\ncd", end is 2 and three characters go. At a last
        // line without one, end + 1 would pass the end, which remove_prefix doesn't allow.
        rest.remove_prefix(std::min(end + 1, rest.size()));
    }
}

// Appends the event, one writer at a time, so a line never lands in a file being set aside; a
// failure is logged and dropped.
void write_activity_event(const fs::path& file, const ActivityEvent& e)
{
    static std::mutex lock;
    std::lock_guard hold(lock);
    if (auto st = append_activity_event(file, e); !st)
        log_warn("activity: couldn't write {}: {}", display_path(file), st.error().full_text());
}

} // namespace

fs::path activity_file()
{
    return data_dir() / "activity.jsonl";
}

fs::path older_activity_file(const fs::path& file)
{
    return file.parent_path() / "activity.old.jsonl";
}

std::string activity_event_line(const ActivityEvent& e)
{
    std::string out;
    json::Writer w(out, json::Writer::Style::Compact);
    w.begin_object();
    w.key("k");
    w.string(e.kind);
    w.key("at");
    w.time(e.at);
    w.key("text");
    w.string(e.text);
    if (!e.detail.empty()) {
        w.key("detail");
        w.string(e.detail);
    }
    if (!e.recording.empty()) {
        w.key("recording");
        w.string(e.recording);
    }
    w.end_object();
    out += '\n';
    return out;
}

std::optional<ActivityEvent> parse_activity_event(std::string_view line)
{
    // The callback gets an index into this table, so the cases below must keep its order. The flag
    // is true for the keys activity_event_line writes every time and false for the two it leaves
    // out when empty.
    static constexpr std::array<json::Field, 5> fields{
        {{"k", true}, {"at", true}, {"text", true}, {"detail", false}, {"recording", false}}};
    json::Reader r(line);
    ActivityEvent e;
    r.record(fields, std::nullopt, [&](std::size_t i) {
        switch (i) {
        case 0:
            e.kind = r.string();
            break;
        case 1:
            e.at = r.time();
            break;
        case 2:
            e.text = r.string();
            break;
        case 3:
            e.detail = r.string();
            break;
        default:
            e.recording = r.string();
            break;
        }
    });
    r.end();
    if (!r.ok() || e.kind.empty() || e.text.empty())
        return std::nullopt;
    return e;
}

Status append_activity_event(const fs::path& file, const ActivityEvent& e)
{
    std::string line = activity_event_line(e);
    std::error_code ec;
    fs::create_directories(file.parent_path(), ec);
    const auto size = fs::file_size(file, ec);
    // An error here usually means the file doesn't exist yet, so there is nothing to set aside.
    // The size is checked before the line is added: a file of 131071 bytes still takes it, one of
    // 131072 is renamed first.
    if (!ec && size >= kActivityFileBytes) {
        fs::rename(file, older_activity_file(file), ec);
        if (ec)
            return box_io_error(ec);
    }
    return append_whole_line(file, std::move(line), false);
}

Status append_whole_line(const fs::path& file, std::string line, bool flush)
{
    auto opened = open_own_file_for_append(file);
    if (!opened)
        return std::move(opened).error();
    const int fd = opened->fd.get();
    if (opened->size > 0) {
        // A line cut by a kill stays one bad line: the next one starts on a line of its own.
        char last = '\n';
        // A failed read leaves `last` as a line feed, so nothing is put in front. Otherwise the
        // added line feed goes out in the same buffer as the line.
        if (::pread(fd, &last, 1, static_cast<off_t>(opened->size - 1)) == 1 && last != '\n')
            line.insert(line.begin(), '\n');
    }
    if (auto st = write_all(fd, line); !st)
        return st;
    if (flush)
        (void)::fdatasync(fd);
    return {};
}

std::vector<ActivityEvent> read_activity_events(const fs::path& file)
{
    std::vector<ActivityEvent> out;
    read_activity_lines(older_activity_file(file), out);
    read_activity_lines(file, out);
    return out;
}

void note_activity(const ActivityEvent& e)
{
    write_activity_event(activity_file(), e);
}

void note_activity_later(ActivityEvent e)
{
    // One strand: the events land in the order they were told, in the file of the moment told.
    static auto order = asio::make_strand(blocking_pool());
    // The path is worked out on the caller's thread and the event moved in, so the job needs
    // nothing of the caller's later.
    asio::post(order,
               [file = activity_file(), e = std::move(e)] { write_activity_event(file, e); });
}

} // namespace kavre
