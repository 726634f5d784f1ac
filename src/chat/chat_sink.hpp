#pragma once
// The writer context of one chat connection attempt. A connection writes every line through
// emit_chat_line and reports the site's acceptance through mark_chat_connected; it never touches
// the file or the capture's status itself.
//
// Locks: the chat file lock and the status's notice lock are never held together, and site
// health is recorded with neither held.

#include "app/async.hpp"
#include "app/clock.hpp"
#include "chat/chat_file.hpp"
#include "chat/chat_line.hpp"
#include "chat/chat_status.hpp"
#include "platforms/live_check.hpp"

#include <atomic>
#include <memory>
#include <string_view>

namespace kavre {

class SiteHealthBook;

// Built by the reconnect loop for each attempt; copies share everything.
struct ChatSink {
    Signal stop; // the capture's stop signal: set when chat is switched off
    std::shared_ptr<SharedChatFile> chat_file;
    std::shared_ptr<ChatStatus> status;
    // This attempt's own flag, false at the start; set by mark_chat_connected.
    std::shared_ptr<std::atomic<bool>> connected = std::make_shared<std::atomic<bool>>(false);
    Platform platform = Platform::Other; // whose chat health is recorded
    SiteHealthBook* health = nullptr;    // null: the process-wide book
    const Clock* clock = nullptr;        // null: the real clock

    [[nodiscard]] const Clock& time_source() const { return clock ? *clock : real_clock(); }
    [[nodiscard]] SiteHealthBook& health_book() const;
};

// Counts a Msg line in the status and records a chat success for the site (before the write, so
// a lost line still counts: finishing recounts the file), then appends the line under the chat
// file lock. While writes fail the status notice is "Couldn't save chat: {error}" and the
// failure is logged at the start of the spell and then at most once a minute with the lines
// lost; the next good write clears that notice. Any thread; never waits.
void emit_chat_line(const ChatSink& sink, const ChatLine& line);

// Once per attempt (later calls do nothing): sets the status connected, clears its notice,
// records a chat success, writes a Connected line (a failure is ignored) and logs
// "chat {description}: connected". `description` is the connection label or a longer text of
// the connection's own. Any thread; never waits.
void mark_chat_connected(const ChatSink& sink, std::string_view description);

} // namespace kavre
