#include "chat/chat_subtitles.hpp"

#include "app/files.hpp"
#include "app/unicode.hpp"
#include "app/utf8.hpp"
#include "chat/chat_reader.hpp"
#include "library/names.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <fmt/format.h>
#include <system_error>

namespace kavre {

namespace fs = std::filesystem;

namespace {

// The picture the file is laid out on; players scale it to the video.
constexpr int kSubsPlayResX = 1920;
constexpr int kSubsPlayResY = 1080;
constexpr int kSubsEdgeMargin = 40;
constexpr int kSubsColumnWidth = 640;
// All the messages shown at once hold at most this many rows (the newest always shows).
constexpr std::size_t kSubsMaxRowsShown = 14;

struct SubsSizeLook {
    int font_size;
    int outline;
    std::size_t row_chars; // columns of a row at that size within kSubsColumnWidth
};

SubsSizeLook subs_size_look(std::string_view size)
{
    if (size == "small")
        return {30, 2, 40};
    if (size == "large")
        return {48, 3, 25};
    return {38, 2, 32};
}

// The colours names get when the site gives none, chosen by the login so an author keeps one.
constexpr std::array<std::uint32_t, 15> kSubsNamePalette = {
    0xFF0000, 0x0000FF, 0x00FF00, 0xB22222, 0xFF7F50, 0x9ACD32, 0xFF4500, 0x2E8B57,
    0xDAA520, 0xD2691E, 0x5F9EA0, 0x1E90FF, 0xFF69B4, 0x8A2BE2, 0x00FF7F,
};

std::optional<std::uint32_t> parse_subs_rgb(std::string_view text)
{
    if (text.size() != 7 || text[0] != '#')
        return std::nullopt;
    std::uint32_t rgb = 0;
    for (char c : text.substr(1)) {
        const int d = hex_digit_value(c);
        if (d < 0)
            return std::nullopt;
        rgb = rgb << 4 | static_cast<std::uint32_t>(d);
    }
    return rgb;
}

// The author's colour as an ASS colour (&HBBGGRR&). A colour too dark to read on its outline is
// mixed halfway with white.
std::string subs_author_colour(const chat::User& user)
{
    std::optional<std::uint32_t> rgb;
    if (user.color)
        rgb = parse_subs_rgb(*user.color);
    if (!rgb) {
        std::uint32_t h = 2166136261u;
        for (unsigned char c : user.login.empty() ? user.name : user.login)
            h = (h ^ c) * 16777619u;
        rgb = kSubsNamePalette[h % kSubsNamePalette.size()];
    }
    std::uint32_t r = *rgb >> 16 & 0xFF, g = *rgb >> 8 & 0xFF, b = *rgb & 0xFF;
    if (r * 299 + g * 587 + b * 114 < 60 * 1000) {
        r = (r + 255) / 2;
        g = (g + 255) / 2;
        b = (b + 255) / 2;
    }
    return fmt::format("&H{:02X}{:02X}{:02X}&", b, g, r);
}

// Characters that never reach the file: C0 and C1 controls, DEL, the line and paragraph
// separators, and the bidi embeddings, overrides and isolates that could reorder other text.
bool subs_dropped(char32_t cp)
{
    return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029 ||
           (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069) || cp == 0xFEFF;
}

// Marks, joiners, selectors and skin tones: they belong to the character before them.
bool subs_zero_width(char32_t cp)
{
    return (cp >= 0x0300 && cp <= 0x036F) || (cp >= 0x200B && cp <= 0x200F) ||
           (cp >= 0xFE00 && cp <= 0xFE0F) || (cp >= 0x1F3FB && cp <= 0x1F3FF) ||
           (cp >= 0xE0020 && cp <= 0xE007F);
}

// Wide characters take two columns: CJK, Hangul, full-width forms and most emoji.
bool subs_wide(char32_t cp)
{
    return (cp >= 0x1100 && cp <= 0x115F) || (cp >= 0x2E80 && cp <= 0xA4CF) ||
           (cp >= 0xAC00 && cp <= 0xD7A3) || (cp >= 0xF900 && cp <= 0xFAFF) ||
           (cp >= 0xFE30 && cp <= 0xFE4F) || (cp >= 0xFF00 && cp <= 0xFF60) ||
           (cp >= 0xFFE0 && cp <= 0xFFE6) || (cp >= 0x1F300 && cp <= 0x1FAFF) ||
           (cp >= 0x20000 && cp <= 0x3FFFD);
}

std::size_t subs_columns(char32_t cp)
{
    if (subs_zero_width(cp))
        return 0;
    return subs_wide(cp) ? 2 : 1;
}

// A word as code points, ready to be laid out.
using SubsWord = std::vector<char32_t>;

void append_subs_word(SubsWord& to, const SubsWord& word)
{
    to.insert(to.end(), word.begin(), word.end());
}

// The text's words: invalid UTF-8 replaced, dropped characters gone, white space (tabs and line
// breaks included) separating words.
std::vector<SubsWord> subs_words(std::string_view raw)
{
    const std::string text = is_valid_utf8(raw) ? std::string(raw) : utf8_lossy(raw);
    std::vector<SubsWord> words;
    SubsWord word;
    for (std::size_t i = 0; i < text.size();) {
        std::size_t len = 1;
        const char32_t cp = decode_utf8_at(text, i, len);
        i += len;
        const bool space = cp == '\t' || cp == '\n' || cp == '\r' || cp == 0x2028 || cp == 0x2029 ||
                           (is_unicode_white_space(cp) && cp != 0xA0);
        if (space) {
            if (!word.empty())
                words.push_back(std::move(word));
            word.clear();
            continue;
        }
        if (!subs_dropped(cp))
            word.push_back(cp);
    }
    if (!word.empty())
        words.push_back(std::move(word));
    return words;
}

std::size_t subs_width(const SubsWord& word)
{
    std::size_t w = 0;
    for (char32_t cp : word)
        w += subs_columns(cp);
    return w;
}

// Greedy rows of at most `row_chars` columns, the first `first_used` columns shorter; a word
// longer than a row is cut between characters, never before a mark or joiner nor after a joiner.
std::vector<SubsWord> subs_rows(const std::vector<SubsWord>& words, std::size_t first_used,
                                std::size_t row_chars)
{
    std::vector<SubsWord> rows(1);
    std::size_t used = first_used;
    auto new_row = [&] {
        rows.emplace_back();
        used = 0;
    };
    for (const SubsWord& word : words) {
        const std::size_t w = subs_width(word);
        const std::size_t gap = rows.back().empty() ? 0 : 1;
        if (used + gap + w <= row_chars) {
            if (gap != 0)
                rows.back().push_back(U' ');
            append_subs_word(rows.back(), word);
            used += gap + w;
            continue;
        }
        if (w <= row_chars) {
            if (!rows.back().empty() || used != 0)
                new_row();
            append_subs_word(rows.back(), word);
            used = w;
            continue;
        }
        // Too long for any row: fill the current row first, then cut.
        if (!rows.back().empty() && used + 1 < row_chars) {
            rows.back().push_back(U' ');
            ++used;
        } else if (!rows.back().empty() || used != 0) {
            new_row();
        }
        for (std::size_t i = 0; i < word.size(); ++i) {
            const char32_t cp = word[i];
            const std::size_t cw = subs_columns(cp);
            const bool joined = i > 0 && word[i - 1] == 0x200D;
            if (cw != 0 && !joined && used + cw > row_chars && used != 0)
                new_row();
            rows.back().push_back(cp);
            used += cw;
        }
    }
    return rows;
}

// One row as it stands in a Dialogue line. "{" and "}" are escaped; a backslash is followed by
// a word joiner (U+2060, shown as nothing) so that it never starts an escape such as \N or \h.
void append_subs_row(std::string& out, const SubsWord& row)
{
    for (char32_t cp : row) {
        switch (cp) {
        case U'{':
            out += "\\{";
            break;
        case U'}':
            out += "\\}";
            break;
        case U'\\':
            out += "\\\u2060";
            break;
        default:
            append_utf8(out, cp);
        }
    }
}

std::string subs_join_rows(std::vector<SubsWord> rows, std::size_t max_rows)
{
    if (rows.size() > max_rows) {
        rows.resize(max_rows);
        rows.back().push_back(U'…');
    }
    std::string out;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (i != 0)
            out += "\\N";
        append_subs_row(out, rows[i]);
    }
    return out;
}

// H:MM:SS.cc from hundredths of a second.
std::string subs_time(std::int64_t cs)
{
    return fmt::format("{}:{:02}:{:02}.{:02}", cs / 360000, cs / 6000 % 60, cs / 100 % 60,
                       cs % 100);
}

std::int64_t subs_hundredths(double secs)
{
    return static_cast<std::int64_t>(std::floor(std::max(secs, 0.0) * 100.0));
}

struct SubsItem {
    double at = 0; // on the span's clock
    std::uint64_t order = 0;
    std::string markup; // the message's rows, ready for the file
    std::size_t rows = 1;
};

} // namespace

