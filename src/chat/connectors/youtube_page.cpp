/*
 * Finds in a YouTube live chat page what a poll needs, and shapes it for the next request. The
 * client version and the JSON behind a marker are located by plain text search and come back as
 * views into `page`, so the page text must outlive them. pick_continuation takes a token and a
 * pause out of such checked JSON; youtube_poll_wait and youtube_poll_body turn these into the wait
 * and the body of the next poll.
 */
#include "chat/connectors/youtube_page.hpp"

#include "app/json_writer.hpp"

#include <algorithm>
#include <array>

namespace kavre {

namespace {

// YouTube's pages nest their data a few dozen levels deep; deeper text is not chat data.
constexpr std::size_t kMaxPageDepth = 128;

} // namespace

std::optional<std::string_view> read_client_version(std::string_view page)
{
    static constexpr std::string_view kKey = "\"INNERTUBE_CONTEXT_CLIENT_VERSION\":\"";
    std::size_t from = 0;
    for (;;) {
        const std::size_t at = page.find(kKey, from);
        if (at == std::string_view::npos)
            return std::nullopt;
        const std::size_t start = at + kKey.size();
        const std::size_t end = page.find('"', start);
        if (end == std::string_view::npos)
            return std::nullopt;
        // An empty value does not end the search: a later pair may still hold the version.
        if (end > start)
            return page.substr(start, end - start);
        from = at + 1;
    }
}

std::optional<ytjson::Value> read_json_after_marker(std::string_view page, std::string_view marker)
{
    // Only the first occurrence counts; when no valid value follows it, later ones are not tried.
    const std::size_t at = page.find(marker);
    if (at == std::string_view::npos)
        return std::nullopt;
    const std::size_t start = ytjson::detail::skip_ws(page, at + marker.size());
    const auto end = ytjson::scan_value(page, start, kMaxPageDepth);
    if (!end)
        return std::nullopt;
    return ytjson::Value(page.substr(start, *end - start));
}

std::optional<YoutubeContinuation> pick_continuation(ytjson::Value continuations)
{
    static constexpr std::array<std::string_view, 4> kKinds = {
        "invalidationContinuationData", "timedContinuationData", "reloadContinuationData",
        "liveChatReplayContinuationData"};
    std::optional<YoutubeContinuation> chosen;
    continuations.elements([&](ytjson::Value element) {
        // elements() cannot be stopped early, so once a token is chosen the remaining elements are
        // passed over here.
        if (chosen || !element.is_object())
            return;
        // One pass over the element's members; the last of a repeated key counts.
        std::array<ytjson::Value, kKinds.size()> found;
        element.members([&](std::string_view raw_key, ytjson::Value v) {
            for (std::size_t k = 0; k < kKinds.size(); ++k)
                if (ytjson::key_equals(raw_key, kKinds[k]))
                    found[k] = v;
        });
        // The order of kKinds decides, not the order in the text; a kind without a string token
        // gives way to the next.
        for (const ytjson::Value& data : found) {
            if (!data.is_object())
                continue;
            auto token = data["continuation"].string();
            if (!token)
                continue;
            chosen = YoutubeContinuation{std::move(*token),
                                         data["timeoutMs"].whole_unsigned().value_or(4000)};
            return;
        }
    });
    return chosen;
}

std::chrono::milliseconds youtube_poll_wait(std::uint64_t timeout_ms)
{
    // Clamping while still unsigned keeps a huge value from turning negative in the signed
    // milliseconds: 2^64-1 gives 5000, and 0 gives 1000.
    return std::chrono::milliseconds{std::clamp<std::uint64_t>(timeout_ms, 1000, 5000)};
}

std::string youtube_poll_body(std::string_view client_version, std::string_view continuation)
{
    std::string body = R"({"context":{"client":{"clientName":"WEB","clientVersion":)";
    json::append_quoted(body, client_version);
    body += R"(,"hl":"en"}},"continuation":)";
    json::append_quoted(body, continuation);
    body += '}';
    return body;
}

} // namespace kavre
