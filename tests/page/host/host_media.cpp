#include "host_media.hpp"

#include "app/process.hpp"
#include "app/time.hpp"
#include "chat/chat_file.hpp"
#include "chat/chat_line.hpp"
#include "library/recording_info.hpp"
#include "support/cut_media.hpp"
#include "support/local_http_server.hpp"
#include "support/temp_dir.hpp"
#include "support/tools_fixture.hpp"

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <iostream>

#include <sys/stat.h>

namespace kavre::test {

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

constexpr double kVodSecs = 20;

std::string media_error_answer(const std::string& text)
{
    return Json{{"error", text}}.dump();
}

// One JPEG frame of a flat colour, made by Debian's ffmpeg.
std::optional<std::string> make_jpeg(const fs::path& out)
{
    Command cmd(debian_tool("ffmpeg"),
                {"-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-f", "lavfi", "-i",
                 "color=c=0x2E9E6B:s=320x180", "-frames:v", "1", out.string()});
    auto ran = run_output_blocking(std::move(cmd), std::chrono::seconds{60});
    if (!ran || !ran->status.success())
        return std::nullopt;
    return read_text(out);
}

// The stand-in yt-dlp: writes down its arguments, then answers from the files the "past" call
// wrote.
constexpr const char* kYtdlpScript = R"(#!/bin/sh
d=$(dirname "$0")
{ for a in "$@"; do printf '%s\n' "$a"; done; echo; } >> "$d/calls"
[ -f "$d/err" ] && cat "$d/err" >&2
[ -f "$d/out" ] && cat "$d/out"
exit $(cat "$d/exit")
)";

UtcTime plus_secs(UtcTime at, double secs)
{
    return at + std::chrono::milliseconds(static_cast<std::int64_t>(std::llround(secs * 1000)));
}

// The chat lines of the call: {"at": s, "author": a, "text": t} messages and
// {"at": s, "event": kind} channel events, `at` in seconds after `start`.
std::vector<ChatLine> chat_lines(const Json& lines, UtcTime start)
{
    std::vector<ChatLine> out;
    std::size_t n = 0;
    for (const Json& l : lines) {
        const UtcTime at = plus_secs(start, l.value("at", 0.0));
        ++n;
        if (l.contains("event")) {
            chat::Event e;
            e.id = "e" + std::to_string(n);
            e.ts = at;
            e.recv = at;
            e.kind = l.value("event", std::string("raid"));
            e.user.login = "giver";
            e.user.name = "Giver";
            e.system_text = "something happened";
            out.emplace_back(std::move(e));
            continue;
        }
        chat::Message m;
        m.id = "m" + std::to_string(n);
        m.ts = at;
        m.recv = at;
        const std::string author = l.value("author", std::string("someone"));
        m.user.id = author;
        m.user.login = author;
        m.user.name = author;
        m.text = l.value("text", std::string("hello there"));
        out.emplace_back(std::move(m));
    }
    return out;
}

// A finished recording in `folder`: "{base}.mp4" made by ffmpeg (video_secs long; a few bytes
// with "fake_video"), its chat
// file from `lines` unless "chat" is false (or a folder in its place with "chat_folder"), and
// its information file with one sync point at the start. Answers the problem, empty when made.
std::string write_chat_recording(const Json& call)
{
    const fs::path folder = call.value("folder", std::string());
    const std::string base = call.value("base", std::string());
    if (folder.empty() || base.empty() || base.find('/') != std::string::npos)
        return "a folder and a bare base name are needed";
    const double secs = call.value("video_secs", 180.0);
    const auto start = parse_rfc3339(call.value("start", std::string("2026-05-10T10:00:00Z")));
    if (!start)
        return "start isn't a date-time";
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (call.value("fake_video", false))
        write_text(folder / (base + ".mp4"), "not really a video");
    else if (!make_source(folder / (base + ".mp4"), secs))
        return "ffmpeg couldn't make the video";

    RecordingInfo info = new_recording_info(*start);
    info.id = call.value("id", info.id);
    info.status = RecordingStatus::Done;
    info.platform = call.value("platform", std::string("twitch"));
    info.channel = call.value("channel", std::string("someone"));
    info.channel_display = call.value("channel_display", info.channel);
    info.url = "https://www.twitch.tv/" + info.channel;
    info.title = call.value("title", std::string());
    info.quality = "best";
    info.record_started_at = *start;
    info.duration_secs = secs;
    info.sync_points.push_back({0, *start, *start});
    info.files.video = base + ".mp4";
    // Spans filled from the archive: [start, length] in video seconds.
    for (const auto& span : call.value("filled", Json::array()))
        info.archive_fill.spans.push_back(
            {span.at(0).get<double>(), span.at(1).get<double>(), span.at(0).get<double>(), 0});
    const fs::path chat = folder / (base + ".chat.jsonl");
    if (call.value("chat_folder", false)) {
        fs::create_directories(chat, ec);
        info.save_chat = true;
        info.files.chat = base + ".chat.jsonl";
    } else if (call.value("chat", true)) {
        chat::Header header;
        header.platform = info.platform;
        header.channel = info.channel;
        header.recording_id = info.id;
        header.created_at = *start;
        const auto lines = chat_lines(call.value("lines", Json::array()), *start);
        auto written = write_chat_lines_file(chat, header, lines);
        if (!written)
            return written.error().full_text();
        info.save_chat = true;
        info.chat_messages = *written;
        info.files.chat = base + ".chat.jsonl";
    }
    auto saved = write_recording_info(folder / (base + ".json"), info);
    return saved ? std::string() : saved.error().full_text();
}

} // namespace