struct ChatSubtitleBuilder::Impl {
    std::vector<SyncPoint> points;
    double video_end = 0;
    SubtitleSpan span;
    ChatSubtitlesSetting look;
    SubsSizeLook size;
    std::vector<SubsItem> items;

    // The video second of site time `t`, as wall_to_video places it; none where that would have
    // to move it by more than the slack.
    [[nodiscard]] std::optional<double> place(UtcTime t) const
    {
        auto at = place_on_video(points, video_end, t);
        if (!at || at->moved > kSubtitleCapSlackSecs)
            return std::nullopt;
        return at->secs;
    }
};

ChatSubtitleBuilder::ChatSubtitleBuilder(std::vector<SyncPoint> points, double video_end_secs,
                                         SubtitleSpan span, ChatSubtitlesSetting look)
    : impl_(std::make_unique<Impl>())
{
    impl_->points = std::move(points);
    impl_->video_end = std::isfinite(video_end_secs) ? video_end_secs : 0.0;
    impl_->span = span;
    impl_->size = subs_size_look(look.size);
    impl_->look = std::move(look);
}

ChatSubtitleBuilder::ChatSubtitleBuilder(ChatSubtitleBuilder&&) noexcept = default;
ChatSubtitleBuilder& ChatSubtitleBuilder::operator=(ChatSubtitleBuilder&&) noexcept = default;
ChatSubtitleBuilder::~ChatSubtitleBuilder() = default;

