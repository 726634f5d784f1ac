#pragma once
// yt-dlp as the reader of sites the program has no reader for: its command line, its failure
// text, the word lists that turn a failure into Offline or NotFound, the reading of its JSON
// answer into a LiveCheck, and the runs of the two live roads that use it.

#include "app/async.hpp"
#include "app/error.hpp"
#include "platforms/links.hpp"
#include "platforms/live_check.hpp"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavre {

struct ExitStatus;

// The arguments after the program: -J --no-warnings --no-playlist --socket-timeout 15, the
// extras, then "--" and the address, so that an address can never be read as an option.
[[nodiscard]] std::vector<std::string> ytdlp_probe_args(std::string_view address,
                                                        const std::vector<std::string>& extras);

// The message of a failed run: the last line of its error output that holds "ERROR" (whole,
// without a "\r" before the line break), else the whole output trimmed. Invalid UTF-8 is
// replaced.
[[nodiscard]] std::string ytdlp_failure_message(std::string_view error_output);
// The message of a failed run that wrote nothing to its error output: "yt-dlp ended with exit
// code 3", "yt-dlp ended with signal 9 (SIGKILL)".
[[nodiscard]] std::string ytdlp_exit_text(const ExitStatus& status);

// The failure's own words say the stream has ended, hasn't begun or isn't live now.
[[nodiscard]] bool is_offline_text(std::string_view text);
// The failure's own words say the thing doesn't exist ("404", "not found", "unavailable", ...).
[[nodiscard]] bool is_not_found_text(std::string_view text);

// A failed run on a live road: Offline with `offline_name` for the offline words, NotFound for
// the not-found words (offline words win; marked as an unsupported link for yt-dlp's
// "Unsupported URL"), else a new error with the failure's full text.
[[nodiscard]] Result<LiveCheck> ytdlp_failure_status(const AppError& failure,
                                                     std::string offline_name);

// The other-site road: Live with the HLS address (manifest_url holding ".m3u8", or url when the
// protocol holds "m3u8", an absolute http(s) address in either case). When is_live isn't true or
// no such address is given it fails with a sentence for the user (ErrorKind::Sentence) that
// names the link's host.
[[nodiscard]] Result<LiveCheck> generic_status_from_answer(std::string_view answer,
                                                           const ChannelRef& link);
// The YouTube road: Live when live_status is "is_live", else Offline.
[[nodiscard]] LiveCheck youtube_status_from_answer(std::string_view answer, std::string_view login);
// The answer's top-level "channel_url" when it is a string.
[[nodiscard]] std::optional<std::string> ytdlp_channel_url(std::string_view answer);

// Runs yt-dlp on one address (KAVRE_YTDLP when set, read on every run, else the tools folder's
// "yt-dlp") and gives the JSON text it printed. Fails with "yt-dlp took too long" after `limit`
// (the child's group is ended), with the start failure, with the JSON parser's message, or, for a
// non-zero exit, with yt-dlp's own ERROR line (ytdlp_failure_message), or ytdlp_exit_text when it
// said nothing.
[[nodiscard]] Task<Result<std::string>>
run_ytdlp_probe(std::filesystem::path tools_folder, std::string address,
                std::vector<std::string> extras,
                std::chrono::steady_clock::duration limit = std::chrono::seconds{60});

// yt-dlp on a link of another site: Live with its HLS address, or Offline (named by the link's
// host) / NotFound from the failure's words.
[[nodiscard]] Task<Result<LiveCheck>> generic_live_status(std::filesystem::path tools_folder,
                                                          ChannelRef link);
// yt-dlp on the YouTube page the probe couldn't read.
[[nodiscard]] Task<Result<LiveCheck>> youtube_ytdlp_status(std::filesystem::path tools_folder,
                                                           std::string page_url, ChannelRef link);

} // namespace kavre
