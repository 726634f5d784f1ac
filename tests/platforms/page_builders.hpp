/*
 * Builds pages and JSON answers as strings, grown to a requested size by appending whole pieces in
 * loops. The JSON comes first: youtube_player_json feeds youtube_page, and rumble_grid, which
 * joins rumble_item records, feeds rumble_page. A requested size is a lower bound for the finished
 * text, which can run over by a piece and the closing part. Nothing is random or shared, so equal
 * arguments give equal text.
 */
#pragma once
// Realistic YouTube and Rumble pages, built in memory for the reader tests and benchmarks: the
// markup, scripts and JSON around the part the readers look at, at the sizes the sites serve.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kavre::test {

// Markup that pads a page: navigation, cards and inline scripts, like a site's page chrome.
inline void append_page_chrome(std::string& out, std::size_t bytes, std::string_view site)
{
    // `bytes` is the target length of the whole string, not the amount to add: text already that
    // long gets nothing, and the last card may run past the target.
    std::size_t n = 0;
    while (out.size() < bytes) {
        // Multiplying by 7919 makes item numbers jump (0, 7919, 15838) while data-index counts by
        // one.
        out += "<div class=\"card\" data-index=\"" + std::to_string(n) + "\"><a href=\"/" +
               std::string(site) + "/item/" + std::to_string(n * 7919) +
               "\" class=\"card__link\"><img src=\"https://i." + std::string(site) +
               ".example/thumb/" + std::to_string(n) +
               "/hqdefault.jpg\" alt=\"\" loading=\"lazy\" width=\"320\" height=\"180\">"
               "<span class=\"card__title\">A video title with some length &amp; words</span>"
               "</a></div>\n";
        // Cards 0, 40, 80 and so on are followed by a script, so a non-empty run of chrome that
        // starts here has at least one. Its braces and its "<not a grid>" string are decoys for a
        // reader that searches the page loosely.
        if (n % 40 == 0)
            out += "<script nonce=\"x\">window.__flags={\"a\":" + std::to_string(n) +
                   ",\"b\":\"<not a grid>\",\"c\":[1,2,3]};</script>\n";
        ++n;
    }
}

// One streaming format of a YouTube player answer, with its long signed address.
inline void append_youtube_format(std::string& out, int itag)
{
    out +=
        R"({"itag":)" + std::to_string(itag) +
        R"(,"url":"https://rr3---sn-a5mekn6s.googlevideo.com/videoplayback?expire=1714600000\u0026ei=abcdefghijklmnop\u0026ip=203.0.113.9\u0026id=o-ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789abcdefgh\u0026itag=)" +
        std::to_string(itag) +
        R"(\u0026source=yt_live_broadcast\u0026requiressl=yes\u0026mh=xx\u0026mm=44%2C29\u0026mn=sn-a5mekn6s%2Csn-a5msen7z\u0026ms=lva%2Crdu\u0026mv=m\u0026mvi=3\u0026pl=24\u0026live=1\u0026hang=1\u0026noclen=1\u0026sig=AJfQdSswRAIgX0123456789abcdefABCDEF0123456789abcdefABCDEF",)"
        R"("mimeType":"video/mp4; codecs=\"avc1.4d401f\"","bitrate":2500000,"width":1280,"height":720,)"
        R"("lastModified":"1714550000000000","quality":"hd720","fps":30,"qualityLabel":"720p",)"
        R"("projectionType":"RECTANGULAR","targetDurationSec":2,"maxDvrDurationSec":43200})";
}

