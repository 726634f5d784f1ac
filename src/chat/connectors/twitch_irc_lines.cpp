// Twitch's chat commands as chat lines: the tag readers and the conversion of PRIVMSG,
// USERNOTICE, CLEARCHAT and CLEARMSG.
#include "chat/connectors/twitch_irc.hpp"

#include "app/unicode.hpp"
#include "app/utf8.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <map>
#include <type_traits>
#include <variant>

namespace kavre {

namespace {

using namespace std::string_view_literals;

template <class T> std::optional<T> read_digits(std::string_view text, bool allow_minus)
{
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || (allow_minus && text.front() == '-'))) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty())
        return std::nullopt;
    // Nineteen digits or fewer always fit; longer runs go through from_chars, which checks.
    std::uint64_t magnitude = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        magnitude = magnitude * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (text.size() > 19) {
        const char* end = text.data() + text.size();
        auto [ptr, ec] = std::from_chars(text.data(), end, magnitude);
        if (ec != std::errc{} || ptr != end)
            return std::nullopt;
    }
    using Wide = std::conditional_t<std::is_signed_v<T>, std::int64_t, std::uint64_t>;
    if constexpr (std::is_signed_v<T>) {
        const auto limit = static_cast<std::uint64_t>(std::numeric_limits<T>::max());
        if (negative) {
            if (magnitude > limit + 1)
                return std::nullopt;
            return static_cast<T>(-static_cast<Wide>(magnitude - 1) - 1);
        }
        if (magnitude > limit)
            return std::nullopt;
        return static_cast<T>(magnitude);
    } else {
        if (magnitude > std::numeric_limits<T>::max())
            return std::nullopt;
        return static_cast<T>(magnitude);
    }
}

// Entries a list of a reused line dropped, with the room of their texts, for the next list of
// their kind that grows: emote and badge lists change length from message to message. A few
// small ones are kept a thread, so that one huge line leaves no lasting cost.
constexpr std::size_t kSpareEntries = 64;
constexpr std::size_t kSpareTextRoom = 256;

bool small_room(const chat::EmoteRef& e)
{
    return e.id.capacity() + e.name.capacity() <= kSpareTextRoom;
}
bool small_room(const chat::Badge& b)
{
    return b.set.capacity() + b.version.capacity() <= kSpareTextRoom;
}
bool small_room(const std::map<std::string, std::string>::node_type& n)
{
    return n.key().capacity() + n.mapped().capacity() <= kSpareTextRoom;
}

template <class T> std::vector<T>& spare_entries()
{
    thread_local std::vector<T> spare;
    return spare;
}

template <class T> T& add_entry(std::vector<T>& list)
{
    auto& spare = spare_entries<T>();
    if (spare.empty())
        return list.emplace_back();
    list.push_back(std::move(spare.back()));
    spare.pop_back();
    return list.back();
}

template <class T> void keep_entries(std::vector<T>& list, std::size_t count)
{
    auto& spare = spare_entries<T>();
    while (list.size() > count) {
        if (spare.size() < kSpareEntries && small_room(list.back()))
            spare.push_back(std::move(list.back()));
        list.pop_back();
    }
}

std::string owned(std::string_view s)
{
    return std::string(s);
}

// Assigns into a text that may already have room: a reused line makes no allocation.
void set_text(std::optional<std::string>& to, std::optional<std::string_view> value)
{
    if (!value)
        to.reset();
    else if (to)
        to->assign(*value);
    else
        to.emplace(*value);
}

// Records a reused line held before it changed kind, with the room of their texts: a reader
// whose line goes from a message to an event and back fills its old message again instead of
// building a new one. One of each kind a thread.
struct SpareRecords {
    std::optional<chat::Message> message;
    std::optional<chat::Event> event;
    std::optional<chat::Moderation> moderation;
};
thread_local SpareRecords t_spare;

template <class T> std::optional<T>& spare_of()
{
    if constexpr (std::is_same_v<T, chat::Message>)
        return t_spare.message;
    else if constexpr (std::is_same_v<T, chat::Event>)
        return t_spare.event;
    else
        return t_spare.moderation;
}

