#pragma once
// The emote catalogues of a Twitch channel: 7TV, BetterTTV and FrankerFaceZ, channel and global
// each, fetched at once and appended to the chat file as one "emotes" line.

#include "app/async.hpp"
#include "app/error.hpp"
#include "chat/chat_line.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kavre {

class SharedChatFile;

// Each answer is read whole, at most this much (a large 7TV channel answer is about 1.3 MB).
inline constexpr std::uint64_t kEmoteBodyLimit = 32 * 1024 * 1024;
inline constexpr std::chrono::milliseconds kEmoteRequestLimit{10'000};

// KAVRE_7TV, KAVRE_BTTV, KAVRE_FFZ (scheme and host; plain http only then), else the services'
// own. Read on every call.
struct EmoteApis {
    std::string seventv;
    std::string bttv;
    std::string ffz;
    bool seventv_overridden = false;
    bool bttv_overridden = false;
    bool ffz_overridden = false;
};
[[nodiscard]] EmoteApis emote_apis();

// The six request addresses in source order; the channel id is one percent-encoded path segment.
struct EmoteSource {
    std::string provider; // "7tv", "bttv", "ffz"
    std::string scope;    // "channel", "global"
    std::string url;
    bool overridden = false;
};
[[nodiscard]] std::vector<EmoteSource> emote_sources(std::string_view channel_id);

// The emotes one answer lists, in answer order, by its provider's rules; emotes without a name
// are left out. An answer that isn't JSON, or of another shape, gives fewer or none.
[[nodiscard]] std::vector<chat::Emote>
read_emote_answer(std::string_view provider, std::string_view scope, std::string_view body);

// The short text of a failed request: "timed out", "couldn't connect", or the head's text cut
// to 120 characters.
[[nodiscard]] std::string describe_http_error(const AppError& error);

// The emote task: six requests at once (each limited to `limit`), one summary log line, one
// emotes line appended to `file` (a write failure is logged). Never fails.
[[nodiscard]] Task<void> fetch_emote_lists(std::string channel_id,
                                           std::shared_ptr<SharedChatFile> file,
                                           std::chrono::milliseconds limit = kEmoteRequestLimit);

} // namespace kavre
