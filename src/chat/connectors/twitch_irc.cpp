#include "chat/connectors/twitch_irc.hpp"

#include "app/unicode.hpp"

#include <algorithm>
#include <cstring>

namespace kavre {

namespace {

bool is_ascii_white_space(unsigned char c)
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}

} // namespace

std::uint64_t key_prefix(std::string_view key)
{
    if (key.size() >= 8) {
        std::uint64_t bytes = 0;
        std::memcpy(&bytes, key.data(), 8);
        return __builtin_bswap64(bytes);
    }
    std::uint64_t prefix = 0;
    const std::size_t n = std::min<std::size_t>(key.size(), 8);
    for (std::size_t i = 0; i < n; ++i)
        prefix |= static_cast<std::uint64_t>(static_cast<unsigned char>(key[i])) << (56 - 8 * i);
    return prefix;
}

namespace {

std::string_view skip_white_space(std::string_view s)
{
    std::size_t pos = 0;
    while (pos < s.size()) {
        const auto c = static_cast<unsigned char>(s[pos]);
        if (c < 0x80) {
            if (!is_ascii_white_space(c))
                break;
            ++pos;
            continue;
        }
        std::size_t len = 0;
        if (!is_unicode_white_space(decode_utf8_at(s, pos, len)))
            break;
        pos += len;
    }
    return s.substr(pos);
}

} // namespace

IrcMessage::Span IrcMessage::append(std::string_view piece)
{
    Span s{static_cast<std::uint32_t>(text_.size()), static_cast<std::uint32_t>(piece.size())};
    text_.append(piece);
    return s;
}

std::optional<std::string_view> IrcMessage::tag(std::string_view key) const
{
    const std::uint64_t prefix = key_prefix(key);
    std::size_t lo = 0;
    std::size_t hi = tags_.size();
    while (lo < hi) {
        const std::size_t mid = (lo + hi) / 2;
        if (key_less(tags_[mid], prefix, key))
            lo = mid + 1;
        else
            hi = mid;
    }
    if (lo == tags_.size() || tags_[lo].prefix != prefix || view(tags_[lo].key) != key)
        return std::nullopt;
    return view(tags_[lo].value);
}

std::optional<std::string_view> IrcMessage::non_empty_tag(std::string_view key) const
{
    auto v = tag(key);
    if (v && v->empty())
        return std::nullopt;
    return v;
}

IrcMessage::Tag IrcMessage::tag_at(std::size_t i) const
{
    return Tag{view(tags_[i].key), view(tags_[i].value)};
}

std::optional<std::string_view> IrcMessage::prefix() const
{
    if (!prefix_)
        return std::nullopt;
    return view(*prefix_);
}

std::optional<std::string_view> IrcMessage::last_param() const
{
    if (params_.empty())
        return std::nullopt;
    return view(params_.back());
}

std::vector<std::string_view> twitch_frame_lines(std::string_view frame)
{
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start <= frame.size()) {
        std::size_t end = frame.find("\r\n", start);
        const bool last = end == std::string_view::npos;
        if (last)
            end = frame.size();
        std::string_view piece = frame.substr(start, end - start);
        while (!piece.empty() && (piece.back() == '\r' || piece.back() == '\n'))
            piece.remove_suffix(1);
        if (!piece.empty())
            lines.push_back(piece);
        if (last)
            break;
        start = end + 2;
    }
    return lines;
}

void append_unescaped_irc_tag_value(std::string& out, std::string_view raw)
{
    std::size_t pos = 0;
    while (pos < raw.size()) {
        const std::size_t slash = raw.find('\\', pos);
        if (slash == std::string_view::npos) {
            out.append(raw.substr(pos));
            return;
        }
        out.append(raw.substr(pos, slash - pos));
        if (slash + 1 >= raw.size())
            return;
        switch (const char c = raw[slash + 1]) {
        case ':':
            out.push_back(';');
            break;
        case 's':
            out.push_back(' ');
            break;
        case 'r':
            out.push_back('\r');
            break;
        case 'n':
            out.push_back('\n');
            break;
        default:
            out.push_back(c);
            break;
        }
        pos = slash + 2;
    }
}

