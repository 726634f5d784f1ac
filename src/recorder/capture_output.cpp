/*
 * Turns the lines a streamlink child prints into changes to the recording. pump_child_output reads
 * them from the pipe and sends them on to handle_line, which splits them in two: marked lines are
 * wrapper events, the rest are logged and searched for an opened quality, an ad break or an error.
 * What plain lines reveal about the recording goes into its info under the record's mutex. The
 * last error, the hook flag and the last chunk are kept here until the attempt collects them after
 * its loop.
 */
#include "recorder/capture_output.hpp"

#include "app/files.hpp"
#include "app/log.hpp"
#include "app/time.hpp"
#include "app/utf8.hpp"
#include "library/timeline_fill.hpp"
#include "os/spawn.hpp"
#include "platforms/address.hpp"
#include "recorder/manager.hpp"
#include "tools/wrapper_script.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>

#include <fmt/format.h>

namespace kavre {

namespace {

bool is_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

// The first place after `lead` where a run of characters accepted by `in_run` is followed by
// `tail`; the run itself. A regular expression "lead(run+)tail" without the engine: the run is
// greedy and `tail` starts with a character the run doesn't take, so only the longest run can
// match.
template <class In>
std::optional<std::string_view> find_run(std::string_view line, std::string_view lead, In in_run,
                                         std::string_view tail)
{
    // A lead with an empty run or the wrong tail doesn't end the search: it resumes one character
    // further on, so a later lead can still match.
    for (std::size_t at = line.find(lead); at != std::string_view::npos;
         at = line.find(lead, at + 1)) {
        const std::size_t begin = at + lead.size();
        std::size_t end = begin;
        while (end < line.size() && in_run(line[end]))
            ++end;
        if (end > begin && line.substr(end).starts_with(tail))
            return line.substr(begin, end - begin);
    }
    return std::nullopt;
}

} // namespace

// "Opening stream: 720p60 (hls)" gives "720p60". The result is a view into `line` and lives no
// longer than it.
std::optional<std::string_view> opened_quality(std::string_view line)
{
    return find_run(
        line, "Opening stream: ", [](char c) { return !is_space(c); }, " (");
}

// The caller holds the record's mutex. Parts get a quality of their own only once it has changed:
// if part 1 has video at "1080p" and part 2 opens "720p", part 1 is marked "1080p" and part 2
// "720p".
void note_opened_quality(RecordingInfo& info, std::uint32_t part, std::string_view quality)
{
    const bool changed_before = std::any_of(info.parts.begin(), info.parts.end(),
                                            [](const Part& p) { return p.quality.has_value(); });
    const bool changes = info.quality_actual && *info.quality_actual != quality;
    if (changed_before || changes) {
        for (Part& p : info.parts) {
            if (p.index == part)
                p.quality = std::string(quality);
            else if (!p.quality && p.index < part && p.video_secs > 0 && info.quality_actual)
                p.quality = info.quality_actual;
        }
    }
    // Comes after the loop, which still needs the previous quality for the earlier parts.
    info.quality_actual = std::string(quality);
}

// nullopt means the line announces no break; 0.0 means it does, but with a number too large for a
// double. The tail " second" fits both "1 second" and "30 seconds".
std::optional<double> announced_ad_secs(std::string_view line)
{
    auto digits = find_run(line, "Detected advertisement break of ", is_digit, " second");
    if (!digits)
        return std::nullopt;
    double secs = 0;
    auto [end, ec] = std::from_chars(digits->data(), digits->data() + digits->size(), secs);
    if (ec != std::errc() || end != digits->data() + digits->size())
        return 0.0;
    return secs;
}

bool is_error_line(std::string_view line)
{
    return line.starts_with("error:") || line.find("[error]") != std::string_view::npos;
}

Task<void> pump_child_output(PipeReader pipe, LineChannel::Sender sender)
{
    while (true) {
        std::optional<std::string> line;
        try {
            line = co_await pipe.read_line();
        } catch (const std::exception&) {
            co_return; // a read error ends this stream's pump only
        }
        if (!line)
            co_return;
        if (!line->empty() && line->back() == '\r')
            line->pop_back();
        // Invalid bytes are replaced first, so the handler gets valid UTF-8; a refused send ends
        // the pump.
        if (!sender.send(utf8_lossy(*line)))
            co_return;
    }
}

Task<Status> send_stop_to_wrapper(PipeWriter& input)
{
    // An input already closed counts as success, since no stop line can be sent through it.
    if (!input.is_open())
        co_return Status{};
    co_return co_await input.write(std::string(kWrapperStopLine));
}

CaptureOutput::CaptureOutput(Setup setup, std::optional<std::filesystem::path> log)
    : setup_(std::move(setup))
{
    if (!log)
        return;
    os::UniqueFd fd;
    // Appending matters because the parts of a recording share one log. If the open fails, lines
    // are still handled, just not logged.
    if (os::open_file(log->string(), O_WRONLY | O_APPEND | O_CREAT, fd) == 0)
        log_fd_ = fd.release();
}

CaptureOutput::~CaptureOutput()
{
    if (log_fd_ >= 0)
        ::close(log_fd_);
}

void CaptureOutput::handle_line(std::string_view line)
{
    if (line.starts_with(kWrapperEventMarker))
        handle_event(line);
    else
        handle_plain(line);
}

void CaptureOutput::handle_event(std::string_view line)
{
    auto read = read_wrapper_line(line);
    if (!read || !*read)
        return; // not JSON, no "t", or a chunk report that doesn't read: dropped silently
    const WrapperEvent& event = **read;
    switch (event.kind) {
    case WrapperEventKind::Seg: {
        apply_segment_event(*setup_.record, *event.segment, setup_.site, chunks_, setup_.last_chunk,
                            setup_.video_ok);
        return;
    }
    case WrapperEventKind::ParentGone:
        log_warn("{}: part {}: streamlink noticed the app went away", setup_.name, setup_.part);
        return;
    case WrapperEventKind::HookError:
        // Stays set for the rest of the attempt and ends up in its CaptureResult.
        hook_error_seen_ = true;
        log_warn("{}: part {}: streamlink hook: {}", setup_.name, setup_.part,
                 redact_addresses(line.substr(kWrapperEventMarker.size())));
        return;
    default:
        return;
    }
}

void CaptureOutput::handle_plain(std::string_view line)
{
    // Logged before any matching, as the branches below return early, and outside the lock so a
    // slow disk doesn't hold up the record.
    write_log(line);
    if (auto quality = opened_quality(line)) {
        std::lock_guard lock(setup_.record->mutex);
        note_opened_quality(setup_.record->info, setup_.part, *quality);
        return;
    }
    if (auto secs = announced_ad_secs(line)) {
        std::lock_guard lock(setup_.record->mutex);
        announce_ad_break(setup_.record->info, *secs, utc_now());
        return;
    }
    // A later error replaces an earlier one; unless the attempt was told to stop, the last becomes
    // its end text.
    if (is_error_line(line))
        last_error_ = redact_addresses(line);
}

void CaptureOutput::write_log(std::string_view line)
{
    if (log_fd_ < 0)
        return;
    std::string text = fmt::format("{} part{:03} {}\n", format_local(utc_now(), "%H:%M:%S"),
                                   setup_.part, redact_addresses(line));
    (void)write_all(log_fd_, text); // a log line that can't be written is skipped
}

} // namespace kavre
