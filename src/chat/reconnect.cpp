// The reconnect loop: attempts, Disconnected lines, notices, site health and back-off.
#include "chat/reconnect.hpp"

#include "app/log.hpp"
#include "platforms/health.hpp"
#include "platforms/polite.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <array>
#include <exception>
#include <fmt/format.h>
#include <optional>

namespace kavre {

namespace {

using std::chrono::seconds;

constexpr std::array<seconds, 5> kNormalWaits = {seconds(1), seconds(2), seconds(4), seconds(8),
                                                 seconds(15)};
constexpr std::array<seconds, 4> kSlowDownWaits = {seconds(60), seconds(120), seconds(300),
                                                   seconds(600)};
// After the notice, a network failure waits this long.
constexpr seconds kNetworkWait{60};
// A connected attempt that lasted longer than this resets the normal table.
constexpr seconds kLongAttempt{60};
// A reconnect request this soon after the attempt began counts as quick; two quick ones in a
// row wait like a failure, so a server that answers every connection with a reconnect request
// doesn't make the loop spin.
constexpr seconds kQuickReconnect{5};

struct LoopState {
    std::size_t attempt_index = 0;
    std::size_t failures_without_connecting = 0;
    std::size_t slow_down_index = 0;
    bool notice_given = false;
    bool disconnect_written = false;
    bool last_was_quick_reconnect = false;
};

seconds normal_wait(LoopState& s)
{
    const seconds wait = kNormalWaits[std::min(s.attempt_index, kNormalWaits.size() - 1)];
    ++s.attempt_index;
    return wait;
}

void write_disconnected(const ChatLoopSetup& setup, const Clock& clock, std::string reason)
{
    // A failure of this write is ignored: the loop has nothing better to do with it.
    (void)setup.chat_file->write_line(ChatLine{chat::Disconnected{clock.now(), std::move(reason)}});
}

// Steps after an attempt that failed: log, health, notice, and the wait before the next one.
seconds after_failure(const ChatLoopSetup& setup, const Clock& clock, SiteHealthBook& health,
                      LoopState& s, const std::string& reason, bool connected,
                      std::chrono::steady_clock::time_point started)
{
    log_warn("chat {}: {}; reconnecting", setup.label, reason);
    health.record_failure(setup.platform, CheckKind::chat, reason);

    if (connected) {
        if (clock.steady_now() - started > kLongAttempt)
            s.attempt_index = 0;
    } else {
        ++s.failures_without_connecting;
    }

    if (s.failures_without_connecting >= 3 && !s.notice_given) {
        s.notice_given = true;
        std::string notice = fmt::format("Chat isn't available for {} right now.",
                                         platform_display_name(setup.platform));
        log_warn("chat {}: {} ({})", setup.label, notice, reason);
        setup.status->set_notice(std::move(notice));
        if (!s.disconnect_written) {
            s.disconnect_written = true;
            write_disconnected(setup, clock, fmt::format("chat unavailable: {}", reason));
        }
    }

    if (classify_failure_text(reason) == RequestOutcome::Blocked) {
        const seconds wait = kSlowDownWaits[std::min(s.slow_down_index, kSlowDownWaits.size() - 1)];
        ++s.slow_down_index;
        ++s.attempt_index;
        return wait;
    }
    if (s.notice_given && classify_network_error(reason)) {
        ++s.attempt_index;
        return kNetworkWait;
    }
    return normal_wait(s);
}

} // namespace

std::string connection_end_reason(const Result<ConnectionEnd>& outcome)
{
    if (!outcome)
        return outcome.error().full_text();
    switch (outcome->kind) {
    case ConnectionEnd::Kind::Stopped:
        return "stopped";
    case ConnectionEnd::Kind::ReconnectRequested:
        return "server asked us to reconnect";
    case ConnectionEnd::Kind::Unavailable:
        break;
    }
    return outcome->reason;
}

Task<void> run_chat_reconnect_loop(ChatLoopSetup setup, ChatConnection connection)
{
    using namespace asio::experimental::awaitable_operators;
    const Clock& clock = setup.clock ? *setup.clock : real_clock();
    SiteHealthBook& health = setup.health ? *setup.health : site_health();
    LoopState s;

    while (!setup.stop.is_set()) {
        ChatSink sink;
        sink.stop = setup.stop;
        sink.chat_file = setup.chat_file;
        sink.status = setup.status;
        sink.platform = setup.platform;
        sink.health = &health;
        sink.clock = &clock;
        const auto connected_flag = sink.connected;
        const auto started = clock.steady_now();

        // An exception that escapes the connection becomes its failure.
        std::optional<Result<ConnectionEnd>> ended;
        std::string escaped;
        try {
            Task<Result<ConnectionEnd>> attempt = connection(std::move(sink));
            ended.emplace(co_await std::move(attempt));
        } catch (const std::exception& e) {
            escaped = e.what();
        } catch (...) {
            escaped = "unknown exception";
        }
        Result<ConnectionEnd> outcome =
            ended ? std::move(*ended)
                  : Result<ConnectionEnd>(
                        box_formatted_error(fmt::format("chat connection failed: {}", escaped)));

        setup.status->connected.store(false);
        std::string reason = connection_end_reason(outcome);
        const bool connected = connected_flag->load();
        if (connected) {
            s.failures_without_connecting = 0;
            s.slow_down_index = 0;
            s.notice_given = false;
            s.disconnect_written = true;
            write_disconnected(setup, clock, reason);
        }

        seconds delay{0};
        if (outcome) {
            switch (outcome->kind) {
            case ConnectionEnd::Kind::ReconnectRequested: {
                const bool quick = clock.steady_now() - started < kQuickReconnect;
                const bool wait = quick && s.last_was_quick_reconnect;
                s.last_was_quick_reconnect = quick;
                if (!wait)
                    continue; // at once, nothing counted or logged
                delay = normal_wait(s);
                break;
            }
            case ConnectionEnd::Kind::Stopped:
                co_return;
            case ConnectionEnd::Kind::Unavailable:
                log_warn("chat {}: {}; giving up", setup.label, reason);
                if (!s.notice_given && !s.disconnect_written)
                    write_disconnected(setup, clock, fmt::format("chat unavailable: {}", reason));
                setup.status->set_notice(fmt::format("No chat for this stream ({}).", reason));
                co_return;
            }
        } else {
            s.last_was_quick_reconnect = false;
            delay = after_failure(setup, clock, health, s, reason, connected, started);
        }
        // The wait ends early when the stop signal is set (or its sender dropped).
        if (!setup.stop.is_set())
            co_await (clock.sleep_for(delay) || setup.stop.wait());
    }
}

} // namespace kavre