// The record of kind T inside `line`, kept (with the room of its texts) when it is already
// there, else a spare one or a fresh one; a record of another kind the line held is kept as a
// spare. Callers set every field.
template <class T> T& reuse_as(ChatLine& line)
{
    if (auto* kept = std::get_if<T>(&line))
        return *kept;
    std::visit(
        [](auto& held) {
            using Held = std::decay_t<decltype(held)>;
            if constexpr (std::is_same_v<Held, chat::Message> ||
                          std::is_same_v<Held, chat::Event> ||
                          std::is_same_v<Held, chat::Moderation>)
                spare_of<Held>() = std::move(held);
        },
        line);
    auto& spare = spare_of<T>();
    if (!spare)
        return line.emplace<T>();
    T& filled = line.emplace<T>(std::move(*spare));
    spare.reset();
    return filled;
}

std::optional<std::string> owned_non_empty(const IrcMessage& msg, TwitchTag key)
{
    if (auto v = msg.non_empty_tag(key))
        return std::string(*v);
    return std::nullopt;
}

std::optional<chat::Paid> twitch_paid(const IrcMessage& msg)
{
    auto amount_text = msg.non_empty_tag(TwitchTag::PaidAmount);
    if (!amount_text)
        return std::nullopt;
    auto amount = read_irc_fraction(*amount_text);
    if (!amount)
        return std::nullopt;
    double divisor = 100.0;
    if (auto exp_text = msg.tag(TwitchTag::PaidExponent)) {
        if (auto exp = read_digits<std::int32_t>(*exp_text, true))
            divisor = std::pow(10.0, static_cast<double>(*exp));
    }
    const double value = *amount / divisor;
    // An amount that is not finite has no JSON form the chat file can read back.
    if (!std::isfinite(value))
        return std::nullopt;
    chat::Paid paid;
    paid.amount = value;
    paid.currency = owned(msg.tag(TwitchTag::PaidCurrency).value_or(""sv));
    paid.level = owned_non_empty(msg, TwitchTag::PaidLevel);
    return paid;
}

// Every field of `m` is set: a reused record keeps nothing of its last message.
void fill_privmsg(const IrcMessage& msg, UtcTime recv, chat::Message& m)
{
    std::string_view text = *msg.last_param();
    constexpr std::string_view kAction = "\x01"
                                         "ACTION ";
    m.action = false;
    if (text.substr(0, kAction.size()) == kAction) {
        text.remove_prefix(kAction.size());
        while (!text.empty() && text.back() == '\x01')
            text.remove_suffix(1);
        m.action = true;
    }
    m.id.assign(msg.tag(TwitchTag::Id).value_or(""sv));
    m.ts = twitch_sent_time(msg, recv);
    m.recv = recv;
    fill_twitch_user(msg, m.user);
    m.text.assign(text);
    fill_twitch_emotes(msg.tag(TwitchTag::Emotes).value_or(""sv), text, m.emotes);
    m.bits.reset();
    if (auto bits = msg.tag(TwitchTag::Bits))
        m.bits = read_irc_u64(*bits);
    m.paid = twitch_paid(msg);
    if (auto parent = msg.non_empty_tag(TwitchTag::ReplyParentMsgId)) {
        if (!m.reply_to)
            m.reply_to.emplace();
        m.reply_to->msg_id.assign(*parent);
        m.reply_to->user_login.assign(msg.tag(TwitchTag::ReplyParentUserLogin).value_or(""sv));
        m.reply_to->text.assign(msg.tag(TwitchTag::ReplyParentMsgBody).value_or(""sv));
    } else {
        m.reply_to.reset();
    }
    m.first_msg = msg.tag(TwitchTag::FirstMsg) == "1"sv;
    m.highlighted = msg.tag(TwitchTag::MsgId) == "highlighted-message"sv;
}

// The tree nodes of former events' parameters, refilled by the next event; a few are kept.
thread_local std::vector<std::map<std::string, std::string>::node_type> t_param_nodes;
constexpr std::size_t kSpareParamNodes = 64;

