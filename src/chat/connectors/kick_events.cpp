/*
 * Turns one chat publication, an event name with its JSON data, into a chat line or into nothing.
 * parse_kick_event picks a builder by the last part of the name: chat_message, user_banned and
 * simple_moderation fill messages and moderation lines, while channel_event builds the Event
 * lines, both for the notices with their own wording and for names without a rule. The builders
 * read members through the lenient helpers and put defaults in place of missing ones, so
 * incomplete data gives a thinner line and not an error. No state is kept between calls.
 */
#include "chat/connectors/kick_events.hpp"

#include "app/unicode.hpp"
#include "app/utf8.hpp"
#include "platforms/lenient_json.hpp"

#include <fmt/format.h>
#include <unicode/uchar.h>

#include <array>
#include <limits>

namespace kavre {

namespace {

using lenient::Json;
using lenient::member;

std::optional<std::string> text_of(const Json* value)
{
    if (const auto* s = lenient::string(value))
        return *s;
    return std::nullopt;
}

std::optional<std::uint64_t> whole_of(const Json* value)
{
    return lenient::unsigned_integer(value);
}

// Falls back to the receive time when "created_at" is missing, is not a string or doesn't parse,
// so a line has a time in each case.
UtcTime site_time(const Json& data, UtcTime recv)
{
    if (const auto* text = lenient::string(member(&data, "created_at")))
        if (auto t = parse_rfc3339(*text))
            return *t;
    return recv;
}

// Counts the bytes that are not UTF-8 continuation bytes (binary 10xxxxxx), which is one per
// character in valid UTF-8: "é" is the bytes C3 A9 and counts as 1.
std::size_t count_code_points(std::string_view text)
{
    std::size_t n = 0;
    for (char c : text)
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80)
            ++n;
    return n;
}

chat::User message_sender(const Json& data)
{
    chat::User user;
    const Json* sender = member(&data, "sender");
    if (auto id = whole_of(member(sender, "id")))
        user.id = std::to_string(*id);
    // The slug is taken as the login unchanged; without one the display name is lower-cased to
    // stand in for it. With neither, the login keeps its default.
    if (auto slug = text_of(member(sender, "slug")))
        user.login = std::move(*slug);
    else if (const auto* name = lenient::string(member(sender, "username")))
        user.login = unicode_lower(*name);
    user.name = text_of(member(sender, "username")).value_or("");
    const Json* identity = member(sender, "identity");
    user.color = text_of(member(identity, "color"));
    const Json* badges = member(identity, "badges");
    if (badges && badges->is_array()) {
        // Set at the first "subscriber" badge even if its count is missing or too large, so a
        // second such badge can't supply the months.
        bool subscriber_seen = false;
        for (const Json& badge : *badges) {
            chat::Badge b;
            b.set = text_of(member(&badge, "type")).value_or("");
            const auto count = whole_of(member(&badge, "count"));
            // A badge without a count gets version "1"; a count of 12 gives "12".
            b.version = count ? std::to_string(*count) : "1";
            if (!subscriber_seen && b.set == "subscriber") {
                subscriber_seen = true;
                // The range check comes before the narrowing cast: a count above 32 bits leaves
                // sub_months unset instead of wrapping to a small number.
                if (count && *count <= std::numeric_limits<std::uint32_t>::max())
                    user.sub_months = static_cast<std::uint32_t>(*count);
            }
            user.badges.push_back(std::move(b));
        }
    }
    return user;
}

ChatLine chat_message(const Json& data, UtcTime recv)
{
    chat::Message m;
    m.id = text_of(member(&data, "id")).value_or("");
    m.ts = site_time(data, recv);
    m.recv = recv;
    m.user = message_sender(data);
    // Text and emotes must come from the same result, because the emote positions refer to the
    // rewritten text and not to the content the site sent.
    auto content = replace_kick_emote_markup(text_of(member(&data, "content")).value_or(""));
    m.text = std::move(content.text);
    m.emotes = std::move(content.emotes);
    if (lenient::string(member(&data, "type")) &&
        *lenient::string(member(&data, "type")) == "reply")
        m.reply_to = read_kick_reply(data);
    return m;
}

ChatLine user_banned(const Json& data, UtcTime recv)
{
    chat::Moderation m;
    m.ts = recv;
    m.recv = recv;
    // Only an explicit false makes a time-out. A missing or mistyped "permanent" compares unequal
    // to false and is written as a ban.
    const bool timeout = lenient::boolean(member(&data, "permanent")) == false;
    m.action = timeout ? "timeout" : "ban";
    const Json* user = member(&data, "user");
    if (const auto* name = lenient::string(member(user, "username")))
        m.target_login = unicode_lower(*name);
    if (auto id = whole_of(member(user, "id")))
        m.target_user_id = std::to_string(*id);
    // A duration is read for time-outs only, so a "duration" sent along with a permanent ban is
    // ignored. Ten minutes become 600 seconds.
    if (timeout) {
        // Minutes to seconds; a count that overflows gives no duration.
        if (auto minutes = whole_of(member(&data, "duration"));
            minutes && *minutes <= std::numeric_limits<std::uint64_t>::max() / 60)
            m.duration_secs = *minutes * 60;
    }
    return m;
}

// Builds the moderation lines that name no user. Both times are the receive time, as for bans;
// msg_id is empty when a whole chat is cleared or the deleted message's id is absent.
ChatLine simple_moderation(std::string action, UtcTime recv, std::optional<std::string> msg_id)
{
    chat::Moderation m;
    m.ts = recv;
    m.recv = recv;
    m.action = std::move(action);
    m.target_msg_id = std::move(msg_id);
    return m;
}

// Builds the Event for named notices and unknown names alike. The caller supplies kind, user and
// system_text; the remaining fields come from the data itself.
ChatLine channel_event(const Json& data, UtcTime recv, std::string kind, std::string user_name,
                       std::string system_text)
{
    chat::Event e;
    e.id = text_of(member(&data, "id")).value_or("");
    e.ts = site_time(data, recv);
    e.recv = recv;
    e.kind = std::move(kind);
    e.user = kick_event_user(user_name);
    e.system_text = std::move(system_text);
    // Set only when "message" is a string. An object there still reaches params as JSON text.
    e.text = text_of(member(&data, "message"));
    if (data.is_object()) {
        // Keeps each top-level member under its own key. Strings go in without quotes and other
        // values as compact JSON: {"username":"Ann","months":3} gives username Ann and months 3.
        for (const auto& [key, value] : data.items())
            e.params.insert_or_assign(key,
                                      value.is_string() ? value.get<std::string>() : value.dump());
    }
    return e;
}

std::string name_or(const Json& data, const char* key, std::string_view fallback)
{
    return text_of(member(&data, key)).value_or(std::string(fallback));
}

// Names that give no line. They are compared whole after the prefix is cut; a name taken out of
// this list would fall through to the generic Event at the end of parse_kick_event.
constexpr std::array<std::string_view, 7> kSilentEvents = {
    "UserUnbannedEvent",
    "ChatroomUpdatedEvent",
    "PinnedMessageCreatedEvent",
    "PinnedMessageDeletedEvent",
    "PollUpdateEvent",
    "PollDeleteEvent",
    "ChatMoveToSupportedChannelEvent",
};

} // namespace

