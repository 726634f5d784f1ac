#include "cuts/window_fetch.hpp"

#include "app/files.hpp"
#include "app/http.hpp"
#include "app/log.hpp"
#include "app/process.hpp"
#include "app/unicode.hpp"
#include "app/utf8.hpp"
#include "cuts/cut_names.hpp"
#include "cuts/matroska_cues.hpp"
#include "cuts/media_probe.hpp"
#include "cuts/own_video.hpp"
#include "library/names.hpp"
#include "platforms/address.hpp"
#include "platforms/site_client.hpp"
#include "tools/ffmpeg_runs.hpp"
#include "tools/number_text.hpp"
#include "tools/tool_paths.hpp"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <memory>

namespace kavre {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kChunkListError = "couldn't read the chunk list";
constexpr std::string_view kCaBundle = "/etc/ssl/certs/ca-certificates.crt";
// What the HLS run may open: its playlist on standard input, then web addresses only.
constexpr std::string_view kHlsProtocols = "pipe,http,https,tcp,tls,crypto";

// Lines as ffmpeg's playlist reader splits them: at "\n", at "\r" (taking a "\n" right after
// it) and at a NUL byte, so that no text can hide a line of its own inside another one.
template <class F> void for_each_line(std::string_view text, F&& f)
{
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = pos;
        while (end < text.size() && text[end] != '\n' && text[end] != '\r' && text[end] != '\0')
            ++end;
        f(text.substr(pos, end - pos));
        if (end >= text.size())
            break;
        pos = end + 1;
        if (text[end] == '\r' && pos < text.size() && text[pos] == '\n')
            ++pos;
    }
}

bool is_attribute_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// A URI attribute of a tag: where its value is written (quotes included) and what it says.
struct UriValue {
    std::size_t begin = 0;
    std::size_t end = 0;
    std::string text;
};

// The URI attributes of a tag's attribute list, read as ffmpeg's HLS reader reads every tag's
// attributes: pairs apart by commas or white space; a key runs to the first "=" after it, so
// "A URI=x" is the key "A URI" and no address; a value in double quotes may hold commas and
// white space and reads "\x" as x; an unquoted one ends at a comma or white space.
std::vector<UriValue> uri_values(std::string_view attrs)
{
    std::vector<UriValue> found;
    std::size_t p = 0;
    const std::size_t n = attrs.size();
    for (;;) {
        while (p < n && (is_attribute_space(attrs[p]) || attrs[p] == ','))
            ++p;
        if (p >= n)
            break;
        auto eq = attrs.find('=', p);
        if (eq == std::string_view::npos)
            break;
        std::string_view key = attrs.substr(p, eq - p);
        p = eq + 1;
        UriValue value{p, p, {}};
        if (p < n && attrs[p] == '"') {
            ++p;
            while (p < n && attrs[p] != '"') {
                if (attrs[p] == '\\') {
                    if (p + 1 >= n)
                        break;
                    value.text += attrs[p + 1];
                    p += 2;
                } else {
                    value.text += attrs[p++];
                }
            }
            if (p < n && attrs[p] == '"')
                ++p;
        } else {
            while (p < n && !(is_attribute_space(attrs[p]) || attrs[p] == ','))
                value.text += attrs[p++];
        }
        value.end = p;
        if (key == "URI")
            found.push_back(std::move(value));
    }
    return found;
}

