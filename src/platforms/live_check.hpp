#pragma once
// The sites the program knows and the answer of every live-status probe: LiveCheck, LiveInfo,
// StreamSource and ChatTarget. Plain values; nothing here does input or output.

#include "app/time.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace kavre {

// The kind of site a channel or link belongs to; `Other` is any site yt-dlp reads.
enum class Platform : std::uint8_t { Twitch, Kick, Youtube, Rumble, Other };

inline constexpr std::array<Platform, 5> kAllPlatforms = {
    Platform::Twitch, Platform::Kick, Platform::Youtube, Platform::Rumble, Platform::Other};

// "twitch", "kick", "youtube", "rumble", "other": the key in files, logs and the page.
[[nodiscard]] std::string_view platform_key(Platform p);
// "Twitch", "Kick", "YouTube", "Rumble", "this site": the name inside messages.
[[nodiscard]] std::string_view platform_display_name(Platform p);
// The same at the start of a sentence: "This site" for another site.
[[nodiscard]] std::string_view platform_sentence_name(Platform p);

// The address a recording reads from.
struct StreamSource {
    enum class Kind : std::uint8_t { None, Page, Hls };
    Kind kind = Kind::None;
    std::string address; // empty for None

    [[nodiscard]] static StreamSource page(std::string address);
    [[nodiscard]] static StreamSource hls(std::string address);
    // What the capture tool is given: the page as it is, an HLS playlist as "hls://" + address,
    // nothing for None.
    [[nodiscard]] std::string capture_address() const;

    friend bool operator==(const StreamSource&, const StreamSource&) = default;
};

// Which chat belongs to a stream.
struct ChatTarget {
    struct None {
        friend bool operator==(const None&, const None&) = default;
    };
    struct Twitch {
        friend bool operator==(const Twitch&, const Twitch&) = default;
    };
    struct Kick {
        std::uint64_t channel_id = 0;
        std::uint64_t chatroom_id = 0;
        friend bool operator==(const Kick&, const Kick&) = default;
    };
    struct Youtube {
        std::string video_id;
        friend bool operator==(const Youtube&, const Youtube&) = default;
    };
    struct Rumble {
        std::uint64_t chat_id = 0; // the stream's id on the site
        friend bool operator==(const Rumble&, const Rumble&) = default;
    };

    std::variant<None, Twitch, Kick, Youtube, Rumble> value;

    friend bool operator==(const ChatTarget&, const ChatTarget&) = default;
};

// What a probe learned of a live stream. Created whole by a site reader, then copied freely.
struct LiveInfo {
    StreamSource record_from;
    std::string stream_id;
    std::string title; // empty when the site gave none
    std::string display_name;
    // The channel's key on its site: Twitch login, Kick slug, YouTube handle or channel id,
    // Rumble channel path, or the whole link of another site.
    std::string channel_key;
    std::string channel_link;
    std::optional<std::string> channel_id;
    std::optional<std::string> category;
    ChatTarget chat_target;
    std::optional<UtcTime> started_at;

    friend bool operator==(const LiveInfo&, const LiveInfo&) = default;
};

// The answer of one probe; a failed probe gives an AppError in its place.
struct LiveCheck {
    struct Live {
        LiveInfo info;
        friend bool operator==(const Live&, const Live&) = default;
    };
    struct Offline {
        std::string display_name; // possibly empty
        friend bool operator==(const Offline&, const Offline&) = default;
    };
    struct NotFound {
        friend bool operator==(const NotFound&, const NotFound&) = default;
    };
    // yt-dlp has no reader for the address at all ("Unsupported URL"): not a channel or stream
    // link rather than a channel that isn't there. Counts as not found everywhere but in the
    // paste box's answer.
    struct UnsupportedLink {
        friend bool operator==(const UnsupportedLink&, const UnsupportedLink&) = default;
    };

    std::variant<Live, Offline, NotFound, UnsupportedLink> value;

    [[nodiscard]] static LiveCheck live(LiveInfo info) { return {Live{std::move(info)}}; }
    [[nodiscard]] static LiveCheck offline(std::string name) { return {Offline{std::move(name)}}; }
    [[nodiscard]] static LiveCheck not_found() { return {NotFound{}}; }
    [[nodiscard]] static LiveCheck unsupported_link() { return {UnsupportedLink{}}; }

    [[nodiscard]] bool is_live() const { return std::holds_alternative<Live>(value); }
    [[nodiscard]] bool is_offline() const { return std::holds_alternative<Offline>(value); }
    // NotFound or UnsupportedLink.
    [[nodiscard]] bool is_not_found() const;
    [[nodiscard]] bool is_unsupported_link() const
    {
        return std::holds_alternative<UnsupportedLink>(value);
    }
    // The LiveInfo of a Live answer, else null.
    [[nodiscard]] const LiveInfo* live_info() const;
    // The display name of an Offline answer, else null.
    [[nodiscard]] const std::string* offline_name() const;

    friend bool operator==(const LiveCheck&, const LiveCheck&) = default;
};

// A one-line description for logs and test failures: "live(name, stream id)", "offline(name)",
// "not found", "not found (unsupported link)".
[[nodiscard]] std::string describe_live_check(const LiveCheck& check);

} // namespace kavre
