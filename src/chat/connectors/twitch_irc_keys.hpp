#pragma once
// The tag keys Twitch sends, known in advance: a key is placed among them by a hash of its first
// and last eight bytes and its length, so that a line whose keys are all known is put in key
// order without comparisons, and the tags the conversion reads are found without a search.

#include "chat/connectors/twitch_irc.hpp"

#include <array>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace kavre::twitch_keys {

// The keys of TwitchTag, in its order.
inline constexpr std::string_view kTwitchTagKeys[kTwitchTagCount] = {
    "badge-info",
    "badges",
    "ban-duration",
    "bits",
    "color",
    "display-name",
    "emotes",
    "first-msg",
    "id",
    "login",
    "msg-id",
    "pinned-chat-paid-amount",
    "pinned-chat-paid-currency",
    "pinned-chat-paid-exponent",
    "pinned-chat-paid-level",
    "reply-parent-msg-body",
    "reply-parent-msg-id",
    "reply-parent-user-login",
    "system-msg",
    "target-msg-id",
    "target-user-id",
    "tmi-sent-ts",
    "user-id",
};

// In byte order: a key's rank is its place here.
inline constexpr std::string_view kKeys[] = {
    "badge-info",
    "badges",
    "ban-duration",
    "bits",
    "broadcaster-lang",
    "client-nonce",
    "color",
    "custom-reward-id",
    "display-name",
    "emote-only",
    "emote-sets",
    "emotes",
    "first-msg",
    "flags",
    "followers-only",
    "historical",
    "id",
    "login",
    "message-id",
    "mod",
    "msg-id",
    "msg-param-category",
    "msg-param-color",
    "msg-param-community-gift-id",
    "msg-param-copoReward",
    "msg-param-cumulative-months",
    "msg-param-current-badge-level",
    "msg-param-displayName",
    "msg-param-domain",
    "msg-param-fun-string",
    "msg-param-gift-months",
    "msg-param-goal-contribution-type",
    "msg-param-goal-current-contributions",
    "msg-param-goal-description",
    "msg-param-goal-target-contributions",
    "msg-param-goal-user-contributions",
    "msg-param-id",
    "msg-param-login",
    "msg-param-mass-gift-count",
    "msg-param-months",
    "msg-param-multimonth-duration",
    "msg-param-multimonth-tenure",
    "msg-param-origin-id",
    "msg-param-profileImageURL",
    "msg-param-promo-gift-total",
    "msg-param-promo-name",
    "msg-param-recipient-display-name",
    "msg-param-recipient-id",
    "msg-param-recipient-name",
    "msg-param-recipient-user-name",
    "msg-param-ritual-name",
    "msg-param-selected-count",
    "msg-param-sender-count",
    "msg-param-sender-login",
    "msg-param-sender-name",
    "msg-param-should-share-streak",
    "msg-param-streak-months",
    "msg-param-sub-plan",
    "msg-param-sub-plan-name",
    "msg-param-threshold",
    "msg-param-total-reward-count",
    "msg-param-trigger-amount",
    "msg-param-trigger-type",
    "msg-param-value",
    "msg-param-viewerCount",
    "msg-param-was-gifted",
    "pinned-chat-paid-amount",
    "pinned-chat-paid-canonical-amount",
    "pinned-chat-paid-currency",
    "pinned-chat-paid-exponent",
    "pinned-chat-paid-is-system-message",
    "pinned-chat-paid-level",
    "r9k",
    "reply-parent-display-name",
    "reply-parent-msg-body",
    "reply-parent-msg-id",
    "reply-parent-user-id",
    "reply-parent-user-login",
    "reply-thread-parent-display-name",
    "reply-thread-parent-msg-id",
    "reply-thread-parent-user-id",
    "reply-thread-parent-user-login",
    "returning-chatter",
    "rituals",
    "rm-deleted",
    "rm-received-ts",
    "room-id",
    "slow",
    "source-badge-info",
    "source-badges",
    "source-id",
    "source-msg-id",
    "source-only",
    "source-room-id",
    "subs-only",
    "subscriber",
    "system-msg",
    "tag3",
    "target-msg-id",
    "target-user-id",
    "thread-id",
    "tmi-sent-ts",
    "turbo",
    "user-id",
    "user-type",
    "vip",
};
inline constexpr std::size_t kCount = std::size(kKeys);
static_assert(kCount <= 128, "ranks are kept in two 64-bit masks");
inline constexpr std::uint32_t kUnknown = 0xFF;