void ChatSubtitleBuilder::add(const ChatLine& line)
{
    const auto* m = std::get_if<chat::Message>(&line);
    if (m == nullptr)
        return;
    const auto v = impl_->place(m->ts);
    if (!v)
        return;
    const double at = *v - impl_->span.from_secs;
    if (!std::isfinite(at) || at < 0 || !(at < impl_->span.length_secs))
        return;
    // Starts that fall on the span's last hundredth would make an event of no length.
    if (subs_hundredths(at) >= subs_hundredths(impl_->span.length_secs))
        return;

    const std::string& shown_name = m->user.name.empty() ? m->user.login : m->user.name;
    std::vector<SubsWord> name_words = subs_words(shown_name);
    SubsWord name;
    for (std::size_t i = 0; i < name_words.size(); ++i) {
        if (i != 0)
            name.push_back(U' ');
        append_subs_word(name, name_words[i]);
    }
    if (name.empty())
        name = {U'?'};
    const std::size_t row_chars = impl_->size.row_chars;
    // The name takes the first row's start; a name too long for a row stands on a row of its own.
    const std::size_t name_cols = subs_width(name) + 2;
    std::vector<SubsWord> rows =
        subs_rows(subs_words(m->text), name_cols < row_chars ? name_cols : 0, row_chars);
    const bool own_row = name_cols >= row_chars;
    if (own_row)
        rows.insert(rows.begin(), SubsWord{});
    std::string body = subs_join_rows(rows, kSubtitleMaxRowsPerMessage);
    if (own_row)
        body.erase(0, 2); // the empty first row's "\N" is the break after the name
    std::string markup = "{\\c" + subs_author_colour(m->user) + "}";
    append_subs_row(markup, name);
    markup += m->action ? "{\\i1}" : "{\\r}";
    markup += own_row ? ":\\N" : ": ";
    markup += body;
    if (m->action)
        markup += "{\\r}";
    const std::size_t shown_rows = std::min(rows.size(), kSubtitleMaxRowsPerMessage);
    impl_->items.push_back(SubsItem{at, impl_->items.size(), std::move(markup), shown_rows});
}

std::size_t ChatSubtitleBuilder::placed() const
{
    return impl_->items.size();
}

