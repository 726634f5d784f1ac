/*
 * Builds the two Twitch GraphQL request bodies and turns the answers into LiveChecks. Reading goes
 * in two stages: small read functions, nested like the answer, fill the Gql structs through
 * read_struct, and then twitch_user_status or twitch_batch_statuses judges the filled structs.
 * Null values become empty optionals in the first stage, and only the second decides what they
 * mean. The order of each kFields table is part of the code, because its indexes choose which
 * member gets filled.
 */
#include "platforms/twitch.hpp"

#include "app/json_reader.hpp"
#include "app/json_writer.hpp"
#include "platforms/links.hpp"
#include "platforms/site_text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <span>

namespace kavre {

namespace {

using json::Field;
using json::Kind;
using json::Reader;

// Reads a record named `name` from an object, or from an array of all its members in order.
void read_struct(Reader& r, std::string_view name, std::span<const Field> fields,
                 json::FunctionRef<void(std::size_t)> read_field)
{
    const Kind k = r.peek();
    if (k == Kind::Object) {
        r.record(fields, std::nullopt, read_field);
        return;
    }
    const std::size_t n = fields.size();
    // For a struct of three fields, an array of two gives "invalid length 2, expected struct
    // GqlStream with 3 elements".
    auto length_fault = [&](std::size_t count) {
        r.fail(fmt::format("invalid length {}, expected struct {} with {} element{}", count, name,
                           n, n == 1 ? "" : "s"));
    };
    if (k == Kind::Array) {
        std::size_t count = 0;
        r.array([&](std::size_t i) {
            // Stops at the first surplus element: with three fields, index 3 reports a length of 4
            // and no field is read for it.
            if (i >= n) {
                length_fault(i + 1);
                return;
            }
            // The place in the array serves as the field's index, so array elements must come in
            // the order of the fields table.
            read_field(i);
            count = i + 1;
        });
        // Checked only while the reader is still fine, so that a fault inside an element isn't
        // followed by a misleading one about the length.
        if (r.ok() && count < n)
            length_fault(count);
        return;
    }
    if (k == Kind::Invalid) {
        r.skip(); // reports the syntax fault at this place
        return;
    }
    r.fail(fmt::format("invalid type: {}, expected struct {}", json::kind_name(k), name));
}

// Null has to be caught here, before read runs: read_struct accepts only objects and arrays and
// would fail on it with "invalid type".
template <class T, class F> std::optional<T> optional_of(Reader& r, F&& read)
{
    if (r.null())
        return std::nullopt;
    return read(r);
}

// With a single field the index can only be 0, so the callback ignores it.
GqlGame read_game(Reader& r)
{
    static constexpr std::array<Field, 1> kFields = {Field{"displayName"}};
    GqlGame game;
    read_struct(r, "GqlGame", kFields,
                [&](std::size_t) { game.display_name = r.optional_string(); });
    return game;
}

// The case numbers follow kFields: 0 is id, 1 is createdAt, and the default takes game. Adding or
// moving a field means changing both. The id is read as a plain string, not an optional one,
// because it becomes the stream_id of a live answer.
GqlStream read_stream(Reader& r)
{
    static constexpr std::array<Field, 3> kFields = {Field{"id", true}, Field{"createdAt"},
                                                     Field{"game"}};
    GqlStream stream;
    read_struct(r, "GqlStream", kFields, [&](std::size_t i) {
        switch (i) {
        case 0:
            stream.id = r.string();
            break;
        case 1:
            stream.created_at = r.optional_time();
            break;
        default:
            stream.game = optional_of<GqlGame>(r, read_game);
            break;
        }
    });
    return stream;
}

GqlBroadcast read_broadcast(Reader& r)
{
    static constexpr std::array<Field, 1> kFields = {Field{"title"}};
    GqlBroadcast broadcast;
    read_struct(r, "GqlBroadcast", kFields,
                [&](std::size_t) { broadcast.title = r.optional_string(); });
    return broadcast;
}

// Here the default stands for index 4, the stream. An empty stream is how a user who isn't live
// looks, and twitch_user_status turns it into Offline.
GqlUser read_user(Reader& r)
{
    static constexpr std::array<Field, 5> kFields = {Field{"id"}, Field{"login"},
                                                     Field{"displayName"},
                                                     Field{"broadcastSettings"}, Field{"stream"}};
    GqlUser user;
    read_struct(r, "GqlUser", kFields, [&](std::size_t i) {
        switch (i) {
        case 0:
            user.id = r.optional_string();
            break;
        case 1:
            user.login = r.optional_string();
            break;
        case 2:
            user.display_name = r.optional_string();
            break;
        case 3:
            user.broadcast_settings = optional_of<GqlBroadcast>(r, read_broadcast);
            break;
        default:
            user.stream = optional_of<GqlStream>(r, read_stream);
            break;
        }
    });
    return user;
}

// A null user is kept as an empty optional and not treated as a fault, so that twitch_status can
// answer that the channel wasn't found.
GqlData read_data(Reader& r)
{
    static constexpr std::array<Field, 1> kFields = {Field{"user"}};
    GqlData data;
    read_struct(r, "GqlData", kFields,
                [&](std::size_t) { data.user = optional_of<GqlUser>(r, read_user); });
    return data;
}

// Null users keep their place in the list as empty optionals; twitch_batch_statuses drops them
// later.
GqlMany read_many(Reader& r)
{
    static constexpr std::array<Field, 1> kFields = {Field{"users", true}};
    GqlMany many;
    read_struct(r, "GqlMany", kFields, [&](std::size_t) {
        r.array([&](std::size_t) { many.users.push_back(optional_of<GqlUser>(r, read_user)); });
    });
    return many;
}

} // namespace

// A null data still parses without error, so callers must test it before going on to the user.
Result<GqlResp> read_gql_resp(std::string_view body)
{
    return json::read_document<GqlResp>(body, [](Reader& r) {
        static constexpr std::array<Field, 1> kFields = {Field{"data"}};
        GqlResp resp;
        read_struct(r, "GqlResp", kFields,
                    [&](std::size_t) { resp.data = optional_of<GqlData>(r, read_data); });
        return resp;
    });
}

// As with the single answer, a null data gets through; twitch_batch_statuses makes the error out
// of it.
Result<GqlManyResp> read_gql_many_resp(std::string_view body)
{
    return json::read_document<GqlManyResp>(body, [](Reader& r) {
        static constexpr std::array<Field, 1> kFields = {Field{"data", true}};
        GqlManyResp resp;
        read_struct(r, "GqlManyResp", kFields,
                    [&](std::size_t) { resp.data = optional_of<GqlMany>(r, read_many); });
        return resp;
    });
}

// Takes the user by value because its strings are moved into the result. The link and the channel
// key come from login and not from the user's own login field, so the caller decides their
// spelling, and login also stands in for a missing display name.
LiveCheck twitch_user_status(GqlUser user, std::string_view login)
{
    std::string display_name =
        user.display_name ? std::move(*user.display_name) : std::string(login);
    if (!user.stream)
        return LiveCheck::offline(std::move(display_name));
    GqlStream& stream = *user.stream;
    // The page goes into record_from first and is moved only into channel_link; turning those two
    // around would leave the recording without an address.
    std::string page = "https://www." + std::string(kTwitchHost) + "/" + std::string(login);
    LiveInfo info;
    info.record_from = StreamSource::page(page);
    info.stream_id = std::move(stream.id);
    if (user.broadcast_settings && user.broadcast_settings->title)
        info.title = std::move(*user.broadcast_settings->title);
    info.display_name = std::move(display_name);
    info.channel_key = std::string(login);
    info.channel_link = std::move(page);
    info.channel_id = std::move(user.id);
    // Both levels can be empty: a stream may have no game, and a game no display name. The
    // category is set only when both are there.
    if (stream.game && stream.game->display_name)
        info.category = std::move(*stream.game->display_name);
    info.chat_target.value = ChatTarget::Twitch{};
    info.started_at = stream.created_at;
    return LiveCheck::live(std::move(info));
}

// The login travels as a variable beside a fixed query text. For "abc" the body ends in
// "variables":{"l":"abc"}.
std::string twitch_user_request_body(std::string_view login)
{
    std::string out;
    json::Writer w(out, json::Writer::Style::Compact);
    w.begin_object();
    w.key("query");
    w.string(kTwitchUserQuery);
    w.key("variables");
    w.begin_object();
    w.key("l");
    w.string(login);
    w.end_object();
    w.end_object();
    return out;
}

// Same shape as the single request, but "l" holds an array: two logins give {"l":["a","b"]}, and
// an empty list gives {"l":[]}.
std::string twitch_users_request_body(const std::vector<std::string>& logins)
{
    std::string out;
    json::Writer w(out, json::Writer::Style::Compact);
    w.begin_object();
    w.key("query");
    w.string(kTwitchUsersQuery);
    w.key("variables");
    w.begin_object();
    w.key("l");
    w.begin_array();
    for (const auto& login : logins)
        w.string(login);
    w.end_array();
    w.end_object();
    w.end_object();
    return out;
}

// Users are matched by login, never by their position in the answer, and each result is filed
// under the login in ASCII lower case. Callers have to look logins up in that form.
Result<std::vector<TwitchBatchEntry>> twitch_batch_statuses(GqlManyResp answer)
{
    if (!answer.data)
        return box_text_error("unexpected answer from Twitch");
    std::vector<TwitchBatchEntry> entries;
    entries.reserve(answer.data->users.size());
    for (auto& user : answer.data->users) {
        // A null user, or one without a login, can't be tied to a request and gets no entry, so a
        // login missing from the result is the only sign of it.
        if (!user || !user->login)
            continue;
        // Made before the user is moved away on the next line, since the login is part of the
        // user.
        std::string key = ascii_lower(*user->login);
        LiveCheck check = twitch_user_status(std::move(*user), key);
        // Two users whose logins differ only in case, such as "Abc" and "abc", share one entry: it
        // keeps the first one's place and takes the last one's check.
        auto it = std::find_if(entries.begin(), entries.end(),
                               [&](const auto& e) { return e.login == key; });
        if (it != entries.end())
            it->check = std::move(check);
        else
            entries.push_back({std::move(key), std::move(check)});
    }
    return entries;
}

} // namespace kavre
