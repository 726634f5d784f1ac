/*
 * Reads the text of a Rumble livestreams page and decides whether the channel is live, offline or
 * unreadable, without any network access. rumble_channel_status takes a fallback name from the
 * title, cuts the JSON out of the video grid, parses it and lets choose_live_item pick the entry
 * that fills the LiveInfo. The title and the grid text are views into the page, and the chosen
 * entry is a pointer into the parsed document, so both must outlive the steps that use them.
 */
#include "platforms/rumble.hpp"

#include "platforms/lenient_json.hpp"
#include "platforms/links.hpp"
#include "platforms/site_text.hpp"

namespace kavre {

namespace {

using lenient::Json;

// The text of the first "<title>...</title>" that holds no "<".
std::optional<std::string_view> page_title(std::string_view page)
{
    constexpr std::string_view kOpen = "<title>";
    constexpr std::string_view kClose = "</title>";
    // In "<title>a<b></title>" the first "<" after the opening tag belongs to "<b>", so this title
    // is passed over and the search goes on to the next "<title>".
    for (std::size_t open = page.find(kOpen); open != std::string_view::npos;
         open = page.find(kOpen, open + 1)) {
        std::size_t start = open + kOpen.size();
        std::size_t lt = page.find('<', start);
        if (lt == std::string_view::npos)
            return std::nullopt; // no later title can close either
        // substr stops at the end of the page, so a page cut off inside the closing tag just
        // compares unequal.
        if (page.substr(lt, kClose.size()) == kClose)
            return page.substr(start, lt - start);
    }
    return std::nullopt;
}

// Six ASCII characters compared one by one, so the locale has no say in the result.
bool is_regex_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The JSON text between `<rum-videos-grid>`, optional white space, the JSON script tag, and the
// first "</script>" after it.
std::optional<std::string_view> grid_json(std::string_view page)
{
    constexpr std::string_view kGrid = "<rum-videos-grid>";
    constexpr std::string_view kScript = R"(<script type="application/json">)";
    constexpr std::string_view kEnd = "</script>";
    for (std::size_t grid = page.find(kGrid); grid != std::string_view::npos;
         grid = page.find(kGrid, grid + 1)) {
        std::size_t p = grid + kGrid.size();
        // p may reach the end of the page. substr then gives an empty view, the comparison below
        // fails, and nothing is read out of range.
        while (p < page.size() && is_regex_space(page[p]))
            ++p;
        // A grid tag followed by anything else is not the one wanted; the search goes on with the
        // next.
        if (page.substr(p, kScript.size()) != kScript)
            continue;
        std::size_t start = p + kScript.size();
        std::size_t end = page.find(kEnd, start);
        // Any later grid would start further on and find no closing tag either, so the search can
        // stop.
        if (end == std::string_view::npos)
            return std::nullopt;
        return page.substr(start, end - start);
    }
    return std::nullopt;
}

// Both addresses may carry a query, but only the entry's is cut off: an entry url ending in
// "v1-a.html?x=1" becomes "v1-a.html", which still begins a link ending in "v1-a.html?y=2".
// Without a "?" the whole url is used.
bool matches_video_link(const Json& item, std::string_view video_link)
{
    const std::string* url = lenient::string(lenient::member(&item, "url"));
    if (!url)
        return false;
    std::string_view cut = *url;
    cut = cut.substr(0, cut.find('?'));
    return site_text::starts_with(video_link, cut);
}

// Returns a pointer into items, so the parsed document must stay alive while the result is used.
// Page order decides when several entries are live, and null means that none fits.
const Json* choose_live_item(const Json& items, std::optional<std::string_view> video_link)
{
    for (const Json& item : items) {
        if (!item.is_object() || lenient::boolean(lenient::member(&item, "live")) != true)
            continue;
        if (!video_link || matches_video_link(item, *video_link))
            return &item;
    }
    return nullptr;
}

} // namespace

std::optional<LiveCheck> rumble_channel_status(std::string_view page, std::string_view channel_key,
                                               std::optional<std::string_view> video_link)
{
    auto title = page_title(page);
    std::string title_text(title ? site_text::trim_unicode(*title) : channel_key);

    auto grid = grid_json(page);
    // The search for "rumble" is case-sensitive, so "Rumble" alone doesn't make the page count as
    // readable.
    if (!grid) {
        if (page.find("rumble") != std::string_view::npos)
            return LiveCheck::offline(std::move(title_text));
        return std::nullopt;
    }
    // Held in a local until the end, because items, item, hls and stream_url all point into it.
    auto document = lenient::parse(*grid);
    if (!document)
        return std::nullopt;
    const Json* items = lenient::member(&*document, "items");
    if (!items || !items->is_array())
        return std::nullopt;

    // The name comes from the first entry, live or not, so an Offline answer can carry it as well.
    const auto* by_name =
        lenient::string(lenient::member(lenient::member(lenient::first(items), "by"), "name"));
    // title_text may be moved from here, so only display_name is to be used from now on.
    std::string display_name = by_name ? *by_name : std::move(title_text);

    const Json* item = choose_live_item(*items, video_link);
    if (!item)
        return LiveCheck::offline(std::move(display_name));

    const Json* hls = nullptr;
    // The first "hls" format is final: if its address turns out unusable, the later formats aren't
    // tried.
    if (const Json* videos = lenient::member(item, "videos"); videos && videos->is_array()) {
        for (const Json& format : *videos) {
            const auto* type = lenient::string(lenient::member(&format, "type"));
            if (format.is_object() && type && *type == "hls") {
                hls = &format;
                break;
            }
        }
    }
    // hls is still null when no such format was found; that case ends at the nullopt return below,
    // like a missing url.
    const std::string* stream_url = lenient::string(lenient::member(hls, "url"));
    if (!stream_url || !site_text::is_safe_stream_address(*stream_url))
        return std::nullopt;
    // One number serves twice, as text in stream_id and as it is in the chat target, so an entry
    // without it can't be used.
    const auto id = lenient::unsigned_integer(lenient::member(item, "id"));
    if (!id)
        return std::nullopt;

    // From here on nothing fails: the address and the id are known, and a missing title, channel
    // id or start time just leaves its field unset.
    LiveInfo info;
    info.record_from = StreamSource::hls(*stream_url);
    info.stream_id = std::to_string(*id);
    if (const auto* t = lenient::string(lenient::member(item, "title")))
        info.title = *t;
    info.display_name = std::move(display_name);
    info.channel_key = std::string(channel_key);
    info.channel_link = "https://" + std::string(kRumbleHost) + "/" + std::string(channel_key);
    if (const auto* channel_id =
            lenient::string(lenient::member(lenient::member(item, "by"), "id")))
        info.channel_id = *channel_id;
    // Only an explicit true turns chat off; an entry that says nothing about it still gets a chat
    // target.
    if (lenient::boolean(lenient::member(item, "is_chat_disabled")) != true)
        info.chat_target.value = ChatTarget::Rumble{*id};
    if (const auto* started = lenient::string(lenient::member(item, "live_streamed_on")))
        info.started_at = site_text::parse_site_time(*started);
    return LiveCheck::live(std::move(info));
}

} // namespace kavre
