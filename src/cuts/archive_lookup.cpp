/*
 * Finds the archive video that belongs to a stream by comparing start times. find_stream_archive
 * builds the channel's list address, has yt-dlp list the first few videos, then probes them in the
 * listed order until one starts close enough to the stream, and returns it with the offset between
 * the two clocks. When none fits, the answer is a sentence saying why. No state is kept between
 * calls, and the platform and address helpers also serve callers that just need to know whether a
 * site has archives.
 */
#include "cuts/archive_lookup.hpp"

#include "app/log.hpp"
#include "app/process.hpp"
#include "app/timeout.hpp"
#include "app/utf8.hpp"
#include "cuts/past_cut.hpp"
#include "cuts/save_failure.hpp"
#include "platforms/address.hpp"
#include "platforms/lenient_json.hpp"
#include "platforms/site_client.hpp"
#include "tools/tool_paths.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <string>
#include <vector>

namespace kavre {

namespace {

// An archive that starts further than this from the stream's start belongs to another stream.
constexpr double kMaxOffsetSecs = 900.0;
// Bounds the whole yt-dlp run; the "--socket-timeout" among its arguments limits just a single
// network wait, and several of those could add up.
constexpr auto kListLimit = std::chrono::seconds{60};

// Everything but the unreserved characters is escaped, "/" included, so a login is one segment.
std::string percent_encode_segment(std::string_view text)
{
    // Works byte by byte: "a/b" becomes "a%2Fb", and a two-byte UTF-8 "é" becomes "%C3%A9". The
    // loop variable is unsigned so that bytes above 0x7F format as two hex digits and not as
    // negative numbers.
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                                (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' ||
                                c == '~';
        if (unreserved)
            out.push_back(static_cast<char>(c));
        else
            out += fmt::format("%{:02X}", c);
    }
    return out;
}

// "--flat-playlist" lists the entries without opening each video, and "1:3" keeps the first three,
// which is what bounds the number of probes later. The "--" ends the options, so the address can't
// be taken for one.
std::vector<std::string> archive_list_args(std::string address)
{
    return {"--flat-playlist",
            "-J",
            "--no-warnings",
            "--socket-timeout",
            "15",
            "--playlist-items",
            "1:3",
            "--",
            std::move(address)};
}

// Runs the listing and gives its JSON answer.
Task<Result<lenient::Json>> run_archive_listing(std::filesystem::path tools, std::string address)
{
    Command cmd(ytdlp_path(tools), archive_list_args(std::move(address)));
    cmd.in = Stdio::Null;
    cmd.priority = ChildPriority::Background;
    // Two results are nested here: the outer one is empty when the time ran out, the inner one
    // holds an error when the process couldn't be run. A run that ended with a failing exit status
    // is a third case, checked after both.
    auto run = co_await with_timeout(run_output(std::move(cmd)), kListLimit);
    if (!run)
        co_return box_text_error("yt-dlp took too long");
    if (!*run)
        co_return std::move(*run).error();
    Output& output = **run;
    if (!output.status.success())
        co_return box_formatted_error(archive_list_failure_text(output.err));
    co_return lenient::parse(output.out);
}

std::string site_name(Platform site)
{
    return std::string(platform_display_name(site));
}

} // namespace

std::string archive_list_failure_text(std::string_view error_output)
{
    // `rest` and `found` are views into this string, so it has to live until the result is copied
    // out at the end.
    const std::string text = utf8_lossy(error_output);
    std::string_view rest = text;
    std::string_view found;
    while (!rest.empty()) {
        const auto end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        // Later matches overwrite earlier ones: "ERROR: a", "ERROR: b" and then "done" on three
        // lines give "ERROR: b".
        if (line.find("ERROR") != std::string_view::npos)
            found = line;
        if (end == std::string_view::npos)
            break;
        rest.remove_prefix(end + 1);
    }
    return found.empty() ? std::string("yt-dlp failed") : std::string(found);
}

// The comparison is exact, so "Twitch" with a capital doesn't match "twitch" and ends as Other,
// for which archive_list_address has no address.
Platform recording_platform(std::string_view key)
{
    for (Platform p : kAllPlatforms)
        if (p != Platform::Other && platform_key(p) == key)
            return p;
    return Platform::Other;
}

// The encoding matters for the shape of the address: a "/" or "?" in the login would otherwise
// start a new path segment or the query.
std::optional<std::string> archive_list_address(Platform site, std::string_view login)
{
    switch (site) {
    case Platform::Twitch:
        return fmt::format("{}/{}/videos?filter=archives&sort=time", twitch_web_origin().address,
                           percent_encode_segment(login));
    case Platform::Kick:
        return fmt::format("{}/{}/videos", kick_web_origin().address,
                           percent_encode_segment(login));
    default:
        return std::nullopt;
    }
}

// A video that started at 12:00:07.500 for a stream of 12:00:00 gives 7.5: second 0 of the archive
// is second 7.5 of the stream. A negative offset is accepted too, while exactly 900 s either way
// is refused.
std::optional<double> archive_offset(UtcTime video_started, UtcTime stream_started)
{
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(video_started - stream_started);
    const double offset = static_cast<double>(ms.count()) / 1000.0;
    if (std::fabs(offset) < kMaxOffsetSecs)
        return offset;
    return std::nullopt;
}

Task<ArchiveLookup> find_stream_archive(std::filesystem::path tools, RecordingInfo info,
                                        Platform site)
{
    if (!info.stream_started_at)
        co_return ArchiveUnusable{"Kavre doesn't know when this stream started"};
    auto address = archive_list_address(site, info.channel);
    if (!address)
        co_return ArchiveUnusable{fmt::format("{} has no archive while live", site_name(site))};

    auto listing = co_await run_archive_listing(tools, *address);
    if (!listing) {
        log_warn("archive list: {}", redact_addresses(listing.error().full_text()));
        co_return ArchiveUnusable{explain_save_failure(listing.error())};
    }
    // A listing without an "entries" array is treated like an empty one and ends in the general
    // sentence at the bottom.
    const lenient::Json* entries = lenient::member(&*listing, "entries");
    // Why a listed archive couldn't be read for good, said when no other is this stream's.
    std::optional<std::string> refused;
    if (entries && entries->is_array()) {
        for (const lenient::Json& entry : *entries) {
            const std::string* url = lenient::string(lenient::member(&entry, "url"));
            if (!url)
                continue;
            // Drops a fragment, so "v/1#x" becomes "v/1"; without a "#" the find gives npos and
            // the whole text is kept.
            std::string video_address = url->substr(0, url->find('#'));
            // The listing is the site's text: only web addresses go on to yt-dlp and streamlink.
            if (!is_web_link(video_address))
                continue;
            auto probed = co_await probe_past_video(std::nullopt, tools, video_address, site);
            if (!probed) {
                const std::string explained = explain_save_failure(probed.error());
                // The tests below match the wording of explain_save_failure, so changing a
                // sentence there changes the branch taken here. This one ends the search at once,
                // without knowing whether the video is this stream's, since a failed probe gives
                // no start time.
                if (explained.find("subscribers only") != std::string::npos)
                    co_return ArchiveUnusable{
                        fmt::format("{} keeps this archive for subscribers only", site_name(site))};
                // The first such reason is kept while the search goes on, because a later entry
                // may still be the right one.
                if (!refused && explained.starts_with("This video is private"))
                    refused = fmt::format("{} keeps this archive private", site_name(site));
                if (!refused && explained.find("isn't available any more") != std::string::npos)
                    refused = fmt::format("{} no longer has this archive: it was deleted or "
                                          "expired",
                                          site_name(site));
                continue;
            }
            if (!probed->started_at)
                continue;
            // The first entry within the limit wins, even if a later one would start closer to the
            // stream.
            if (auto offset = archive_offset(*probed->started_at, *info.stream_started_at))
                co_return ArchiveFound{std::move(*probed), *offset};
        }
    }
    if (refused)
        co_return ArchiveUnusable{std::move(*refused)};
    co_return ArchiveUnusable{fmt::format(
        "{} isn't keeping an archive of this stream (the channel may have them turned off)",
        site_name(site))};
}

} // namespace kavre
