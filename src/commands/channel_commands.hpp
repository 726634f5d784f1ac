#pragma once
// The watch list's commands: add_channel (a task: one polite live check of the site), and
// update_channel and remove_channel (at once). Each saves the list and sends the views. Their
// registration with check_now and site_status is register_channel_commands (page_commands.hpp).

#include "app/async.hpp"
#include "app/error.hpp"
#include "app/json_reader.hpp"
#include "watcher/watcher.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace kavre {

// The patch of update_channel: an absent or null key leaves the field unchanged.
struct ChannelPatch {
    std::optional<bool> auto_record;
    std::optional<bool> save_chat;
    std::optional<std::string> quality;          // blank clears; else stored as sent
    std::optional<std::uint32_t> buffer_minutes; // 0 clears; else clamped to 5..60
    // Replaces the channel's rules whole ({} clears them); checked against its site first.
    std::optional<ChannelRules> rules;
    std::string rules_on_change; // on_change as sent, to refuse an unknown one
};

// The refusal of a patch `channel` can't take, or nullopt.
[[nodiscard]] std::optional<std::string> check_channel_patch(const Channel& channel,
                                                             const ChannelPatch& patch);

// Reads a ChannelPatch object; other keys are ignored, a value of another type is a fault.
[[nodiscard]] ChannelPatch read_channel_patch(json::Reader& r);
void apply_channel_patch(Channel& c, const ChannelPatch& patch);

// The display name of the added channel, or the refusal.
[[nodiscard]] Task<Result<std::string>> add_channel(Watcher watcher, std::string input);

// `platform`: the channel is the one with exactly that platform and login; without it, the first
// channel in list order with that login. Both refuse with "{login} isn't on the watch list".
[[nodiscard]] Status update_channel(const Watcher& watcher, const std::string& login,
                                    const ChannelPatch& patch,
                                    const std::optional<std::string>& platform);
[[nodiscard]] Status remove_channel(const Watcher& watcher, const std::string& login,
                                    const std::optional<std::string>& platform);

} // namespace kavre