std::string ChatSubtitleBuilder::text() const
{
    const SubsSizeLook& size = impl_->size;
    const int left = impl_->look.side == "left"
                         ? kSubsEdgeMargin
                         : kSubsPlayResX - kSubsEdgeMargin - kSubsColumnWidth;
    std::string out = fmt::format(
        "[Script Info]\n"
        "; The chat of the video beside this file.\n"
        "ScriptType: v4.00+\n"
        "WrapStyle: 2\n"
        "ScaledBorderAndShadow: yes\n"
        "PlayResX: {}\n"
        "PlayResY: {}\n"
        "YCbCr Matrix: None\n"
        "\n"
        "[V4+ Styles]\n"
        "Format: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, OutlineColour, "
        "BackColour, Bold, Italic, Underline, StrikeOut, ScaleX, ScaleY, Spacing, Angle, "
        "BorderStyle, Outline, Shadow, Alignment, MarginL, MarginR, MarginV, Encoding\n"
        "Style: Chat,Sans,{},&H00FFFFFF,&H00FFFFFF,&H00101010,&H80000000,0,0,0,0,100,100,0,0,"
        "1,{},1,1,{},{},{},1\n"
        "\n"
        "[Events]\n"
        "Format: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n",
        kSubsPlayResX, kSubsPlayResY, size.font_size, size.outline, left, kSubsEdgeMargin,
        kSubsEdgeMargin);

    std::vector<const SubsItem*> sorted;
    sorted.reserve(impl_->items.size());
    for (const SubsItem& item : impl_->items)
        sorted.push_back(&item);
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const SubsItem* a, const SubsItem* b) { return a->at < b->at; });
    const std::int64_t last_cs = subs_hundredths(impl_->span.length_secs);
    for (std::size_t i = 0; i < sorted.size(); ++i) {
        const SubsItem& item = *sorted[i];
        const std::int64_t start = subs_hundredths(item.at);
        std::int64_t end = std::min(last_cs, subs_hundredths(item.at + kSubtitleShowSecs));
        if (i + 1 < sorted.size())
            end = std::min(end, subs_hundredths(sorted[i + 1]->at));
        // Messages within one hundredth of a second show together in the last one's event.
        if (end <= start)
            continue;
        // The newest message and, above it, those still within their time, oldest first.
        std::size_t first = i;
        std::size_t rows = item.rows;
        while (first > 0 && i - first + 1 < kSubtitleVisibleMessages) {
            const SubsItem& older = *sorted[first - 1];
            if (!(older.at + kSubtitleShowSecs > item.at) || rows + older.rows > kSubsMaxRowsShown)
                break;
            rows += older.rows;
            --first;
        }
        out += "Dialogue: 0,";
        out += subs_time(start);
        out += ',';
        out += subs_time(end);
        out += ",Chat,,0,0,0,,";
        for (std::size_t j = first; j <= i; ++j) {
            if (j != first)
                out += "\\N";
            out += sorted[j]->markup;
        }
        out += '\n';
    }
    return out;
}

std::string chat_subtitles_text(std::span<const ChatLine> lines, std::vector<SyncPoint> points,
                                double video_end_secs, SubtitleSpan span,
                                const ChatSubtitlesSetting& look)
{
    ChatSubtitleBuilder builder(std::move(points), video_end_secs, span, look);
    for (const ChatLine& line : lines)
        builder.add(line);
    return builder.text();
}

std::string subtitle_plain_text(std::string_view text, std::size_t row_chars, std::size_t max_rows)
{
    return subs_join_rows(subs_rows(subs_words(text), 0, row_chars), max_rows);
}

fs::path subtitle_path_for(const fs::path& base)
{
    return path_with_suffix(base, kSubtitleSuffix);
}

Result<std::size_t> write_chat_subtitles(const fs::path& chat, const fs::path& out,
                                         std::vector<SyncPoint> points, double video_end_secs,
                                         SubtitleSpan span, const ChatSubtitlesSetting& look)
{
    ChatSubtitleBuilder builder(std::move(points), video_end_secs, span, look);
    auto scanned = scan_chat_file(chat, true, [&builder](ChatLineInfo& info) {
        if (info.line != nullptr && info.kind == ChatLineKind::Msg)
            builder.add(*info.line);
    });
    if (!scanned)
        return std::move(scanned).error().context("reading the chat file");
    if (builder.placed() == 0) {
        std::error_code ec;
        fs::remove(out, ec);
        return std::size_t{0};
    }
    if (Status written = write_file_atomically(out, builder.text()); !written)
        return std::move(written).error().context("writing the subtitle file");
    return builder.placed();
}

Result<std::size_t> write_video_subtitles(const fs::path& chat, const fs::path& out,
                                          const RecordingInfo& info,
                                          const ChatSubtitlesSetting& look)
{
    if (!look.enabled)
        return std::size_t{0};
    std::error_code ec;
    if (!fs::is_regular_file(chat, ec))
        return std::size_t{0};
    double length = info.duration_secs.value_or(0.0);
    if (!std::isfinite(length) || length <= 0)
        length = total_video_secs(info.parts);
    return write_chat_subtitles(chat, out, info.sync_points, length, SubtitleSpan{0.0, length},
                                look);
}

} // namespace kavre
