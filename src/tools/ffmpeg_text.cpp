// The parts of the ffmpeg runs that are plain text work: no processes, no files.
#include "tools/ffmpeg_runs.hpp"

#include "app/utf8.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include <fmt/format.h>

namespace kavre {

namespace fs = std::filesystem;

namespace {

// Compares with six ASCII characters directly, so the answer doesn't depend on the locale and a
// byte above 127 is never a space.
bool is_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

// Sign, digits with an optional fraction (at least one digit), optional exponent; all of it.
bool is_decimal_number(std::string_view s)
{
    std::size_t i = 0;
    if (i < s.size() && (s[i] == '+' || s[i] == '-'))
        ++i;
    // Counts digits on both sides of the point together, so "5." and ".5" pass while "." and "-"
    // fail.
    std::size_t digits = 0;
    while (i < s.size() && is_digit(s[i]))
        ++i, ++digits;
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && is_digit(s[i]))
            ++i, ++digits;
    }
    if (digits == 0)
        return false;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-'))
            ++i;
        std::size_t exponent_digits = 0;
        while (i < s.size() && is_digit(s[i]))
            ++i, ++exponent_digits;
        // An "e" has to be followed by a digit: "1e5" and "1e-5" pass, "1e" and "1e+" don't.
        if (exponent_digits == 0)
            return false;
    }
    // Anything left over fails the whole text: "12.5 s" stops at index 4 of 6.
    return i == s.size();
}

} // namespace

Result<double> parse_probe_duration(std::string_view output)
{
    while (!output.empty() && is_space(output.front()))
        output.remove_prefix(1);
    while (!output.empty() && is_space(output.back()))
        output.remove_suffix(1);
    if (output.empty())
        return box_video_length_error("cannot parse float from empty string");
    // Checked before from_chars, which would also take "inf" and "nan" and would stop quietly at
    // trailing text. ffprobe's "N/A" ends here.
    if (!is_decimal_number(output))
        return box_video_length_error("invalid float literal");
    // from_chars knows a leading minus but no plus. The check above allowed one sign at most, so a
    // digit or the point follows.
    if (output.front() == '+')
        output.remove_prefix(1);
    double value = 0;
    auto [end, ec] = std::from_chars(output.data(), output.data() + output.size(), value);
    // Out of range parses as an infinity or zero, as a float parse does.
    if (ec == std::errc::result_out_of_range)
        return std::strtod(std::string(output).c_str(), nullptr);
    if (ec != std::errc() || end != output.data() + output.size())
        return box_video_length_error("invalid float literal");
    return value;
}