// The parameters of a line with a name that isn't UTF-8. The name is kept as it is written, with
// U+FFFD in place of its bad bytes, so two names that differ only there are one, and the later in
// the line wins, as a later duplicate tag does.
void fill_params_with_lossy_names(const IrcMessage& msg, std::map<std::string, std::string>& params)
{
    struct Param {
        const char* at; // the key's place in the line's text
        std::string_view name;
        std::string_view value;
    };
    std::vector<Param> found;
    for (std::size_t i = 0; i < msg.tag_count(); ++i) {
        const auto t = msg.tag_at(i);
        if (auto pair = take_msg_param_tag(t.key, t.value))
            found.push_back({t.key.data(), pair->first, pair->second});
    }
    std::sort(found.begin(), found.end(),
              [](const Param& a, const Param& b) { return a.at < b.at; });
    params.clear();
    for (const auto& p : found)
        params.insert_or_assign(utf8_lossy(p.name), std::string(p.value));
}

void fill_usernotice(const IrcMessage& msg, UtcTime recv, chat::Event& e)
{
    e.id.assign(msg.tag(TwitchTag::Id).value_or(""sv));
    e.ts = twitch_sent_time(msg, recv);
    e.recv = recv;
    e.kind.assign(msg.non_empty_tag(TwitchTag::MsgId).value_or("unknown"sv));
    fill_twitch_user(msg, e.user);
    e.system_text.assign(msg.tag(TwitchTag::SystemMsg).value_or(""sv));
    keep_entries(e.emotes, 0);
    if (msg.param_count() >= 2) {
        set_text(e.text, msg.param(1));
        if (auto emotes = msg.tag(TwitchTag::Emotes); emotes && !emotes->empty())
            fill_twitch_emotes(*emotes, *e.text, e.emotes);
    } else {
        e.text.reset();
    }
    auto& nodes = t_param_nodes;
    while (!e.params.empty()) {
        auto node = e.params.extract(e.params.begin());
        if (nodes.size() < kSpareParamNodes && small_room(node))
            nodes.push_back(std::move(node));
    }
    // Tags come sorted with unique keys, so the names come in order and each goes at the end.
    for (std::size_t i = 0; i < msg.tag_count(); ++i) {
        const auto t = msg.tag_at(i);
        auto pair = take_msg_param_tag(t.key, t.value);
        if (!pair)
            continue;
        if (!is_valid_utf8(pair->first)) {
            fill_params_with_lossy_names(msg, e.params);
            return;
        }
        if (nodes.empty()) {
            e.params.emplace_hint(e.params.end(), pair->first, pair->second);
            continue;
        }
        auto node = std::move(nodes.back());
        nodes.pop_back();
        node.key().assign(pair->first);
        node.mapped().assign(pair->second);
        e.params.insert(e.params.end(), std::move(node));
    }
}

// Every field of `m` is set, as for the other kinds.
void fill_clearchat(const IrcMessage& msg, UtcTime recv, chat::Moderation& m)
{
    m.ts = twitch_sent_time(msg, recv);
    m.recv = recv;
    if (msg.param_count() >= 2)
        set_text(m.target_login, msg.param(1));
    else
        m.target_login.reset();
    m.duration_secs.reset();
    if (auto duration = msg.tag(TwitchTag::BanDuration))
        m.duration_secs = read_irc_u64(*duration);
    m.action.assign(!m.target_login ? "clear"sv : (m.duration_secs ? "timeout"sv : "ban"sv));
    set_text(m.target_user_id, msg.non_empty_tag(TwitchTag::TargetUserId));
    m.target_msg_id.reset();
}

void fill_clearmsg(const IrcMessage& msg, UtcTime recv, chat::Moderation& m)
{
    m.ts = twitch_sent_time(msg, recv);
    m.recv = recv;
    m.action.assign("delete"sv);
    set_text(m.target_login, msg.non_empty_tag(TwitchTag::Login));
    m.target_user_id.reset();
    set_text(m.target_msg_id, msg.non_empty_tag(TwitchTag::TargetMsgId));
    m.duration_secs.reset();
}

} // namespace

std::optional<std::uint64_t> read_irc_u64(std::string_view text)
{
    return read_digits<std::uint64_t>(text, false);
}

std::optional<std::uint32_t> read_irc_u32(std::string_view text)
{
    return read_digits<std::uint32_t>(text, false);
}

std::optional<std::int64_t> read_irc_i64(std::string_view text)
{
    return read_digits<std::int64_t>(text, true);
}

