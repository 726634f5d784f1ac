#pragma once
// The chat as a subtitle file beside a video ("<base>.ass"), so any player that reads ASS shows
// it over the video: each message at its place on the video's clock, in a column at one side of
// the picture, the newest at the bottom, a few at a time, the author in the author's colour.
//
// Placing follows the timeline's clock mapping (wall_to_video): a message's site time is tied to
// the video by the last sync point before it. A message that the mapping would have to move by
// more than kSubtitleCapSlackSecs (sent during a gap of the recording, before its first picture
// or after its last) has no place on the video and isn't shown.
//
// Text from the chat never acts as an instruction: braces and backslashes are escaped, control
// characters dropped, invalid UTF-8 replaced. Building is pure; only the file functions touch
// the disk (they block: call them from the blocking pool).

#include "app/error.hpp"
#include "app/settings.hpp"
#include "chat/chat_line.hpp"
#include "library/recording_info.hpp"
#include "library/timeline.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kavre {

// The file beside a video: "<base>.ass".
inline constexpr std::string_view kSubtitleSuffix = ".ass";
// How long a message stays when no newer message pushes it out, in seconds.
inline constexpr double kSubtitleShowSecs = 6.0;
// At most this many messages show at once.
inline constexpr std::size_t kSubtitleVisibleMessages = 5;
// A message's text is cut after this many wrapped rows ("…" ends the last).
inline constexpr std::size_t kSubtitleMaxRowsPerMessage = 4;
inline constexpr double kSubtitleCapSlackSecs = 2.0;

// The stretch of video the file is for: a message placed at video second v shows at
// v - from_secs, when from_secs <= v < from_secs + length_secs.
struct SubtitleSpan {
    double from_secs = 0;
    double length_secs = 0;
};

// Places and collects messages one at a time, so a long chat file is never held whole.
class ChatSubtitleBuilder {
public:
    // `points` is the video's clock mapping (sync points, in their order); `video_end_secs` is
    // where the mapping stops after the last point (the whole video's length).
    ChatSubtitleBuilder(std::vector<SyncPoint> points, double video_end_secs, SubtitleSpan span,
                        ChatSubtitlesSetting look);
    ChatSubtitleBuilder(ChatSubtitleBuilder&&) noexcept;
    ChatSubtitleBuilder& operator=(ChatSubtitleBuilder&&) noexcept;
    ~ChatSubtitleBuilder();

    // Takes a message line; any other kind is passed over.
    void add(const ChatLine& line);
    // The messages taken that have a place in the span.
    [[nodiscard]] std::size_t placed() const;
    // The whole file's text: one Dialogue event per placed message, in time order.
    [[nodiscard]] std::string text() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// The file text for `lines` (the pure form of the builder).
[[nodiscard]] std::string chat_subtitles_text(std::span<const ChatLine> lines,
                                              std::vector<SyncPoint> points, double video_end_secs,
                                              SubtitleSpan span, const ChatSubtitlesSetting& look);

// One message's text as it stands in a Dialogue line: control characters dropped, "\" made
// plain, "{" and "}" escaped, wrapped at `row_chars` characters into at most `max_rows` rows
// joined by "\N".
[[nodiscard]] std::string subtitle_plain_text(std::string_view text, std::size_t row_chars,
                                              std::size_t max_rows);

// "<base>.ass".
[[nodiscard]] std::filesystem::path subtitle_path_for(const std::filesystem::path& base);

// Reads the chat file at `chat`, builds the subtitles and writes them atomically to `out`.
// Gives the number of messages placed. A chat file with no message placed writes no file and
// removes an old one. Blocks.
[[nodiscard]] Result<std::size_t> write_chat_subtitles(const std::filesystem::path& chat,
                                                       const std::filesystem::path& out,
                                                       std::vector<SyncPoint> points,
                                                       double video_end_secs, SubtitleSpan span,
                                                       const ChatSubtitlesSetting& look);

// `out` (the video's "<base>.ass") for the video that `info` describes, from the chat file at
// `chat` on the video's clock (its sync points, its length): nothing, and 0, when `look` is off
// or there is no chat file. Gives the number of messages placed. Blocks.
[[nodiscard]] Result<std::size_t> write_video_subtitles(const std::filesystem::path& chat,
                                                        const std::filesystem::path& out,
                                                        const RecordingInfo& info,
                                                        const ChatSubtitlesSetting& look);

} // namespace kavre
