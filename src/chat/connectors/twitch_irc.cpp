#include "chat/connectors/twitch_irc.hpp"

#include "chat/connectors/twitch_irc_keys.hpp"

#include "app/unicode.hpp"

#include <algorithm>
#include <cstring>
#include <type_traits>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace kavre {

namespace {

bool is_ascii_white_space(unsigned char c)
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// The character a tag value's "\c" stands for.
char unescaped(char c)
{
    switch (c) {
    case ':':
        return ';';
    case 's':
        return ' ';
    case 'r':
        return '\r';
    case 'n':
        return '\n';
    default:
        return c;
    }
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

std::string_view twitch_tag_key(TwitchTag t)
{
    return twitch_keys::kTwitchTagKeys[static_cast<std::size_t>(t)];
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

void twitch_frame_lines(std::string_view frame, std::vector<std::string_view>& lines)
{
    lines.clear();
    std::size_t start = 0;
    while (start <= frame.size()) {
        std::size_t end = frame.find("\r\n", start);
        const bool last = end == std::string_view::npos;
        if (last)
            end = frame.size();
        std::string_view piece = frame.substr(start, end - start);
        while (!piece.empty() && (piece.back() == '\r' || piece.back() == '\n'))
            piece.remove_suffix(1);
        // A piece of white space alone is no line: it says nothing and is not heard.
        if (!piece.empty() && !is_unicode_blank(piece))
            lines.push_back(piece);
        if (last)
            break;
        start = end + 2;
    }
}

std::vector<std::string_view> twitch_frame_lines(std::string_view frame)
{
    std::vector<std::string_view> lines;
    twitch_frame_lines(frame, lines);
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
        out.push_back(unescaped(raw[slash + 1]));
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

namespace {

#ifdef __SSE2__
// The positions of ';', '=', '\\' and ' ' among the sixteen bytes at `p`, one bit each.
[[gnu::always_inline]] inline std::uint32_t tag_marks(const char* p)
{
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i hits = _mm_or_si128(
        _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(';')), _mm_cmpeq_epi8(v, _mm_set1_epi8('='))),
        _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('\\')),
                     _mm_cmpeq_epi8(v, _mm_set1_epi8(' '))));
    return static_cast<std::uint32_t>(_mm_movemask_epi8(hits));
}
#endif

// The same for the `n` (fewer than sixteen) bytes at `p`.
std::uint32_t tag_marks_short(const char* p, std::size_t n)
{
    std::uint32_t marks = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const char c = p[i];
        if (c == ';' || c == '=' || c == '\\' || c == ' ')
            marks |= 1u << i;
    }
    return marks;
}

// key_prefix of the `size` bytes at `key`, which has at least eight bytes readable from it.
[[gnu::always_inline]] inline std::uint64_t padded_key_prefix(const char* key, std::size_t size)
{
    std::uint64_t bytes;
    std::memcpy(&bytes, key, 8);
    bytes = __builtin_bswap64(bytes);
    if (size >= 8)
        return bytes;
    return size == 0 ? 0 : bytes & (~std::uint64_t{0} << (64 - 8 * size));
}

// Unescapes the value at [from, to) of `text` in place (unescaping never lengthens a value);
// gives the new end.
std::size_t unescape_in_place(char* text, std::size_t from, std::size_t to)
{
    std::size_t out = from;
    for (std::size_t i = from; i < to; ++i) {
        if (text[i] != '\\') {
            text[out++] = text[i];
            continue;
        }
        if (++i == to)
            break;
        text[out++] = unescaped(text[i]);
    }
    return out;
}

} // namespace

void IrcMessage::clear()
{
    text_.clear();
    tags_.clear();
    prefix_.reset();
    command_ = {};
    params_.clear();
    known_.fill(0);
}