chat::User kick_event_user(std::string_view name)
{
    chat::User user;
    user.login = unicode_lower(name);
    user.name = std::string(name);
    return user;
}

// Missing id or content become empty strings, and user_login keeps its default when the original
// sender has no username.
chat::Reply read_kick_reply(const Json& data)
{
    const Json* metadata = member(&data, "metadata");
    const Json* original = member(metadata, "original_message");
    chat::Reply reply;
    reply.msg_id = text_of(member(original, "id")).value_or("");
    if (const auto* name = lenient::string(member(member(metadata, "original_sender"), "username")))
        reply.user_login = unicode_lower(*name);
    reply.text = text_of(member(original, "content")).value_or("");
    return reply;
}

// Copies the content in one pass, replacing each complete markup. "hi [emote:37:Wave]!" becomes
// "hi Wave!" with one emote of id 37 that starts at 3 and ends at 7, the end being exclusive.
KickContent replace_kick_emote_markup(std::string_view content)
{
    constexpr std::string_view kOpen = "[emote:";
    KickContent out;
    // Must grow with each append to out.text inside the loop, since emote positions are taken from
    // it. The tail added after the loop needs no count.
    std::size_t chars = 0; // code points of out.text
    std::size_t p = 0;     // bytes of content handled
    // Kept apart from p: a failed match moves only the search on, so the skipped text is still
    // copied later.
    std::size_t search = 0;
    while (search < content.size()) {
        const std::size_t at = content.find(kOpen, search);
        if (at == std::string_view::npos)
            break;
        // "[emote:", one or more decimal digits, ":", a name without "]", "]".
        std::size_t pos = at + kOpen.size();
        const std::size_t digits_start = pos;
        while (pos < content.size()) {
            std::size_t len = 0;
            const char32_t cp = decode_utf8_at(content, pos, len);
            if (u_charType(static_cast<UChar32>(cp)) != U_DECIMAL_DIGIT_NUMBER)
                break;
            // Steps by the decoded length, because a Unicode decimal digit can take several bytes.
            pos += len;
        }
        const std::size_t digits_end = pos;
        if (digits_end == digits_start || pos >= content.size() || content[pos] != ':') {
            // Resumes one byte after the failed opening, so a valid one right behind it is found:
            // "[emote:[emote:1:a]" becomes "[emote:a", with the emote at 7 to 8.
            search = at + 1;
            continue;
        }
        // No "]" after this one means none after any later one either: a text full of
        // unclosed markup is not searched to its end once per opening.
        const std::size_t name_end = content.find(']', pos + 1);
        if (name_end == std::string_view::npos)
            break;
        const std::string_view before = content.substr(p, at - p);
        out.text.append(before);
        chars += count_code_points(before);
        const std::string_view name = content.substr(digits_end + 1, name_end - digits_end - 1);
        const std::size_t start = chars;
        out.text.append(name);
        chars += count_code_points(name);
        const std::string id(content.substr(digits_start, digits_end - digits_start));
        std::string url = fmt::format("{}/emotes/{}/fullsize", kKickEmoteHost, id);
        out.emotes.push_back(chat::EmoteRef{id, std::string(name), start, chars, std::move(url)});
        p = name_end + 1;
        // Continues behind the closing bracket, so an opening inside a name is not read as markup.
        search = p;
    }
    // Adds what follows the last replaced markup, including openings that were never completed;
    // without markup this is the whole content.
    out.text.append(content.substr(p));
    return out;
}

