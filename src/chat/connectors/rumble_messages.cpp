/*
 * Turns one parsed event of Rumble's stream into chat lines, using the capture's state as memory.
 * User records are stored first, because messages name their author only by id and look up the
 * rest in that state. Ids of taken messages are kept there too, so history repeated after a
 * reconnect gives no second line while its ids are remembered. Missing or mistyped fields are
 * passed over or replaced by a fallback, so a malformed event gives fewer or poorer lines, not an
 * error.
 */
#include "chat/connectors/rumble_messages.hpp"

#include "app/unicode.hpp"
#include "platforms/lenient_json.hpp"

#include <fmt/format.h>

#include <chrono>

namespace kavre {

namespace {

using lenient::Json;

// The history of an "init" event may reach back before the capture began by this much.
constexpr auto kAgeSlack = std::chrono::seconds{5};

// A whole number written without fraction or exponent, 0 to 2^64-1.
std::optional<std::uint64_t> non_negative(const Json* value)
{
    // A negative number is turned away before the cast, which would wrap it: -1 would become
    // 2^64-1.
    if (value && value->is_number_integer() && !value->is_number_unsigned()) {
        const auto v = value->get<std::int64_t>();
        return v >= 0 ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(v)) : std::nullopt;
    }
    return lenient::unsigned_integer(value);
}

const Json* array_of(const Json* value)
{
    return value && value->is_array() ? value : nullptr;
}

// One line of JSON without indentation. The replace handler puts U+FFFD for invalid UTF-8, where
// the default one would throw.
std::string compact_text(const Json& value)
{
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Each record is built afresh and replaces the stored one whole: a color or badge list absent from
// the new record is gone, not kept from the old one.
void store_users(const Json* data, RumbleChatState& state)
{
    const Json* users = array_of(lenient::member(data, "users"));
    if (!users)
        return;
    for (const Json& record : *users) {
        const std::string* id = lenient::string(lenient::member(&record, "id"));
        if (!id)
            continue;
        RumbleUser user;
        if (const std::string* name = lenient::string(lenient::member(&record, "username")))
            user.username = *name;
        if (const std::string* color = lenient::string(lenient::member(&record, "color")))
            user.color = *color;
        if (const Json* badges = array_of(lenient::member(&record, "badges")))
            for (const Json& badge : *badges) {
                if (user.badges.size() == RumbleChatState::kMaxBadges)
                    break;
                if (badge.is_string())
                    user.badges.push_back(badge.get<std::string>());
            }
        state.store_user(*id, std::move(user));
    }
}

// An unknown user still gets an author: the id stands in for the name, and color and badges stay
// empty.
chat::User author(const std::string& user_id, const RumbleChatState& state)
{
    chat::User user;
    user.id = user_id;
    const RumbleUser* record = state.find_user(user_id);
    user.name = record && record->username ? *record->username : user_id;
    user.login = unicode_lower(user.name);
    // A bare "ff0000" becomes "#ff0000"; a color that already starts with '#' is passed on
    // unchanged.
    if (record && record->color)
        user.color = record->color->starts_with('#') ? *record->color : "#" + *record->color;
    if (record)
        for (const std::string& badge : record->badges)
            user.badges.push_back(chat::Badge{badge, "1"});
    return user;
}

// Records `id` as taken; false when it was taken before.
bool take_id(const std::string& id, RumbleChatState& state)
{
    if (!state.seen_ids.insert(id).second)
        return false;
    state.seen_order.push_back(id);
    // Id 5001 pushes out the oldest, from set and queue alike; a forgotten id would count as new
    // again.
    if (state.seen_order.size() > RumbleChatState::kMaxSeenIds) {
        state.seen_ids.erase(state.seen_order.front());
        state.seen_order.pop_front();
    }
    return true;
}

std::optional<chat::Paid> rant(const Json* message)
{
    const Json* rant = lenient::member(message, "rant");
    const auto cents = non_negative(lenient::member(rant, "price_cents"));
    if (!cents)
        return std::nullopt;
    chat::Paid paid;
    paid.amount = static_cast<double>(*cents) / 100.0;
    paid.currency = "USD";
    if (const auto duration = non_negative(lenient::member(rant, "duration")))
        paid.level = fmt::format("{}s", *duration);
    // The remainder is padded to two digits: 1005 cents give "$10.05", not "$10.5".
    paid.text = fmt::format("${}.{:02}", *cents / 100, *cents % 100);
    return paid;
}

void message_lines(const Json* data, bool history, RumbleChatState& state, UtcTime recv,
                   std::vector<ChatLine>& lines)
{
    const Json* messages = array_of(lenient::member(data, "messages"));
    if (!messages)
        return;
    for (const Json& element : *messages) {
        const std::string* id_text = lenient::string(lenient::member(&element, "id"));
        std::string id = id_text ? *id_text : std::string();
        UtcTime ts = recv;
        if (const std::string* time = lenient::string(lenient::member(&element, "time")))
            ts = parse_rfc3339(*time).value_or(recv);
        // Checked before the id is taken, so skipped history doesn't push newer ids out of the
        // bounded memory. For a capture started at 12:00:00, a message of 11:59:55 is kept and one
        // of 11:59:54 is skipped.
        if (history && ts < state.started_at - kAgeSlack)
            continue;
        if (!take_id(id, state))
            continue;
        chat::Message m;
        m.id = std::move(id);
        m.ts = ts;
        m.recv = recv;
        const std::string* user_id = lenient::string(lenient::member(&element, "user_id"));
        m.user = author(user_id ? *user_id : std::string(), state);
        if (const std::string* text = lenient::string(lenient::member(&element, "text")))
            m.text = *text;
        m.paid = rant(&element);
        lines.emplace_back(std::move(m));
    }
}

// Gives one line for each target. The list key picks the kind: user ids become bans, with the
// event's duration if it has a usable one, and message ids become deletions.
void moderation_lines(const Json* data, std::string_view list_key, UtcTime recv,
                      std::vector<ChatLine>& lines)
{
    const Json* targets = array_of(lenient::member(data, list_key));
    if (!targets)
        return;
    const bool mute = list_key == "user_ids";
    const auto duration = non_negative(lenient::member(data, "duration"));
    for (const Json& target : *targets) {
        chat::Moderation m;
        m.ts = recv;
        m.recv = recv;
        // A target that isn't a string is kept as its JSON text: the number 123 becomes "123".
        std::string text = target.is_string() ? target.get<std::string>() : compact_text(target);
        if (mute) {
            m.action = "ban";
            m.target_user_id = std::move(text);
            m.duration_secs = duration;
        } else {
            m.action = "delete";
            m.target_msg_id = std::move(text);
        }
        lines.emplace_back(std::move(m));
    }
}

} // namespace

// The map and the list hold the same ids, and each entry keeps the iterator of its place in the
// list. A known user thus moves to the young end without a search, and splice leaves that iterator
// valid.
void RumbleChatState::store_user(const std::string& id, RumbleUser user)
{
    if (auto it = users_.find(id); it != users_.end()) {
        user_order_.splice(user_order_.end(), user_order_, it->second.place);
        it->second.user = std::move(user);
        return;
    }
    user_order_.push_back(id);
    users_.emplace(id, Entry{std::move(user), std::prev(user_order_.end())});
    if (users_.size() > kMaxUsers) {
        // The map entry goes first, since its key is read from the list node that pop_front
        // destroys. The newcomer is at the back, so it isn't the one dropped.
        users_.erase(user_order_.front());
        user_order_.pop_front();
    }
}

const RumbleUser* RumbleChatState::find_user(const std::string& id) const
{
    const auto it = users_.find(id);
    return it == users_.end() ? nullptr : &it->second.user;
}

std::vector<ChatLine> parse_rumble_chat(const nlohmann::json& event, RumbleChatState& state,
                                        UtcTime recv)
{
    std::vector<ChatLine> lines;
    const Json* data = lenient::member(&event, "data");
    // Runs before the type is looked at, so records count even from events of an unknown or
    // missing type.
    store_users(data, state);
    const std::string* type = lenient::string(lenient::member(&event, "type"));
    if (!type)
        return lines;
    if (*type == "init" || *type == "messages")
        message_lines(data, *type == "init", state, recv, lines);
    else if (*type == "mute_users")
        moderation_lines(data, "user_ids", recv, lines);
    else if (*type == "delete_messages")
        moderation_lines(data, "message_ids", recv, lines);
    return lines;
}

} // namespace kavre
