/*
 * Turns a video's info and a quality name into addresses its media can be read from.
 * resolve_media_urls chooses by platform: it runs streamlink for twitch, runs yt-dlp for youtube,
 * and for the rest reads the format list already in info.raw. The functions that interpret those
 * answers work on text alone and start no process. The result is either HlsMedia with one address,
 * or DirectMedia with a video address, an audio address and a user agent.
 */
#include "cuts/media_source.hpp"

#include "app/process.hpp"
#include "app/unicode.hpp"
#include "app/utf8.hpp"
#include "platforms/address.hpp"
#include "platforms/generic.hpp"
#include "platforms/lenient_json.hpp"
#include "recorder/capture_attempt.hpp"
#include "tools/tool_paths.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <vector>

namespace kavre {

namespace fs = std::filesystem;
using lenient::Json;

namespace {

constexpr std::string_view kNoBroadcastVideo =
    "plain: Couldn't find this broadcast's video. It may still be processing; try again in a "
    "few minutes.";

bool is_web_address(const std::string& text)
{
    auto parsed = parse_web_address(text);
    return parsed && (parsed->scheme == "http" || parsed->scheme == "https") && parsed->has_host();
}

std::optional<std::uint64_t> height_of(const Json& format)
{
    return lenient::unsigned_integer(lenient::member(&format, "height"));
}

// The bit rate as a whole number, used to order formats: 2500.9 gives 2500, and a missing,
// non-numeric, zero or negative one gives 0.
std::uint64_t tbr_of(const Json& format)
{
    const Json* tbr = lenient::member(&format, "tbr");
    if (tbr == nullptr || !tbr->is_number())
        return 0;
    double v = tbr->get<double>();
    // Written as a negation so that NaN, which fails every comparison, also gives 0.
    if (!(v > 0))
        return 0;
    // The literal rounds to 2^64 as a double, and casting a value that large to 64 bits is
    // undefined, so it is capped first.
    if (v >= 18446744073709551615.0)
        return UINT64_MAX;
    return static_cast<std::uint64_t>(v);
}

// A format that doesn't state its vcodec counts as video; only an explicit "none" rules it out.
bool format_has_video(const Json& format)
{
    const std::string* vcodec = lenient::string(lenient::member(&format, "vcodec"));
    return vcodec == nullptr || *vcodec != "none";
}

std::optional<std::string> user_agent_of(const Json* holder)
{
    const std::string* agent =
        lenient::string(lenient::member(lenient::member(holder, "http_headers"), "User-Agent"));
    if (agent == nullptr)
        return std::nullopt;
    return *agent;
}

} // namespace

// The leading digits of a name that ends in "p" or contains "p30" or "p60": "1080p60" gives 1080,
// while "best" and a bare "1080" give none.
std::optional<std::uint64_t> quality_height(std::string_view quality)
{
    std::string q(trim_unicode(quality));
    std::transform(q.begin(), q.end(), q.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    std::size_t digits = 0;
    while (digits < q.size() && q[digits] >= '0' && q[digits] <= '9')
        ++digits;
    bool names_height = q.ends_with('p') || q.find("p30") != std::string::npos ||
                        q.find("p60") != std::string::npos;
    if (!names_height || digits == 0)
        return std::nullopt;
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(q.data(), q.data() + digits, value);
    // Digits too large for 64 bits count as no height.
    if (ec != std::errc{})
        return std::nullopt;
    return value;
}

// yt-dlp tries the alternatives between slashes from left to right. The second has no height
// bound, so avc1 video taller than `h` is preferred to another codec within it.
std::string youtube_format_selector(std::uint64_t h)
{
    return fmt::format("bv*[vcodec^=avc1][height<={0}]+ba[ext=m4a]/bv*[vcodec^=avc1]+ba[ext=m4a]/"
                       "bv*[height<={0}]+ba/b",
                       h);
}

Result<MediaSource> pick_hls_format(std::string_view answer, std::optional<std::uint64_t> limit)
{
    auto parsed = lenient::parse(answer);
    if (!parsed)
        return box_text_error(kNoBroadcastVideo);
    const Json* formats = lenient::member(&*parsed, "formats");
    if (formats == nullptr || !formats->is_array())
        return box_text_error(kNoBroadcastVideo);
    std::vector<const Json*> candidates;
    for (const Json& f : *formats) {
        const std::string* protocol = lenient::string(lenient::member(&f, "protocol"));
        // The prefix test also admits "m3u8_native".
        if (f.is_object() && protocol != nullptr && protocol->starts_with("m3u8") &&
            format_has_video(f))
            candidates.push_back(&f);
    }
    // A format without a height never counts as taller, so it survives the limit. When every
    // candidate is taller, none is removed: a limit of 480 over 720 and 1080 leaves both, and 1080
    // is picked.
    if (limit) {
        auto taller = [&](const Json* f) {
            auto h = height_of(*f);
            return h && *h > *limit;
        };
        if (!std::all_of(candidates.begin(), candidates.end(), taller))
            std::erase_if(candidates, taller);
    }
    // Ascending by height, then bit rate, with unknown values as 0, so the pick is at the back.
    // The sort is stable: among equals the one listed last wins.
    std::stable_sort(candidates.begin(), candidates.end(), [](const Json* a, const Json* b) {
        auto ka = std::pair(height_of(*a).value_or(0), tbr_of(*a));
        auto kb = std::pair(height_of(*b).value_or(0), tbr_of(*b));
        return ka < kb;
    });
    if (candidates.empty())
        return box_text_error(kNoBroadcastVideo);
    const std::string* url = lenient::string(lenient::member(candidates.back(), "url"));
    if (url == nullptr)
        return box_text_error(kNoBroadcastVideo);
    return MediaSource{HlsMedia{*url}};
}

Result<MediaSource> direct_media_from_answer(std::string_view answer)
{
    auto parsed = lenient::parse(answer);
    if (!parsed)
        return std::move(parsed).error();
    const Json* root = &*parsed;
    DirectMedia media;
    const Json* requested = lenient::member(root, "requested_formats");
    auto url_of = [](const Json* holder) {
        const std::string* u = lenient::string(lenient::member(holder, "url"));
        return u == nullptr ? std::string() : *u;
    };
    // A "video+audio" selector yields two entries in that order. Otherwise a single address at the
    // root serves as both video and audio.
    if (requested != nullptr && requested->is_array() && requested->size() == 2) {
        media.video = url_of(&(*requested)[0]);
        media.audio = url_of(&(*requested)[1]);
        media.user_agent = user_agent_of(&(*requested)[0]);
    } else if (lenient::string(lenient::member(root, "url")) != nullptr) {
        media.video = url_of(root);
        media.audio = media.video;
        media.user_agent = user_agent_of(root);
    } else {
        return box_text_error("no media found");
    }
    // ffmpeg reads these addresses itself: nothing but web addresses may reach it.
    if (!is_web_address(media.video) || !is_web_address(media.audio))
        return box_text_error("no media found");
    return MediaSource{std::move(media)};
}

// A zero exit isn't enough: the output must also start with "http". Anything else becomes an error
// carrying both output streams.
Result<MediaSource> streamlink_result(bool success, std::string_view out, std::string_view err)
{
    const std::string out_text = utf8_lossy(out);
    const std::string err_text = utf8_lossy(err);
    std::string o(trim_unicode(out_text));
    std::string e(trim_unicode(err_text));
    if (success && o.starts_with("http"))
        return MediaSource{HlsMedia{o}};
    return box_formatted_error(o + " " + e);
}

// `info` is a reference, read only before the first co_await of each branch. It must be alive when
// the body starts, and reading it after an await would need the caller to keep it longer.
Task<Result<MediaSource>> resolve_media_urls(fs::path tools, const VideoInfo& info,
                                             std::string quality)
{
    if (info.platform == "twitch") {
        // "-I" keeps Python's environment variables and user packages out, and "--" stops an
        // address that begins with a dash from being read as an option.
        Command cmd(python_exe_path(tools),
                    {"-I", "-c",
                     "import sys; from streamlink_cli.main import main; sys.argv[0] = "
                     "'streamlink'; sys.exit(main())",
                     "--loglevel", "error", "--stream-url", "--", info.url,
                     streamlink_quality_arg(quality)});
        cmd.in = Stdio::Null;
        cmd.priority = ChildPriority::Background;
        auto run = co_await run_output(std::move(cmd), std::chrono::seconds{60});
        if (!run) {
            if (run.error().os_code() == ETIMEDOUT)
                co_return box_text_error("streamlink took too long");
            co_return std::move(run).error();
        }
        co_return streamlink_result(run->status.success(), run->out, run->err);
    }
    if (info.platform == "youtube") {
        // A quality that names no height, such as "best", asks for up to 2160.
        std::uint64_t h = quality_height(quality).value_or(2160);
        std::vector<std::string> extras{"-f", youtube_format_selector(h)};
        std::string url = info.url;
        auto answer = co_await run_ytdlp_probe(tools, std::move(url), std::move(extras));
        if (!answer)
            co_return std::move(answer).error();
        co_return direct_media_from_answer(*answer);
    }
    // Here a quality without a height means no limit at all.
    co_return pick_hls_format(info.raw, quality_height(quality));
}

} // namespace kavre