void IrcMessage::order_known_tags(const std::uint64_t (&seen)[2], const std::uint32_t* at_rank)
{
    // The ranks are the keys' byte order: taking the tags by rank sorts them, and a duplicate
    // key, seen once, keeps its last value. The entries are plain bytes, gathered on the stack
    // (one a rank at most) and copied back.
    static_assert(std::is_trivially_copyable_v<TagEntry>);
    alignas(TagEntry) unsigned char gathered[twitch_keys::kCount * sizeof(TagEntry)];
    std::size_t count = 0;
    for (std::size_t word = 0; word < 2; ++word) {
        for (std::uint64_t bits = seen[word]; bits != 0; bits &= bits - 1) {
            const std::size_t rank = word * 64 + static_cast<std::size_t>(__builtin_ctzll(bits));
            const std::uint8_t known = twitch_keys::kTable.twitch_tag[rank];
            if (known != twitch_keys::kUnknown)
                known_[known] = static_cast<std::uint32_t>(count + 1);
            std::memcpy(gathered + count * sizeof(TagEntry), &tags_[at_rank[rank]],
                        sizeof(TagEntry));
            ++count;
        }
    }
    // count <= tags_.size(): every rank seen stands for at least one tag.
    std::memcpy(static_cast<void*>(tags_.data()), gathered, count * sizeof(TagEntry));
    tags_.resize(count);
}

void IrcMessage::sort_tags()
{
    // Insertion sort: stable, and quick for the few tags of a line. A later duplicate key
    // replaces the earlier one.
    auto& tags = tags_;
    for (std::size_t i = 1; i < tags.size(); ++i) {
        const auto item = tags[i];
        const auto key = view(item.key);
        std::size_t j = i;
        while (j > 0 && key_less_entry(item, key, tags[j - 1])) {
            tags[j] = tags[j - 1];
            --j;
        }
        tags[j] = item;
    }
    std::size_t kept = 0;
    for (std::size_t i = 0; i < tags.size(); ++i) {
        if (i + 1 < tags.size() && tags[i].prefix == tags[i + 1].prefix &&
            view(tags[i].key) == view(tags[i + 1].key))
            continue;
        tags[kept++] = tags[i];
    }
    tags.resize(kept);
    for (std::size_t i = 0; i < kept; ++i) {
        const auto& t = tags[i];
        const std::uint32_t rank =
            twitch_keys::rank_of(t.prefix, text_.data() + t.key.offset, t.key.size);
        if (rank == twitch_keys::kUnknown)
            continue;
        if (const std::uint8_t known = twitch_keys::kTable.twitch_tag[rank];
            known != twitch_keys::kUnknown)
            known_[known] = static_cast<std::uint32_t>(i + 1);
    }
}

