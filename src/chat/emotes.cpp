/*
 * Collects the emote lists of a Twitch channel from three services, one channel and one global
 * list each, and writes them to the chat file as a single line. fetch_emote_lists runs the six
 * requests together; each fills its own Fetched with an error text or a parsed answer. Once all
 * have ended, add_emotes reads the answers in source order into one chat::Snapshot, so sources,
 * results and the line's entries match by index. A source that fails is recorded with its error
 * and does not hold back the others. read_emote_answer runs the same readers on a body the caller
 * already has.
 */
#include "chat/emotes.hpp"

#include "app/clock.hpp"
#include "app/http.hpp"
#include "app/log.hpp"
#include "app/unicode.hpp"
#include "chat/chat_file.hpp"
#include "platforms/lenient_json.hpp"
#include "platforms/site_client.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <cerrno>
#include <cstdlib>
#include <optional>

#include <fmt/format.h>

namespace kavre {

namespace {

using lenient::Json;

// Image addresses are built on these fixed hosts; the environment overrides in emote_apis change
// only where the lists are requested.
constexpr std::string_view kBttvImages = "https://cdn.betterttv.net";
constexpr std::string_view kFfzImages = "https://cdn.frankerfacez.com";

// Gives the origin to use and whether it came from the environment; a variable set to empty text
// counts as unset.
std::pair<std::string, bool> api_origin(const char* variable, std::string_view fallback)
{
    const char* value = std::getenv(variable);
    if (value == nullptr || *value == '\0')
        return {std::string(fallback), false};
    std::string address(value);
    // The request paths begin with "/", so trailing slashes are dropped to avoid a doubled one.
    while (address.ends_with('/'))
        address.pop_back();
    return {std::move(address), true};
}

// Everything but letters, digits, "-", "_" and "~" is escaped, dots too, so that no id reads as
// "." or "..".
std::string path_segment(std::string_view text)
{
    std::string out;
    for (const char c : text) {
        // The unsigned value is needed for bytes from 0x80 up, which as a signed char would format
        // as negative numbers. "a.b" becomes "a%2Eb", and a two-byte UTF-8 letter becomes two
        // escapes.
        const auto u = static_cast<unsigned char>(c);
        if ((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') ||
            c == '-' || c == '_' || c == '~')
            out.push_back(c);
        else
            out += fmt::format("%{:02X}", u);
    }
    return out;
}

const std::string& text_or_empty(const Json* value)
{
    // Static, because the function returns a reference that must stay valid after it ends. In the
    // other case the reference points into the JSON value and lives only as long as that does.
    static const std::string empty;
    const std::string* s = lenient::string(value);
    return s ? *s : empty;
}

bool is_true(const Json* value)
{
    return lenient::boolean(value).value_or(false);
}

// Accepts two shapes: a list inside "emote_set", or one at the top level. Once the nested "emotes"
// member exists it is used, even if it turns out not to be an array; the top-level one is not
// tried then.
void read_seventv(const Json& answer, std::vector<chat::Emote>& out)
{
    if (!answer.is_object())
        return;
    const Json* list = nullptr;
    const Json* set = lenient::member(&answer, "emote_set");
    if (set != nullptr && set->is_object() && set->contains("emotes"))
        list = &(*set)["emotes"];
    else
        list = lenient::member(&answer, "emotes");
    if (list == nullptr || !list->is_array())
        return;
    for (const Json& element : *list) {
        const Json* data = lenient::member(&element, "data");
        chat::Emote emote;
        emote.id = text_or_empty(lenient::member(&element, "id"));
        emote.name = text_or_empty(lenient::member(&element, "name"));
        // The lookups are chained with no test in between, so lenient::member has to accept a null
        // parent and pass the absence on.
        const std::string* host =
            lenient::string(lenient::member(lenient::member(data, "host"), "url"));
        // Without a host the emote is still kept, with only the bare file name as its address. A
        // host that starts with "//" lacks a scheme and gets "https:" in front; any other is used
        // as it stands.
        if (host == nullptr)
            emote.url = "/1x.webp";
        else if (host->starts_with("//"))
            emote.url = "https:" + *host + "/1x.webp";
        else
            emote.url = *host + "/1x.webp";
        const auto flags = lenient::unsigned_integer(lenient::member(&element, "flags"));
        const auto data_flags = lenient::unsigned_integer(lenient::member(data, "flags"));
        // Either source is enough, but each has its own bit: data flags of 256 or 257 set this,
        // while data flags of 1 do not.
        emote.zero_width =
            (flags && (*flags & 1U) != 0) || (data_flags && (*data_flags & 256U) != 0);
        emote.animated = is_true(lenient::member(data, "animated"));
        out.push_back(std::move(emote));
    }
}

// A null or non-array list adds nothing, so read_bttv can hand over the result of a lookup
// untested.
void read_bttv_list(const Json* list, std::vector<chat::Emote>& out)
{
    if (list == nullptr || !list->is_array())
        return;
    for (const Json& element : *list) {
        chat::Emote emote;
        emote.id = text_or_empty(lenient::member(&element, "id"));
        emote.name = text_or_empty(lenient::member(&element, "code"));
        // The address is derived from the id, so the id has to be read first.
        emote.url = fmt::format("{}/emote/{}/1x", kBttvImages, emote.id);
        emote.zero_width = is_true(lenient::member(&element, "modifier"));
        emote.animated = is_true(lenient::member(&element, "animated"));
        out.push_back(std::move(emote));
    }
}

void read_bttv(const Json& answer, std::vector<chat::Emote>& out)
{
    // An answer that is itself an array is the whole list. Otherwise the channel's own emotes come
    // first and the shared ones after them, and either list may be missing.
    if (answer.is_array()) {
        read_bttv_list(&answer, out);
        return;
    }
    read_bttv_list(lenient::member(&answer, "channelEmotes"), out);
    read_bttv_list(lenient::member(&answer, "sharedEmotes"), out);
}

// Works in two steps: first it settles which set keys to read and in what order, then it collects
// the emoticons of each. "default_sets" decides when it is an array, even an empty one, which then
// yields no emotes; only without it are all members of "sets" read.
void read_ffz(const Json& answer, std::vector<chat::Emote>& out)
{
    if (!answer.is_object())
        return;
    std::vector<std::string> keys;
    const Json* defaults = lenient::member(&answer, "default_sets");
    const Json* sets = lenient::member(&answer, "sets");
    if (defaults != nullptr && defaults->is_array()) {
        // dump() turns the number 3 into the text "3", so that it can be looked up as a member
        // name in "sets".
        for (const Json& key : *defaults)
            keys.push_back(key.dump());
    } else if (sets != nullptr && sets->is_object()) {
        for (const auto& item : sets->items()) // a std::map: ascending byte order
            keys.push_back(item.key());
    }
    for (const std::string& key : keys) {
        // A key that names no set, or a set without an emoticon array, is skipped without
        // affecting the rest.
        const Json* emoticons = lenient::member(lenient::member(sets, key), "emoticons");
        if (emoticons == nullptr || !emoticons->is_array())
            continue;
        for (const Json& element : *emoticons) {
            chat::Emote emote;
            const Json* id = lenient::member(&element, "id");
            // A numeric id is kept as its JSON text, so 28136 becomes "28136"; a missing id
            // becomes "null".
            emote.id = id ? id->dump() : "null";
            emote.name = text_or_empty(lenient::member(&element, "name"));
            const std::string* small =
                lenient::string(lenient::member(lenient::member(&element, "urls"), "1"));
            emote.url = small ? *small : fmt::format("{}/emote/{}/1", kFfzImages, emote.id);
            emote.zero_width = is_true(lenient::member(&element, "modifier"));
            out.push_back(std::move(emote));
        }
    }
}

// The answer as JSON (null for a 404), or the error text.
struct Fetched {
    // Unset also for a 404, so a source without a list for this channel is not reported as failed.
    std::optional<std::string> error;
    Json value;
};

// Leaves its outcome in `out` instead of returning or throwing it. The parameters are taken by
// value because the coroutine may run after the caller's arguments are gone.
Task<void> fetch_emote_source(HttpClient client, std::string url, bool overridden,
                              std::shared_ptr<Fetched> out)
{
    // Checked before anything is sent; `overridden` tells the check whether the address came from
    // the environment.
    if (Status checked = check_site_address(url, overridden); !checked) {
        out->error = describe_http_error(checked.error());
        co_return;
    }
    Result<HttpResponse> answer = co_await client.get(std::move(url));
    if (!answer) {
        out->error = describe_http_error(answer.error());
        co_return;
    }
    // `out` stays untouched: no error and a null value, from which the readers take no emotes.
    if (answer->status == 404)
        co_return;
    if (answer->status >= 400 && answer->status <= 599) {
        out->error = describe_http_error(http_status_error(answer->status, answer->final_url));
        co_return;
    }
    Result<Json> parsed = lenient::parse(answer->body);
    if (!parsed) {
        out->error = describe_http_error(parsed.error());
        co_return;
    }
    out->value = std::move(*parsed);
}

// Any provider other than "7tv" and "bttv" is read by the FrankerFaceZ rules.
void read_answer(std::string_view provider, const Json& answer, std::vector<chat::Emote>& out)
{
    if (provider == "7tv")
        read_seventv(answer, out);
    else if (provider == "bttv")
        read_bttv(answer, out);
    else
        read_ffz(answer, out);
}

// Reads the source's answer into `line`, with its provider and scope, and gives its count.
std::uint64_t add_emotes(const EmoteSource& source, const Json& answer, chat::Snapshot& line)
{
    std::vector<chat::Emote> emotes;
    read_answer(source.provider, answer, emotes);
    std::uint64_t count = 0;
    for (chat::Emote& emote : emotes) {
        // The readers keep nameless emotes; they are dropped here, before the count, so the count
        // equals what was added to the line.
        if (emote.name.empty())
            continue;
        emote.provider = source.provider;
        emote.scope = source.scope;
        line.emotes.push_back(std::move(emote));
        ++count;
    }
    return count;
}

} // namespace

EmoteApis emote_apis()
{
    EmoteApis apis;
    std::tie(apis.seventv, apis.seventv_overridden) = api_origin("KAVRE_7TV", "https://7tv.io");
    std::tie(apis.bttv, apis.bttv_overridden) =
        api_origin("KAVRE_BTTV", "https://api.betterttv.net");
    std::tie(apis.ffz, apis.ffz_overridden) =
        api_origin("KAVRE_FFZ", "https://api.frankerfacez.com");
    return apis;
}

// fetch_emote_lists addresses these entries by the fixed indexes 0 to 5, so adding or removing one
// means changing that function too.
std::vector<EmoteSource> emote_sources(std::string_view channel_id)
{
    const EmoteApis a = emote_apis();
    const std::string id = path_segment(channel_id);
    return {
        {"7tv", "channel", a.seventv + "/v3/users/twitch/" + id, a.seventv_overridden},
        {"7tv", "global", a.seventv + "/v3/emote-sets/global", a.seventv_overridden},
        {"bttv", "channel", a.bttv + "/3/cached/users/twitch/" + id, a.bttv_overridden},
        {"bttv", "global", a.bttv + "/3/cached/emotes/global", a.bttv_overridden},
        {"ffz", "channel", a.ffz + "/v1/room/id/" + id, a.ffz_overridden},
        {"ffz", "global", a.ffz + "/v1/set/global", a.ffz_overridden},
    };
}

std::vector<chat::Emote> read_emote_answer(std::string_view provider, std::string_view scope,
                                           std::string_view body)
{
    Result<Json> parsed = lenient::parse(body);
    if (!parsed)
        return {};
    chat::Snapshot line;
    // The address is left empty because add_emotes uses only the provider and scope of a source.
    add_emotes(EmoteSource{std::string(provider), std::string(scope), {}, false}, *parsed, line);
    return std::move(line.emotes);
}

// Searches the whole chain of links for a timeout before it looks for a connection failure. A
// connect error with a timeout deeper in the chain is therefore reported as "timed out".
std::string describe_http_error(const AppError& error)
{
    const auto links = error.links();
    for (const ErrorLink& link : links) {
        if (link.text.find("operation timed out") != std::string::npos ||
            (link.kind == ErrorKind::Io && link.os_code == ETIMEDOUT))
            return "timed out";
    }
    for (const ErrorLink& link : links) {
        const std::string_view t = link.text;
        if (t == "connection refused" || t.starts_with("dns error: ") ||
            t.starts_with("tcp connect error: ") || t.starts_with("tls error: ") ||
            (link.kind == ErrorKind::Io && link.os_code == ECONNREFUSED))
            return "couldn't connect";
    }
    return std::string(first_chars(error.short_text(), 120));
}

Task<void> fetch_emote_lists(std::string channel_id, std::shared_ptr<SharedChatFile> file,
                             std::chrono::milliseconds limit)
{
    using namespace asio::experimental::awaitable_operators;
    // Optional, so that the client can be built inside the try block and still be used after it.
    std::optional<HttpClient> client;
    try {
        HttpClientOptions options;
        options.user_agent = std::string(site_user_agent());
        // Both limits are the same, so connecting may use up the whole time but never extend it.
        options.connect_timeout = limit;
        options.total_timeout = limit;
        options.cookies = false;
        options.body_limit = kEmoteBodyLimit;
        client.emplace(std::move(options));
    } catch (const std::exception& e) {
        // Without a client no request is made and no emotes line is written.
        log_error("emotes: couldn't build the HTTP client: {}", e.what());
        co_return;
    }
    const std::vector<EmoteSource> sources = emote_sources(channel_id);
    std::vector<std::shared_ptr<Fetched>> results;
    for (std::size_t i = 0; i < sources.size(); ++i)
        results.push_back(std::make_shared<Fetched>());
    auto f0 = fetch_emote_source(*client, sources[0].url, sources[0].overridden, results[0]);
    auto f1 = fetch_emote_source(*client, sources[1].url, sources[1].overridden, results[1]);
    auto f2 = fetch_emote_source(*client, sources[2].url, sources[2].overridden, results[2]);
    auto f3 = fetch_emote_source(*client, sources[3].url, sources[3].overridden, results[3]);
    auto f4 = fetch_emote_source(*client, sources[4].url, sources[4].overridden, results[4]);
    auto f5 = fetch_emote_source(*client, sources[5].url, sources[5].overridden, results[5]);
    // Waits for all six. An exception from one operand would cancel the others, which is why
    // fetch_emote_source stores failures in its Fetched.
    co_await (std::move(f0) && std::move(f1) && std::move(f2) && std::move(f3) && std::move(f4) &&
              std::move(f5));

    chat::Snapshot line;
    line.fetched_at = real_clock().now();
    std::string summary;
    for (std::size_t i = 0; i < sources.size(); ++i) {
        chat::SourceResult result{sources[i].provider, sources[i].scope, 0, results[i]->error};
        // A failed source keeps the count of 0 given above, and its answer is not read.
        if (!result.error)
            result.count = add_emotes(sources[i], results[i]->value, line);
        results[i].reset(); // the answer is no longer needed
        if (!summary.empty())
            summary += ", ";
        // Builds text such as "7tv channel 12, 7tv global failed (timed out)". It must come before
        // `result` is moved into the line.
        summary +=
            result.error
                ? fmt::format("{} {} failed ({})", result.provider, result.scope, *result.error)
                : fmt::format("{} {} {}", result.provider, result.scope, result.count);
        line.sources.push_back(std::move(result));
    }
    log_info("emotes: {}", summary);
    // The closure owns the line and a share of the file, so it does not depend on this coroutine's
    // locals.
    auto write = [file, line = ChatLine(std::move(line))] { return file->write_line(line); };
    if (Status written = co_await blocking(std::move(write)); !written)
        log_error("chat: couldn't write emote list: {}", written.error().full_text());
}

} // namespace kavre