// A player answer of about `bytes` bytes; `live` sets the live flags.
inline std::string youtube_player_json(std::size_t bytes, bool live)
{
    // Used for isLive and for isLiveNow, so the two never disagree. Other live-looking values,
    // such as isLiveContent and is_viewed_live, stay true even when `live` is false, so a reader
    // that trusts them gets a stream that isn't live wrong.
    const std::string flag = live ? "true" : "false";
    std::string out =
        R"({"responseContext":{"serviceTrackingParams":[{"service":"GFEEDBACK","params":[{"key":"is_viewed_live","value":"True"}]}]},)"
        R"("playabilityStatus":{"status":"OK","playableInEmbed":true,"liveStreamability":{"liveStreamabilityRenderer":{"videoId":"abcdefghijk","pollDelayMs":"15000"}}},)"
        R"("streamingData":{"expiresInSeconds":"21540","adaptiveFormats":[)";
    int itag = 0;
    // Holds back 4000 bytes for the fixed parts that follow. The sum is on the left because bytes
    // - 4000 would wrap around for small sizes; at 4000 bytes or fewer the format list stays
    // empty.
    while (out.size() + 4000 < bytes) {
        // The comma goes before each format but the first, since JSON allows none after the last.
        // The counter is also the format number, starting at 133.
        if (itag)
            out += ',';
        append_youtube_format(out, 133 + itag++);
    }
    out +=
        R"(],"hlsManifestUrl":"https://manifest.googlevideo.com/api/manifest/hls_variant/expire/1714600000/file/index.m3u8"},)";
    // The title and description hold escaped quotes, braces and brackets inside strings. A reader
    // that counts braces without following strings would end the object too early.
    out +=
        R"("videoDetails":{"videoId":"abcdefghijk","title":"Late night \"live\" {with} [brackets] \\ and more","lengthSeconds":"0","isLive":)" +
        flag +
        R"(,"keywords":["chess","live"],"channelId":"UCabcdefghijklmnopqrstuv","isOwnerViewing":false,"shortDescription":"A description with } and ] inside a string.\nSecond line.","isCrawlable":true,"isLiveDvrEnabled":true,"thumbnail":{"thumbnails":[{"url":"https://i.ytimg.com/vi/abcdefghijk/hqdefault_live.jpg","width":480,"height":360}]},"allowRatings":true,"viewCount":"1234","author":"Some Channel","isLowLatencyLiveStream":false,"isPrivate":false,"isUnpluggedCorpus":false,"latencyClass":"MDE_STREAM_OPTIMIZATIONS_RENDERER_LATENCY_NORMAL","isLiveContent":true},)";
    out +=
        R"("microformat":{"playerMicroformatRenderer":{"thumbnail":{"thumbnails":[]},"title":{"simpleText":"Late night"},"description":{"simpleText":"x"},"lengthSeconds":"0","ownerProfileUrl":"http://www.youtube.com/@SomeChannel","externalChannelId":"UCabcdefghijklmnopqrstuv","isFamilySafe":true,"availableCountries":["AD","AE"],"isUnlisted":false,"hasYpcMetadata":false,"viewCount":"1234","category":"Gaming","publishDate":"2024-05-01T03:00:00-07:00","ownerChannelName":"Some Channel","liveBroadcastDetails":{"isLiveNow":)" +
        flag +
        R"(,"startTimestamp":"2024-05-01T03:00:05-07:00"},"uploadDate":"2024-05-01T03:00:00-07:00"}}})";
    // Inserts before the last character, which must be the root object's closing brace, so the
    // padding becomes one more member and the JSON stays valid. Appending would put text after the
    // object.
    while (out.size() < bytes)
        out.insert(out.size() - 1,
                   R"(,"trackingPadding":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa")");
    return out;
}

