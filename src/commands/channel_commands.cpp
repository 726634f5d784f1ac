/*
 * Handles requests to add, change and drop watched channels. Edits go through Watcher::change_list
 * callbacks that carry their findings out in captured locals, so a refusal is returned after the
 * callback ends. Adding first asks the site about the link, then stores the channel under its
 * platform and normalized login. After a successful edit the list is saved, then published; adding
 * and updating also wake the watcher.
 */
#include "commands/channel_commands.hpp"

#include "commands/command_args.hpp"
#include "commands/page_commands.hpp"
#include "platforms/health.hpp"
#include "platforms/links.hpp"
#include "platforms/polite.hpp"
#include "platforms/site_client.hpp"
#include "watcher/watch_loop.hpp"
#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace kavre {

namespace {

// The search resumes after the inserted text, so a `to` that contains `from` isn't replaced again:
// "a" to "aa" turns "aba" into "aabaa". `from` must not be empty, as an empty string matches at
// every position.
std::string replace_all(std::string text, std::string_view from, std::string_view to)
{
    for (std::size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// True for an empty string too, since all_of holds on an empty range.
bool is_blank(std::string_view s)
{
    return std::all_of(s.begin(), s.end(), [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
    });
}

bool listed(const WatchList& list, std::string_view platform, std::string_view login)
{
    return std::any_of(list.channels.begin(), list.channels.end(), [&](const Channel& c) {
        return c.platform == platform && c.login == login;
    });
}

// The channel a command addresses: by platform and login when the platform is given, else the
// first with that login.
std::vector<Channel>::iterator find_channel(WatchList& list, const std::string& login,
                                            const std::optional<std::string>& platform)
{
    return std::find_if(list.channels.begin(), list.channels.end(), [&](const Channel& c) {
        return c.login == login && (!platform || c.platform == *platform);
    });
}

AppError not_listed(const std::string& login)
{
    return box_formatted_error(fmt::format("{} isn't on the watch list", login));
}

} // namespace

// A wrong outer type is reported through the reader's fail and gives an empty patch, so the caller
// must look for the failure before using the result.
ChannelPatch read_channel_patch(json::Reader& r)
{
    // The order here sets the index the switch below receives: 0 is auto_record, 4 is rules,
    // handled by default. Moving a key means changing both.
    static constexpr std::array<json::Field, 5> kFields = {
        json::Field{"auto_record"}, json::Field{"save_chat"}, json::Field{"quality"},
        json::Field{"buffer_minutes"}, json::Field{"rules"}};
    ChannelPatch patch;
    if (r.peek() != json::Kind::Object) {
        r.fail(fmt::format("invalid type: {}, expected struct ChannelPatch",
                           json::kind_name(r.peek())));
        return patch;
    }
    r.record(kFields, std::nullopt, [&](std::size_t i) {
        // Tried before the typed reads, so a null leaves the optional unset and
        // apply_channel_patch skips that field.
        if (r.null())
            return;
        switch (i) {
        case 0:
            patch.auto_record = r.boolean();
            break;
        case 1:
            patch.save_chat = r.boolean();
            break;
        case 2:
            patch.quality = r.string();
            break;
        case 3:
            patch.buffer_minutes = r.uint32();
            break;
        default:
            patch.rules = read_channel_rules(r, &patch.rules_on_change);
            break;
        }
    });
    return patch;
}

std::optional<std::string> check_channel_patch(const Channel& channel, const ChannelPatch& patch)
{
    // Only rules can be refused; a patch without them passes whatever else it holds.
    if (!patch.rules)
        return std::nullopt;
    if (!patch.rules_on_change.empty() && !parse_rule_change(patch.rules_on_change))
        return fmt::format("'{}' isn't a choice for a change during a recording: keep, stop or "
                           "split",
                           patch.rules_on_change);
    // Tidied the same way as in apply_channel_patch, so the rules checked are the rules stored.
    return check_rules(tidy_rules(*patch.rules), channel.platform);
}

void apply_channel_patch(Channel& c, const ChannelPatch& patch)
{
    if (patch.auto_record)
        c.auto_record = *patch.auto_record;
    if (patch.save_chat)
        c.save_chat = *patch.save_chat;
    if (patch.quality) {
        if (is_blank(*patch.quality))
            c.quality.reset();
        else
            c.quality = *patch.quality;
    }
    if (patch.buffer_minutes) {
        // Zero has to be caught before the clamp, which would turn it into 5. Otherwise 3 becomes
        // 5, 30 stays and 90 becomes 60.
        if (*patch.buffer_minutes == 0)
            c.buffer_minutes.reset();
        else
            c.buffer_minutes = std::clamp<std::uint32_t>(*patch.buffer_minutes, 5, 60);
    }
    if (patch.rules)
        c.rules = tidy_rules(*patch.rules);
}

// Takes its arguments by value so that they live in the coroutine's frame across the awaits.
Task<Result<std::string>> add_channel(Watcher watcher, std::string input)
{
    auto parsed = parse_channel_link(input);
    if (!parsed)
        co_return box_formatted_error(
            replace_all(describe_unsupported_link(input), " or stream link", " link"));
    ChannelRef link = std::move(*parsed);
    if (link.platform == Platform::Other)
        co_return box_text_error(
            "The watch list works with Twitch, Kick, YouTube and Rumble channels. For other "
            "sites, paste the link on Home while it's live.");
    const std::string_view site_name = platform_display_name(link.platform);
    const std::string platform(platform_key(link.platform));

    const WatchSeams seams = resolve_watch_seams(watcher.watch_seams().get());
    HttpClient client = build_site_http_client();
    auto check = seams.check(seams.guards, watcher.app().tools_dir(), client, link);
    Result<LiveCheck> answer = co_await std::move(check);
    if (!answer)
        co_return box_sentence_error(
            describe_check_failure(link.platform, answer.error(), *seams.guards.gate));

    std::string login = link.login;
    std::string display_name;
    // Taken before login is overwritten below. A "video:" login stands for one stream, not a
    // channel, so it isn't stored: a live answer swaps in the channel's key, and an offline one is
    // refused.
    const bool video = login.starts_with("video:");
    if (answer->is_not_found())
        co_return box_formatted_error(fmt::format("Couldn't find that channel on {}", site_name));
    if (const std::string* name = answer->offline_name()) {
        if (video)
            co_return box_text_error("That stream has ended. Paste the channel's link instead.");
        display_name = *name;
    } else if (const LiveInfo* info = answer->live_info()) {
        if (video)
            login = info->channel_key;
        display_name = info->display_name;
    }
    // Normalized after the swap, so the duplicate test and the stored entry use the same form. It
    // also serves as the display name when the answer gave none.
    login = normalize_login(platform, login);
    if (display_name.empty())
        display_name = login;

    const std::string duplicate = fmt::format("{} is already on your watch list", display_name);
    bool taken = false;
    watcher.change_list([&](WatchList& list) { taken = listed(list, platform, login); });
    if (taken)
        co_return box_formatted_error(duplicate);

    Channel c = default_channel(seams.clock->now());
    c.platform = platform;
    c.login = login;
    c.display_name = display_name;
    // The list may have changed since the first look, so the test is repeated in the same callback
    // that appends. `c` is moved from only when the place is free.
    watcher.change_list([&](WatchList& list) {
        taken = listed(list, platform, login);
        if (!taken)
            list.channels.push_back(std::move(c));
    });
    if (taken)
        co_return box_formatted_error(duplicate);

    // The save is awaited, so the publish and the wake come after it has finished.
    auto save = [watcher] { watcher.save_watch_list(); };
    co_await blocking(std::move(save));
    watcher.publish_watch_list();
    watcher.wake();
    co_return display_name;
}

Status update_channel(const Watcher& watcher, const std::string& login, const ChannelPatch& patch,
                      const std::optional<std::string>& platform)
{
    bool found = false;
    std::optional<std::string> refused;
    // Lookup, check and change share one callback: a refused patch leaves the channel untouched,
    // and the iterator isn't used once the callback has ended.
    watcher.change_list([&](WatchList& list) {
        auto it = find_channel(list, login, platform);
        if (it == list.channels.end())
            return;
        found = true;
        refused = check_channel_patch(*it, patch);
        if (!refused)
            apply_channel_patch(*it, patch);
    });
    if (!found)
        return not_listed(login);
    if (refused)
        return box_sentence_error(*refused);
    watcher.save_watch_list();
    watcher.publish_watch_list();
    watcher.wake();
    return {};
}

Status remove_channel(const Watcher& watcher, const std::string& login,
                      const std::optional<std::string>& platform)
{
    std::optional<std::string> site;
    // This callback settles which site is meant; the next erases by site and login together. With
    // "ana" listed on two sites and no platform given, only the first one's entry goes.
    watcher.change_list([&](WatchList& list) {
        if (auto it = find_channel(list, login, platform); it != list.channels.end())
            site = it->platform;
    });
    if (!site)
        return not_listed(login);
    std::size_t removed = 0;
    watcher.change_list([&](WatchList& list) {
        removed = std::erase_if(list.channels, [&](const Channel& c) {
            return c.platform == *site && c.login == login;
        });
    });
    // Reached when the channel left the list between the two callbacks.
    if (removed == 0)
        return not_listed(login);
    if (platform)
        watcher.remove_status(channel_key(*site, login));
    else
        watcher.remove_statuses_of_login(login);
    watcher.save_watch_list();
    watcher.publish_watch_list();
    return {};
}

// The handlers capture the Watcher by value, so they don't need `deps` to outlive this call.
void register_channel_commands(Router& router, const CommandDeps& deps)
{
    const Watcher& watcher = deps.watcher;
    // CallArgs comes by value here, unlike in the handlers below: a coroutine's frame keeps a
    // reference parameter only as a reference, which could dangle after a suspension.
    router.add_task("add_channel", [watcher](CallArgs a) -> Task<Answer> {
        auto input = a.text("input");
        if (!input)
            co_return std::move(input).error();
        auto add = add_channel(watcher, std::move(input).value());
        Result<std::string> name = co_await std::move(add);
        if (!name)
            co_return std::move(name).error();
        co_return quoted_answer(*name);
    });
    router.add("update_channel", [watcher](const CallArgs& a) -> Answer {
        ArgReader in(a);
        const std::string login = in.text("login");
        const ChannelPatch patch = in.required<ChannelPatch>("patch", read_channel_patch);
        const std::optional<std::string> platform = in.optional_text("platform");
        // Must come before the values are used: a failed read yields an empty one, so a bad patch
        // would otherwise run as one that changes nothing.
        if (auto bad = in.take_failure())
            return std::move(*bad);
        if (auto done = update_channel(watcher, login, patch, platform); !done)
            return std::move(done).error();
        return null_answer();
    });
    router.add("remove_channel", [watcher](const CallArgs& a) -> Answer {
        ArgReader in(a);
        const std::string login = in.text("login");
        const std::optional<std::string> platform = in.optional_text("platform");
        if (auto bad = in.take_failure())
            return std::move(*bad);
        if (auto done = remove_channel(watcher, login, platform); !done)
            return std::move(done).error();
        return null_answer();
    });
    router.add("check_now", [watcher](const CallArgs&) -> Answer {
        watcher.wake();
        return null_answer();
    });
    router.add("site_status",
               [](const CallArgs&) -> Answer { return site_status_json(site_status()); });
}

} // namespace kavre
