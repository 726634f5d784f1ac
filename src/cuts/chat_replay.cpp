/*
 * Turns the chat replay of a past video into the chat file of a cut. save_chat_replay has yt-dlp
 * write the replay into the work folder, reads it back, keeps what falls in the cut's range and
 * renames the finished file beside the video. Each line's offset in the video is counted from the
 * cut's start and added to T0, so the chat lines and the returned sync point share one clock. The
 * text reader and the file reader both pass their lines to parse_chat_replay_line, which appends
 * to the caller's vector.
 */
#include "cuts/chat_replay.hpp"

#include "app/process.hpp"
#include "app/unicode.hpp"
#include "app/utf8.hpp"
#include "chat/chat_file.hpp"
#include "chat/connectors/youtube_actions.hpp"
#include "library/names.hpp"
#include "platforms/lenient_json.hpp"
#include "tools/number_text.hpp"
#include "tools/tool_paths.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <fcntl.h>
#include <unistd.h>

namespace kavre {

namespace fs = std::filesystem;
using lenient::Json;

namespace {

constexpr std::size_t kReadChunk = 1 << 16;

// The offset is accepted as a decimal string or as a number. Any other type gives nullopt, and the
// caller then drops the whole line.
std::optional<double> offset_ms(const Json* item)
{
    const Json* value = lenient::member(item, "videoOffsetTimeMsec");
    if (value == nullptr)
        return std::nullopt;
    if (value->is_string()) {
        return read_decimal(value->get_ref<const std::string&>());
    }
    if (value->is_number())
        return value->get<double>();
    return std::nullopt;
}

// Takes seconds and cuts them to whole milliseconds towards zero: 1.2345 adds 1234 ms.
UtcTime plus_ms(UtcTime t, double seconds)
{
    return t + std::chrono::milliseconds(static_cast<std::int64_t>(std::trunc(seconds * 1000)));
}

// Handles messages and events; a chat line of another kind keeps the time it has.
void set_site_time(ChatLine& line, UtcTime when)
{
    if (auto* m = std::get_if<chat::Message>(&line))
        m->ts = when;
    else if (auto* e = std::get_if<chat::Event>(&line))
        e->ts = when;
}

} // namespace

UtcTime cut_clock_origin(UtcTime start_time, double start)
{
    // A cut from second 90.5 of a video that began at 20:00:00 has its T0 at 20:01:30.500.
    return plus_ms(start_time, start);
}

void parse_chat_replay_line(std::string_view line, double start, double end, UtcTime t0,
                            std::vector<ChatLine>& out)
{
    if (line.ends_with('\r'))
        line.remove_suffix(1);
    auto parsed = lenient::parse(line);
    if (!parsed)
        return;
    const Json* item = lenient::member(&*parsed, "replayChatItemAction");
    if (item == nullptr || !item->is_object())
        return;
    auto ms = offset_ms(item);
    if (!ms)
        return;
    double t = *ms / 1000.0;
    // Both ends belong to the range. Written as a negated test, it also turns away an offset that
    // is not a number, for which every comparison is false.
    if (!(start <= t && t <= end))
        return;
    // With `start` 60, an offset of "75500" is second 75.5 of the video and lands 15.5 s after T0.
    UtcTime when = plus_ms(t0, t - start);
    const Json* actions = lenient::member(item, "actions");
    if (actions == nullptr || !actions->is_array())
        return;
    for (const Json& action : *actions) {
        // The action is turned back into text because the parser takes text. One replay line can
        // hold several actions, and each can give several chat lines, all at the same time `when`.
        for (ChatLine& chat_line : parse_youtube_chat_actions(action.dump(), when)) {
            // Overwrites whatever time the parser set, so that messages and events follow the
            // cut's clock.
            set_site_time(chat_line, when);
            out.push_back(std::move(chat_line));
        }
    }
}

std::vector<ChatLine> parse_chat_replay(std::string_view text, double start, double end, UtcTime t0)
{
    std::vector<ChatLine> out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        auto nl = text.find('\n', pos);
        // Without a further line break the rest of the text is the last line, and setting `pos` to
        // the size then ends the loop.
        std::string_view line = text.substr(pos, nl == std::string_view::npos ? nl : nl - pos);
        pos = nl == std::string_view::npos ? text.size() : nl + 1;
        parse_chat_replay_line(line, start, end, t0, out);
    }
    return out;
}

