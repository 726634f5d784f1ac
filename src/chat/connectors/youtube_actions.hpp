#pragma once
// YouTube's chat actions turned into chat lines: messages, paid messages and stickers as Msg,
// memberships and gifts as Event, deletions as Moderation. Pure: no clock, no log, no state.

#include "app/time.hpp"
#include "chat/chat_line.hpp"
#include "chat/connectors/youtube_json.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavre {

// The lines of one action (the JSON text of one element of an "actions" array), in writing
// order; none for text that is not one JSON object, or for an action no rule knows. `recv`
// becomes every line's receive time, and the time of items without a usable timestampUsec.
[[nodiscard]] std::vector<ChatLine> parse_youtube_chat_actions(std::string_view action_json,
                                                               UtcTime recv);
// The same for an action already checked by the reader (part of a checked document).
[[nodiscard]] std::vector<ChatLine> parse_youtube_chat_action(ytjson::Value action, UtcTime recv);
// The same for the action at a cursor over a checked document; the action is consumed.
[[nodiscard]] std::vector<ChatLine> parse_youtube_chat_action(ytjson::Cursor& action, UtcTime recv);

// The inner readers, each consuming one value at the cursor.
// Text and custom emoji of a "runs" array, appended; positions in code points.
void run_text_and_emotes(ytjson::Cursor& runs, std::string& text,
                         std::vector<chat::EmoteRef>* emotes);
// "simpleText", else the text of "runs", else "".
[[nodiscard]] std::string text_of(ytjson::Cursor& text_object);
// A "timestampUsec" text of whole microseconds since 1970; nullopt when unusable.
[[nodiscard]] std::optional<UtcTime> read_timestamp_usec(std::string_view text);
// The amount, currency and text of a display amount such as "¥1,000" or "1.234,56 €";
// nullopt without digits or when the number doesn't read as a finite value.
[[nodiscard]] std::optional<chat::Paid> parse_paid_amount(std::string_view display);

} // namespace kavre
