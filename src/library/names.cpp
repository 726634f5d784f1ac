/*
 * Turns a naming pattern and a recording's values into a relative path, shortens it to a length
 * limit and looks for a base that no existing file uses. render_name_pattern splits the pattern at
 * separators and sends each piece through expand_name_template, which fills in the values and ends
 * in sanitize_file_name; fit_name_to_path_limit cuts the longest pieces and cleans them again. The
 * paths of a recording's files come from appending a suffix to its base. The functions share no
 * state, and only the search for a free name asks the file system.
 */
#include "library/names.hpp"

#include "app/ids.hpp"
#include "app/unicode.hpp"
#include "app/utf8.hpp"

#include <array>
#include <vector>

namespace kavre {

namespace {

namespace fs = std::filesystem;

// The cap on one cleaned piece, in UTF-8 bytes.
constexpr std::size_t kMaxPieceBytes = 150;
// Room kept for the longest suffix of a recording's family and a " (9999)" counter.
constexpr std::size_t kSuffixReserve = 18;
// Fitting never cuts a piece below this many characters.
constexpr std::size_t kMinCutLength = 12;

// A base counts as taken as soon as one of these exists beside it.
constexpr std::array<std::string_view, 6> kUniquenessSuffixes = {
    ".mp4", ".json", kChatSuffix, ".jpg", ".parts", ".ass",
};

bool is_refused(char32_t c)
{
    switch (c) {
    case '"':
    case '*':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '\\':
    case '|':
        return true;
    default:
        return false;
    }
}

bool is_control(char32_t c)
{
    return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
}

std::size_t char_count(std::string_view valid_utf8)
{
    std::size_t count = 0;
    // UTF-8 continuation bytes look like 10xxxxxx, so counting the other bytes counts characters:
    // a two-byte "é" adds 1.
    for (char c : valid_utf8)
        count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return count;
}

std::string_view trim_trailing_white_space(std::string_view s)
{
    for (;;) {
        // Step back over one character.
        std::size_t start = s.size();
        while (start > 0 && (static_cast<unsigned char>(s[start - 1]) & 0xC0) == 0x80)
            --start;
        // No lead byte is left, which is also how an empty or wholly trimmed text ends the loop.
        if (start == 0)
            return s;
        --start;
        std::size_t n = 0;
        if (!is_unicode_white_space(decode_utf8_at(s, start, n)))
            return s;
        s.remove_suffix(s.size() - start);
    }
}

void trim_dots_and_spaces_end(std::string& s)
{
    while (!s.empty() && (s.back() == '.' || s.back() == ' '))
        s.pop_back();
}

char ascii_upper(char c)
{
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

// Windows reserves these names whatever extension follows, so only the part before the first dot
// is compared, in upper case: "con.txt" and "COM1" are reserved, "COM10" is not.
bool is_reserved_device_name(std::string_view name)
{
    std::string stem(name.substr(0, name.find('.')));
    for (char& c : stem)
        c = ascii_upper(c);
    if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL")
        return true;
    return stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) &&
           stem[3] >= '0' && stem[3] <= '9';
}

// Replaces every occurrence of `from`, left to right; replaced text is not looked at again.
void replace_all(std::string& text, std::string_view from, std::string_view to)
{
    // An empty `from` is not allowed: the search position would never advance.
    std::size_t pos = text.find(from);
    if (pos == std::string::npos)
        return;
    std::string out;
    std::size_t last = 0;
    for (; pos != std::string::npos; pos = text.find(from, last)) {
        out.append(text, last, pos - last);
        out += to;
        last = pos + from.size();
    }
    out.append(text, last);
    text = std::move(out);
}

// A text value keeps out of the folder structure: its separators become "-".
std::string without_separators(std::string_view value)
{
    std::string out(value);
    for (char& c : out) {
        if (c == '/' || c == '\\')
            c = '-';
    }
    return out;
}

} // namespace

std::string sanitize_file_name(std::string_view text)
{
    std::string lossy;
    if (!is_valid_utf8(text)) {
        // `text` becomes a view of `lossy`, which is why that string is declared outside this
        // block.
        lossy = utf8_lossy(text);
        text = lossy;
    }
    // Map characters and collapse white space in one pass; white space at the start is dropped.
    std::string out;
    out.reserve(text.size());
    bool pending_space = false;
    for (std::size_t i = 0, n = 0; i < text.size(); i += n) {
        char32_t c = decode_utf8_at(text, i, n);
        if (is_control(c) || is_unicode_white_space(c)) {
            // The space is written only when another character follows, so a run collapses to one
            // and white space at the end vanishes: "a \n b " becomes "a b".
            pending_space = !out.empty();
            continue;
        }
        if (pending_space) {
            out += ' ';
            pending_space = false;
        }
        if (is_refused(c))
            out += '_';
        else
            out.append(text.substr(i, n));
    }
    // Dots and spaces at both ends.
    std::size_t start = out.find_first_not_of(". ");
    // Stripping leading dots leaves nothing of "." or "..", so a piece can't step out of its
    // folder, and it keeps the library scan, which skips folders starting with a dot, able to
    // enter the result.
    if (start == std::string::npos)
        out.clear();
    else
        out.erase(0, start);
    trim_dots_and_spaces_end(out);
    if (out.size() > kMaxPieceBytes) {
        std::size_t cut = kMaxPieceBytes;
        // out[cut] is the first byte dropped; while it continues a character, the cut moves back.
        // A three-byte character at bytes 149 to 151 is left out whole, giving 149 bytes.
        while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80)
            --cut;
        out.resize(cut);
        // The cut may have left a dot or space at the end again.
        trim_dots_and_spaces_end(out);
    }
    if (out.empty())
        return "recording";
    if (is_reserved_device_name(out))
        out.insert(out.begin(), '_');
    return out;
}