// A watch or /live page of about `page_bytes` bytes around the player answer.
inline std::string youtube_page(std::string_view player_json, std::size_t page_bytes,
                                std::string_view og_title = "Late night &amp; chess")
{
    // The title goes in as given, so the caller passes text already escaped for HTML, as the
    // default does. It differs from the <title> text, which shows which of the two a reader took.
    std::string out = "<!DOCTYPE html><html style=\"font-size: 10px\" lang=\"en-US\"><head>"
                      "<meta property=\"og:title\" content=\"" +
                      std::string(og_title) + "\"><title>Late night - YouTube</title>\n";
    // A third of the page comes before the answer, so a reader has to search for it.
    append_page_chrome(out, page_bytes / 3, "youtube");
    out += "<script nonce=\"n\">var ytInitialPlayerResponse = ";
    out += player_json;
    // More script follows the object on the same line, so its end can't be found by looking for
    // </script>.
    out += ";var meta = document.createElement('meta');</script>\n";
    out += "<script nonce=\"n\">var ytInitialData = {\"contents\":{\"x\":[1,2,3]}};</script>\n";
    // The target counts what is already there: an answer longer than page_bytes gets no chrome
    // after it.
    append_page_chrome(out, page_bytes, "youtube");
    out += "</body></html>";
    return out;
}

// One entry of a Rumble grid.
inline std::string rumble_item(std::uint64_t id, bool live, std::string_view url_path)
{
    std::string id_text = std::to_string(id);
    // `live` changes one field only. The HLS address, the null duration and live_streamed_on are
    // there either way, so they don't tell whether the stream is live. `url_path` is given without
    // ".html", which is added here with a query.
    return R"({"id":)" + id_text + R"(,"title":"Stream number )" + id_text +
           R"( \u2013 late night","url":"https://rumble.com/)" + std::string(url_path) +
           R"(.html?e9s=src_v1_cmd","by":{"id":"_c1234","name":"Some Name","url":"/c/SomeName","verified":true,"thumb":"https://1a-1791.com/thumb.png"},)"
           R"("live":)" +
           (live ? "true" : "false") +
           R"(,"live_streamed_on":"2024-05-01T10:00:00+00:00","is_chat_disabled":false,"duration":null,"views":1024,)"
           R"("thumb":"https://1a-1791.com/video/s8/1/x/y/z/)" +
           id_text + R"(.jpg","videos":[{"type":"mp4","url":"https://1a-1791.com/video/)" +
           id_text + R"(.mp4","bitrate":1200},{"type":"hls","url":"https://rumble.com/live-hls/)" +
           id_text +
           R"(/playlist.m3u8"}],"tags":["news","live"],"description":"A longer description of the stream with words in it."})";
}

// A grid of `bytes` bytes; the item at `live_index` (if any) is live.
inline std::string rumble_grid(std::size_t bytes, std::ptrdiff_t live_index = 0)
{
    // By default the first item is live. A negative index, or one past the last item built, gives
    // a grid with no live item.
    std::string out = R"({"page":1,"items":[)";
    std::uint64_t id = 300000000;
    // The size is checked before each item, so the grid ends on a whole item. The index is signed
    // so that it can be compared with a negative live_index.
    for (std::ptrdiff_t i = 0; out.size() < bytes; ++i) {
        if (i)
            out += ',';
        // Item 2, for example, gets id 300000002 and path "v4abc2-stream".
        out += rumble_item(id + static_cast<std::uint64_t>(i), i == live_index,
                           "v4abc" + std::to_string(i) + "-stream");
    }
    out += R"(],"has_more":true})";
    return out;
}

// A livestreams page of about `page_bytes` bytes carrying `grid`.
inline std::string rumble_page(std::string_view grid, std::size_t page_bytes,
                               std::string_view title = " Some Name - Rumble ")
{
    // The default title has blanks at both ends, which a reader has to trim.
    std::string out = "<!DOCTYPE html><html lang=\"en\"><head><title>" + std::string(title) +
                      "</title><script src=\"https://rumble.com/js/app.js\"></script></head>"
                      "<body>\n";
    // This chrome brings script elements of its own, so the grid's script is not the first on the
    // page.
    append_page_chrome(out, page_bytes / 2, "rumble");
    // A line break and blanks stand between the two tags, so they can't be matched as one piece of
    // text.
    out += "<rum-videos-grid>\n  <script type=\"application/json\">";
    out += grid;
    out += "</script></rum-videos-grid>\n";
    append_page_chrome(out, page_bytes, "rumble");
    out += "</body></html>";
    return out;
}

} // namespace kavre::test