// A value in double quotes that ffmpeg reads back unchanged.
std::string quoted_attribute(std::string_view text)
{
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

std::string refused_address_text(std::string_view scheme)
{
    return fmt::format("plain: This video's chunk list points at a \"{}:\" address instead of "
                       "the web, so Kavre didn't fetch it.",
                       scheme);
}

// A playlist address made absolute: only http(s) passes; another scheme is refused by name.
Result<std::string> absolute_web(const WebAddress& base, std::string_view reference)
{
    auto resolved = resolve_web_address(base, reference);
    if (!resolved)
        return box_text_error(kChunkListError);
    if (resolved->scheme != "http" && resolved->scheme != "https")
        return box_formatted_error(refused_address_text(resolved->scheme));
    return resolved->href();
}

// A tag line with each URI attribute's value made absolute and written in quotes; a tag without
// attributes, or with an empty URI (no address to ffmpeg), stays as written.
Result<std::string> rewrite_tag_addresses(std::string_view line, const WebAddress& base)
{
    auto colon = line.find(':');
    if (colon == std::string_view::npos)
        return std::string(line);
    std::string_view attrs = line.substr(colon + 1);
    std::string out(line.substr(0, colon + 1));
    std::size_t pos = 0;
    for (const UriValue& uri : uri_values(attrs)) {
        if (uri.text.empty())
            continue;
        auto absolute = absolute_web(base, uri.text);
        if (!absolute)
            return std::move(absolute).error();
        out += attrs.substr(pos, uri.begin - pos);
        out += quoted_attribute(*absolute);
        pos = uri.end;
    }
    out += attrs.substr(pos);
    return out;
}

std::vector<double> segment_durations(std::string_view playlist)
{
    std::vector<double> durations;
    for_each_line(playlist, [&](std::string_view line) {
        if (line.starts_with("#EXTINF:")) {
            if (auto d = parse_first_csv_number(line.substr(8)))
                durations.push_back(*d);
        }
    });
    return durations;
}

Task<Result<std::string>> fetch_playlist(const HttpClient& client, std::string url)
{
    auto parsed = parse_web_address(url);
    if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https"))
        co_return box_text_error(kChunkListError);
    auto response = co_await client.get(url);
    if (!response)
        co_return std::move(response).error();
    auto ok = error_for_status(std::move(response).value());
    if (!ok)
        co_return std::move(ok).error();
    co_return body_text(std::move(ok->body));
}

// The work file, made for the fetch and written by ffmpeg through the program's descriptor of
// it: nothing put at its name is ever written through.
struct WorkOutput {
    std::shared_ptr<OwnOutput> own;
    [[nodiscard]] fs::path through() const { return descriptor_path(own->fd.get()); }
};

Task<Result<WorkOutput>> make_work_output(fs::path work_file)
{
    auto make = [work_file] { return make_own_output(work_file); };
    Result<OwnOutput> own = co_await blocking(std::move(make));
    if (!own)
        co_return std::move(own).error();
    co_return WorkOutput{std::make_shared<OwnOutput>(std::move(*own))};
}

// The run's failure, or the work file no longer being the one made: then its name is cleared,
// only while it still holds that file.
Task<Status> keep_work_output(Status run, fs::path work_file, WorkOutput made)
{
    auto check = [ran = run.ok(), work_file, file = made.own->file]() -> Status {
        Status kept = ran ? check_own_output(work_file, file) : Status{};
        if ((!ran || !kept) && finishing::is_own_file(work_file, file))
            remove_quietly(work_file);
        return kept;
    };
    Status kept = co_await blocking(std::move(check));
    if (!run)
        co_return std::move(run);
    co_return std::move(kept);
}

Task<Result<FetchedWindow>> fetch_hls(fs::path tools, std::string url, fs::path work_file,
                                      CutProgress progress, double start, double end)
{
    HttpClient client = build_site_http_client();
    auto text = co_await fetch_playlist(client, url);
    if (!text)
        co_return std::move(text).error();
    std::string playlist = std::move(text).value();
    if (playlist.find("#EXT-X-STREAM-INF") != std::string::npos) {
        auto variant = pick_master_variant(playlist, url);
        if (!variant)
            co_return std::move(variant).error();
        url = std::move(variant).value();
        auto media = co_await fetch_playlist(client, url);
        if (!media)
            co_return std::move(media).error();
        playlist = std::move(media).value();
    }
    auto window = plan_segment_window(playlist, start, end);
    if (!window)
        co_return std::move(window).error();
    auto local = rewrite_media_playlist(playlist, url, window->first, window->last);
    if (!local)
        co_return std::move(local).error();

    auto made = co_await make_work_output(work_file);
    if (!made)
        co_return std::move(made).error();
    // The local playlist reaches ffmpeg on its standard input: it names only web addresses, so
    // no local file is opened on the way and "file" stays off the protocols ffmpeg may use.
    std::vector<std::string> args = hls_window_args(kHlsProtocols, made->through());
    fs::path ffmpeg = ffmpeg_path(tools);
    auto run =
        co_await run_ffmpeg_with_progress(std::move(ffmpeg), std::move(args), std::move(progress),
                                          window->progress_total, std::move(local).value());
    if (Status kept = co_await keep_work_output(std::move(run), work_file, *made); !kept)
        co_return std::move(kept).error();
    co_return FetchedWindow{window->window_start, muted_seconds(playlist, start, end)};
}

// A seek this close to a web video's start reads it from its start instead: a seek before its
// first packet fails (the HLS reader places its chunks from that packet, which may come after
// the video's start), and its first second costs little to read.
constexpr double kDirectNoSeekBefore = 1.0;
// How far before the start the keyframe probe looks, in turn. A seek in an HLS playlist lands
// either on the chunk that holds the time, or on the first keyframe decoded at or after it, which
// is past the start whenever the start lies inside a group of pictures; looking back further
// finds the keyframe before it.
constexpr std::array<double, 4> kDirectKeyframeLeads = {0, 4, 16, 64};
// A fetch from an HLS playlist seeks this much before its keyframe, so that either way of
// landing is at or before the keyframe even when pictures are decoded a few frames before they
// are shown. Other media seek by their index, to the keyframe at or before the time, so a seek
// just past the keyframe lands on it.
constexpr double kDirectSeekLead = 0.5;
// How far past a span's end the probe looks for the video's first picture when none comes before
// the end, to tell the user where it is.
constexpr double kDirectPictureLookAhead = 30;

// What one keyframe probe of a web video read: its keyframes on its own clock (seconds from its
// start), that clock's start on the video's times when ffprobe gave it, and whether the video
// is an HLS playlist.
struct DirectKeyframes {
    std::vector<double> keys;
    std::optional<double> clock_start;
    bool playlist = false;
};

// ffprobe's "frame,<time>[,...]" and "format,<name>,<start>" lines (a name holding commas is
// quoted); other lines are skipped.
DirectKeyframes read_direct_keyframes(std::string_view text)
{
    DirectKeyframes read;
    std::vector<double> times;
    for_each_line(text, [&](std::string_view line) {
        auto comma = line.find(',');
        if (comma == std::string_view::npos)
            return;
        std::string_view name = line.substr(0, comma);
        if (name == "frame") {
            if (auto time = parse_first_csv_number(line.substr(comma + 1)))
                times.push_back(*time);
        } else if (name == "format") {
            auto last = line.rfind(',');
            read.clock_start = parse_first_csv_number(line.substr(last + 1));
            read.playlist = last > comma && line.substr(comma + 1, last - comma - 1) == "hls";
        }
    });
    const double origin = read.clock_start.value_or(0);
    for (double t : times)
        read.keys.push_back(t - origin);
    sort_frame_times(read.keys);
    return read;
}

// A keyframe probe of the video within the time limit of a direct fetch.
Task<Result<Output>> probe_remote_keyframes(fs::path tools, std::vector<std::string> args)
{
    FfmpegRun probe{ffprobe_path(tools), std::move(args)};
    probe.priority = ChildPriority::Background;
    auto run = co_await run_ffmpeg_output(std::move(probe), std::chrono::seconds{90});
    if (!run && run.error().os_code() == ETIMEDOUT)
        co_return box_text_error("ffprobe took too long");
    co_return std::move(run);
}

// The keyframes a probe over `interval` read, or the probe's failure; a probe that ends badly
// having read no keyframe is a failure naming ffprobe's words.
Task<Result<DirectKeyframes>> read_keyframes_over(fs::path tools, RemoteInput video,
                                                  std::optional<std::string> user_agent,
                                                  std::string interval)
{
    auto run = co_await probe_remote_keyframes(
        std::move(tools), remote_keyframe_probe_args(video, user_agent, interval));
    if (!run)
        co_return std::move(run).error();
    DirectKeyframes read = read_direct_keyframes(utf8_lossy(run->out));
    if (!run->status.success() && read.keys.empty())
        co_return box_formatted_error(fmt::format("couldn't find a keyframe near the start: {}",
                                                  trim_unicode(utf8_lossy(run->err))));
    co_return read;
}

// A probe interval from `from` seconds of the video's clock to `to` on it: a seek "+from" counts
// from the video's start, and an end is on the video's own times, from `clock_start` on. Near the
// start the video is read from its start.
std::string direct_interval(double from, double to, double clock_start)
{
    const std::string end = secs3(clock_start + to);
    if (from < kDirectNoSeekBefore)
        return "%" + end;
    return "+" + secs3(from) + "%" + end;
}

// Where a direct window begins: its keyframe on the video's clock, and whether the video is an
// HLS playlist.
struct DirectStart {
    double keyframe = 0;
    bool playlist = false;
};

// Where the window of [start, end] begins: the last keyframe at or before the start, else the
// first one after it, on the video's clock; or the refusal of a span that holds no picture,
// naming where the first one is when it was found.
Task<Result<DirectStart>> direct_window_keyframe(fs::path tools, RemoteInput video,
                                                 std::optional<std::string> user_agent,
                                                 double start, double end)
{
    std::optional<double> clock_start;
    bool playlist = false;
    for (double lead : kDirectKeyframeLeads) {
        const double from = start - lead;
        const bool from_video_start = from < kDirectNoSeekBefore;
        // Until a read tells where the clock starts, a read's end counts from where it lands:
        // the lead past a seek's landing, or the start past the first picture.
        std::string interval;
        if (clock_start)
            interval = direct_interval(from, start + 0.01, *clock_start);
        else if (from_video_start)
            interval = "%+" + secs3(start + 0.01);
        else
            interval = "+" + secs3(from) + "%+" + secs3(lead + 0.01);
        auto read = co_await read_keyframes_over(tools, video, user_agent, interval);
        if (!read)
            co_return std::move(read).error();
        if (read->clock_start) {
            clock_start = read->clock_start;
            playlist = read->playlist;
        }
        std::optional<double> before;
        for (double k : read->keys)
            if (k <= start + 0.001)
                before = k;
        if (before)
            co_return DirectStart{*before, playlist};
        if (from_video_start)
            break;
    }

    // No keyframe at or before the start: the video's pictures begin after it. Nothing before
    // the first keyframe can be shown, so the window begins on it, and a span it doesn't reach
    // holds no picture.
    const double origin = clock_start.value_or(0);
    auto later =
        co_await read_keyframes_over(tools, video, user_agent, direct_interval(start, end, origin));
    if (!later)
        co_return std::move(later).error();
    // A read that lands in the chunk holding the start may show a keyframe before it after all.
    std::optional<double> found;
    for (double k : later->keys)
        if (k <= start + 0.001 || !found)
            found = k;
    if (found && *found < end - 0.001)
        co_return DirectStart{*found, playlist};
    auto ahead = co_await read_keyframes_over(
        tools, video, user_agent, direct_interval(end, end + kDirectPictureLookAhead, origin));
    std::optional<double> first_picture;
    if (ahead) {
        for (double k : ahead->keys)
            if (k > start && (!first_picture || k < *first_picture))
                first_picture = k;
    }
    co_return box_formatted_error(no_picture_in_span_text(first_picture));
}

// Fetches the window from `seek` (none: from the start) and tells whether its first keyframe is
// the one asked for: a seek that landed past it leaves the work file starting later.
Task<Result<bool>> fetch_direct_from(fs::path tools, DirectMedia media, WorkOutput work,
                                     CutProgress progress, std::optional<double> seek,
                                     double keyframe, double end)
{
    const RemoteInput video{media.video, tls_check_args(media.video)};
    std::optional<RemoteInput> audio;
    if (media.audio != media.video)
        audio = RemoteInput{media.audio, tls_check_args(media.audio)};
    const double total = end + 1 - keyframe;
    std::vector<std::string> args =
        direct_window_args(media.user_agent, video, audio, seek, keyframe, end + 1, work.through());
    fs::path ffmpeg = ffmpeg_path(tools);
    auto fetched = co_await run_ffmpeg_with_progress(std::move(ffmpeg), std::move(args),
                                                     std::move(progress), total);
    if (!fetched)
        co_return std::move(fetched).error();
    auto read = [through = work.through()] { return read_matroska_keyframes(through); };
    auto keys = co_await blocking(std::move(read));
    co_return !keys || keys->empty() || keys->front() <= 0.001;
}

// The direct road counts every time on the video's own clock, from its start (a playlist's
// timestamps may begin at 1.4 s), as the playlist road counts from its first chunk.
Task<Result<FetchedWindow>> fetch_direct(fs::path tools, DirectMedia media, fs::path work_file,
                                         CutProgress progress, double start, double end)
{
    const RemoteInput video{media.video, tls_check_args(media.video)};
    auto found = co_await direct_window_keyframe(tools, video, media.user_agent, start, end);
    if (!found)
        co_return std::move(found).error();
    const double k = found->keyframe;
    const double first_lead = found->playlist ? kDirectSeekLead : -0.001;
    auto made = co_await make_work_output(work_file);
    if (!made)
        co_return std::move(made).error();
    for (double lead : {first_lead, kDirectKeyframeLeads[2]}) {
        const double from = k - lead;
        std::optional<double> seek;
        if (from >= kDirectNoSeekBefore)
            seek = from;
        auto fetched = co_await fetch_direct_from(tools, media, *made, progress, seek, k, end);
        Status ran = fetched ? Status{} : fetched.error().clone();
        if (Status kept = co_await keep_work_output(std::move(ran), work_file, *made); !kept)
            co_return std::move(kept).error();
        if (*fetched || !seek)
            break;
        log_info("the direct fetch from {:.3f} began past its keyframe at {:.3f}; fetching again",
                 from, k);
    }
    co_return FetchedWindow{k, 0};
}

} // namespace

