#include "cuts/window_fetch.hpp"

#include "app/http.hpp"
#include "app/process.hpp"
#include "app/unicode.hpp"
#include "app/utf8.hpp"
#include "cuts/cut_names.hpp"
#include "cuts/cut_text.hpp"
#include "cuts/media_probe.hpp"
#include "library/names.hpp"
#include "platforms/address.hpp"
#include "platforms/site_client.hpp"
#include "tools/ffmpeg_runs.hpp"
#include "tools/tool_paths.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <fstream>

namespace kavre {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kChunkListError = "couldn't read the chunk list";
constexpr std::string_view kCaBundle = "/etc/ssl/certs/ca-certificates.crt";

// Lines split at "\n" with one trailing "\r" removed.
template <class F> void for_each_line(std::string_view text, F&& f)
{
    std::size_t pos = 0;
    while (pos <= text.size()) {
        auto nl = text.find('\n', pos);
        std::string_view line = text.substr(pos, nl == std::string_view::npos ? nl : nl - pos);
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        if (nl == std::string_view::npos) {
            if (!line.empty())
                f(line);
            break;
        }
        f(line);
        pos = nl + 1;
    }
}

std::optional<std::string> absolute_web(const WebAddress& base, std::string_view reference)
{
    auto resolved = resolve_web_address(base, reference);
    if (!resolved || (resolved->scheme != "http" && resolved->scheme != "https"))
        return std::nullopt;
    return resolved->href();
}

// Every URI="..." of a tag's attributes made absolute; nullopt when one can't be.
std::optional<std::string> rewrite_uri_attributes(std::string_view rest, const WebAddress& base)
{
    std::string out;
    std::size_t pos = 0;
    for (;;) {
        auto at = rest.find("URI=\"", pos);
        if (at == std::string_view::npos)
            break;
        std::size_t value_start = at + 5;
        auto close = rest.find('"', value_start);
        if (close == std::string_view::npos || close == value_start) {
            out += rest.substr(pos, value_start - pos);
            pos = value_start;
            continue;
        }
        auto absolute = absolute_web(base, rest.substr(value_start, close - value_start));
        if (!absolute)
            return std::nullopt;
        out += rest.substr(pos, value_start - pos);
        out += *absolute;
        pos = close;
    }
    out += rest.substr(pos);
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
        co_return box_text_error(kChunkListError);

    fs::path local_path = path_with_suffix(work_file, ".m3u8");
    auto write_local = [&local_path, &local]() -> Status {
        std::ofstream out(local_path, std::ios::binary | std::ios::trunc);
        out << *local;
        out.close();
        if (!out)
            return box_io_error_with_context("writing the chunk list", errno != 0 ? errno : EIO);
        return Status{};
    };
    auto written = co_await blocking(std::move(write_local));
    if (!written)
        co_return std::move(written).error();

    std::vector<std::string> args{"-protocol_whitelist",
                                  "file,http,https,tcp,tls,crypto",
                                  "-extension_picky",
                                  "0",
                                  "-i",
                                  ffmpeg_file_argument(local_path),
                                  "-map",
                                  "0:v?",
                                  "-map",
                                  "0:a?",
                                  "-c",
                                  "copy",
                                  "-avoid_negative_ts",
                                  "make_zero",
                                  "-f",
                                  "matroska",
                                  ffmpeg_file_argument(work_file)};
    fs::path ffmpeg = ffmpeg_path(tools);
    auto run = co_await run_ffmpeg_with_progress(std::move(ffmpeg), std::move(args),
                                                 std::move(progress), window->progress_total);
    std::error_code ignored;
    fs::remove(local_path, ignored);
    if (!run)
        co_return std::move(run).error();
    co_return FetchedWindow{window->window_start, muted_seconds(playlist, start, end)};
}

Task<Result<FetchedWindow>> fetch_direct(fs::path tools, DirectMedia media, fs::path work_file,
                                         CutProgress progress, double start, double end)
{
    Command probe(ffprobe_path(tools),
                  {"-v", "error", "-skip_frame", "nokey", "-select_streams", "v:0", "-show_entries",
                   "frame=pts_time", "-of", "csv=p=0"});
    probe.in = Stdio::Null;
    if (media.user_agent) {
        probe.arg("-user_agent").arg(*media.user_agent);
    }
    probe.arg("-read_intervals").arg(secs3(start) + "%+0.01");
    probe.arg("-protocol_whitelist").arg("http,https,tcp,tls");
    for (auto& a : tls_check_args(media.video))
        probe.arg(std::move(a));
    probe.arg(media.video);
    auto run = co_await run_output(std::move(probe), std::chrono::seconds{90});
    if (!run) {
        if (run.error().os_code() == ETIMEDOUT)
            co_return box_text_error("ffprobe took too long");
        co_return std::move(run).error();
    }
    std::optional<double> keyframe;
    for_each_line(utf8_lossy(run->out), [&](std::string_view line) {
        if (keyframe)
            return;
        auto v = parse_pts_line(line);
        if (v && *v <= start + 0.001)
            keyframe = *v;
    });
    if (!keyframe)
        co_return box_formatted_error(fmt::format("couldn't find a keyframe near the start: {}",
                                                  trim_unicode(utf8_lossy(run->err))));

    double k = *keyframe;
    std::vector<std::string> args;
    auto add_input = [&](const std::string& address) {
        push_user_agent_args(media.user_agent, args);
        args.insert(args.end(), {"-protocol_whitelist", "http,https,tcp,tls"});
        for (auto& a : tls_check_args(address))
            args.push_back(std::move(a));
        args.insert(args.end(), {"-ss", secs3(k + 0.001), "-i", address});
    };
    add_input(media.video);
    if (media.audio != media.video) {
        add_input(media.audio);
        args.insert(args.end(), {"-map", "0:v:0", "-map", "1:a:0"});
    } else {
        args.insert(args.end(), {"-map", "0:v?", "-map", "0:a?"});
    }
    double total = end - k + 1;
    args.insert(args.end(), {"-t", secs3(total), "-c", "copy", "-avoid_negative_ts", "make_zero",
                             "-f", "matroska", ffmpeg_file_argument(work_file)});
    fs::path ffmpeg = ffmpeg_path(tools);
    auto fetched = co_await run_ffmpeg_with_progress(std::move(ffmpeg), std::move(args),
                                                     std::move(progress), total);
    if (!fetched)
        co_return std::move(fetched).error();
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
    std::optional<double> pending;
    for_each_line(media_playlist, [&](std::string_view line) {
        if (line.starts_with("#EXTINF:")) {
            pending = parse_first_csv_number(line.substr(8));
            return;
        }
        std::string_view t = trim_unicode(line);
        if (line.starts_with('#') || t.empty() || !pending)
            return;
        double d = *pending;
        if (t.find("-muted") != std::string_view::npos && end > p && p + d > start)
            muted += std::min(p + d, end) - std::max(p, start);
        p += d;
        pending.reset();
    });
    return muted;
}

std::optional<std::string> rewrite_media_playlist(std::string_view text,
                                                  std::string_view playlist_address,
                                                  std::size_t first, std::size_t last)
{
    auto base = parse_web_address(playlist_address);
    if (!base)
        return std::nullopt;
    std::string out = "#EXTM3U\n";
    std::vector<std::string> pending;
    std::optional<std::string> map_line;
    std::optional<std::string> key_line;
    bool written = false;
    bool seen_extinf = false;
    bool failed = false;
    std::size_t n = 0;
    for_each_line(text, [&](std::string_view raw) {
        if (failed)
            return;
        std::string_view line = raw;
        while (!line.empty() &&
               (line.back() == ' ' || (line.back() >= '\t' && line.back() <= '\r')))
            line.remove_suffix(1);
        if (line.empty() || line == "#EXTM3U" || line.starts_with("#EXT-X-ENDLIST") ||
            line.starts_with("#EXT-X-PLAYLIST-TYPE") || line.starts_with("#EXT-X-MEDIA-SEQUENCE"))
            return;
        if (line.starts_with("#EXT-X-MAP:")) {
            auto rest = rewrite_uri_attributes(line.substr(11), *base);
            if (!rest) {
                failed = true;
                return;
            }
            map_line = "#EXT-X-MAP:" + *rest;
            return;
        }
        if (line.starts_with("#EXT-X-VERSION") || line.starts_with("#EXT-X-TARGETDURATION") ||
            line.starts_with("#EXT-X-INDEPENDENT")) {
            if (!seen_extinf) {
                out += line;
                out += '\n';
            }
            return;
        }
        if (line.starts_with("#EXT-X-KEY:")) {
            auto rest = rewrite_uri_attributes(line.substr(11), *base);
            if (!rest) {
                failed = true;
                return;
            }
            key_line = "#EXT-X-KEY:" + *rest;
            pending.push_back(*key_line);
            return;
        }
        if (line.starts_with('#')) {
            if (line.starts_with("#EXTINF:"))
                seen_extinf = true;
            pending.emplace_back(line);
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
            auto address = absolute_web(*base, trim_unicode(line));
            if (!address) {
                failed = true;
                return;
            }
            out += *address + "\n";
            written = true;
        }
        pending.clear();
        ++n;
    });
    if (failed)
        return std::nullopt;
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
