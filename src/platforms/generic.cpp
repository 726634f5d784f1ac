/*
 * Runs yt-dlp on a link and turns what it prints into a LiveCheck. run_ytdlp_probe gives either
 * JSON text or an error; the two live roads hand the text to their own reader and the error to
 * ytdlp_failure_status, which sorts it by the word lists into offline, not found or a plain
 * failure. Only failures of the run are sorted that way: an error made by a reader goes to the
 * caller as it is. Nothing is kept between calls.
 */
#include "platforms/generic.hpp"

#include "app/process.hpp"
#include "app/timeout.hpp"
#include "app/utf8.hpp"
#include "platforms/lenient_json.hpp"
#include "platforms/site_text.hpp"
#include "platforms/youtube.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <cstring>

namespace kavre {

namespace {

using lenient::Json;

constexpr std::string_view kNotFoundWords[] = {"404",         "does not exist",  "not found",
                                               "unavailable", "unsupported url", "no such"};
// yt-dlp's answer for an address none of its readers takes; also one of the not-found words.
constexpr std::string_view kUnsupportedWords[] = {"unsupported url"};
// A failure holding one of these is reported as offline, "no video formats" included, so a new
// entry takes its wording away from both the not-found and the error result.
constexpr std::string_view kOfflineWords[] = {"not currently live", "will begin",      "is offline",
                                              "premieres in",       "this live event", "has ended",
                                              "no video formats",   "not live"};

template <std::size_t N> bool has_any(std::string_view text, const std::string_view (&list)[N])
{
    const std::string words = site_text::failure_words(text);
    for (auto word : list)
        if (site_text::has_failure_word(words, word))
            return true;
    return false;
}

// Seconds since the epoch as a UTC time; nullopt outside the years the time type holds.
std::optional<UtcTime> from_unix(std::int64_t seconds)
{
    constexpr std::int64_t kLimit = 9'223'372'036; // whole seconds of the nanosecond range
    // Tested before the conversion, since scaling seconds up to nanoseconds could overflow: signed
    // 64 bits hold about 9,223,372,036.85 seconds, which ends in the year 2262.
    if (seconds < -kLimit || seconds > kLimit)
        return std::nullopt;
    return UtcTime{std::chrono::seconds{seconds}};
}

// timestamp is tried only when release_timestamp gives no whole number; one that is out of range
// gives no time at all and doesn't fall back.
std::optional<UtcTime> start_time(const Json* answer)
{
    auto stamp = lenient::whole_number(lenient::member(answer, "release_timestamp"));
    if (!stamp)
        stamp = lenient::whole_number(lenient::member(answer, "timestamp"));
    return stamp ? from_unix(*stamp) : std::nullopt;
}

// The answer's document; a text that isn't JSON reads as a document without members.
Json read_answer(std::string_view answer)
{
    auto parsed = lenient::parse(answer);
    return parsed ? std::move(*parsed) : Json();
}

std::string display_name(const Json* answer, std::string_view fallback)
{
    if (const auto* channel = lenient::string(lenient::member(answer, "channel")))
        return *channel;
    if (const auto* uploader = lenient::string(lenient::member(answer, "uploader")))
        return *uploader;
    return std::string(fallback);
}

// manifest_url is tried first, and one that fails either test falls through to url. That one is
// judged by the protocol and not by its own text, so "m3u8_native" qualifies whatever the address
// ends in, as long as it passes the stream address test.
std::optional<std::string> hls_address(const Json* answer)
{
    const auto* manifest = lenient::string(lenient::member(answer, "manifest_url"));
    if (manifest && manifest->find(".m3u8") != std::string::npos &&
        site_text::is_safe_stream_address(*manifest))
        return *manifest;
    const auto* url = lenient::string(lenient::member(answer, "url"));
    const auto* protocol = lenient::string(lenient::member(answer, "protocol"));
    if (url && protocol && protocol->find("m3u8") != std::string::npos &&
        site_text::is_safe_stream_address(*url))
        return *url;
    return std::nullopt;
}

// The program to run. It matches the tools folder's own ytdlp_path (src/tools), which sits a
// layer above this one.
std::filesystem::path ytdlp_program(const std::filesystem::path& tools_folder)
{
    // The variable replaces the whole path, not just the folder; a value that isn't valid UTF-8 is
    // passed over as if unset.
    if (const char* value = std::getenv("KAVRE_YTDLP"); value && is_valid_utf8(value))
        return std::filesystem::path(value);
    return tools_folder / "yt-dlp";
}

} // namespace

std::vector<std::string> ytdlp_probe_args(std::string_view address,
                                          const std::vector<std::string>& extras)
{
    std::vector<std::string> args = {"-J", "--no-warnings", "--no-playlist", "--socket-timeout",
                                     "15"};
    args.insert(args.end(), extras.begin(), extras.end());
    args.emplace_back("--");
    args.emplace_back(address);
    return args;
}

std::string ytdlp_failure_message(std::string_view error_output)
{
    const std::string text = utf8_lossy(error_output);
    std::string_view rest = text;
    if (!rest.empty() && rest.back() == '\n')
        rest.remove_suffix(1);
    // Lines from the last one backwards.
    for (;;) {
        // For "WARNING: a\nERROR: b\r\n" the first pass cuts off "ERROR: b" and returns it;
        // without a match rest shrinks to the text before the break, until no break is left.
        std::size_t start = rest.rfind('\n');
        std::string_view line = start == std::string_view::npos ? rest : rest.substr(start + 1);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        if (line.find("ERROR") != std::string_view::npos)
            return std::string(line);
        if (start == std::string_view::npos)
            break;
        rest = rest.substr(0, start);
    }
    // Output that is blank ends up empty here, which run_ytdlp_probe takes as the cue for the exit
    // text.
    return std::string(site_text::trim_unicode(text));
}

std::string ytdlp_exit_text(const ExitStatus& status)
{
    if (status.code)
        return fmt::format("yt-dlp ended with exit code {}", *status.code);
    if (status.signal) {
        // Gives the name without "SIG", such as "KILL" for 9, or null for a number it doesn't
        // know.
        const char* name = ::sigabbrev_np(*status.signal);
        return name ? fmt::format("yt-dlp ended with signal {} (SIG{})", *status.signal, name)
                    : fmt::format("yt-dlp ended with signal {}", *status.signal);
    }
    return "yt-dlp ended without saying why";
}

bool is_offline_text(std::string_view text)
{
    return has_any(text, kOfflineWords);
}

bool is_not_found_text(std::string_view text)
{
    return has_any(text, kNotFoundWords);
}

Result<LiveCheck> ytdlp_failure_status(const AppError& failure, std::string offline_name)
{
    std::string text = failure.full_text();
    if (is_offline_text(text))
        return LiveCheck::offline(std::move(offline_name));
    // "unsupported url" is in both lists, so the second test only picks the kind of not-found;
    // taken out of kNotFoundWords, that wording alone would no longer get this far.
    if (is_not_found_text(text))
        return has_any(text, kUnsupportedWords) ? LiveCheck::unsupported_link()
                                                : LiveCheck::not_found();
    return box_formatted_error(std::move(text));
}

// Gives Live or an error, never Offline. is_live has to be a real true: a missing member or an
// answer that isn't JSON ends in the first refusal just as false does.
Result<LiveCheck> generic_status_from_answer(std::string_view answer, const ChannelRef& link)
{
    const Json document = read_answer(answer);
    const Json* doc = &document;
    const std::string site = link_host(link.url);
    std::string name = display_name(doc, site);
    // The two refusals below are the reader's own sentences for the user; the site's name in
    // them is the pasted link's host.
    if (lenient::boolean(lenient::member(doc, "is_live")) != true)
        return box_sentence_error(fmt::format(
            "That's not a live stream (or {} doesn't say it is). Only live streams can be "
            "recorded for now.",
            site));
    auto hls = hls_address(doc);
    if (!hls)
        return box_sentence_error(
            fmt::format("{} streams in a format that can't be recorded safely yet", site));

    LiveInfo info;
    info.record_from = StreamSource::hls(std::move(*hls));
    const auto* id = lenient::string(lenient::member(doc, "id"));
    info.stream_id = id ? *id : "live";
    if (const auto* title = lenient::string(lenient::member(doc, "title")))
        info.title = *title;
    info.display_name = std::move(name);
    // Key and link come from the pasted link and not from the answer, so they stay the same
    // whatever yt-dlp reports.
    info.channel_key = link.login;
    info.channel_link = link.url;
    if (const auto* channel_id = lenient::string(lenient::member(doc, "channel_id")))
        info.channel_id = *channel_id;
    info.started_at = start_time(doc);
    return LiveCheck::live(std::move(info));
}

// Has no failure path: an answer that isn't JSON has no live_status and reads as Offline under the
// login's name. Only the exact text "is_live" counts, so "is_upcoming" and "was_live" are offline
// too.
LiveCheck youtube_status_from_answer(std::string_view answer, std::string_view login)
{
    const Json document = read_answer(answer);
    const Json* doc = &document;
    std::string name = display_name(doc, login);
    const auto* live_status = lenient::string(lenient::member(doc, "live_status"));
    if (!live_status || *live_status != "is_live")
        return LiveCheck::offline(std::move(name));

    const auto* id = lenient::string(lenient::member(doc, "id"));
    const std::string video_id = id ? *id : std::string();
    const auto* uploader_url = lenient::string(lenient::member(doc, "uploader_url"));
    const auto* channel_id = lenient::string(lenient::member(doc, "channel_id"));

    LiveInfo info;
    info.record_from = StreamSource::page(youtube_watch_url(video_id));
    info.stream_id = video_id;
    if (const auto* title = lenient::string(lenient::member(doc, "title")))
        info.title = *title;
    info.display_name = std::move(name);
    info.channel_key = youtube_channel_key(
        uploader_url ? std::optional<std::string_view>(*uploader_url) : std::nullopt,
        channel_id ? std::optional<std::string_view>(*channel_id) : std::nullopt, login);
    if (const auto* channel_url = lenient::string(lenient::member(doc, "channel_url")))
        info.channel_link = *channel_url;
    if (channel_id)
        info.channel_id = *channel_id;
    if (const auto* category = lenient::string(lenient::first(lenient::member(doc, "categories"))))
        info.category = *category;
    info.chat_target.value = ChatTarget::Youtube{video_id};
    info.started_at = start_time(doc);
    return LiveCheck::live(std::move(info));
}

std::optional<std::string> ytdlp_channel_url(std::string_view answer)
{
    const Json document = read_answer(answer);
    if (const auto* url = lenient::string(lenient::member(&document, "channel_url")))
        return *url;
    return std::nullopt;
}

// The parameters are taken by value, so the coroutine owns them however late it runs.
Task<Result<std::string>> run_ytdlp_probe(std::filesystem::path tools_folder, std::string address,
                                          std::vector<std::string> extras,
                                          std::chrono::steady_clock::duration limit)
{
    Command cmd(ytdlp_program(tools_folder), ytdlp_probe_args(address, extras));
    // With no input to read, the child can't sit waiting for an answer until the limit.
    cmd.in = Stdio::Null;
    tag_parent_pid(cmd);
    auto run = co_await with_timeout(run_output(std::move(cmd)), limit);
    // run has two layers: the outer one is empty after a timeout, the inner one holds the start
    // failure or the output.
    if (!run)
        co_return box_text_error("yt-dlp took too long");
    if (!*run)
        co_return std::move(*run).error();
    Output& output = **run;
    // Checked before the output is parsed, so a failed run reports yt-dlp's own words and not a
    // JSON error.
    if (!output.status.success()) {
        std::string message = ytdlp_failure_message(output.err);
        co_return box_formatted_error(message.empty() ? ytdlp_exit_text(output.status)
                                                      : std::move(message));
    }
    // The parse is only a test; the text is returned and the reader parses it again.
    if (auto parsed = lenient::parse(output.out); !parsed)
        co_return std::move(parsed).error();
    co_return std::move(output.out);
}

Task<Result<LiveCheck>> generic_live_status(std::filesystem::path tools_folder, ChannelRef link)
{
    auto answer =
        co_await run_ytdlp_probe(std::move(tools_folder), link.url, std::vector<std::string>{});
    // A timeout comes this way too: "yt-dlp took too long" holds none of the listed words, so it
    // stays an error.
    if (!answer)
        co_return ytdlp_failure_status(answer.error(), link_host(link.url));
    co_return generic_status_from_answer(*answer, link);
}

Task<Result<LiveCheck>> youtube_ytdlp_status(std::filesystem::path tools_folder,
                                             std::string page_url, ChannelRef link)
{
    auto answer = co_await run_ytdlp_probe(std::move(tools_folder), std::move(page_url),
                                           std::vector<std::string>{});
    if (!answer)
        co_return ytdlp_failure_status(answer.error(), link.login);
    co_return youtube_status_from_answer(*answer, link.login);
}

} // namespace kavre