std::vector<std::string> tls_check_args(std::string_view address)
{
    if (!address.starts_with("https:"))
        return {};
    const char* env = std::getenv("SSL_CERT_FILE");
    std::string ca = env != nullptr && *env != '\0' ? env : std::string(kCaBundle);
    return {"-tls_verify", "1", "-ca_file", ca};
}

std::optional<double> parse_first_csv_number(std::string_view text)
{
    auto comma = text.find(',');
    return read_decimal(trim_unicode(text.substr(0, comma)));
}

Result<std::string> pick_master_variant(std::string_view text, std::string_view playlist_address)
{
    auto base = parse_web_address(playlist_address);
    if (!base)
        return box_text_error("no variant in playlist");
    std::vector<std::string_view> lines;
    for_each_line(text, [&](std::string_view line) { lines.push_back(line); });
    std::optional<std::string> best;
    std::uint64_t best_bandwidth = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (!lines[i].starts_with("#EXT-X-STREAM-INF:"))
            continue;
        std::uint64_t bandwidth = 0;
        std::string_view attrs = lines[i].substr(18);
        std::size_t pos = 0;
        while (pos <= attrs.size()) {
            auto comma = attrs.find(',', pos);
            std::string_view piece = trim_unicode(
                attrs.substr(pos, comma == std::string_view::npos ? comma : comma - pos));
            if (piece.starts_with("BANDWIDTH=")) {
                std::string_view n = piece.substr(10);
                if (n.starts_with('+'))
                    n.remove_prefix(1);
                std::uint64_t v = 0;
                auto [p, ec] = std::from_chars(n.data(), n.data() + n.size(), v);
                bandwidth = ec == std::errc{} && p == n.data() + n.size() && !n.empty() ? v : 0;
                break;
            }
            if (comma == std::string_view::npos)
                break;
            pos = comma + 1;
        }
        std::size_t j = i + 1;
        while (j < lines.size() &&
               (trim_unicode(lines[j]).empty() || trim_unicode(lines[j]).starts_with('#')))
            ++j;
        if (j >= lines.size())
            break;
        auto resolved = resolve_web_address(*base, trim_unicode(lines[j]));
        if (!resolved)
            return box_text_error("no variant in playlist");
        if (!best || bandwidth > best_bandwidth) {
            best = resolved->href();
            best_bandwidth = bandwidth;
        }
        i = j;
    }
    if (!best)
        return box_text_error("no variant in playlist");
    return *best;
}

