#pragma once
// Kick's channel API answer ("/v2/channels/<slug>") as a LiveCheck. Pure; read leniently.

#include "app/error.hpp"
#include "platforms/live_check.hpp"

#include <string_view>

namespace kavre {

// Live (the channel page to record, chat by channel and chatroom id) or Offline. A body that
// isn't JSON fails with "error decoding response body" (the parser's message as its cause); a
// value that isn't an object holding "slug" fails with "unexpected answer from Kick". `slug` is
// the channel's key and names the page; the answer's own "slug" is never used.
[[nodiscard]] Result<LiveCheck> kick_channel_status(std::string_view body, std::string_view slug);

} // namespace kavre
