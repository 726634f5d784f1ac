#pragma once
// Kick's chat publications as chat lines: a chat message, a ban or time-out, a deleted message,
// a cleared chat, a subscription, a gift, a host, or an event of any other name. Pure: no clock,
// no log, no failure; site JSON is read leniently (a missing or mistyped member is absent).

#include "app/time.hpp"
#include "chat/chat_line.hpp"

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavre {

// The emote files' host, for the addresses written with Kick emotes.
inline constexpr std::string_view kKickEmoteHost = "https://files.kick.com";

// One publication: `event_name` (only the part after its last backslash counts), its data and
// the time it was received. Seven names give no line; any name without a rule gives an Event.
[[nodiscard]] std::optional<ChatLine> parse_kick_event(std::string_view event_name,
                                                       const nlohmann::json& data, UtcTime recv);

// The user of an Event line: login the name lower-cased (full Unicode mapping), name the name.
[[nodiscard]] chat::User kick_event_user(std::string_view name);
// The message a reply answers, from data "metadata".
[[nodiscard]] chat::Reply read_kick_reply(const nlohmann::json& data);

// The text with every "[emote:DIGITS:NAME]" replaced by NAME, and the emotes found, positions in
// code points of the new text. DIGITS are Unicode decimal digits, kept as written.
struct KickContent {
    std::string text;
    std::vector<chat::EmoteRef> emotes;
};
[[nodiscard]] KickContent replace_kick_emote_markup(std::string_view content);

// The kind of an event without a rule: "Event" removed from the end (again and again), then
// "_" before each upper-case character past the first and everything lower-cased:
// "AbcDefEvent" gives "abc_def".
[[nodiscard]] std::string derive_kick_event_kind(std::string_view name);

} // namespace kavre