Result<std::vector<ChatLine>> read_chat_replay_file(const fs::path& path, double start, double end,
                                                    UtcTime t0)
{
    // O_NOFOLLOW refuses a symbolic link at this name, O_NONBLOCK keeps the open from waiting if a
    // pipe stands there, and O_CLOEXEC keeps the descriptor out of programs started meanwhile.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0)
        return box_io_error(errno);
    std::vector<ChatLine> out;
    // The start of a line whose end hasn't been read yet. It may grow over several chunks when a
    // line is longer than one.
    std::string pending;
    std::string chunk(kReadChunk, '\0');
    for (;;) {
        ssize_t n = ::read(fd, chunk.data(), chunk.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            // Saved first, because close may change errno.
            int err = errno;
            ::close(fd);
            return box_io_error(err);
        }
        if (n == 0)
            break;
        std::string_view piece(chunk.data(), static_cast<std::size_t>(n));
        std::size_t pos = 0;
        while (pos < piece.size()) {
            auto nl = piece.find('\n', pos);
            if (nl == std::string_view::npos) {
                pending.append(piece.substr(pos));
                break;
            }
            if (pending.empty()) {
                // A line that lies whole within the chunk is parsed in place, without a copy.
                parse_chat_replay_line(piece.substr(pos, nl - pos), start, end, t0, out);
            } else {
                pending.append(piece.substr(pos, nl - pos));
                parse_chat_replay_line(pending, start, end, t0, out);
                pending.clear();
            }
            pos = nl + 1;
        }
    }
    ::close(fd);
    // A last line without a line break is still waiting here when the file ends.
    if (!pending.empty())
        parse_chat_replay_line(pending, start, end, t0, out);
    return out;
}

Task<Result<ChatReplayResult>> save_chat_replay(fs::path tools, fs::path work_folder,
                                                VideoInfo info, double start, double end,
                                                UtcTime start_time, std::string job_id,
                                                fs::path stem, bool* writing_failed)
{
    // yt-dlp expands "%(...)s" and "$VAR" in "-o": the relative name and the working folder
    // keep the title in the folder's path out of its hands.
    Command cmd(ytdlp_path(tools),
                {"--no-warnings", "--skip-download", "--write-subs", "--sub-langs", "live_chat",
                 "--no-playlist", "-o", "chat", "--", info.url});
    cmd.cwd = work_folder;
    cmd.in = Stdio::Null;
    cmd.priority = ChildPriority::Background;
    auto run = co_await run_output(std::move(cmd), std::chrono::seconds{600});
    if (!run) {
        if (run.error().os_code() == ETIMEDOUT)
            co_return box_text_error("chat replay took too long");
        co_return std::move(run).error();
    }
    // Built before the status is checked because it serves twice: for a failed run, and for one
    // that succeeded but left no replay file.
    std::string failure = fmt::format("yt-dlp: {}", trim_unicode(utf8_lossy(run->err)));
    if (!run->status.success())
        co_return box_formatted_error(std::move(failure));
    // The name follows from the arguments above: "chat" from "-o", then the subtitle language
    // "live_chat" and its "json" ending.
    fs::path replay = work_folder / "chat.live_chat.json";
    const UtcTime t0 = cut_clock_origin(start_time, start);
    // nullopt: yt-dlp wrote no replay (the video has none after all).
    auto read = [replay, start, end, t0]() -> std::optional<Result<std::vector<ChatLine>>> {
        std::error_code ec;
        // symlink_status doesn't follow links, so a link at this name counts as no replay.
        auto status = fs::symlink_status(replay, ec);
        if (ec || !fs::is_regular_file(status))
            return std::nullopt;
        auto lines = read_chat_replay_file(replay, start, end, t0);
        // The raw replay is removed whether or not reading it worked; a failure to remove it is
        // ignored.
        fs::remove(replay, ec);
        return lines;
    };
    auto read_back = co_await blocking(std::move(read));
    if (!read_back)
        co_return box_formatted_error(std::move(failure));
    Result<std::vector<ChatLine>> lines = std::move(*read_back);
    if (!lines)
        co_return std::move(lines).error();

    chat::Header header;
    header.platform = info.platform;
    header.channel = info.channel_display;
    header.recording_id = job_id;
    header.created_at = utc_now();
    // Written whole in the work folder, then moved beside the video.
    auto write = [temporary = work_folder / "chat.jsonl", path = chat_path_for(stem),
                  header = std::move(header),
                  lines = std::move(lines).value()]() -> Result<std::uint64_t> {
        auto count = write_chat_lines_file(temporary, header, lines);
        if (!count)
            return count;
        std::error_code ec;
        // On one file system the rename replaces the target in a single step, so a reader sees a
        // complete chat file or none of the new one. It fails across file systems, so the work
        // folder must be on the same one as `stem`.
        fs::rename(temporary, path, ec);
        if (ec)
            return box_io_error(ec);
        return count;
    };
    auto written = co_await blocking(std::move(write));
    if (!written) {
        // Set on failure but not cleared on success, so the caller has to start it as false.
        // Errors from the download or from reading the replay leave it untouched.
        if (writing_failed != nullptr)
            *writing_failed = true;
        co_return std::move(written).error();
    }
    co_return ChatReplayResult{*written, SyncPoint{0.0, t0, t0}};
}

} // namespace kavre