std::string expand_name_template(std::string_view piece, const NameValues& values)
{
    std::string text(piece);
    auto replace_time = [&](std::string_view placeholder, std::string_view pattern) {
        if (text.find(placeholder) != std::string::npos)
            replace_all(text, placeholder, format_local(values.time, pattern));
    };
    // The pattern was split into pieces before this, so a title "a/b" stays within its piece as
    // "a-b"; left to the cleaning below, the slash would become "_".
    replace_all(text, "{channel}", without_separators(values.channel));
    replace_all(text, "{platform}", without_separators(values.platform));
    replace_all(text, "{title}", without_separators(values.title));
    replace_all(text, "{quality}", without_separators(values.quality));
    replace_time("{date}", "%Y-%m-%d");
    replace_time("{time}", "%H-%M-%S");
    if (text.find("{year}") != std::string::npos) {
        // The year without padding, whatever the C library does with "%Y".
        std::string year = format_local(values.time, "%Y");
        // "0987" gives "987", and a year of zeros alone gives "0".
        std::size_t digits = year.find_first_not_of('0');
        replace_all(text, "{year}",
                    digits == std::string::npos ? "0" : std::string_view(year).substr(digits));
    }
    replace_time("{month}", "%m");
    replace_time("{day}", "%d");
    replace_time("{hour}", "%H");
    replace_time("{minute}", "%M");
    return sanitize_file_name(text);
}

fs::path render_name_pattern(std::string_view pattern, const NameValues& values)
{
    std::string shown;
    if (!is_valid_utf8(pattern)) {
        shown = utf8_lossy(pattern);
        pattern = shown;
    }
    fs::path name;
    std::size_t start = 0;
    for (;;) {
        std::size_t end = pattern.find_first_of("/\\", start);
        std::string_view piece = pattern.substr(
            start, end == std::string_view::npos ? std::string_view::npos : end - start);
        // Skipping blank pieces makes "/a//b" the relative path "a/b". An expanded piece is never
        // empty and holds no separator, so each one adds exactly one level.
        if (!is_unicode_blank(piece))
            name /= expand_name_template(piece, values);
        if (end == std::string_view::npos)
            break;
        start = end + 1;
    }
    if (name.empty())
        name = "recording";
    return name;
}

