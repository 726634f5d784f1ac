#include "chat/connectors/youtube_actions.hpp"

#include "app/unicode.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <limits>

namespace kavre {

namespace {

using ytjson::Value;

// The six renderers of an added item, in byte order of their keys: an item's lines follow it.
enum Renderer : std::size_t {
    kMembership,
    kPaidMessage,
    kPaidSticker,
    kGiftPurchase,
    kGiftRedemption,
    kTextMessage,
    kRendererCount
};
constexpr std::array<std::string_view, kRendererCount> kRendererKeys = {
    "liveChatMembershipItemRenderer",
    "liveChatPaidMessageRenderer",
    "liveChatPaidStickerRenderer",
    "liveChatSponsorshipsGiftPurchaseAnnouncementRenderer",
    "liveChatSponsorshipsGiftRedemptionAnnouncementRenderer",
    "liveChatTextMessageRenderer",
};

// The members of a renderer that the rules read, found in one pass.
struct RendererFields {
    Value id, timestamp, author_name, author_channel, author_badges, message, amount, sticker,
        header_primary, header_subtext, header, primary_text;

    explicit RendererFields(Value renderer)
    {
        renderer.members([&](std::string_view key, Value v) {
            if (ytjson::key_equals(key, "id"))
                id = v;
            else if (ytjson::key_equals(key, "timestampUsec"))
                timestamp = v;
            else if (ytjson::key_equals(key, "authorName"))
                author_name = v;
            else if (ytjson::key_equals(key, "authorExternalChannelId"))
                author_channel = v;
            else if (ytjson::key_equals(key, "authorBadges"))
                author_badges = v;
            else if (ytjson::key_equals(key, "message"))
                message = v;
            else if (ytjson::key_equals(key, "purchaseAmountText"))
                amount = v;
            else if (ytjson::key_equals(key, "sticker"))
                sticker = v;
            else if (ytjson::key_equals(key, "headerPrimaryText"))
                header_primary = v;
            else if (ytjson::key_equals(key, "headerSubtext"))
                header_subtext = v;
            else if (ytjson::key_equals(key, "header"))
                header = v;
            else if (ytjson::key_equals(key, "primaryText"))
                primary_text = v;
        });
    }
};

std::size_t code_points(std::string_view s)
{
    std::size_t n = 0;
    for (const char c : s)
        n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return n;
}

// The months of a member badge's tooltip ("Member (2 years)" gives 24); nullopt when it holds
// no digits or the months don't fit in 32 bits.
std::optional<std::uint32_t> member_months(std::string_view tooltip)
{
    if (tooltip.empty())
        return std::nullopt;
    std::uint64_t value = 0;
    bool any = false;
    for (const char c : tooltip) {
        if (c < '0' || c > '9')
            continue;
        any = true;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        if (value > std::numeric_limits<std::uint32_t>::max())
            return std::nullopt;
    }
    if (!any)
        return std::nullopt;
    if (tooltip.find("year") != std::string_view::npos) {
        value *= 12;
        if (value > std::numeric_limits<std::uint32_t>::max())
            return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

chat::User read_author(const RendererFields& f)
{
    chat::User user;
    user.name = text_of(f.author_name);
    std::string_view bare = user.name;
    while (!bare.empty() && bare.front() == '@')
        bare.remove_prefix(1);
    user.login = unicode_lower(bare);
    user.id = f.author_channel.string();
    f.author_badges.elements([&](Value element) {
        const Value badge = element["liveChatAuthorBadgeRenderer"];
        if (!badge.is_object())
            return;
        Value icon, thumbnail, tooltip_value;
        badge.members([&](std::string_view key, Value v) {
            if (ytjson::key_equals(key, "icon"))
                icon = v;
            else if (ytjson::key_equals(key, "customThumbnail"))
                thumbnail = v;
            else if (ytjson::key_equals(key, "tooltip"))
                tooltip_value = v;
        });
        std::string tooltip = tooltip_value.string().value_or("");
        if (auto icon_type = icon["iconType"].string()) {
            user.badges.push_back(chat::Badge{unicode_lower(*icon_type), "1"});
        } else if (thumbnail.is_object()) {
            user.sub_months = member_months(tooltip);
            user.badges.push_back(chat::Badge{"member", std::move(tooltip)});
        }
    });
    return user;
}

UtcTime item_time(const RendererFields& f, UtcTime recv)
{
    return read_timestamp_usec(f.timestamp).value_or(recv);
}

ChatLine make_youtube_message(const RendererFields& f, UtcTime recv, bool paid,
                              std::optional<std::string> sticker_text)
{
    chat::Message m;
    m.id = f.id.string().value_or("");
    m.ts = item_time(f, recv);
    m.recv = recv;
    m.user = read_author(f);
    run_text_and_emotes(f.message["runs"], m.text, &m.emotes);
    if (sticker_text)
        m.text = std::move(*sticker_text);
    if (paid)
        m.paid = parse_paid_amount(text_of(f.amount));
    return m;
}

ChatLine make_youtube_event(const RendererFields& outer, UtcTime recv, std::string kind,
                            chat::User user, std::string system_text, std::string text)
{
    chat::Event e;
    e.id = outer.id.string().value_or("");
    e.ts = item_time(outer, recv);
    e.recv = recv;
    e.kind = std::move(kind);
    e.user = std::move(user);
    e.system_text = std::move(system_text);
    if (!text.empty())
        e.text = std::move(text);
    if (outer.amount.is_object())
        e.params.emplace("amount", text_of(outer.amount));
    return e;
}

std::string runs_text(Value text_object)
{
    std::string text;
    run_text_and_emotes(text_object["runs"], text, nullptr);
    return text;
}

ChatLine renderer_line(Renderer which, Value renderer, UtcTime recv)
{
    const RendererFields f(renderer);
    switch (which) {
    case kTextMessage: return make_youtube_message(f, recv, false, std::nullopt);
    case kPaidMessage: return make_youtube_message(f, recv, true, std::nullopt);
    case kPaidSticker: {
        auto label = f.sticker["accessibility"]["accessibilityData"]["label"].string();
        return make_youtube_message(f, recv, true,
                                    "[" + label.value_or("Super Sticker") + "]");
    }
    case kMembership: {
        if (f.header_primary.is_object()) {
            const std::string joined = text_of(f.header_primary) + " " + text_of(f.header_subtext);
            return make_youtube_event(f, recv, "membership_milestone", read_author(f),
                                      std::string(trim_unicode(joined)), runs_text(f.message));
        }
        const std::string subtext = text_of(f.header_subtext);
        return make_youtube_event(f, recv, "membership", read_author(f),
                                  std::string(trim_unicode(subtext)), runs_text(f.message));
    }
    case kGiftPurchase: {
        const RendererFields header(f.header["liveChatSponsorshipsHeaderRenderer"]);
        return make_youtube_event(f, recv, "membership_gift", read_author(header),
                                  text_of(header.primary_text), {});
    }
    case kGiftRedemption:
        return make_youtube_event(f, recv, "membership_gift_received", read_author(f),
                                  text_of(f.message), {});
    case kRendererCount: break;
    }
    return chat::Moderation{};
}

} // namespace

void run_text_and_emotes(Value runs, std::string& text, std::vector<chat::EmoteRef>* emotes)
{
    std::size_t length = code_points(text);
    runs.elements([&](Value run) {
        Value run_text, emoji;
        run.members([&](std::string_view key, Value v) {
            if (ytjson::key_equals(key, "text"))
                run_text = v;
            else if (ytjson::key_equals(key, "emoji"))
                emoji = v;
        });
        const std::size_t before = text.size();
        if (run_text.append_string(text)) {
            length += code_points(std::string_view(text).substr(before));
            return;
        }
        if (!emoji.is_object())
            return;
        Value emoji_id, custom, shortcuts, image;
        emoji.members([&](std::string_view key, Value v) {
            if (ytjson::key_equals(key, "emojiId"))
                emoji_id = v;
            else if (ytjson::key_equals(key, "isCustomEmoji"))
                custom = v;
            else if (ytjson::key_equals(key, "shortcuts"))
                shortcuts = v;
            else if (ytjson::key_equals(key, "image"))
                image = v;
        });
        if (!custom.is_true()) {
            if (emoji_id.append_string(text))
                length += code_points(std::string_view(text).substr(before));
            return;
        }
        std::string name = shortcuts.first().string().value_or(":emoji:");
        const std::size_t start = length;
        text += name;
        length += code_points(name);
        if (emotes == nullptr)
            return;
        chat::EmoteRef ref;
        ref.id = emoji_id.string().value_or("");
        ref.name = std::move(name);
        ref.start = start;
        ref.end = length;
        ref.url = image["thumbnails"].last()["url"].string();
        emotes->push_back(std::move(ref));
    });
}

std::string text_of(Value text_object)
{
    Value simple, runs;
    text_object.members([&](std::string_view key, Value v) {
        if (ytjson::key_equals(key, "simpleText"))
            simple = v;
        else if (ytjson::key_equals(key, "runs"))
            runs = v;
    });
    if (auto s = simple.string())
        return std::move(*s);
    std::string text;
    run_text_and_emotes(runs, text, nullptr);
    return text;
}

std::optional<UtcTime> read_timestamp_usec(Value value)
{
    const auto text = value.string();
    if (!text || text->empty())
        return std::nullopt;
    std::string_view digits = *text;
    bool negative = false;
    if (digits.front() == '+' || digits.front() == '-') {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty() || digits.front() < '0' || digits.front() > '9')
        return std::nullopt;
    std::uint64_t magnitude = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
    if (ec != std::errc() || end != digits.data() + digits.size())
        return std::nullopt;
    // UtcTime counts nanoseconds in 64 bits: about 292 years either side of 1970.
    constexpr std::uint64_t kMaxMicros =
        static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) / 1000;
    if (magnitude > kMaxMicros)
        return std::nullopt;
    const auto micros = static_cast<std::int64_t>(magnitude);
    return UtcTime{std::chrono::microseconds{negative ? -micros : micros}};
}

std::optional<chat::Paid> parse_paid_amount(std::string_view display)
{
    std::string number;
    std::string currency;
    for (const char c : display) {
        if ((c >= '0' && c <= '9') || c == ',' || c == '.')
            number.push_back(c);
        else
            currency.push_back(c);
    }
    if (number.empty())
        return std::nullopt;
    const std::size_t mark = number.find_last_of(",.");
    std::string cleaned;
    if (mark == std::string::npos || number.size() - mark - 1 > 2) {
        for (const char c : number)
            if (c != ',' && c != '.')
                cleaned.push_back(c);
    } else {
        for (std::size_t i = 0; i < mark; ++i)
            if (number[i] != ',' && number[i] != '.')
                cleaned.push_back(number[i]);
        cleaned.push_back('.');
        cleaned.append(number, mark + 1);
    }
    double amount = 0;
    const auto [end, ec] = std::from_chars(cleaned.data(), cleaned.data() + cleaned.size(), amount);
    // Hundreds of digits overflow: such an amount would be written as null and lost.
    if (ec != std::errc() || end != cleaned.data() + cleaned.size() || !std::isfinite(amount))
        return std::nullopt;
    chat::Paid paid;
    paid.amount = amount;
    paid.currency = std::string(trim_unicode(currency));
    paid.text = std::string(display);
    return paid;
}

std::vector<ChatLine> parse_youtube_chat_action(Value action, UtcTime recv)
{
    std::vector<ChatLine> lines;
    if (!action.is_object())
        return lines;
    Value add, deleted, by_author;
    action.members([&](std::string_view key, Value v) {
        if (ytjson::key_equals(key, "addChatItemAction"))
            add = v;
        else if (ytjson::key_equals(key, "markChatItemAsDeletedAction"))
            deleted = v;
        else if (ytjson::key_equals(key, "markChatItemsByAuthorAsDeletedAction"))
            by_author = v;
    });
    if (const Value item = add["item"]; item.is_object()) {
        std::array<Value, kRendererCount> renderers;
        item.members([&](std::string_view key, Value v) {
            for (std::size_t r = 0; r < kRendererCount; ++r)
                if (ytjson::key_equals(key, kRendererKeys[r]))
                    renderers[r] = v;
        });
        for (std::size_t r = 0; r < kRendererCount; ++r)
            if (!renderers[r].absent())
                lines.push_back(renderer_line(static_cast<Renderer>(r), renderers[r], recv));
        return lines;
    }
    if (auto target = deleted["targetItemId"].string()) {
        chat::Moderation m;
        m.ts = recv;
        m.recv = recv;
        m.action = "delete";
        m.target_msg_id = std::move(*target);
        lines.emplace_back(std::move(m));
    } else if (auto channel = by_author["externalChannelId"].string()) {
        chat::Moderation m;
        m.ts = recv;
        m.recv = recv;
        m.action = "ban";
        m.target_user_id = std::move(*channel);
        lines.emplace_back(std::move(m));
    }
    return lines;
}

std::vector<ChatLine> parse_youtube_chat_actions(std::string_view action_json, UtcTime recv)
{
    const auto end = ytjson::scan_value(action_json, 0);
    if (!end || ytjson::detail::skip_ws(action_json, *end) != action_json.size())
        return {};
    const std::size_t start = ytjson::detail::skip_ws(action_json, 0);
    return parse_youtube_chat_action(Value(action_json.substr(start, *end - start)), recv);
}

} // namespace kavre
