/*
 * Reads a live check out of the text of a YouTube page and builds the addresses and channel key
 * that go with it. A fixed marker finds the player object, bracket matching measures it, and just
 * that slice goes to the lenient JSON parser. Members are then looked up in chains without null
 * checks between the steps, so a missing one has to travel through as null. A page without usable
 * player details falls back to its og:title, which can yield nothing better than an offline
 * answer.
 */
#include "platforms/youtube.hpp"

#include "platforms/lenient_json.hpp"
#include "platforms/links.hpp"
#include "platforms/site_text.hpp"

namespace kavre {

namespace {

using lenient::Json;

constexpr std::string_view kPlayerMarker = "var ytInitialPlayerResponse = ";
constexpr std::string_view kTitlePrefix = R"(<meta property="og:title" content=")";

bool is_json_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// The extent of the object that starts at `text[0]`, found by matching brackets outside
// strings; nullopt when it doesn't close. The JSON parser checks the content afterwards.
std::optional<std::string_view> object_extent(std::string_view text)
{
    // Starting on an opening brace takes the depth to 1 before any closing bracket is met, so the
    // unsigned count can't wrap below zero.
    if (text.empty() || text.front() != '{')
        return std::nullopt;
    std::size_t depth = 0;
    const char* p = text.data();
    const char* const end = p + text.size();
    while (p < end) {
        switch (*p) {
        // Brackets inside strings don't count: in {"a":"}"} the brace at index 6 is passed over
        // and the object ends at index 8.
        case '"':
            // Skip the string: to the next quote that no backslash escapes.
            for (++p; p < end && *p != '"'; ++p)
                if (*p == '\\' && p + 1 < end)
                    ++p;
            // The text ended inside a string; going on would step the pointer past `end`.
            if (p >= end)
                return std::nullopt;
            break;
        case '{':
        case '[':
            ++depth;
            break;
        case '}':
        case ']':
            // The two bracket kinds aren't told apart, so "{]" counts as closed here and is left
            // to the parser to judge.
            if (--depth == 0)
                return text.substr(0, static_cast<std::size_t>(p + 1 - text.data()));
            break;
        default:
            break;
        }
        ++p;
    }
    return std::nullopt;
}

// The player data: the object after the marker, when it parses.
std::optional<Json> player_data(std::string_view page)
{
    // The first marker decides: when its object doesn't close or parse, no later one is tried.
    std::size_t at = page.find(kPlayerMarker);
    if (at == std::string_view::npos)
        return std::nullopt;
    std::string_view rest = page.substr(at + kPlayerMarker.size());
    while (!rest.empty() && is_json_space(rest.front()))
        rest.remove_prefix(1);
    auto extent = object_extent(rest);
    if (!extent)
        return std::nullopt;
    auto parsed = lenient::parse(*extent);
    if (!parsed)
        return std::nullopt;
    return std::move(*parsed);
}

// The result is a view into `page` with its entities still encoded. An empty attribute gives an
// empty view, which the caller takes as a title, not nullopt.
std::optional<std::string_view> og_title(std::string_view page)
{
    std::size_t at = page.find(kTitlePrefix);
    if (at == std::string_view::npos)
        return std::nullopt;
    std::size_t start = at + kTitlePrefix.size();
    std::size_t quote = page.find('"', start);
    if (quote == std::string_view::npos)
        return std::nullopt;
    return page.substr(start, quote - start);
}

void replace_all(std::string& text, std::string_view from, std::string_view to)
{
    // The search resumes behind the inserted text, so one pass never decodes its own output:
    // "&amp;amp;" becomes "&amp;" and stays so. `from` must not be empty, or the loop would not
    // end.
    for (std::size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

// Only these five entities, in this order: "&amp;lt;" ends as "<".
std::string decode_title(std::string_view raw)
{
    std::string text(raw);
    replace_all(text, "&amp;", "&");
    replace_all(text, "&quot;", "\"");
    replace_all(text, "&#39;", "'");
    replace_all(text, "&lt;", "<");
    replace_all(text, "&gt;", ">");
    return text;
}

std::optional<std::string_view> optional_view(const std::string* s)
{
    // The view points into the parsed data and must not outlive it.
    return s ? std::optional<std::string_view>(*s) : std::nullopt;
}

} // namespace

std::string youtube_page_url(std::string_view login, std::string_view origin)
{
    std::string url(origin);
    // The prefix is six characters, hence substr(6): "video:abc" gives "/watch?v=abc". The login
    // is appended as it stands, without percent-encoding.
    if (login.size() >= 6 && site_text::starts_with(login, "video:")) {
        url += "/watch?v=";
        url += login.substr(6);
    } else if (site_text::starts_with(login, "@")) {
        url += "/";
        url += login;
        url += "/live";
    } else {
        url += "/channel/";
        url += login;
        url += "/live";
    }
    return url;
}

std::string youtube_page_url(std::string_view login)
{
    return youtube_page_url(login, "https://www." + std::string(kYoutubeHost));
}

std::string youtube_channel_key(std::optional<std::string_view> owner_profile_url,
                                std::optional<std::string_view> channel_id,
                                std::string_view fallback_key)
{
    if (owner_profile_url) {
        std::string_view last = *owner_profile_url;
        // A link ending in "/@Name" leaves "@Name" and gives the key "@name". One ending in a
        // slash leaves nothing, and one ending in a plain id has no "@"; both go on to the channel
        // id.
        if (std::size_t slash = last.rfind('/'); slash != std::string_view::npos)
            last.remove_prefix(slash + 1);
        if (!last.empty() && last.front() == '@')
            return site_text::unicode_lower(last);
    }
    // Kept in its own case, because YouTube's channel ids are case-sensitive.
    if (channel_id)
        return std::string(*channel_id);
    return std::string(fallback_key);
}

std::string youtube_channel_link(std::string_view channel_key)
{
    std::string link = "https://www." + std::string(kYoutubeHost);
    link += site_text::starts_with(channel_key, "@") ? "/" : "/channel/";
    link += channel_key;
    return link;
}

std::string youtube_watch_url(std::string_view video_id)
{
    return "https://www." + std::string(kYoutubeHost) + "/watch?v=" + std::string(video_id);
}

std::optional<LiveCheck> parse_youtube_page(std::string_view page, std::string_view fallback_key)
{
    auto data = player_data(page);
    const Json* details = data ? lenient::member(&*data, "videoDetails") : nullptr;
    // Player data that parses but has no videoDetails object is treated like a page without any.
    if (!details || !details->is_object()) {
        auto title = og_title(page);
        if (!title)
            return std::nullopt;
        return LiveCheck::offline(decode_title(*title));
    }
    const Json* micro =
        lenient::member(lenient::member(&*data, "microformat"), "playerMicroformatRenderer");
    const Json* broadcast = lenient::member(micro, "liveBroadcastDetails");

    const std::string* author = lenient::string(lenient::member(details, "author"));
    const std::string* owner = lenient::string(lenient::member(micro, "ownerChannelName"));
    std::string display_name = author ? *author : owner ? *owner : std::string(fallback_key);

    // Either flag is enough, and a missing one counts as not live.
    const bool live = lenient::boolean(lenient::member(broadcast, "isLiveNow")) == true ||
                      lenient::boolean(lenient::member(details, "isLive")) == true;
    const bool upcoming = lenient::boolean(lenient::member(details, "isUpcoming")) == true;
    // The upcoming flag outweighs both live flags, so a scheduled stream stays offline even when
    // one of them is set.
    if (!live || upcoming)
        return LiveCheck::offline(std::move(display_name));

    // The id feeds the address to record, the stream id and the chat target, so a live page
    // without it counts as unreadable, not as offline.
    const std::string* video_id = lenient::string(lenient::member(details, "videoId"));
    if (!video_id)
        return std::nullopt;
    const std::string* channel_id = lenient::string(lenient::member(details, "channelId"));
    if (!channel_id)
        channel_id = lenient::string(lenient::member(micro, "externalChannelId"));

    LiveInfo info;
    info.record_from = StreamSource::page(youtube_watch_url(*video_id));
    info.stream_id = *video_id;
    if (const auto* title = lenient::string(lenient::member(details, "title")))
        info.title = *title;
    info.display_name = std::move(display_name);
    info.channel_key = youtube_channel_key(
        optional_view(lenient::string(lenient::member(micro, "ownerProfileUrl"))),
        optional_view(channel_id), fallback_key);
    // Built from the finished key, so the key has to be set first.
    info.channel_link = youtube_channel_link(info.channel_key);
    if (channel_id)
        info.channel_id = *channel_id;
    if (const auto* category = lenient::string(lenient::member(micro, "category")))
        info.category = *category;
    info.chat_target.value = ChatTarget::Youtube{*video_id};
    if (const auto* start = lenient::string(lenient::member(broadcast, "startTimestamp")))
        info.started_at = site_text::parse_site_time(*start);
    return LiveCheck::live(std::move(info));
}

} // namespace kavre