HostMedia::HostMedia()
{
    const char* past = std::getenv("KAVRE_PAGE_HOST_PAST");
    if (past == nullptr || *past == 0)
        return;
    folder_ = past;
    const fs::path vod = folder_ / "vod";
    const fs::path ytdlp = folder_ / "ytdlp";
    std::error_code ec;
    fs::create_directories(vod, ec);
    fs::create_directories(ytdlp, ec);
    const auto jpeg = make_jpeg(folder_ / "picture.jpg");
    if (ec || !make_vod(vod, kVodSecs) || !jpeg) {
        std::cerr << "kavre-page-host: couldn't make the past broadcast's media\n";
        ok_ = false;
        return;
    }
    vod_ = std::make_unique<LocalHttpServer>();
    vod_->serve_folder("/", vod);
    // The broadcast's picture as sites answer it, and the ways it goes wrong: a missing
    // picture, a page under a picture's type, a body over the 2 MB limit.
    pictures_ = std::make_unique<LocalHttpServer>();
    pictures_->route("GET", "/picture.jpg", [body = *jpeg](const ServedRequest&) {
        return ServedResponse::text(200, body, "image/jpeg");
    });
    pictures_->route("GET", "/text", [](const ServedRequest&) {
        return ServedResponse::text(200, "<html>not a picture</html>", "image/jpeg");
    });
    pictures_->route("GET", "/big", [head = jpeg->substr(0, 16)](const ServedRequest&) {
        return ServedResponse::text(200, head + std::string(2'500'000, 'x'), "image/jpeg");
    });
    write_text(ytdlp / "yt-dlp", kYtdlpScript);
    ::chmod((ytdlp / "yt-dlp").c_str(), 0755);
    past_answer(Json::object());
    ::setenv("KAVRE_YTDLP", (ytdlp / "yt-dlp").c_str(), 1);
}

HostMedia::~HostMedia() = default;

// The stand-in yt-dlp's next answers: the broadcast (title, channel, duration, "picture": a path
// on the picture server or null) with the VOD's 120p variant as its one format ("media": another
// path on the VOD's server), or, with "fail", that text on standard error and exit status 1.
std::string HostMedia::past_answer(const Json& call)
{
    if (!vod_)
        return media_error_answer("the host was started without KAVRE_PAGE_HOST_PAST");
    const fs::path ytdlp = folder_ / "ytdlp";
    std::error_code ec;
    if (call.contains("fail") && call["fail"].is_string()) {
        fs::remove(ytdlp / "out", ec);
        write_text(ytdlp / "err", call["fail"].get<std::string>() + "\n");
        write_text(ytdlp / "exit", "1");
        return "{}";
    }
    Json answer{
        {"title", call.value("title", std::string("Untitled"))},
        {"channel", call.value("channel", std::string("Someone"))},
        {"duration", call.value("duration", kVodSecs)},
        {"timestamp", call.value("timestamp", 1778400000)},
        {"is_live", false},
        {"formats",
         Json::array({{{"protocol", "m3u8_native"},
                       {"height", 120},
                       {"url", vod_->url(call.value("media", std::string("/v/index.m3u8")))}}})}};
    if (call.contains("picture") && call["picture"].is_string())
        answer["thumbnail"] = pictures_->url(call["picture"].get<std::string>());
    write_text(ytdlp / "out", answer.dump());
    fs::remove(ytdlp / "err", ec);
    write_text(ytdlp / "exit", "0");
    return "{}";
}

std::optional<std::string> HostMedia::control(const std::string& op, const Json& call)
{
    if (op == "past")
        return past_answer(call);
    if (op == "past_calls") {
        // Each run's arguments, one per line, runs ended by an empty line; and the picture
        // server's requests with the headers that matter.
        const fs::path calls = folder_ / "ytdlp" / "calls";
        Json out{{"ytdlp", fs::exists(calls) ? read_text(calls) : std::string()},
                 {"pictures", Json::array()}};
        if (pictures_) {
            for (const auto& r : pictures_->requests())
                out["pictures"].push_back({{"path", r.path},
                                           {"referer", r.header("Referer").value_or("")},
                                           {"cookie", r.header("Cookie").value_or("")}});
        }
        return out.dump();
    }
    if (op == "write_chat_recording") {
        const std::string problem = write_chat_recording(call);
        return problem.empty() ? "{}" : media_error_answer(problem);
    }
    return std::nullopt;
}

} // namespace kavre::test