Result<SegmentWindow> plan_segment_window(std::string_view media_playlist, double start, double end)
{
    auto durations = segment_durations(media_playlist);
    double total = 0;
    for (double d : durations)
        total += d;
    if (start >= total) {
        double rounded = std::round(total);
        return box_formatted_error(
            fmt::format("plain: That start time is after the end of the broadcast ({}).",
                        format_clock(rounded > 0 ? rounded : 0)));
    }
    if (durations.empty())
        return box_text_error("empty playlist");
    SegmentWindow w;
    std::optional<std::size_t> first;
    std::optional<std::size_t> last;
    std::optional<double> cover_end;
    double e = 0;
    double bound = std::max(end - 0.001, start);
    for (std::size_t i = 0; i < durations.size(); ++i) {
        double s = e;
        e += durations[i];
        if (!first && e > start) {
            first = i;
            w.window_start = s;
        }
        if (!last && e > bound)
            last = i;
        if (!cover_end && e >= end)
            cover_end = e;
    }
    w.first = first.value_or(0);
    w.last = last.value_or(durations.size() - 1);
    w.progress_total = cover_end.value_or(total) - w.window_start;
    return w;
}

double muted_seconds(std::string_view media_playlist, double start, double end)
{
    double muted = 0;
    double p = 0;
    // The length of the next segment, once an #EXTINF line gave one.
    double d = 0;
    bool pending = false;
    for_each_line(media_playlist, [&](std::string_view line) {
        if (line.starts_with("#EXTINF:")) {
            const auto length = parse_first_csv_number(line.substr(8));
            pending = length.has_value();
            d = length.value_or(0);
            return;
        }
        std::string_view t = trim_unicode(line);
        if (line.starts_with('#') || t.empty() || !pending)
            return;
        if (t.find("-muted") != std::string_view::npos && end > p && p + d > start)
            muted += std::min(p + d, end) - std::max(p, start);
        p += d;
        pending = false;
    });
    return muted;
}