constexpr std::uint64_t load_be(std::string_view key, std::size_t at)
{
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < 8 && at + i < key.size(); ++i)
        v |= static_cast<std::uint64_t>(static_cast<unsigned char>(key[at + i])) << (56 - 8 * i);
    return v;
}

// The last eight bytes of a key, big-endian (zero for a key shorter than eight bytes): with the
// first eight (key_prefix) and the length, what the hash reads.
constexpr std::uint64_t key_suffix(std::string_view key)
{
    return key.size() < 8 ? 0 : load_be(key, key.size() - 8);
}

inline constexpr unsigned kBucketBits = 11;
constexpr std::uint32_t bucket_of(std::uint64_t prefix, std::uint64_t suffix, std::size_t size,
                                  std::uint64_t multiplier)
{
    const std::uint64_t h = (prefix ^ (suffix * 0x9E3779B97F4A7C15ull) ^ size) * multiplier;
    return static_cast<std::uint32_t>(h >> (64 - kBucketBits));
}

struct Table {
    std::uint64_t multiplier = 0;
    std::uint8_t rank_plus_one[std::size_t{1} << kBucketBits]{};
    std::uint64_t prefix[kCount]{};
    std::uint64_t suffix[kCount]{};
    // The TwitchTag of each rank, kUnknown for a key the conversion doesn't read.
    std::uint8_t twitch_tag[kCount]{};
};

// A multiplier that puts every key in a bucket of its own, found when the program is built.
constexpr Table make_table()
{
    for (std::size_t i = 1; i < kCount; ++i)
        if (!(kKeys[i - 1] < kKeys[i]))
            throw "the keys are not in byte order";
    Table t;
    for (std::size_t r = 0; r < kCount; ++r) {
        t.prefix[r] = load_be(kKeys[r], 0);
        t.suffix[r] = key_suffix(kKeys[r]);
        t.twitch_tag[r] = kUnknown;
    }
    for (std::size_t tag = 0; tag < kTwitchTagCount; ++tag) {
        std::size_t r = 0;
        while (r < kCount && kKeys[r] != kTwitchTagKeys[tag])
            ++r;
        if (r == kCount)
            throw "a tag the conversion reads is not among the keys";
        t.twitch_tag[r] = static_cast<std::uint8_t>(tag);
    }
    std::uint64_t m = 0x2545F4914F6CDD1Dull;
    for (int attempt = 0; attempt < 100000; ++attempt) {
        m = m * 6364136223846793005ull + 1442695040888963407ull;
        const std::uint64_t multiplier = m | 1;
        bool clash = false;
        for (auto& b : t.rank_plus_one)
            b = 0;
        for (std::size_t r = 0; r < kCount && !clash; ++r) {
            auto& b =
                t.rank_plus_one[bucket_of(t.prefix[r], t.suffix[r], kKeys[r].size(), multiplier)];
            clash = b != 0;
            b = static_cast<std::uint8_t>(r + 1);
        }
        if (!clash) {
            t.multiplier = multiplier;
            return t;
        }
    }
    throw "no multiplier separates the keys";
}

inline constexpr Table kTable = make_table();

// The rank of the `size` bytes at `key` whose first eight bytes are `prefix` (see key_prefix);
// kUnknown for any other key. The key's bytes are read only within it.
[[gnu::always_inline]] inline std::uint32_t rank_of(std::uint64_t prefix, const char* key,
                                                    std::size_t size)
{
    std::uint64_t suffix = 0;
    if (size >= 8) {
        std::memcpy(&suffix, key + size - 8, 8);
        suffix = __builtin_bswap64(suffix);
    }
    const std::uint32_t r =
        kTable.rank_plus_one[bucket_of(prefix, suffix, size, kTable.multiplier)];
    if (r == 0)
        return kUnknown;
    const std::string_view known = kKeys[r - 1];
    if (known.size() != size || kTable.prefix[r - 1] != prefix || kTable.suffix[r - 1] != suffix)
        return kUnknown;
    if (size > 16 && std::memcmp(key + 8, known.data() + 8, size - 16) != 0)
        return kUnknown;
    return r - 1;
}

} // namespace kavre::twitch_keys