namespace {

// One stream of a video check as its lines tell it.
struct ProbedStream {
    bool video = false;
    std::string codec;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    // Kept apart from `video`, since the two come from different lines and are weighed together
    // only once all lines are read.
    bool cover = false;
    std::optional<double> start;
    std::optional<double> length;
    std::optional<std::uint64_t> frames;
};

// Streams past this many are not looked at: a recording has two or three.
constexpr std::size_t kMaxProbedStreams = 64;

// Drops one pair of quotes, then parses as a probe's length. The finite test matters because
// parse_probe_duration lets an overflow through: "1e999" comes back as infinity and gives none
// here.
std::optional<double> finite_number(std::string_view text)
{
    // The size test keeps a lone quote from counting as both the opening and the closing one,
    // which would make the length below wrap around.
    if (text.size() >= 2 && text.front() == '"' && text.back() == '"')
        text = text.substr(1, text.size() - 2);
    auto value = parse_probe_duration(text);
    if (value && std::isfinite(*value))
        return *value;
    return std::nullopt;
}

// A count of whole digits, quoted or not; "N/A" and anything else gives none.
std::optional<std::uint64_t> whole_count(std::string_view text)
{
    if (text.size() >= 2 && text.front() == '"' && text.back() == '"')
        text = text.substr(1, text.size() - 2);
    std::uint64_t value = 0;
    // For an unsigned type from_chars takes no sign, and a count past 64 bits sets `ec`, so "-1",
    // "+1" and an overflow all give none. "25.0" stops at the point and fails the test on `end`.
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

std::string unquoted(std::string_view text)
{
    if (text.size() >= 2 && text.front() == '"' && text.back() == '"')
        text = text.substr(1, text.size() - 2);
    return std::string(text);
}

// A picture's width or height; 0 when it isn't a count that fits.
std::uint32_t picture_side(std::string_view text)
{
    const auto count = whole_count(text);
    return count && *count <= std::numeric_limits<std::uint32_t>::max()
               ? static_cast<std::uint32_t>(*count)
               : 0;
}

// "streams.stream.<n>.<key>=<value>" into the stream's slot.
void read_stream_line(std::string_view line, std::vector<ProbedStream>& streams)
{
    // The caller has already matched this prefix; remove_prefix on a shorter line would be
    // undefined.
    constexpr std::string_view kStream = "streams.stream.";
    line.remove_prefix(kStream.size());
    std::size_t n = 0;
    auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), n);
    // The index needs a digit, a dot right after it and a value below the limit. The limit has to
    // be tested before the resize below, as the number comes from the text and sets how much is
    // allocated.
    if (ec != std::errc() || end == line.data() || end == line.data() + line.size() ||
        *end != '.' || n >= kMaxProbedStreams)
        return;
    // Drops the index and its dot. For "streams.stream.1.width=1280", n is 1 and "width=1280" is
    // left, giving the key "width" and the value "1280".
    line.remove_prefix(static_cast<std::size_t>(end - line.data()) + 1);
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos)
        return;
    const std::string_view key = line.substr(0, equals);
    const std::string_view value = line.substr(equals + 1);
    // Lines may name streams in any order. A skipped index leaves a default slot, which isn't a
    // video and so is passed over later. The reference below is taken after the resize, which can
    // move the elements.
    if (streams.size() <= n)
        streams.resize(n + 1);
    ProbedStream& stream = streams[n];
    // Compared with its quotes still on, unlike codec_name, which is stored without them.
    if (key == "codec_type")
        stream.video = value == "\"video\"";
    else if (key == "codec_name")
        stream.codec = unquoted(value);
    else if (key == "width" || key == "height")
        (key == "width" ? stream.width : stream.height) = picture_side(value);
    else if (key == "start_time")
        stream.start = finite_number(value);
    else if (key == "duration")
        stream.length = finite_number(value);
    else if (key == "nb_frames")
        stream.frames = whole_count(value);
    else if (key == "disposition.attached_pic")
        stream.cover = value == "1";
}

} // namespace

VideoCheck parse_video_check(std::string_view output)
{
    VideoCheck check;
    std::vector<ProbedStream> streams;
    while (!output.empty()) {
        const std::size_t end = output.find('\n');
        std::string_view line = output.substr(0, end);
        // The last line may lack a line feed: `end` is then npos, substr took all the rest, and
        // this empties the output so the loop ends.
        output.remove_prefix(end == std::string_view::npos ? output.size() : end + 1);
        // Also removes a carriage return, which would otherwise stay in the value and break exact
        // matches such as the codec type's.
        while (!line.empty() && is_space(line.back()))
            line.remove_suffix(1);
        constexpr std::string_view kDuration = "format.duration=";
        if (line.starts_with("streams.stream."))
            read_stream_line(line, streams);
        else if (line.starts_with(kDuration))
            check.length_secs = finite_number(line.substr(kDuration.size()));
    }
    // Turns false as soon as one picture stream has no count or the sum would overflow. The total
    // is then withheld, not given too low.
    bool counted = true;
    std::uint64_t pictures = 0;
    for (const ProbedStream& stream : streams) {
        // Decided after the whole output is read, because a stream's cover mark can come on a
        // later line than its codec type.
        if (!stream.video || stream.cover)
            continue;
        // Has to come before has_video is set: that flag still being false is what marks the first
        // picture stream.
        if (!check.has_video)
            check.picture_format = PictureFormat{stream.codec, stream.width, stream.height};
        check.has_video = true;
        // Compares with the room left under the maximum, since adding first could wrap around and
        // look like a small valid sum.
        if (stream.frames && pictures <= std::numeric_limits<std::uint64_t>::max() - *stream.frames)
            pictures += *stream.frames;
        else
            counted = false;
        if (stream.length) {
            // Two finite numbers can still add up past the largest double.
            const double end = stream.start.value_or(0) + *stream.length;
            // value_or(end) lets the first stream's end stand by itself, without a made-up 0 to
            // compare with. Ends of 10.5 and 12 give 12.
            if (std::isfinite(end))
                check.video_end_secs = std::max(check.video_end_secs.value_or(end), end);
        }
    }
    // Without the has_video test, a file with sound only would report 0 pictures where it should
    // report none.
    if (check.has_video && counted)
        check.picture_count = pictures;
    return check;
}

