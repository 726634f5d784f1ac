#pragma once
// Twitch's GraphQL answers about users: the one-user answer of the live probe and the batched
// answer of the watch loop, read strictly into typed records, and the LiveCheck of one user.
// Pure: no input or output.

#include "app/error.hpp"
#include "app/time.hpp"
#include "platforms/live_check.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavre {

// The client identifier sent in the "Client-ID" header of every GraphQL request.
inline constexpr std::string_view kTwitchClientId = "q4tz8pw2vmr7dkn0xa5cs3jh6ye9lb";
// The query of one user (variable "l": the login).
inline constexpr std::string_view kTwitchUserQuery =
    "query($l:String!){ user(login:$l){ id displayName broadcastSettings{ title } "
    "stream{ id createdAt game{ displayName } } } }";
// The query of a batch of at most 35 users (variable "l": the logins).
inline constexpr std::string_view kTwitchUsersQuery =
    "query($l:[String!]){ users(logins:$l){ id login displayName broadcastSettings{ title } "
    "stream{ id createdAt game{ displayName } } } }";
inline constexpr std::size_t kTwitchBatchSize = 35;

struct GqlGame {
    std::optional<std::string> display_name;
};

struct GqlStream {
    std::string id;
    std::optional<UtcTime> created_at;
    std::optional<GqlGame> game;
};

struct GqlBroadcast {
    std::optional<std::string> title;
};

struct GqlUser {
    std::optional<std::string> id;
    std::optional<std::string> login;
    std::optional<std::string> display_name;
    std::optional<GqlBroadcast> broadcast_settings;
    std::optional<GqlStream> stream; // present means live
};

struct GqlData {
    std::optional<GqlUser> user;
};

struct GqlResp {
    std::optional<GqlData> data;
};

struct GqlMany {
    std::vector<std::optional<GqlUser>> users;
};

struct GqlManyResp {
    std::optional<GqlMany> data;
};

// Strict readers: keys compared exactly, unknown keys skipped, a duplicate key, a missing
// required member ("id" of a stream, "users") or a value of the wrong type fails the whole
// answer with the reader's message ("duplicate field `user`", "missing field `id`",
// "invalid type: number, expected struct GqlUser", ...). A record may also come as an array of
// its members in order.
[[nodiscard]] Result<GqlResp> read_gql_resp(std::string_view body);
[[nodiscard]] Result<GqlManyResp> read_gql_many_resp(std::string_view body);

// Live (with the channel page as the address to record) or Offline. The page address, channel
// key and channel link come from `login` as given; the user's own "login" is not read.
[[nodiscard]] LiveCheck twitch_user_status(GqlUser user, std::string_view login);

// The compact request bodies: {"query":...,"variables":{"l":...}}.
[[nodiscard]] std::string twitch_user_request_body(std::string_view login);
[[nodiscard]] std::string twitch_users_request_body(const std::vector<std::string>& logins);

// The statuses of one batch: one entry per user the answer names with a "login", under that
// login in ASCII lower case (a later duplicate wins), in answer order; an asked login the answer
// doesn't name has no entry. "data": null fails with "unexpected answer from Twitch" (an answer
// without "data" fails in the reader).
struct TwitchBatchEntry {
    std::string login;
    LiveCheck check;
};
[[nodiscard]] Result<std::vector<TwitchBatchEntry>> twitch_batch_statuses(GqlManyResp answer);

} // namespace kavre