Result<std::string> rewrite_media_playlist(std::string_view text, std::string_view playlist_address,
                                           std::size_t first, std::size_t last)
{
    auto base = parse_web_address(playlist_address);
    if (!base)
        return box_text_error(kChunkListError);
    std::string out = "#EXTM3U\n";
    std::vector<std::string> pending;
    std::optional<std::string> map_line;
    std::optional<std::string> key_line;
    bool written = false;
    bool seen_extinf = false;
    std::optional<AppError> failure;
    std::size_t n = 0;
    for_each_line(text, [&](std::string_view raw) {
        if (failure)
            return;
        std::string_view line = raw;
        while (!line.empty() && is_attribute_space(line.back()))
            line.remove_suffix(1);
        if (line.empty())
            return;
        if (line.starts_with('#')) {
            // Every tag's addresses are checked, kept or not, so that a playlist naming anything
            // but the web is refused whole.
            auto tag = rewrite_tag_addresses(line, *base);
            if (!tag) {
                failure = std::move(tag).error();
                return;
            }
            std::string rewritten = std::move(tag).value();
            if (rewritten == "#EXTM3U" || rewritten.starts_with("#EXT-X-ENDLIST") ||
                rewritten.starts_with("#EXT-X-PLAYLIST-TYPE") ||
                rewritten.starts_with("#EXT-X-MEDIA-SEQUENCE"))
                return;
            if (rewritten.starts_with("#EXT-X-MAP:")) {
                map_line = std::move(rewritten);
                return;
            }
            if (rewritten.starts_with("#EXT-X-VERSION") ||
                rewritten.starts_with("#EXT-X-TARGETDURATION") ||
                rewritten.starts_with("#EXT-X-INDEPENDENT")) {
                if (!seen_extinf)
                    out += rewritten + "\n";
                return;
            }
            if (rewritten.starts_with("#EXT-X-KEY:"))
                key_line = rewritten;
            if (rewritten.starts_with("#EXTINF:"))
                seen_extinf = true;
            pending.push_back(std::move(rewritten));
            return;
        }
        auto address = absolute_web(*base, trim_unicode(line));
        if (!address) {
            failure = std::move(address).error();
            return;
        }
        if (n >= first && n <= last) {
            if (!written) {
                if (map_line)
                    out += *map_line + "\n";
                // The key in force may have come before a segment left out of the window.
                if (key_line &&
                    std::find(pending.begin(), pending.end(), *key_line) == pending.end())
                    out += *key_line + "\n";
            }
            for (const auto& tag : pending)
                out += tag + "\n";
            out += *address + "\n";
            written = true;
        }
        pending.clear();
        ++n;
    });
    if (failure)
        return std::move(*failure);
    out += "#EXT-X-PLAYLIST-TYPE:VOD\n#EXT-X-ENDLIST\n";
    return out;
}

Task<Result<FetchedWindow>> fetch_window(fs::path tools, MediaSource media, fs::path work_file,
                                         CutProgress progress, double start, double end)
{
    if (auto* hls = std::get_if<HlsMedia>(&media))
        co_return co_await fetch_hls(std::move(tools), hls->url, std::move(work_file),
                                     std::move(progress), start, end);
    co_return co_await fetch_direct(std::move(tools), std::get<DirectMedia>(std::move(media)),
                                    std::move(work_file), std::move(progress), start, end);
}

} // namespace kavre