// Picks a point a tenth of the way in, at most two minutes, and the very start for videos of 20 s
// or less: 20 gives "0.00", 60 gives "6.00", 1800 gives "120.00" and not 180.
std::string thumbnail_seek_text(double length_seconds)
{
    // NaN fails the comparison and lands on 0.
    double seek = length_seconds > 20.0 ? std::min(length_seconds * 0.1, 120.0) : 0.0;
    return fmt::format("{:.2f}", seek);
}

// The "file:" prefix makes ffmpeg take the rest as a local file, even when the name holds a colon
// or starts with a dash. If the absolute path can't be worked out, the path is used as given.
std::string ffmpeg_file_argument(const fs::path& path)
{
    std::error_code ec;
    fs::path absolute = fs::absolute(path, ec);
    return "file:" + (ec ? path : absolute).native();
}

namespace {

// One "file '<path>'" line of an ffconcat list.
Status append_ffconcat_file(const fs::path& path, std::string& out)
{
    // The bytes go in unchanged: ffmpeg opens exactly the name written here.
    const std::string text = ffmpeg_file_argument(path);
    // Tested before anything is appended, so a refusal leaves `out` as it was. The text is the
    // absolute path, so a line break in a parent folder's name is refused too.
    if (text.find_first_of("\r\n") != std::string::npos)
        return box_formatted_error(fmt::format(
            "can't list \"{}\" for joining: its name holds a line break", utf8_lossy(text)));
    out += "file '";
    // Nothing can be escaped inside single quotes, so an apostrophe closes them, adds an escaped
    // one and opens them again: it's becomes 'it'\''s'.
    for (char c : text) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    out += "'\n";
    return Status{};
}

} // namespace

Result<std::string> write_ffconcat(const std::vector<fs::path>& paths)
{
    std::string out = "ffconcat version 1.0\n";
    for (const auto& path : paths) {
        // One refused path fails the whole list; a join never silently misses a part.
        auto listed = append_ffconcat_file(path, out);
        if (!listed)
            return std::move(listed).error();
    }
    return out;
}

Result<std::string> write_ffconcat_entries(const std::vector<ConcatEntry>& entries)
{
    std::string out = "ffconcat version 1.0\n";
    for (const auto& entry : entries) {
        if (auto listed = append_ffconcat_file(entry.file, out); !listed)
            return std::move(listed).error();
        // These apply to the "file" line written just before, so they have to follow it. The array
        // holds pointers to the entry's own optionals.
        const std::pair<const char*, const std::optional<double>*> directives[] = {
            {"inpoint", &entry.inpoint},
            {"outpoint", &entry.outpoint},
            {"duration", &entry.duration}};
        // One star asks whether the value is set, two read the number. A set 0 is therefore
        // written, as "inpoint 0.000000".
        for (const auto& [name, value] : directives)
            if (*value)
                out += fmt::format("{} {:.6f}\n", name, **value);
    }
    return out;
}

std::string file_name_string_owned(fs::path path)
{
    // The last piece that names something: a trailing separator and "." pieces don't count.
    fs::path last;
    // "a/b/" and "a/b/." both give "b", as the empty piece after the last separator and the "."
    // are passed over.
    for (const auto& piece : path) {
        if (piece.empty() || piece == ".")
            continue;
        last = piece;
    }
    // `last` stays empty for "" and "."; for "/" it is the root itself. None of these name a file.
    if (last.empty() || last == ".." || last == path.root_directory() || last == path.root_name())
        return {};
    return utf8_lossy(last.native());
}

} // namespace kavre