// Lengths are counted in characters, not bytes. With a limit of 100, a folder of 40 and one piece
// of 60, the reserve is 58 and the total 61, so the excess is 19; the piece is cut to 41 and 42 +
// 58 just fits.
fs::path fit_name_to_path_limit(const fs::path& folder, const fs::path& name, std::size_t limit)
{
    const std::size_t reserve = char_count(utf8_lossy(folder.native())) + kSuffixReserve;
    struct Piece {
        std::string text;
        std::size_t chars;
    };
    std::vector<Piece> pieces;
    for (const auto& component : name) {
        const std::string& text = component.native();
        if (!text.empty())
            pieces.push_back({text, char_count(utf8_lossy(text))});
    }
    for (;;) {
        std::size_t total = 0;
        // One more for the separator in front of the piece.
        for (const auto& p : pieces)
            total += p.chars + 1;
        if (total + reserve <= limit || pieces.empty())
            break;
        Piece* longest = &pieces.front();
        for (auto& p : pieces) {
            // On a tie the later piece wins, so the file name is cut before a folder of equal
            // length.
            if (p.chars >= longest->chars)
                longest = &p;
        }
        // No piece is longer than the minimum now, so the name is returned even if it is still
        // over the limit.
        if (longest->chars <= kMinCutLength)
            break;
        const std::size_t excess = total + reserve - limit;
        const std::size_t keep =
            longest->chars > excess + kMinCutLength ? longest->chars - excess : kMinCutLength;
        std::string shown = utf8_lossy(longest->text);
        // Cleaning can shorten the piece further, so its length is measured afresh and the loop
        // adds up the total again.
        std::string cut = sanitize_file_name(trim_trailing_white_space(first_chars(shown, keep)));
        std::size_t cut_chars = char_count(cut);
        if (cut_chars >= longest->chars)
            break; // cannot happen for a cleaned piece; guards the loop's end all the same
        longest->text = std::move(cut);
        longest->chars = cut_chars;
    }
    fs::path fitted;
    for (auto& p : pieces)
        fitted /= p.text;
    return fitted;
}

bool recording_name_taken(const fs::path& folder, const fs::path& name)
{
    const fs::path base = folder / name;
    for (std::string_view suffix : kUniquenessSuffixes) {
        std::error_code ec;
        fs::file_status status = fs::status(path_with_suffix(base, suffix), ec);
        if (!ec && fs::exists(status))
            return true;
    }
    return false;
}

// Tries "name", then "name (2)" up to "name (9999)", then a UUID that is not checked. Nothing is
// created here, so the answer holds only until a file of that name appears.
fs::path unique_recording_base(const fs::path& folder, const fs::path& name)
{
    if (!recording_name_taken(folder, name))
        return folder / name;
    for (int n = 2; n <= 9999; ++n) {
        fs::path candidate = path_with_suffix(name, " (" + std::to_string(n) + ")");
        if (!recording_name_taken(folder, candidate))
            return folder / candidate;
    }
    return folder / path_with_suffix(name, " " + new_uuid());
}

fs::path path_with_suffix(const fs::path& path, std::string_view suffix)
{
    // Appends to the last component and replaces no extension: "show 1.5" with ".mp4" gives "show
    // 1.5.mp4".
    fs::path out = path;
    out += suffix;
    return out;
}

fs::path video_path_for(const fs::path& base)
{
    return path_with_suffix(base, ".mp4");
}
fs::path info_path_for(const fs::path& base)
{
    return path_with_suffix(base, ".json");
}
fs::path recording_lock_path(const fs::path& base)
{
    return path_with_suffix(base, ".parts") / kRecordingLockName;
}
fs::path chat_path_for(const fs::path& base)
{
    return path_with_suffix(base, kChatSuffix);
}

fs::path sibling_path(const fs::path& path, std::string_view file_name)
{
    if (!path.has_relative_path())
        return fs::path(".") / file_name;
    // A trailing separator leaves the file name empty, so it is dropped first: the sibling of
    // "a/b/" lies in "a", as for "a/b".
    fs::path named = path.has_filename() ? path : path.parent_path();
    return named.parent_path() / file_name;
}

std::string file_name_string(const fs::path& path)
{
    std::string last;
    for (const auto& component : path) {
        const std::string& text = component.native();
        // Skipping these makes "a/b/" and "a/b/." both answer "b".
        if (text.empty() || text == ".")
            continue;
        last = text;
    }
    // A path ending in ".." or naming just the root has no file name of its own and gives an empty
    // string.
    if (last.empty() || last == ".." || (path.has_root_directory() && last == "/"))
        return {};
    return utf8_lossy(last);
}

} // namespace kavre
