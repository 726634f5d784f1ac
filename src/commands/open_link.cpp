/*
 * Turns a link the user entered into one of three answers: a recording that was started, the
 * details of a past broadcast, or the job of a clip download. `open_link` first makes sure the
 * tools are ready, then asks `recognize_link`, which uses only the text to spot clips and past
 * videos and rebuilds a plain address for them. Links it doesn't know are tried as channels; a
 * YouTube video among those is probed, because only the probe tells a live stream from a finished
 * one. Everything else that parses as a channel starts a recording.
 */
#include "commands/open_link.hpp"

#include "app/folders.hpp"
#include "app/json_writer.hpp"
#include "app/log.hpp"
#include "app/unicode.hpp"
#include "commands/thumbnail_fetch.hpp"
#include "cuts/save_failure.hpp"
#include "cuts/video_info.hpp"
#include "platforms/address.hpp"
#include "platforms/links.hpp"
#include "tools/tool_paths.hpp"

#include <fmt/format.h>

#include <functional>
#include <vector>

namespace kavre {

namespace {

using Kind = RecognizedLink::Kind;

// The path after its leading "/" split at every "/", empty pieces kept and counted.
std::vector<std::string_view> segments_of(const WebAddress& address)
{
    std::vector<std::string_view> out;
    std::string_view path = address.path;
    // An address without a "/" path has no segments at all, so the matchers must check the size
    // before they index.
    if (address.opaque_path || !path.starts_with('/'))
        return out;
    path.remove_prefix(1);
    for (;;) {
        const auto slash = path.find('/');
        // The pieces are views into `address.path`, so the address must outlive them. "/a//b/"
        // gives "a", "", "b", ""; the kept empties stop "/a//b" from passing as "/a/b".
        out.push_back(path.substr(0, slash));
        if (slash == std::string_view::npos)
            break;
        path.remove_prefix(slash + 1);
    }
    return out;
}

// A decoded query value as one path segment: everything but the unreserved characters is
// percent-encoded, so "/", "?" or "#" can't change the address; ids and slugs stay as they are.
std::string path_segment(std::string_view value)
{
    std::string out;
    // Unsigned, so bytes above 127 format as two hex digits: "a/b" becomes "a%2Fb" and "é" in
    // UTF-8 becomes "%C3%A9".
    for (unsigned char c : value) {
        const bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                                (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' ||
                                c == '~';
        if (unreserved)
            out += static_cast<char>(c);
        else
            out += fmt::format("%{:02X}", c);
    }
    return out;
}

std::optional<RecognizedLink> found(Kind kind, Platform platform, std::string url)
{
    return RecognizedLink{kind, platform, std::move(url)};
}

// Guards against the empty pieces `segments_of` keeps: "/name/videos/" has three segments, but the
// last names no video.
bool all_present(std::initializer_list<std::string_view> pieces)
{
    for (std::string_view p : pieces)
        if (p.empty())
            return false;
    return true;
}

// A "clip" query value beats the path, because a clip can be shown on top of another page:
// "/name/videos/5?clip=clip_9" gives the clip clip_9 of that channel, not video 5. The first
// "clip" pair decides. With an empty value the "/name/videos/5" form isn't tried either, and that
// link stays unrecognized.
std::optional<RecognizedLink> kick_link(const std::vector<std::string_view>& seg,
                                        const QueryPairs& pairs)
{
    std::optional<std::string> clip;
    for (const auto& [key, value] : pairs) {
        if (key == "clip") {
            clip = value;
            break;
        }
    }
    if (clip) {
        if (!seg.empty() && all_present({seg[0], *clip}))
            return found(Kind::Clip, Platform::Kick,
                         fmt::format("https://kick.com/{}/clips/{}", seg[0], path_segment(*clip)));
    } else if (seg.size() >= 3 && seg[1] == "videos" && all_present({seg[0], seg[2]})) {
        return found(Kind::PastVideo, Platform::Kick,
                     fmt::format("https://kick.com/{}/videos/{}", seg[0], seg[2]));
    }
    if (seg.size() >= 2 && seg[0] == "video" && all_present({seg[1]}))
        return found(Kind::PastVideo, Platform::Kick,
                     fmt::format("https://kick.com/video/{}", seg[1]));
    // In the path form the slug must start with "clip_"; the query form above takes any value that
    // isn't empty.
    if (seg.size() >= 3 && seg[1] == "clips" && seg[2].starts_with("clip_") && !seg[0].empty())
        return found(Kind::Clip, Platform::Kick,
                     fmt::format("https://kick.com/{}/clips/{}", seg[0], seg[2]));
    return std::nullopt;
}

std::optional<RecognizedLink> twitch_link(const std::vector<std::string_view>& seg)
{
    // Only an all-digit id counts as a video, so "/videos/123" matches and "/videos/latest"
    // doesn't. Further segments are ignored.
    if (seg.size() >= 2 && seg[0] == "videos" && !seg[1].empty() && !has_non_digit(seg[1]))
        return found(Kind::PastVideo, Platform::Twitch,
                     fmt::format("https://www.twitch.tv/videos/{}", seg[1]));
    if (seg.size() >= 3 && seg[1] == "clip" && all_present({seg[0], seg[2]}))
        return found(Kind::Clip, Platform::Twitch,
                     fmt::format("https://www.twitch.tv/{}/clip/{}", seg[0], seg[2]));
    return std::nullopt;
}

std::optional<RecognizedLink> twitch_clip_host_link(const std::vector<std::string_view>& seg,
                                                    const QueryPairs& pairs)
{
    // The slug is normally the first segment. "/embed?clip=Slug" and a bare "/?clip=Slug" carry it
    // in the query instead, so both fall through to the lookup below.
    if (!seg.empty() && seg[0] != "embed" && !seg[0].empty())
        return found(Kind::Clip, Platform::Twitch,
                     fmt::format("https://clips.twitch.tv/{}", seg[0]));
    if (auto slug = find_clip_query_value(pairs); slug && !slug->empty())
        return found(Kind::Clip, Platform::Twitch,
                     fmt::format("https://clips.twitch.tv/{}", path_segment(*slug)));
    return std::nullopt;
}

// {"kind": kind, key: value}, the value written by `write`.
std::string answer(std::string_view kind, std::string_view key,
                   const std::function<void(json::Writer&)>& write)
{
    std::string out;
    json::Writer w(out, json::Writer::Style::Compact);
    w.begin_object();
    w.key("kind");
    w.string(kind);
    w.key(key);
    write(w);
    w.end_object();
    return out;
}

std::string answer_recording(std::string_view id)
{
    return answer("recording", "id", [&](json::Writer& w) { w.string(id); });
}

// The broadcast's picture goes to the page as a data: address, or null when it can't be had.
Task<VideoInfo> with_picture(VideoInfo info)
{
    std::optional<std::string> picture;
    if (info.thumbnail) {
        ThumbnailFetchLimits limits;
        // Plain http to the own machine is allowed only in a test copy; elsewhere the limit stays
        // off.
        limits.allow_loopback_http = is_test_copy();
        auto fetch = fetch_thumbnail_data(*info.thumbnail, limits);
        picture = co_await std::move(fetch);
    }
    // Replaces the address even when the fetch failed, so the page never receives a remote picture
    // address to load by itself.
    info.thumbnail = std::move(picture);
    co_return info;
}

std::string answer_past(const VideoInfo& info)
{
    return answer("past", "info", [&](json::Writer& w) { write_video_info(w, info); });
}

std::string answer_clip(std::string_view job)
{
    return answer("clip", "job", [&](json::Writer& w) { w.string(job); });
}

// The first "t" pair decides: if its value can't be parsed, a later "t" isn't tried.
std::optional<double> start_hint_of(const QueryPairs& pairs)
{
    for (const auto& [key, value] : pairs)
        if (key == "t")
            return parse_time_offset(value);
    return std::nullopt;
}

// `start_from_link` is taken by value so that the callable stays alive in this coroutine's frame
// while the task it made is awaited.
Task<Result<std::string>> start_recording(StartFromLink start_from_link, std::string url,
                                          std::optional<std::string> quality,
                                          std::optional<bool> save_chat)
{
    auto start = start_from_link(std::move(url), std::move(quality), save_chat);
    Result<std::string> id = co_await std::move(start);
    if (!id)
        co_return std::move(id).error();
    co_return answer_recording(*id);
}

std::string start_clip(const OpenLinkContext& context, const RecognizedLink& link)
{
    // The job exists before its download is spawned, so the id can be answered at once while the
    // clip is still being fetched. The settings are read here, at the start of the job.
    JobHandle job = new_job(context.jobs, "clip", std::string(platform_key(link.platform)),
                            std::string(platform_display_name(link.platform)), "Clip", 0);
    spawn_detached(
        context.runtime, "clip " + job.id,
        context.run_clip(context.settings(), context.tools, link.platform, link.url, job));
    return answer_clip(job.id);
}

} // namespace

std::string host_key(std::string_view host)
{
    while (host.starts_with("www."))
        host.remove_prefix(4);
    while (host.starts_with("m."))
        host.remove_prefix(2);
    return ascii_lower(host);
}

// Decides from the text alone, without the network. An empty result means only that the link is no
// known clip or past video; `open_link` then still tries it as a channel. The returned address is
// rebuilt from the matched pieces, so stray query values and extra segments are gone.
std::optional<RecognizedLink> recognize_link(std::string_view trimmed)
{
    auto address = parse_web_address(ensure_https_prefix(trimmed));
    if (!address)
        return std::nullopt;
    const std::string host = host_key(address->host.value_or(""));
    const auto seg = segments_of(*address);
    const QueryPairs pairs = address->query_pairs();
    if (host == kKickHost)
        return kick_link(seg, pairs);
    if (host == kTwitchHost || host == "go.twitch.tv")
        return twitch_link(seg);
    // Only clips are settled here. Other YouTube links are left to the channel parser, since their
    // address doesn't show whether the stream is live.
    if (host == kYoutubeHost) {
        if (seg.size() >= 2 && seg[0] == "clip" && !seg[1].empty())
            return found(Kind::Clip, Platform::Youtube,
                         fmt::format("https://www.youtube.com/clip/{}", seg[1]));
        return std::nullopt;
    }
    if (host == kTwitchClipHost)
        return twitch_clip_host_link(seg, pairs);
    return std::nullopt;
}

Task<Result<std::string>> open_link(OpenLinkContext context, std::string url,
                                    std::optional<std::string> quality,
                                    std::optional<bool> save_chat)
{
    // The check runs on the blocking pool with its own copy of the tools path, and comes first
    // because every path below needs the tools.
    auto check = [tools = context.tools] { return tools_status(tools).ready; };
    const bool ready = co_await blocking(std::move(check));
    if (!ready)
        co_return box_text_error("The recording tools aren't installed yet");

    const std::string trimmed(trim_unicode(url));
    if (trimmed.empty())
        co_return box_formatted_error(describe_unsupported_link(url));

    if (auto link = recognize_link(trimmed)) {
        if (link->kind == Kind::Clip)
            co_return start_clip(context, *link);
        std::optional<double> hint;
        if (auto address = parse_web_address(ensure_https_prefix(trimmed)))
            hint = start_hint_of(address->query_pairs());
        auto probe = probe_past_video(hint, context.tools, link->url, link->platform);
        Result<VideoInfo> info = co_await std::move(probe);
        if (!info)
            co_return box_formatted_error(explain_save_failure(info.error()));
        auto pictured = with_picture(std::move(*info));
        co_return answer_past(co_await std::move(pictured));
    }

    auto channel = parse_channel_link(trimmed);
    if (!channel)
        co_return box_formatted_error(describe_unsupported_link(url));
    // The parser marks a YouTube link to a single video with a login that starts with "video:". It
    // may be live, upcoming or over, so it's probed before anything starts.
    if (channel->platform == Platform::Youtube && channel->login.starts_with("video:")) {
        auto probe = probe_past_video(link_start_offset(url), context.tools, channel->url,
                                      Platform::Youtube);
        Result<VideoInfo> info = co_await std::move(probe);
        if (!info)
            co_return box_formatted_error(explain_save_failure(info.error()));
        // Tested before the past answer, because a running stream is recorded from the entered
        // link, not offered for cutting.
        if (info->live) {
            auto started = start_recording(context.start_recording, std::move(url),
                                           std::move(quality), save_chat);
            co_return co_await std::move(started);
        }
        // An upcoming stream has nothing to record or cut yet, so it ends here and not as a past
        // broadcast.
        if (info->live_status == "is_upcoming")
            co_return box_text_error("That stream hasn't started yet.");
        auto pictured = with_picture(std::move(*info));
        co_return answer_past(co_await std::move(pictured));
    }
    // A plain channel link needs no probe here; the recording starter gets the link as entered,
    // and its failure becomes the answer.
    auto started =
        start_recording(context.start_recording, std::move(url), std::move(quality), save_chat);
    co_return co_await std::move(started);
}

} // namespace kavre
