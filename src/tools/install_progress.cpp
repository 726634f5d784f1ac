/*
 * Reports how far a tools install has come and puts its failures into words. A step is reported
 * first, which stores its start and its share of the whole; byte reports then place a download
 * inside that share, and both go out through one sink. For failures, the error's whole text is
 * lower-cased and sorted by a fixed order of rules, from which come both a short kind and the
 * sentence shown to the user. That order matters, since one error can match several rules.
 */
#include "tools/install_progress.hpp"

#include "app/files.hpp"
#include "app/json_writer.hpp"
#include "app/log.hpp"

#include <fmt/format.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <span>

namespace kavre {

struct InstallProgress::State {
    std::string step;
    ToolsProgressSink sink;
    // Where the current step starts, not the point reached: byte reports add to it for their event
    // and leave it unchanged.
    double overall = 0.0;
    // The current step's share of the whole, on the same scale as `overall`, where 1.0 is the end.
    double span = 0.0;
};

InstallProgress::InstallProgress(ToolsProgressSink sink) : state_(std::make_shared<State>())
{
    state_->sink = std::move(sink);
}

const std::string& InstallProgress::step() const
{
    return state_->step;
}

double InstallProgress::overall() const
{
    return state_->overall;
}

double InstallProgress::span() const
{
    return state_->span;
}

// Without a sink the event is dropped. A std::exception thrown by the sink is logged and goes no
// further, so a failing listener doesn't end the install that is reporting.
void InstallProgress::publish(const ToolsProgress& event) const
{
    if (!state_->sink)
        return;
    try {
        state_->sink(event);
    } catch (const std::exception& e) {
        log_warn("tools: progress event dropped: {}", e.what());
    }
}

void report_install_step(InstallProgress& progress, std::string_view step, double start,
                         double span)
{
    // Stored before the event is sent, because later byte reports start from these values. Only
    // the event's figure is capped at 1.0; the stored start is kept as given.
    auto& s = *progress.state_;
    s.step = std::string(step);
    s.overall = start;
    s.span = span;
    ToolsProgress event;
    event.step = s.step;
    event.overall = std::min(start, 1.0);
    progress.publish(event);
}

void report_install_bytes(const InstallProgress& progress, std::uint64_t received,
                          std::uint64_t announced)
{
    // An announced size of 0 gives no fraction, which avoids dividing by zero: the overall figure
    // stays at the step's start while bytes_done still grows.
    const double fraction =
        announced > 0 ? static_cast<double>(received) / static_cast<double>(announced) : 0.0;
    ToolsProgress event;
    event.step = progress.step();
    // With a step at 0.25 that spans 0.5, 30 of 60 bytes give 0.25 + 0.5 * 0.5 = 0.5. More bytes
    // than announced push the fraction past 1, and the cap holds the result at 1.0.
    event.overall = std::min(progress.overall() + progress.span() * fraction, 1.0);
    event.bytes_done = received;
    event.bytes_total = announced;
    progress.publish(event);
}

// Writes the same keys on each call, whether or not the run has finished or failed, so the
// object's shape doesn't change between events.
void write_tools_progress(json::Writer& w, const ToolsProgress& progress)
{
    w.begin_object();
    w.key("step");
    w.string(progress.step);
    w.key("overall");
    w.number(progress.overall);
    w.key("bytes_done");
    w.uint(progress.bytes_done);
    w.key("bytes_total");
    w.uint(progress.bytes_total);
    w.key("finished");
    w.boolean(progress.finished);
    w.key("error");
    w.optional_string(progress.error);
    w.end_object();
}

namespace {

std::string lower_case(const std::string& text)
{
    std::string out;
    icu::UnicodeString::fromUTF8(text).toLower(icu::Locale::getRoot()).toUTF8String(out);
    return out;
}

// Matches parts of words too: "connect" also finds "connection" and "disconnected". A short word
// added to a list can therefore catch unrelated errors.
bool contains_any(std::string_view text, std::span<const std::string_view> words)
{
    return std::any_of(words.begin(), words.end(),
                       [&](std::string_view w) { return text.find(w) != std::string_view::npos; });
}

// The errno of the first I/O link, outermost first; 0 when the chain has none or it has no code.
int first_io_code(const AppError& error)
{
    const ErrorLink* io = error.find(ErrorKind::Io);
    return io ? io->os_code : 0;
}

// The words of install_error_text's connection rule.
constexpr std::string_view kConnectionWords[] = {"error sending request",
                                                 "connect",
                                                 "dns",
                                                 "timed out",
                                                 "timeout",
                                                 "decoding response body",
                                                 "tunnel",
                                                 "connection reset",
                                                 "connection refused",
                                                 "network",
                                                 "unreachable",
                                                 "body error"};
// pip's own failures only: a bare "pip" would also match "broken pipe".
constexpr std::string_view kPipWords[] = {"pip couldn't install", "running pip"};
// libcurl's resolver failures read "dns error: ..."; pip's "... name resolution" or "name or
// service not known".
constexpr std::string_view kNameWords[] = {"dns error", "could not resolve", "couldn't resolve",
                                           "name resolution", "name or service not known"};

// The rules of install_error_text, in their order.
enum class FailureRule : std::uint8_t { DiskFull, Permission, Checksum, Connection, Pip, Other };

// The first match wins, and `search` has to be lower-cased already. Error codes come before the
// word lists, so a refused write whose text mentions a network is still a permission failure. A
// pip failure that says "timed out" counts as a connection failure, because that list is tried
// before pip's.
FailureRule failure_rule(const AppError& error, const std::string& search)
{
    const int code = first_io_code(error);
    // The words catch a full disk that is told only in text, with no error code in the chain.
    if (code == ENOSPC || code == EDQUOT || search.find("no space left") != std::string::npos)
        return FailureRule::DiskFull;
    if (code == EACCES || code == EPERM)
        return FailureRule::Permission;
    if (search.find("checksum") != std::string::npos)
        return FailureRule::Checksum;
    if (contains_any(search, kConnectionWords))
        return FailureRule::Connection;
    if (contains_any(search, kPipWords))
        return FailureRule::Pip;
    return FailureRule::Other;
}

} // namespace

// The views point at string literals, so they outlive the error and the lower-cased copy.
std::optional<std::string_view> install_failure_kind(const AppError& error)
{
    const std::string search = lower_case(error.full_text());
    const FailureRule rule = failure_rule(error, search);
    if (rule == FailureRule::DiskFull)
        return "disk full";
    // Leaves before the word searches below, so a permission or checksum error isn't given a
    // network kind for a word in its text.
    if (rule == FailureRule::Permission || rule == FailureRule::Checksum)
        return std::nullopt;
    // Has to come before the connection test: "dns error" also matches the connection rule through
    // "dns" and would end up as "no connection".
    if (contains_any(search, kNameWords))
        return "name not found";
    // An HTTP status of 400 or more counts whatever rule matched; an error without a status counts
    // as 0.
    if (search.find("connection refused") != std::string::npos ||
        error.http_status().value_or(0) >= 400)
        return "server refused";
    if (rule == FailureRule::Connection)
        return "no connection";
    return std::nullopt;
}

std::string free_space_text(std::optional<std::uint64_t> free_bytes)
{
    if (!free_bytes)
        return "unknown";
    const std::uint64_t b = *free_bytes;
    // Units are decimal, and adding half a megabyte rounds to the nearest: 1,500,000 bytes give "2
    // MB". From a billion on, one decimal is shown, so 2,340,000,000 gives "2.3 GB".
    if (b < 1'000'000'000)
        return fmt::format("{} MB", (b + 500'000) / 1'000'000);
    return fmt::format("{:.1f} GB", static_cast<double>(b) / 1e9);
}

// Reads the free space when the sentence is made, not when the install failed. The other overload
// takes the figure from its caller.
std::string install_error_text(const AppError& error, const std::filesystem::path& tools)
{
    return install_error_text(error, tools, free_disk_space(tools));
}

std::string install_error_text(const AppError& error, const std::filesystem::path& tools,
                               std::optional<std::uint64_t> free_bytes)
{
    // The refusal of a run that would replace tools under a running recording is already the
    // user's sentence.
    if (error.short_text() == kStopRecordingsText)
        return std::string(kStopRecordingsText);

    const std::string search = lower_case(error.full_text());
    // Uses the same rules as install_failure_kind, so the sentence and the kind start from one
    // sorting of the error.
    switch (failure_rule(error, search)) {
    case FailureRule::DiskFull:
        return fmt::format("There isn't enough free disk space to get the recording tools (they "
                           "need about 500 MB, {} free). Free up some space and try again.",
                           free_space_text(free_bytes));
    case FailureRule::Permission:
        return fmt::format("Kavre can't write to its own folder ({}). Check that folder's "
                           "permissions, then try again.",
                           display_path(tools));
    case FailureRule::Checksum:
        return error.short_text() + ". Nothing was installed from that download.";
    case FailureRule::Connection:
        return "Couldn't download the recording tools: the connection failed or stopped. Check "
               "your internet connection and try again; it picks up from the start of the file "
               "that failed.";
    case FailureRule::Pip:
        return "Couldn't install streamlink. Check your internet connection and try again. If it "
               "keeps failing, the log file has the details.";
    case FailureRule::Other:
        break;
    }
    // Links run from the outermost in, so the last one is the innermost cause. back() needs the
    // error to have at least one link.
    return "Couldn't get the recording tools: " + error.links().back().text +
           ". Try again; if it keeps failing, the log file has the details.";
}

} // namespace kavre