bool parse_irc_line_into(std::string_view line, IrcMessage& msg)
{
    msg.clear();
    // The line is copied once; every part is a span of the copy at the line's own offsets, and
    // tag values are unescaped in place.
    msg.text_.assign(line);
    char* const text = msg.text_.data();
    const auto span_of = [](std::size_t from, std::size_t to) {
        return IrcMessage::Span{static_cast<std::uint32_t>(from),
                                static_cast<std::uint32_t>(to - from)};
    };
    std::string_view rest = line;

    if (!rest.empty() && rest.front() == '@') {
        // One pass over the tag section finds every ';', the first '=' of each tag, escapes
        // and the space that ends the section.
        auto& tags = msg.tags_;
        if (tags.capacity() == 0)
            tags.reserve(32); // Twitch's lines carry up to about thirty tags
        std::size_t key_start = 1;
        std::size_t eq = std::string_view::npos;
        bool escaped = false;
        std::size_t space = std::string_view::npos;
        // Ranks among the known keys: which were seen, and where each last was (a later
        // duplicate wins). One unknown key sends the line to the sort below.
        std::uint64_t seen[2] = {0, 0};
        std::uint32_t at_rank[twitch_keys::kCount];
        bool all_known = true;
        const auto end_tag = [&](std::size_t at) __attribute__((always_inline))
        {
            const std::size_t key_end = eq == std::string_view::npos ? at : eq;
            const std::string_view key(text + key_start, key_end - key_start);
            IrcMessage::Span value{static_cast<std::uint32_t>(at), 0};
            if (eq != std::string_view::npos) {
                const std::size_t end = escaped ? unescape_in_place(text, eq + 1, at) : at;
                value = span_of(eq + 1, end);
            }
            const std::uint64_t prefix = key_start + 8 <= line.size()
                                             ? padded_key_prefix(key.data(), key.size())
                                             : key_prefix(key);
            const std::uint32_t rank = twitch_keys::rank_of(prefix, key.data(), key.size());
            if (rank == twitch_keys::kUnknown) {
                all_known = false;
            } else {
                seen[rank >> 6] |= std::uint64_t{1} << (rank & 63);
                at_rank[rank] = static_cast<std::uint32_t>(tags.size());
            }
            tags.push_back(IrcMessage::TagEntry{prefix, span_of(key_start, key_end), value});
        };
        // Thirty-two bytes a step (two sixteen-byte looks), fewer at the line's end.
        for (std::size_t base = 1; base < line.size() && space == std::string_view::npos;
             base += 32) {
            const std::size_t left = line.size() - base;
#ifdef __SSE2__
            std::uint32_t marks =
                left >= 32
                    ? tag_marks(line.data() + base) | (tag_marks(line.data() + base + 16) << 16)
                : left >= 16 ? tag_marks(line.data() + base) |
                                   (tag_marks_short(line.data() + base + 16, left - 16) << 16)
                             : tag_marks_short(line.data() + base, left);
#else
            std::uint32_t marks =
                tag_marks_short(line.data() + base, std::min<std::size_t>(16, left)) |
                (left > 16 ? tag_marks_short(line.data() + base + 16,
                                             std::min<std::size_t>(16, left - 16))
                                 << 16
                           : 0);
#endif
            for (; marks != 0; marks &= marks - 1) {
                const std::size_t at = base + static_cast<std::size_t>(__builtin_ctz(marks));
                const char c = line[at];
                if (c == ' ') {
                    space = at;
                    break;
                }
                if (c == ';') {
                    end_tag(at);
                    key_start = at + 1;
                    eq = std::string_view::npos;
                    escaped = false;
                } else if (c == '=') {
                    if (eq == std::string_view::npos)
                        eq = at;
                } else if (eq != std::string_view::npos) {
                    escaped = true;
                }
            }
        }
        if (space == std::string_view::npos)
            return false;
        end_tag(space);
        if (all_known)
            msg.order_known_tags(seen, at_rank);
        else
            msg.sort_tags();
        rest = skip_white_space(rest.substr(space + 1));
    }

    // The offset of a view of `line` in the line (and so in the copy).
    const auto offset = [&](std::string_view part) {
        return static_cast<std::size_t>(part.data() - line.data());
    };
    const auto part = [&](std::string_view piece) {
        return span_of(offset(piece), offset(piece) + piece.size());
    };

    if (!rest.empty() && rest.front() == ':') {
        const std::size_t space = rest.find(' ');
        if (space == std::string_view::npos) {
            msg.prefix_ = part(rest.substr(1));
            rest = rest.substr(rest.size());
        } else {
            msg.prefix_ = part(rest.substr(1, space - 1));
            rest = skip_white_space(rest.substr(space + 1));
        }
    }

    const std::size_t space = rest.find(' ');
    msg.command_ = part(rest.substr(0, space));
    rest = space == std::string_view::npos ? rest.substr(rest.size()) : rest.substr(space + 1);

    while (!rest.empty()) {
        if (rest.front() == ':') {
            msg.params_.push_back(part(rest.substr(1)));
            break;
        }
        const std::size_t next = rest.find(' ');
        msg.params_.push_back(part(rest.substr(0, next)));
        if (next == std::string_view::npos)
            break;
        rest = skip_white_space(rest.substr(next + 1));
    }
    return true;
}

std::optional<IrcMessage> parse_irc_line(std::string_view line)
{
    IrcMessage msg;
    if (!parse_irc_line_into(line, msg))
        return std::nullopt;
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
