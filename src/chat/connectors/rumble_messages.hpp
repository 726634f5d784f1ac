#pragma once
// Rumble's chat events turned into chat lines, and the Rumble state of one capture that they
// read and change: the users the site sent, the message ids already taken, the start time.

#include "app/time.hpp"
#include "chat/chat_line.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <deque>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace kavre {

// What the lines use of a user record the site sent.
struct RumbleUser {
    std::optional<std::string> username;
    std::optional<std::string> color;
    std::vector<std::string> badges; // at most kMaxBadges
};

// The Rumble state of one capture, kept across its reconnects. Its fields are read and changed
// only by parse_rumble_chat, with `lock` (the Rumble state lock) held. Memory stays bounded
// however long the chat runs: 5000 message ids and 100,000 users.
class RumbleChatState {
public:
    static constexpr std::size_t kMaxSeenIds = 5000;
    static constexpr std::size_t kMaxUsers = 100'000;
    static constexpr std::size_t kMaxBadges = 32;

    explicit RumbleChatState(UtcTime start) : started_at(start) {}

    std::mutex lock;
    const UtcTime started_at;

    // The ids of the messages taken, oldest first, and the same for lookup.
    std::deque<std::string> seen_order;
    std::unordered_set<std::string> seen_ids;

    // The latest record of each user; past kMaxUsers the one stored or replaced longest ago
    // goes first.
    void store_user(const std::string& id, RumbleUser user);
    [[nodiscard]] const RumbleUser* find_user(const std::string& id) const;
    [[nodiscard]] std::size_t user_count() const { return users_.size(); }

private:
    struct Entry {
        RumbleUser user;
        std::list<std::string>::iterator place;
    };
    std::unordered_map<std::string, Entry> users_;
    std::list<std::string> user_order_; // oldest stored first
};

// The lines of one event of the stream, in order: Msg lines for new messages of "init" and
// "messages" events, Moderation lines for "mute_users" and "delete_messages". User records of
// every event are stored first. Only the history an "init" event brings is held to the age
// limit (no older than the capture's start less 5 seconds): live messages are never dropped by
// age, whatever the local clock says. Never fails. The caller holds `state.lock`.
[[nodiscard]] std::vector<ChatLine> parse_rumble_chat(const nlohmann::json& event,
                                                      RumbleChatState& state, UtcTime recv);

} // namespace kavre
