/*
 * Turns the JSON text of a Kick channel answer into a LiveCheck. Only a body that doesn't parse,
 * or one that isn't an object with a slug, is an error. After that the answer is either offline or
 * a LiveInfo filled member by member, where a missing or mistyped value gives a default or leaves
 * its field empty.
 */
#include "platforms/kick.hpp"

#include "platforms/lenient_json.hpp"
#include "platforms/links.hpp"
#include "platforms/site_text.hpp"

namespace kavre {

namespace {

using lenient::Json;

// RFC 3339 first, then "%Y-%m-%d %H:%M:%S" taken as UTC; anything else gives no time.
std::optional<UtcTime> kick_start_time(std::string_view text)
{
    if (auto t = site_text::parse_site_time(text))
        return t;
    // `d` stands for a digit and any other character for itself. "2024-05-01 18:30:00" passes and
    // goes on with a "Z" added. Only the shape is checked here, so a month 13 is left to
    // parse_rfc3339.
    constexpr std::string_view kShape = "dddd-dd-dd dd:dd:dd";
    if (text.size() != kShape.size())
        return std::nullopt;
    for (std::size_t i = 0; i < text.size(); ++i) {
        bool digit = text[i] >= '0' && text[i] <= '9';
        if (kShape[i] == 'd' ? !digit : text[i] != kShape[i])
            return std::nullopt;
    }
    return parse_rfc3339(std::string(text) + "Z");
}

} // namespace

Result<LiveCheck> kick_channel_status(std::string_view body, std::string_view slug)
{
    auto parsed = lenient::parse(body);
    if (!parsed)
        return std::move(parsed).error().prepend(
            ErrorLink{ErrorKind::Http, "error decoding response body"});
    const Json& answer = *parsed;
    // The key only has to exist; a null slug passes too.
    if (!answer.is_object() || !answer.contains("slug"))
        return box_text_error("unexpected answer from Kick");

    const auto* username =
        lenient::string(lenient::member(lenient::member(&answer, "user"), "username"));
    std::string display_name = username ? *username : std::string(slug);

    const auto it = answer.find("livestream");
    const Json* livestream = (it == answer.end() || it->is_null()) ? nullptr : &*it;
    if (!livestream)
        return LiveCheck::offline(std::move(display_name));
    // Only an explicit false means offline. If `is_live` is missing or not a boolean, the optional
    // is empty, doesn't equal false, and the stream counts as live.
    if (livestream->is_object() &&
        lenient::boolean(lenient::member(livestream, "is_live")) == false)
        return LiveCheck::offline(std::move(display_name));

    const std::uint64_t channel_id =
        lenient::unsigned_integer(lenient::member(&answer, "id")).value_or(0);
    const std::uint64_t chatroom_id =
        lenient::unsigned_integer(lenient::member(lenient::member(&answer, "chatroom"), "id"))
            .value_or(0);

    LiveInfo info;
    const std::string page = "https://" + std::string(kKickHost) + "/" + std::string(slug);
    info.record_from = StreamSource::page(page);
    // The stream id is the JSON text of whatever the answer holds: digits, a quoted string, or
    // "null" when it is missing.
    const Json* stream_id = livestream->is_object() ? lenient::member(livestream, "id") : nullptr;
    info.stream_id = stream_id ? stream_id->dump() : "null";
    if (const auto* title = lenient::string(lenient::member(livestream, "session_title")))
        info.title = *title;
    info.display_name = std::move(display_name);
    info.channel_key = std::string(slug);
    info.channel_link = page;
    info.channel_id = std::to_string(channel_id);
    if (const auto* category = lenient::string(
            lenient::member(lenient::first(lenient::member(livestream, "categories")), "name")))
        info.category = *category;
    // 0 stands for a missing chatroom id, and then no chat target is set. A missing channel id
    // doesn't prevent one; it goes in as 0.
    if (chatroom_id != 0)
        info.chat_target.value = ChatTarget::Kick{channel_id, chatroom_id};
    // `created_at` is used only when `start_time` is absent or not a string. A `start_time` string
    // that can't be read leaves the time empty.
    const std::string* start = lenient::string(lenient::member(livestream, "start_time"));
    if (!start)
        start = lenient::string(lenient::member(livestream, "created_at"));
    if (start)
        info.started_at = kick_start_time(*start);
    return LiveCheck::live(std::move(info));
}

} // namespace kavre
