/*
 * Asks yt-dlp about a published video and turns its JSON answer into a `VideoInfo`, which can be
 * written out again for the page. `probe_past_video` runs the tool and hands its text to
 * `parse_video_info`, which reads each member on its own, so a bad one costs only its own field.
 * The start time is read before the Twitch expiry note, which depends on it. Failures come only
 * from the run, since the reading itself has no error result.
 */
#include "cuts/video_info.hpp"

#include "app/json_writer.hpp"
#include "platforms/generic.hpp"
#include "platforms/lenient_json.hpp"
#include "platforms/site_client.hpp"

#include <fmt/format.h>

#include <chrono>

namespace kavre {

namespace {

using lenient::Json;

// Seconds since the epoch as a date-time; none outside the range UtcTime holds (about ±292
// years around 1970).
std::optional<UtcTime> time_from_unix(std::int64_t seconds)
{
    // This is about 285 years, a little inside what UtcTime holds. A timestamp given in
    // milliseconds, such as 1'700'000'000'000, falls outside it and gives no time.
    constexpr std::int64_t kLimit = 9'000'000'000;
    if (seconds > kLimit || seconds < -kLimit)
        return std::nullopt;
    return UtcTime{std::chrono::seconds{seconds}};
}

// The first key holding a whole number decides: a `release_timestamp` out of range gives no time,
// and `timestamp` isn't tried after it.
std::optional<UtcTime> started_at_of(const Json* answer)
{
    for (std::string_view key : {"release_timestamp", "timestamp"}) {
        if (auto whole = lenient::whole_number(lenient::member(answer, key)))
            return time_from_unix(*whole);
    }
    return std::nullopt;
}

// Sets either `chat_available` or `chat_note`, never both. The answer matters only for YouTube;
// for the other sites the platform alone settles the text.
void set_chat(VideoInfo& info, Platform platform, const Json* answer)
{
    switch (platform) {
    case Platform::Twitch:
        info.chat_note = "Twitch past broadcasts: no chat replay yet";
        return;
    case Platform::Kick:
        info.chat_note = "Kick past broadcasts: no chat replay yet";
        return;
    case Platform::Rumble:
        info.chat_note = "Rumble has no chat replay";
        return;
    case Platform::Other:
        info.chat_note = "No chat replay on this site";
        return;
    case Platform::Youtube:
        break;
    }
    const Json* subtitles = lenient::member(answer, "subtitles");
    // A present key counts whatever its value, null included.
    if (subtitles != nullptr && subtitles->is_object() && subtitles->contains("live_chat")) {
        info.chat_available = true;
        return;
    }
    info.chat_note = "This video has no chat replay";
}

// Words the age in whole days, rounded down: 90'000 s is "1 day old" and 172'800 s is "2 days
// old".
std::optional<std::string> twitch_expiry_note(UtcTime started, UtcTime now)
{
    const auto age =
        std::chrono::duration_cast<std::chrono::seconds>(now - started).count(); // toward 0
    // A start time later than `now` gives a negative age, which is held at 0 and reads "From
    // today".
    const std::int64_t days = std::max<std::int64_t>(0, age / 86'400);
    std::string label = days == 0   ? std::string("From today")
                        : days == 1 ? std::string("1 day old")
                                    : fmt::format("{} days old", days);
    label += ". Twitch deletes past broadcasts after 7\u201360 days";
    // 4'320'000 s is 50 days; the comparison uses seconds, so the warning begins exactly at that
    // age.
    if (age >= 4'320'000)
        label += ", so this one may go soon";
    return label;
}

} // namespace

// Leaves out `raw`, `live` and `live_status`, which stay inside the program. A field added to
// VideoInfo reaches the page only if it is written here too.
void write_video_info(json::Writer& w, const VideoInfo& info)
{
    w.begin_object();
    w.key("url");
    w.string(info.url);
    w.key("platform");
    w.string(info.platform);
    w.key("title");
    w.string(info.title);
    w.key("channel_display");
    w.string(info.channel_display);
    w.key("duration");
    w.number(info.duration);
    w.key("started_at");
    w.optional_time(info.started_at);
    w.key("thumbnail");
    w.optional_string(info.thumbnail);
    w.key("chat_available");
    w.boolean(info.chat_available);
    w.key("chat_note");
    w.optional_string(info.chat_note);
    w.key("start_hint");
    w.optional_number(info.start_hint);
    w.key("expiry_note");
    w.optional_string(info.expiry_note);
    w.end_object();
}

std::vector<std::string> ytdlp_site_args(Platform platform)
{
    if (platform == Platform::Rumble)
        return {"--user-agent", std::string(site_user_agent())};
    return {};
}

VideoInfo parse_video_info(Platform platform, std::string link, std::string_view answer,
                           std::optional<double> start_hint, UtcTime now)
{
    // `root` points into `parsed` or `empty`, so both must stay alive until the last member is
    // read. Text that doesn't parse, or parses to something other than an object, is read as
    // `empty`.
    auto parsed = lenient::parse(answer);
    const Json empty;
    const Json* root = parsed && parsed->is_object() ? &*parsed : &empty;

    VideoInfo info;
    info.start_hint = start_hint;
    info.url = std::move(link);
    info.platform = std::string(platform_key(platform));
    const Json* live_status = lenient::member(root, "live_status");
    if (const std::string* status = lenient::string(live_status))
        info.live_status = *status;
    // Either sign is enough: a true `is_live` counts even when `live_status` is absent or says
    // something else.
    info.live = info.live_status == "is_live" ||
                lenient::boolean(lenient::member(root, "is_live")).value_or(false);
    info.started_at = started_at_of(root);
    set_chat(info, platform, root);
    const std::string* title = lenient::string(lenient::member(root, "title"));
    info.title = title != nullptr ? *title : "Untitled broadcast";
    // The site's name stands in first, and the first of the three keys that holds a string
    // replaces it.
    info.channel_display = std::string(platform_display_name(platform));
    for (std::string_view key : {"channel", "uploader", "uploader_id"}) {
        if (const std::string* name = lenient::string(lenient::member(root, key))) {
            info.channel_display = *name;
            break;
        }
    }
    // A missing, null or non-numeric duration leaves 0, which the waiting cuts take as not ready
    // yet.
    if (const Json* duration = lenient::member(root, "duration");
        duration != nullptr && duration->is_number())
        info.duration = duration->get<double>();
    // An address containing this marker is dropped, so the page gets a null thumbnail.
    if (const std::string* thumb = lenient::string(lenient::member(root, "thumbnail"));
        thumb != nullptr && thumb->find("404_processing") == std::string::npos)
        info.thumbnail = *thumb;
    if (platform == Platform::Twitch && info.started_at)
        info.expiry_note = twitch_expiry_note(*info.started_at, now);
    // Kept for any text that parses, even when it isn't an object and every field above took its
    // default.
    if (parsed)
        info.raw = std::string(answer);
    return info;
}

VideoInfo parse_video_info(Platform platform, std::string link, std::string_view answer,
                           std::optional<double> start_hint)
{
    // The current time enters only here; the overload that takes `now` gives the same result for
    // the same input.
    return parse_video_info(platform, std::move(link), answer, start_hint, utc_now());
}

Task<Result<VideoInfo>> probe_past_video(std::optional<double> start_hint,
                                         std::filesystem::path tools_folder, std::string link,
                                         Platform platform)
{
    // `link` is not moved here because it is needed once more, as the `url` of the result.
    auto run = run_ytdlp_probe(std::move(tools_folder), link, ytdlp_site_args(platform));
    Result<std::string> answer = co_await std::move(run);
    if (!answer)
        co_return std::move(answer).error();
    co_return parse_video_info(platform, std::move(link), *answer, start_hint);
}

} // namespace kavre