std::string unescape_irc_tag_value(std::string_view raw)
{
    std::string out;
    out.reserve(raw.size());
    append_unescaped_irc_tag_value(out, raw);
    return out;
}

std::optional<IrcMessage> parse_irc_line(std::string_view line)
{
    IrcMessage msg;
    // Unescaping never lengthens a value, so the buffer never grows past the line.
    msg.text_.reserve(line.size());
    std::string_view rest = line;

    if (!rest.empty() && rest.front() == '@') {
        const std::size_t space = rest.find(' ');
        if (space == std::string_view::npos)
            return std::nullopt;
        std::string_view section = rest.substr(1, space - 1);
        // Twitch's lines carry up to about thirty tags.
        msg.tags_.reserve(32);
        for (;;) {
            const std::size_t semi = section.find(';');
            const std::string_view piece = section.substr(0, semi);
            const std::size_t eq = piece.find('=');
            const std::string_view key_text = piece.substr(0, eq);
            const auto key = msg.append(key_text);
            IrcMessage::Span value{static_cast<std::uint32_t>(msg.text_.size()), 0};
            if (eq != std::string_view::npos) {
                append_unescaped_irc_tag_value(msg.text_, piece.substr(eq + 1));
                value.size = static_cast<std::uint32_t>(msg.text_.size() - value.offset);
            }
            msg.tags_.push_back(IrcMessage::TagEntry{key_prefix(key_text), key, value});
            if (semi == std::string_view::npos)
                break;
            section.remove_prefix(semi + 1);
        }
        // Insertion sort: stable, and quick for the twenty-odd tags of a line. A later
        // duplicate key replaces the earlier one.
        auto& tags = msg.tags_;
        for (std::size_t i = 1; i < tags.size(); ++i) {
            const auto item = tags[i];
            const auto key = msg.view(item.key);
            std::size_t j = i;
            while (j > 0 && msg.key_less_entry(item, key, tags[j - 1])) {
                tags[j] = tags[j - 1];
                --j;
            }
            tags[j] = item;
        }
        std::size_t kept = 0;
        for (std::size_t i = 0; i < tags.size(); ++i) {
            if (i + 1 < tags.size() && tags[i].prefix == tags[i + 1].prefix &&
                msg.view(tags[i].key) == msg.view(tags[i + 1].key))
                continue;
            tags[kept++] = tags[i];
        }
        tags.resize(kept);
        rest = skip_white_space(rest.substr(space + 1));
    }

    if (!rest.empty() && rest.front() == ':') {
        const std::size_t space = rest.find(' ');
        if (space == std::string_view::npos) {
            msg.prefix_ = msg.append(rest.substr(1));
            rest = {};
        } else {
            msg.prefix_ = msg.append(rest.substr(1, space - 1));
            rest = skip_white_space(rest.substr(space + 1));
        }
    }

    const std::size_t space = rest.find(' ');
    msg.command_ = msg.append(rest.substr(0, space));
    rest = space == std::string_view::npos ? std::string_view{} : rest.substr(space + 1);

    while (!rest.empty()) {
        if (rest.front() == ':') {
            msg.params_.push_back(msg.append(rest.substr(1)));
            break;
        }
        const std::size_t next = rest.find(' ');
        msg.params_.push_back(msg.append(rest.substr(0, next)));
        if (next == std::string_view::npos)
            break;
        rest = skip_white_space(rest.substr(next + 1));
    }
    return msg;
}

std::optional<std::string_view> irc_prefix_nick(std::optional<std::string_view> prefix)
{
    if (!prefix)
        return std::nullopt;
    std::string_view nick = prefix->substr(0, prefix->find('!'));
    if (nick.find('.') != std::string_view::npos)
        return std::nullopt;
    return nick;
}

} // namespace kavre