std::string derive_kick_event_kind(std::string_view name)
{
    constexpr std::string_view kSuffix = "Event";
    // A name made up of nothing but "Event" ends up empty, and so does its kind.
    while (name.size() >= kSuffix.size() && name.substr(name.size() - kSuffix.size()) == kSuffix)
        name.remove_suffix(kSuffix.size());
    std::string kind;
    // Counts characters, not bytes; it only serves to keep the underscore away from the first one.
    std::size_t index = 0;
    for (std::size_t pos = 0; pos < name.size(); ++index) {
        std::size_t len = 0;
        const char32_t cp = decode_utf8_at(name, pos, len);
        const std::string_view ch = name.substr(pos, len);
        pos += len;
        // ASCII other than A to Z is copied as it is, so digits and existing underscores stay.
        if (cp < 0x80 && !(cp >= 'A' && cp <= 'Z')) {
            kind.append(ch);
            continue;
        }
        // Each upper-case character gets its own underscore, so runs of capitals are split:
        // "ABTest" gives "a_b_test".
        if (index > 0 && u_isUUppercase(static_cast<UChar32>(cp)))
            kind.push_back('_');
        kind += unicode_lower(ch);
    }
    return kind;
}

std::optional<ChatLine> parse_kick_event(std::string_view event_name, const Json& data,
                                         UtcTime recv)
{
    std::string_view name = event_name;
    // Drops a namespace-like prefix: "App\Events\ChatMessageEvent" is matched as
    // "ChatMessageEvent".
    if (auto slash = name.rfind('\\'); slash != std::string_view::npos)
        name.remove_prefix(slash + 1);

    if (name == "ChatMessageEvent")
        return chat_message(data, recv);
    if (name == "UserBannedEvent")
        return user_banned(data, recv);
    if (name == "MessageDeletedEvent")
        return simple_moderation("delete", recv, text_of(member(member(&data, "message"), "id")));
    if (name == "ChatroomClearEvent")
        return simple_moderation("clear", recv, std::nullopt);
    for (auto silent : kSilentEvents)
        if (name == silent)
            return std::nullopt;

    if (name == "SubscriptionEvent") {
        std::string user = name_or(data, "username", "someone");
        // A missing month count reads as 1, which also selects the singular "month".
        const std::uint64_t months = whole_of(member(&data, "months")).value_or(1);
        // The text is formatted before user is moved into channel_event; the gift and host
        // branches keep the same order.
        std::string text =
            fmt::format("{} subscribed for {} month{}", user, months, months == 1 ? "" : "s");
        return channel_event(data, recv, "sub", std::move(user), std::move(text));
    }
    if (name == "GiftedSubscriptionsEvent") {
        std::string user = name_or(data, "gifter_username", "someone");
        const Json* gifted = member(&data, "gifted_usernames");
        // A list that is missing or not an array counts as 0 and reads "gifted 0 subs".
        const std::size_t count = gifted && gifted->is_array() ? gifted->size() : 0;
        std::string text = fmt::format("{} gifted {} sub{}", user, count, count == 1 ? "" : "s");
        return channel_event(data, recv, "subgift", std::move(user), std::move(text));
    }
    if (name == "StreamHostedEvent") {
        std::string user = name_or(data, "host_username", "someone");
        const Json* viewers =
            data.is_object() && data.contains("number_viewers") ? &data["number_viewers"] : nullptr;
        // The count is printed as its JSON text: 42 gives "is hosting with 42 viewers", and a
        // missing member prints "null".
        std::string text = fmt::format("{} is hosting with {} viewers", user,
                                       viewers ? viewers->dump() : std::string("null"));
        return channel_event(data, recv, "host", std::move(user), std::move(text));
    }

    // A name without a rule tries three places for the user, the nested sender first. If none has
    // a string the user stays empty, without the "someone" used above, and system_text is empty
    // too.
    std::string user;
    if (auto s = text_of(member(member(&data, "sender"), "username")))
        user = std::move(*s);
    else if (auto u = text_of(member(&data, "username")))
        user = std::move(*u);
    else if (auto g = text_of(member(&data, "gifter_username")))
        user = std::move(*g);
    return channel_event(data, recv, derive_kick_event_kind(name), std::move(user), {});
}

} // namespace kavre
