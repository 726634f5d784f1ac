/*
 * Builds the set of outside functions a recording runs with: whatever the caller supplied is kept,
 * and each empty member gets its real counterpart. drive_recording calls this once, before the
 * loop starts, so the loop can call the members without testing them.
 */
#include "recorder/recorder_seams.hpp"

#include "app/files.hpp"
#include "chat/chat_capture.hpp"
#include "platforms/health.hpp"
#include "platforms/probe.hpp"
#include "recorder/keep_awake.hpp"
#include "tools/tool_paths.hpp"

namespace kavre {

namespace fs = std::filesystem;

RecorderSeams resolve_seams(const RecorderSeams* given, const fs::path& tools)
{
    // Works on a copy, so the caller's set stays as it was; null counts as a set with everything
    // empty.
    RecorderSeams s = given ? *given : RecorderSeams{};
    if (!s.clock)
        s.clock = &real_clock();
    if (!s.attempt)
        s.attempt = [](std::string part, RecordingContext ctx, std::optional<LastChunk> last,
                       std::uint32_t n) {
            return run_capture_attempt(std::move(part), std::move(ctx), std::move(last), n);
        };
    // The tools folder is captured by value because the function outlives this call's reference.
    if (!s.live_check)
        s.live_check = [tools](HttpClient client, ChannelRef channel) {
            return check_live_politely(tools, std::move(client), std::move(channel));
        };
    if (!s.chat_switch)
        s.chat_switch = [](fs::path chat, std::shared_ptr<ChatControl> slot, RecordingInfo info,
                           ChatTarget target, bool on) {
            return switch_chat_capture(std::move(chat), std::move(slot), std::move(info),
                                       std::move(target), on);
        };
    if (!s.video_failure)
        s.video_failure = [](Platform site, std::string_view text) {
            record_site_failure(site, CheckKind::video, text);
        };
    // Like the clock, a plain pointer that isn't owned here, so a supplied keeper must outlive the
    // recording.
    if (!s.keeper)
        s.keeper = &keep_awake();
    if (!s.finish)
        s.finish = [](FinishRequest request) { return finish_recording(std::move(request)); };
    if (!s.tools_ready)
        s.tools_ready = [](const fs::path& t) { return tools_status(t).ready; };
    if (!s.free_space)
        s.free_space = [](const fs::path& p) { return free_disk_space(p); };
    return s;
}

} // namespace kavre