std::optional<double> read_irc_fraction(std::string_view text)
{
    // from_chars takes no "+" and reads "nan(...)", which the usual syntax doesn't have.
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        if (!text.empty() && (text.front() == '+' || text.front() == '-'))
            return std::nullopt;
    }
    if (text.empty() || text.find('(') != std::string_view::npos)
        return std::nullopt;
    double value = 0;
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, value, std::chars_format::general);
    if (ptr != end || (ec != std::errc{} && ec != std::errc::result_out_of_range))
        return std::nullopt;
    if (ec == std::errc::result_out_of_range) {
        // A number beyond the range reads as infinity or zero, as other readers give it.
        std::string copy(text);
        value = std::strtod(copy.c_str(), nullptr);
    }
    return value;
}

UtcTime twitch_sent_time(const IrcMessage& msg, UtcTime recv)
{
    auto text = msg.tag(TwitchTag::TmiSentTs);
    if (!text)
        return recv;
    auto ms = read_irc_i64(*text);
    constexpr std::int64_t kLimit = std::numeric_limits<std::int64_t>::max() / 1'000'000;
    if (!ms || *ms > kLimit || *ms < -kLimit)
        return recv;
    return UtcTime{std::chrono::milliseconds{*ms}};
}

std::optional<std::pair<std::string_view, std::string_view>> split_once_slash(std::string_view text)
{
    const auto slash = text.find('/');
    if (slash == std::string_view::npos)
        return std::nullopt;
    return std::pair{text.substr(0, slash), text.substr(slash + 1)};
}

std::vector<chat::Badge> parse_badge_list(std::string_view text)
{
    std::vector<chat::Badge> badges;
    fill_badge_list(text, badges);
    return badges;
}

void fill_badge_list(std::string_view text, std::vector<chat::Badge>& badges)
{
    std::size_t count = 0;
    for (;;) {
        const auto comma = text.find(',');
        if (auto parts = split_once_slash(text.substr(0, comma))) {
            if (count == badges.size())
                add_entry(badges);
            badges[count].set.assign(parts->first);
            badges[count].version.assign(parts->second);
            ++count;
        }
        if (comma == std::string_view::npos)
            break;
        text.remove_prefix(comma + 1);
    }
    keep_entries(badges, count);
}

chat::User twitch_user_from_tags(const IrcMessage& msg)
{
    chat::User user;
    fill_twitch_user(msg, user);
    return user;
}

void fill_twitch_user(const IrcMessage& msg, chat::User& user)
{
    if (auto login = msg.non_empty_tag(TwitchTag::Login))
        user.login.assign(*login);
    else if (auto nick = irc_prefix_nick(msg.prefix()))
        user.login.assign(*nick);
    else
        user.login.clear();
    set_text(user.id, msg.non_empty_tag(TwitchTag::UserId));
    if (auto name = msg.non_empty_tag(TwitchTag::DisplayName))
        user.name.assign(*name);
    else
        user.name.assign(user.login);
    set_text(user.color, msg.non_empty_tag(TwitchTag::Color));
    if (auto badges = msg.non_empty_tag(TwitchTag::Badges))
        fill_badge_list(*badges, user.badges);
    else
        keep_entries(user.badges, 0);
    user.sub_months.reset();
    if (auto info = msg.non_empty_tag(TwitchTag::BadgeInfo)) {
        std::string_view rest = *info;
        for (;;) {
            const auto comma = rest.find(',');
            if (auto parts = split_once_slash(rest.substr(0, comma));
                parts && (parts->first == "subscriber" || parts->first == "founder")) {
                user.sub_months = read_irc_u32(parts->second);
                break;
            }
            if (comma == std::string_view::npos)
                break;
            rest.remove_prefix(comma + 1);
        }
    }
}

std::vector<chat::EmoteRef> parse_twitch_emotes_tag(std::string_view value, std::string_view text)
{
    std::vector<chat::EmoteRef> emotes;
    fill_twitch_emotes(value, text, emotes);
    return emotes;
}

