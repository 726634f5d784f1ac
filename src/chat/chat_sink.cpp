// emit_chat_line and mark_chat_connected: the two ways a connection touches the file and status.
#include "chat/chat_sink.hpp"

#include "app/log.hpp"
#include "platforms/health.hpp"

#include <fmt/format.h>

namespace kavre {

namespace {

// While writes keep failing, the log hears of it at most this often.
constexpr auto kReportEvery = std::chrono::minutes(1);

} // namespace

SiteHealthBook& ChatSink::health_book() const
{
    return health ? *health : site_health();
}

void emit_chat_line(const ChatSink& sink, const ChatLine& line)
{
    // Counted before the write: the count and the health record say the chat works, and
    // finishing recounts the file anyway.
    if (chat_line_kind(line) == ChatLineKind::Msg) {
        // A split's hand-over leaves out a message the other recording of the split has.
        const auto& message = std::get<chat::Message>(line);
        if (!sink.status->keeps_message(message.ts, message.id))
            return;
        sink.status->messages.fetch_add(1, std::memory_order_relaxed);
        sink.health_book().record_ok(sink.platform, CheckKind::chat);
    }

    SharedChatFile& file = *sink.chat_file;
    Status written;
    bool report = false;
    std::uint64_t lost = 0;
    std::optional<std::string> cleared_notice;
    std::optional<std::string> failure_text;
    {
        std::lock_guard guard(file.lock_);
        written = write_chat_line(file.file_, line);
        if (!written) {
            const auto now = sink.time_source().steady_now();
            ++file.lost_since_report_;
            failure_text = written.error().full_text();
            if (!file.failing_ || !file.last_report_ || now - *file.last_report_ >= kReportEvery) {
                report = true;
                lost = std::exchange(file.lost_since_report_, 0);
                file.last_report_ = now;
            }
            file.failing_ = true;
            file.save_notice_ = fmt::format("Couldn't save chat: {}", *failure_text);
        } else if (file.failing_) {
            file.failing_ = false;
            lost = std::exchange(file.lost_since_report_, 0);
            cleared_notice = std::exchange(file.save_notice_, std::nullopt);
            report = true;
        }
    }

    if (failure_text) {
        sink.status->set_notice(fmt::format("Couldn't save chat: {}", *failure_text));
        if (report && lost <= 1)
            log_error("chat: couldn't write to the chat file: {}", *failure_text);
        else if (report)
            log_error("chat: couldn't write to the chat file: {} ({} lines lost in the last "
                      "minute)",
                      *failure_text, lost);
        return;
    }
    if (report) {
        if (cleared_notice)
            sink.status->clear_notice_if(*cleared_notice);
        if (lost > 0)
            log_info("chat: writing to the chat file again (lines lost since the last report: {})",
                     lost);
        else
            log_info("chat: writing to the chat file again");
    }
}

void mark_chat_connected(const ChatSink& sink, std::string_view description)
{
    if (sink.connected->exchange(true))
        return;
    sink.status->connected.store(true);
    sink.status->clear_notice();
    sink.health_book().record_ok(sink.platform, CheckKind::chat);
    (void)sink.chat_file->write_line(ChatLine{chat::Connected{sink.time_source().now()}});
    log_info("chat {}: connected", description);
}

} // namespace kavre
