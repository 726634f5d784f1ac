/*
 * Turns chat actions in the site's JSON into chat lines. An action is read in one forward pass of
 * a cursor: its members are gathered into RendererData and TextObject whatever their order, and
 * only after the pass is it decided which message, event or moderation line they make. Since the
 * cursor can't go back, a value's kind is peeked before the value is consumed, and a repeated key
 * first clears what the earlier one left. Text runs, timestamps and paid amounts have parsers of
 * their own, which give nullopt or a fallback for bad input instead of failing the action.
 */
#include "chat/connectors/youtube_actions.hpp"

#include "app/unicode.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <memory>

namespace kavre {

namespace {

using ytjson::Cursor;
using ytjson::key_equals;
using ytjson::Kind;

// The six renderers of an added item, in byte order of their keys: an item's lines follow it.
enum Renderer : std::size_t {
    // The values index both kRendererKeys and the array of renderers read from an item, so a new
    // one needs its key at the same position.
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

// Counts the bytes that don't continue a UTF-8 sequence (10xxxxxx): "é" is two bytes but one code
// point. Emote positions are measured in this unit.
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
        // Checked after each digit, so the 64-bit value never grows past ten times the 32-bit
        // limit and can't wrap, however many digits follow.
        if (value > std::numeric_limits<std::uint32_t>::max())
            return std::nullopt;
    }
    if (!any)
        return std::nullopt;
    if (tooltip.find("year") != std::string_view::npos) {
        // The product fits in 64 bits but may exceed 32: 400000000 years would be 4800000000
        // months, which is refused.
        value *= 12;
        if (value > std::numeric_limits<std::uint32_t>::max())
            return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

// A string member read again replaces the earlier one; another kind makes it absent.
void read_string(Cursor& c, std::optional<std::string>& into)
{
    into = c.string();
}

// The text object at the cursor: its "simpleText" when it is a string, else its runs' text.
struct TextObject {
    // Tells a text object that is present but empty from one that is missing; membership events
    // and the amount parameter depend on the difference.
    bool is_object = false;
    std::optional<std::string> simple;
    std::string runs;
    std::vector<chat::EmoteRef> emotes;

    // A "simpleText" that is an empty string still wins over the runs, because the test is for
    // presence and not for content.
    [[nodiscard]] std::string text() const { return simple ? *simple : runs; }

    void read(Cursor& c, bool keep_emotes)
    {
        *this = TextObject();
        // Must come before object(), which moves the cursor past the value.
        is_object = c.peek() == Kind::Object;
        c.object([&](std::string_view key) {
            if (key_equals(key, "simpleText")) {
                read_string(c, simple);
            } else if (key_equals(key, "runs")) {
                // run_text_and_emotes appends to what it is given, so a second "runs" would
                // otherwise be joined to the first.
                runs.clear();
                emotes.clear();
                // Without the list the names of custom emotes still go into the text; only their
                // positions and urls are dropped.
                run_text_and_emotes(c, runs, keep_emotes ? &emotes : nullptr);
            }
        });
    }
};

// What the rules read of one renderer, gathered in one pass over it.
struct RendererData {
    std::optional<std::string> id;
    std::optional<std::string> timestamp;
    TextObject author_name;
    std::optional<std::string> author_channel;
    std::vector<chat::Badge> badges;
    // Set from the tooltip of a custom badge, and cleared together with the badges whenever they
    // are read again.
    std::optional<std::uint32_t> sub_months;
    TextObject message;
    TextObject amount;
    std::optional<std::string> sticker_label;
    TextObject header_primary;
    TextObject header_subtext;
    TextObject primary_text;
    std::unique_ptr<RendererData> header; // the sponsorships header of a gift purchase

    // `outer` is true for the renderer of the item itself and false for the header nested in it. A
    // header inside a header is therefore not followed, which bounds the recursion to one level.
    void read(Cursor& c, bool outer);
    void read_badge(Cursor& c);
};

void RendererData::read_badge(Cursor& c)
{
    c.object([&](std::string_view key) {
        if (!key_equals(key, "liveChatAuthorBadgeRenderer"))
            return;
        // The badge's members may come in any order, so they are collected first and judged after
        // the object is done.
        std::optional<std::string> icon_type;
        std::optional<std::string> tooltip;
        bool custom = false;
        c.object([&](std::string_view badge_key) {
            if (key_equals(badge_key, "icon")) {
                icon_type.reset();
                c.object([&](std::string_view icon_key) {
                    if (key_equals(icon_key, "iconType"))
                        read_string(c, icon_type);
                });
            } else if (key_equals(badge_key, "customThumbnail")) {
                custom = c.peek() == Kind::Object;
            } else if (key_equals(badge_key, "tooltip")) {
                read_string(c, tooltip);
            }
        });
        // An icon takes precedence over a custom thumbnail. An icon type "MODERATOR" becomes the
        // badge "moderator" with version "1"; a badge with neither is left out.
        if (icon_type) {
            badges.push_back(chat::Badge{unicode_lower(*icon_type), "1"});
        } else if (custom) {
            std::string text = tooltip.value_or("");
            // Read before the tooltip text is moved into the badge. "Member (6 months)" gives 6
            // months and a "member" badge that carries the whole tooltip; a tooltip without digits
            // leaves the months unset.
            sub_months = member_months(text);
            badges.push_back(chat::Badge{"member", std::move(text)});
        }
    });
}

void RendererData::read(Cursor& c, bool outer)
{
    c.object([&](std::string_view key) {
        if (key_equals(key, "id")) {
            read_string(c, id);
        } else if (key_equals(key, "timestampUsec")) {
            read_string(c, timestamp);
        } else if (key_equals(key, "authorName")) {
            author_name.read(c, false);
        } else if (key_equals(key, "authorExternalChannelId")) {
            read_string(c, author_channel);
        } else if (key_equals(key, "authorBadges")) {
            badges.clear();
            sub_months.reset();
            c.array([&] { read_badge(c); });
        } else if (key_equals(key, "message")) {
            message.read(c, true);
        } else if (key_equals(key, "purchaseAmountText")) {
            amount.read(c, false);
        } else if (key_equals(key, "sticker")) {
            // The label lies three objects deep, under accessibility and accessibilityData. It is
            // cleared first, so a second sticker that lacks one doesn't inherit the first one's.
            sticker_label.reset();
            c.object([&](std::string_view k1) {
                if (key_equals(k1, "accessibility"))
                    c.object([&](std::string_view k2) {
                        if (key_equals(k2, "accessibilityData"))
                            c.object([&](std::string_view k3) {
                                if (key_equals(k3, "label"))
                                    read_string(c, sticker_label);
                            });
                    });
            });
        } else if (key_equals(key, "headerPrimaryText")) {
            header_primary.read(c, false);
        } else if (key_equals(key, "headerSubtext")) {
            header_subtext.read(c, false);
        } else if (key_equals(key, "primaryText")) {
            primary_text.read(c, false);
        } else if (outer && key_equals(key, "header")) {
            // Stays null unless the expected renderer is found inside; renderer_line then works
            // with an empty header.
            header.reset();
            c.object([&](std::string_view k1) {
                if (key_equals(k1, "liveChatSponsorshipsHeaderRenderer")) {
                    header = std::make_unique<RendererData>();
                    header->read(c, false);
                }
            });
        }
    });
}

chat::User read_author(const RendererData& r)
{
    chat::User user;
    user.name = r.author_name.text();
    // The name is kept as shown, while the login loses its leading @ signs and its capitals:
    // "@SomeUser" gives the login "someuser". The view points into user.name, which must not
    // change until the login is made.
    std::string_view bare = user.name;
    while (!bare.empty() && bare.front() == '@')
        bare.remove_prefix(1);
    user.login = unicode_lower(bare);
    user.id = r.author_channel;
    user.badges = r.badges;
    user.sub_months = r.sub_months;
    return user;
}

// A timestamp that is missing, malformed or out of range falls back to the receive time, so a line
// always has a time.
UtcTime item_time(const RendererData& r, UtcTime recv)
{
    if (!r.timestamp)
        return recv;
    return read_timestamp_usec(*r.timestamp).value_or(recv);
}

// Takes the renderer by mutable reference because it moves the message text and emotes out; the
// renderer isn't to be read for them afterwards.
ChatLine make_youtube_message(RendererData& r, UtcTime recv, bool paid,
                              std::optional<std::string> sticker_text)
{
    chat::Message m;
    m.id = r.id.value_or("");
    m.ts = item_time(r, recv);
    m.recv = recv;
    m.user = read_author(r);
    // Uses the runs directly and not text(): the emote positions were counted along the runs and
    // would not fit a "simpleText".
    m.text = sticker_text ? std::move(*sticker_text) : std::move(r.message.runs);
    m.emotes = std::move(r.message.emotes);
    // An amount that can't be parsed leaves the paid part unset, and the message is written all
    // the same.
    if (paid)
        m.paid = parse_paid_amount(r.amount.text());
    return m;
}

ChatLine make_youtube_event(const RendererData& outer, UtcTime recv, std::string kind,
                            chat::User user, std::string system_text, std::string text)
{
    chat::Event e;
    e.id = outer.id.value_or("");
    e.ts = item_time(outer, recv);
    e.recv = recv;
    e.kind = std::move(kind);
    e.user = std::move(user);
    e.system_text = std::move(system_text);
    // An empty text leaves the field unset, so a reader can tell that the event came without a
    // message.
    if (!text.empty())
        e.text = std::move(text);
    // Added whenever the amount was an object, as displayed and without parsing, even if its text
    // is empty.
    if (outer.amount.is_object)
        e.params.emplace("amount", outer.amount.text());
    return e;
}

ChatLine renderer_line(Renderer which, RendererData& r, UtcTime recv)
{
    switch (which) {
    case kTextMessage:
        return make_youtube_message(r, recv, false, std::nullopt);
    case kPaidMessage:
        return make_youtube_message(r, recv, true, std::nullopt);
    case kPaidSticker:
        // The label stands in brackets in place of a message, "[Super Sticker]" when the sticker
        // has none.
        return make_youtube_message(r, recv, true,
                                    "[" + r.sticker_label.value_or("Super Sticker") + "]");
    case kMembership: {
        // The primary header is what sets a milestone apart from a new membership. The two header
        // texts are joined with a space, which trimming removes again when either is empty.
        if (r.header_primary.is_object) {
            const std::string joined = r.header_primary.text() + " " + r.header_subtext.text();
            return make_youtube_event(r, recv, "membership_milestone", read_author(r),
                                      std::string(trim_unicode(joined)), r.message.runs);
        }
        const std::string subtext = r.header_subtext.text();
        return make_youtube_event(r, recv, "membership", read_author(r),
                                  std::string(trim_unicode(subtext)), r.message.runs);
    }
    case kGiftPurchase: {
        // The giver's name and badges are in the nested header, while the id and the time belong
        // to the outer renderer. With no header the event still goes out, with an empty user and
        // text; `none` lives in this block so that the reference stays valid.
        const RendererData none;
        const RendererData& header = r.header ? *r.header : none;
        return make_youtube_event(r, recv, "membership_gift", read_author(header),
                                  header.primary_text.text(), {});
    }
    case kGiftRedemption:
        return make_youtube_event(r, recv, "membership_gift_received", read_author(r),
                                  r.message.text(), {});
    case kRendererCount:
        break;
    }
    // Reached only for a value that names no renderer, which the loop over the six slots never
    // passes.
    return chat::Moderation{};
}

} // namespace

void run_text_and_emotes(Cursor& runs, std::string& text, std::vector<chat::EmoteRef>* emotes)
{
    // Starts from what the text already holds, so positions count from its beginning and not from
    // the first run added here.
    std::size_t length = code_points(text);
    runs.array([&] {
        std::optional<std::string> run_text;
        bool emoji_object = false;
        std::optional<std::string> emoji_id;
        bool custom = false;
        std::optional<std::string> shortcut;
        std::optional<std::string> url;
        runs.object([&](std::string_view key) {
            if (key_equals(key, "text")) {
                read_string(runs, run_text);
            } else if (key_equals(key, "emoji")) {
                // Together with the resets below, this makes a repeated "emoji" key replace the
                // earlier one completely.
                emoji_object = runs.peek() == Kind::Object;
                emoji_id.reset();
                custom = false;
                shortcut.reset();
                url.reset();
                runs.object([&](std::string_view emoji_key) {
                    if (key_equals(emoji_key, "emojiId")) {
                        read_string(runs, emoji_id);
                    } else if (key_equals(emoji_key, "isCustomEmoji")) {
                        custom = runs.is_true();
                    } else if (key_equals(emoji_key, "shortcuts")) {
                        shortcut.reset();
                        // Only the first shortcut names the emote. If it isn't a string the name
                        // stays absent, even when later ones would do.
                        bool first = true;
                        runs.array([&] {
                            if (first)
                                read_string(runs, shortcut);
                            first = false;
                        });
                    } else if (key_equals(emoji_key, "image")) {
                        url.reset();
                        runs.object([&](std::string_view image_key) {
                            if (!key_equals(image_key, "thumbnails"))
                                return;
                            url.reset();
                            runs.array([&] {
                                // The last thumbnail's url counts, or none when it has none.
                                url.reset();
                                runs.object([&](std::string_view thumb_key) {
                                    if (key_equals(thumb_key, "url"))
                                        read_string(runs, url);
                                });
                            });
                        });
                    }
                });
            }
        });
        // A run with a text string is plain text, even if it also has an emoji. Length and text
        // grow together here and below, which keeps later emote positions right.
        if (run_text) {
            text += *run_text;
            length += code_points(*run_text);
            return;
        }
        if (!emoji_object)
            return;
        // An emoji that isn't custom goes into the text as its id and gets no emote reference;
        // without an id it adds nothing.
        if (!custom) {
            if (emoji_id) {
                text += *emoji_id;
                length += code_points(*emoji_id);
            }
            return;
        }
        std::string name = shortcut.value_or(":emoji:");
        // The range is half open, in code points: after "hi ", the name ":wave:" gives start 3 and
        // end 9.
        const std::size_t start = length;
        text += name;
        length += code_points(name);
        if (emotes == nullptr)
            return;
        chat::EmoteRef ref;
        ref.id = emoji_id.value_or("");
        // Moved only now, after the name was appended and counted.
        ref.name = std::move(name);
        ref.start = start;
        ref.end = length;
        ref.url = std::move(url);
        emotes->push_back(std::move(ref));
    });
}

std::string text_of(Cursor& text_object)
{
    TextObject t;
    t.read(text_object, false);
    return t.text();
}

std::optional<UtcTime> read_timestamp_usec(std::string_view digits)
{
    if (digits.empty())
        return std::nullopt;
    bool negative = false;
    if (digits.front() == '+' || digits.front() == '-') {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    // At most one sign is allowed and a digit must follow it: "-", "+-5" and " 5" are all refused.
    if (digits.empty() || digits.front() < '0' || digits.front() > '9')
        return std::nullopt;
    std::uint64_t magnitude = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
    // Refuses numbers beyond 64 bits, and input with anything after the digits, such as "12a".
    if (ec != std::errc() || end != digits.data() + digits.size())
        return std::nullopt;
    // The years a chat file's times can hold, 1678 to 2261 (nanoseconds in 64 bits).
    constexpr std::int64_t kFirstMicros = -9'214'560'000'000'000;
    constexpr std::int64_t kEndMicros = 9'214'646'400'000'000;
    // Done while the value is still unsigned: past this point it fits a signed 64-bit integer, so
    // neither the cast nor the negation can overflow.
    if (magnitude > static_cast<std::uint64_t>(kEndMicros))
        return std::nullopt;
    const auto micros =
        negative ? -static_cast<std::int64_t>(magnitude) : static_cast<std::int64_t>(magnitude);
    // The first bound is included and the end is not. A value of exactly kEndMicros passes the
    // check above and is refused here.
    if (micros < kFirstMicros || micros >= kEndMicros)
        return std::nullopt;
    return UtcTime{std::chrono::microseconds{micros}};
}

std::optional<chat::Paid> parse_paid_amount(std::string_view display)
{
    std::string number;
    std::string currency;
    // Splits byte by byte: digits and separators form the number, the rest the currency.
    // Multi-byte signs survive because their bytes keep their order. "$1,234.50" gives "1,234.50"
    // and "$".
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
    // The last separator is a decimal mark when at most two digits follow it, whichever character
    // it is. "1,234.50" has two after the dot and becomes "1234.50", "5,00" becomes "5.00", but
    // "1,500" has three after the comma and becomes "1500".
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
    // from_chars ignores the locale, so the dot put in above is understood everywhere. A lone
    // separator leaves just "." and is refused here.
    const auto [end, ec] = std::from_chars(cleaned.data(), cleaned.data() + cleaned.size(), amount);
    // Hundreds of digits overflow: such an amount would be written as null and lost.
    if (ec != std::errc() || end != cleaned.data() + cleaned.size() || !std::isfinite(amount))
        return std::nullopt;
    chat::Paid paid;
    paid.amount = amount;
    // Spaces between sign and number land in the currency and are trimmed: "CA$ 5" gives "CA$".
    paid.currency = std::string(trim_unicode(currency));
    paid.text = std::string(display);
    return paid;
}

std::vector<ChatLine> parse_youtube_chat_action(ytjson::Value action, UtcTime recv)
{
    Cursor c(action);
    return parse_youtube_chat_action(c, recv);
}

std::vector<ChatLine> parse_youtube_chat_action(Cursor& c, UtcTime recv)
{
    std::vector<ChatLine> lines;
    if (c.peek() != Kind::Object) {
        // The cursor may be shared with the caller's array of actions, so a value of another kind
        // must still be consumed for the next action to be read from its start.
        c.skip();
        return lines;
    }
    // Members are read as they come; a repeated key replaces what the earlier one gave.
    bool item_object = false;
    std::array<std::unique_ptr<RendererData>, kRendererCount> renderers;
    std::optional<std::string> deleted;
    std::optional<std::string> by_author;
    c.object([&](std::string_view key) {
        if (key_equals(key, "addChatItemAction")) {
            item_object = false;
            for (auto& r : renderers)
                r.reset();
            c.object([&](std::string_view add_key) {
                if (!key_equals(add_key, "item"))
                    return;
                // Stays true for an item whose renderer is unknown; such an action then gives no
                // lines.
                item_object = c.peek() == Kind::Object;
                for (auto& r : renderers)
                    r.reset();
                c.object([&](std::string_view item_key) {
                    for (std::size_t r = 0; r < kRendererCount; ++r)
                        if (key_equals(item_key, kRendererKeys[r])) {
                            // A fresh object for each occurrence, so a repeated renderer key keeps
                            // nothing of the earlier one.
                            renderers[r] = std::make_unique<RendererData>();
                            renderers[r]->read(c, true);
                        }
                });
            });
        } else if (key_equals(key, "markChatItemAsDeletedAction")) {
            deleted.reset();
            c.object([&](std::string_view k) {
                if (key_equals(k, "targetItemId"))
                    read_string(c, deleted);
            });
        } else if (key_equals(key, "markChatItemsByAuthorAsDeletedAction")) {
            by_author.reset();
            c.object([&](std::string_view k) {
                if (key_equals(k, "externalChannelId"))
                    read_string(c, by_author);
            });
        }
    });
    // An added item takes precedence: deletions in the same action are then not looked at. Lines
    // follow the order of the slots and not that of the JSON.
    if (item_object) {
        for (std::size_t r = 0; r < kRendererCount; ++r)
            if (renderers[r])
                lines.push_back(renderer_line(static_cast<Renderer>(r), *renderers[r], recv));
        return lines;
    }
    // The deletion of one message comes before that of an author's messages when both are present.
    // No time is read for either, so both times are the receive time.
    if (deleted) {
        chat::Moderation m;
        m.ts = recv;
        m.recv = recv;
        m.action = "delete";
        m.target_msg_id = std::move(*deleted);
        lines.emplace_back(std::move(m));
    } else if (by_author) {
        chat::Moderation m;
        m.ts = recv;
        m.recv = recv;
        m.action = "ban";
        m.target_user_id = std::move(*by_author);
        lines.emplace_back(std::move(m));
    }
    return lines;
}

std::vector<ChatLine> parse_youtube_chat_actions(std::string_view action_json, UtcTime recv)
{
    // Takes a single JSON value with optional white space around it; broken JSON or trailing text
    // gives no lines, the same result as an action of no interest.
    const auto end = ytjson::scan_value(action_json, 0);
    if (!end || ytjson::detail::skip_ws(action_json, *end) != action_json.size())
        return {};
    const std::size_t start = ytjson::detail::skip_ws(action_json, 0);
    return parse_youtube_chat_action(ytjson::Value(action_json.substr(start, *end - start)), recv);
}

} // namespace kavre