void fill_twitch_emotes(std::string_view value, std::string_view text,
                        std::vector<chat::EmoteRef>& emotes)
{
    std::size_t filled = 0;
    // Fills the next entry, reusing the room of one a former message left.
    const auto add = [&](std::string_view id, std::string_view name, std::uint64_t start,
                         std::uint64_t end) {
        if (filled == emotes.size())
            add_entry(emotes);
        chat::EmoteRef& e = emotes[filled++];
        e.id.assign(id);
        e.name.assign(name);
        e.start = start;
        e.end = end;
        e.url.reset();
    };
    if (value.empty()) {
        keep_entries(emotes, 0);
        return;
    }
    // Byte offset of every code point, and one past the end: built once per message, and only
    // when the text is not plain ASCII (where positions are byte offsets). The table's room is
    // kept from message to message.
    const bool ascii = std::all_of(text.begin(), text.end(),
                                   [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    thread_local std::vector<std::uint32_t> starts;
    starts.clear();
    if (!ascii) {
        starts.reserve(text.size() + 1);
        for (std::size_t pos = 0; pos < text.size();) {
            starts.push_back(static_cast<std::uint32_t>(pos));
            std::size_t len = 1;
            if (static_cast<unsigned char>(text[pos]) >= 0x80)
                (void)decode_utf8_at(text, pos, len);
            pos += len;
        }
        starts.push_back(static_cast<std::uint32_t>(text.size()));
    }
    const std::uint64_t count = ascii ? text.size() : starts.size() - 1;
    auto offset = [&](std::uint64_t index) {
        return ascii ? static_cast<std::size_t>(index) : static_cast<std::size_t>(starts[index]);
    };

    for (;;) {
        const auto slash = value.find('/');
        const std::string_view piece = value.substr(0, slash);
        const auto colon = piece.find(':');
        if (!piece.empty() && colon != std::string_view::npos) {
            const std::string_view id = piece.substr(0, colon);
            std::string_view ranges = piece.substr(colon + 1);
            for (;;) {
                const auto comma = ranges.find(',');
                const std::string_view range = ranges.substr(0, comma);
                const auto dash = range.find('-');
                if (dash != std::string_view::npos) {
                    auto start = read_irc_u64(range.substr(0, dash));
                    auto end = read_irc_u64(range.substr(dash + 1));
                    if (start && end && *end >= *start && *end < count) {
                        const auto from = offset(*start);
                        const auto to = offset(*end + 1);
                        add(id, text.substr(from, to - from), *start, *end + 1);
                    }
                }
                if (comma == std::string_view::npos)
                    break;
                ranges.remove_prefix(comma + 1);
            }
        }
        if (slash == std::string_view::npos)
            break;
        value.remove_prefix(slash + 1);
    }
    keep_entries(emotes, filled);
    const auto by_start = [](const auto& a, const auto& b) { return a.start < b.start; };
    if (!std::is_sorted(emotes.begin(), emotes.end(), by_start))
        std::stable_sort(emotes.begin(), emotes.end(), by_start);
}

std::optional<std::pair<std::string_view, std::string_view>>
take_msg_param_tag(std::string_view key, std::string_view value)
{
    constexpr std::string_view kPrefix = "msg-param-";
    if (key.substr(0, kPrefix.size()) != kPrefix)
        return std::nullopt;
    return std::pair{key.substr(kPrefix.size()), value};
}

bool twitch_message_to_chat_line_into(const IrcMessage& msg, UtcTime recv, ChatLine& line)
{
    const std::string_view command = msg.command();
    if (command == "PRIVMSG") {
        if (msg.param_count() == 0)
            return false;
        fill_privmsg(msg, recv, reuse_as<chat::Message>(line));
        return true;
    }
    if (command == "USERNOTICE")
        fill_usernotice(msg, recv, reuse_as<chat::Event>(line));
    else if (command == "CLEARCHAT")
        fill_clearchat(msg, recv, reuse_as<chat::Moderation>(line));
    else if (command == "CLEARMSG")
        fill_clearmsg(msg, recv, reuse_as<chat::Moderation>(line));
    else
        return false;
    return true;
}

std::optional<ChatLine> twitch_message_to_chat_line(const IrcMessage& msg, UtcTime recv)
{
    std::optional<ChatLine> line;
    line.emplace();
    if (!twitch_message_to_chat_line_into(msg, recv, *line))
        return std::nullopt;
    return line;
}

} // namespace kavre
