/*
 * Turns platforms, stream sources and probe answers into text, and reads which alternative a
 * probe's answer holds. The accessors of LiveCheck give null when another alternative is held, and
 * describe_live_check relies on that to pick its wording. Nothing here keeps state between calls.
 */
#include "platforms/live_check.hpp"

#include <fmt/format.h>

namespace kavre {

std::string_view platform_key(Platform p)
{
    switch (p) {
    case Platform::Twitch:
        return "twitch";
    case Platform::Kick:
        return "kick";
    case Platform::Youtube:
        return "youtube";
    case Platform::Rumble:
        return "rumble";
    case Platform::Other:
        break;
    }
    // Other ends up here, and so would a value outside the enum, so a caller gets a usable key
    // either way.
    return "other";
}

std::string_view platform_display_name(Platform p)
{
    switch (p) {
    case Platform::Twitch:
        return "Twitch";
    case Platform::Kick:
        return "Kick";
    case Platform::Youtube:
        return "YouTube";
    case Platform::Rumble:
        return "Rumble";
    case Platform::Other:
        break;
    }
    return "this site";
}

std::string_view platform_sentence_name(Platform p)
{
    return p == Platform::Other ? std::string_view("This site") : platform_display_name(p);
}

StreamSource StreamSource::page(std::string address)
{
    return StreamSource{Kind::Page, std::move(address)};
}

StreamSource StreamSource::hls(std::string address)
{
    return StreamSource{Kind::Hls, std::move(address)};
}

std::string StreamSource::capture_address() const
{
    switch (kind) {
    case Kind::Page:
        return address;
    case Kind::Hls:
        return "hls://" + address;
    case Kind::None:
        break;
    }
    return {};
}

const LiveInfo* LiveCheck::live_info() const
{
    const auto* live = std::get_if<Live>(&value);
    // The pointer leads into this LiveCheck, so it holds only while the object lives and its value
    // isn't replaced.
    return live ? &live->info : nullptr;
}

const std::string* LiveCheck::offline_name() const
{
    const auto* offline = std::get_if<Offline>(&value);
    return offline ? &offline->display_name : nullptr;
}

bool LiveCheck::is_not_found() const
{
    return std::holds_alternative<NotFound>(value) || is_unsupported_link();
}

std::string describe_live_check(const LiveCheck& check)
{
    if (const auto* info = check.live_info())
        return fmt::format("live({}, {})", info->display_name, info->stream_id);
    if (const auto* name = check.offline_name())
        return fmt::format("offline({})", *name);
    // Neither live nor offline leaves two alternatives. is_not_found is true for both, so the
    // narrower test has to tell them apart.
    return check.is_unsupported_link() ? "not found (unsupported link)" : "not found";
}

} // namespace kavre
