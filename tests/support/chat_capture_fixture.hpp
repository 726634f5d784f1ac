#pragma once
// What a chat connection test needs around one connection: a run time, a chat file with its
// sink, a manual clock and a site health book of the test's own, the test's own log; tasks whose
// result the test thread waits for, and the proxy variables cleared for every chat-socket test.

#include "app/async.hpp"
#include "app/clock.hpp"
#include "chat/chat_file.hpp"
#include "chat/chat_reader.hpp"
#include "chat/chat_sink.hpp"
#include "chat/reconnect.hpp"
#include "platforms/health.hpp"
#include "support/log_to_temp.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <variant>
#include <vector>

namespace kavre::test {

// The four proxy variables cleared for one test (a test sets its own after).
struct NoProxyEnv {
    ScopedEnv a{"HTTPS_PROXY", std::nullopt};
    ScopedEnv b{"https_proxy", std::nullopt};
    ScopedEnv c{"ALL_PROXY", std::nullopt};
    ScopedEnv d{"all_proxy", std::nullopt};
};

// Starts `task` on a strand of `ex`; the future gets its result.
template <class T> std::future<T> start_task(const Executor& ex, Task<T> task)
{
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    spawn_detached(ex, "test task",
                   [](Task<T> t, std::shared_ptr<std::promise<T>> p) -> Task<void> {
                       if constexpr (std::is_void_v<T>) {
                           co_await std::move(t);
                           p->set_value();
                       } else {
                           p->set_value(co_await std::move(t));
                       }
                   }(std::move(task), promise));
    return future;
}

// Waits for a task's result; fails the test when it takes longer than `limit`.
template <class T>
std::optional<T> result_within(std::future<T>& future,
                               std::chrono::milliseconds limit = std::chrono::seconds(20))
{
    if (future.wait_for(limit) != std::future_status::ready) {
        ADD_FAILURE() << "the task didn't end in time";
        return std::nullopt;
    }
    return future.get();
}

// Polls `done` on the test thread (the work happens on the run time) until it holds.
template <class F>
bool eventually(F done, std::chrono::milliseconds limit = std::chrono::seconds(10))
{
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Advances the clock once a task sleeps on it: a task that reads the time and then sleeps for
// the rest of an interval must not read it before the jump and sleep after it.
inline void advance_when_asleep(ManualClock& clock, std::chrono::steady_clock::duration d)
{
    EXPECT_TRUE(eventually([&] { return clock.sleepers() > 0; }));
    clock.advance(d);
}

// Waits until a task sleeps on `clock` until exactly `due`: a connection that waits for its
// ticker's next time has done all it had to do before it, so an advance can't overtake it.
inline bool asleep_until(const ManualClock& clock, std::chrono::steady_clock::time_point due)
{
    return eventually([&] { return clock.has_sleeper_until(due); });
}

// One capture's chat file, status, stop signal and health book on a manual clock, and a run
// time for its connection.
class CaptureFixture {
public:
    explicit CaptureFixture(Platform platform) : platform_(platform)
    {
        chat::Header header;
        header.platform = std::string(platform_key(platform));
        header.channel = "chan";
        header.recording_id = "r1";
        // The real clock times the flushes: the file may be closed on the blocking pool after
        // this fixture has gone.
        auto file = open_chat_file(path(), header);
        if (!file)
            ADD_FAILURE() << file.error().full_text();
        else
            file_ = std::make_shared<SharedChatFile>(std::move(file).value());
    }
    ~CaptureFixture()
    {
        stop_.set();
        file_.reset();
        runtime.stop();
    }
    CaptureFixture(const CaptureFixture&) = delete;
    CaptureFixture& operator=(const CaptureFixture&) = delete;

    [[nodiscard]] ChatSink sink() const
    {
        ChatSink s;
        s.stop = stop_.signal();
        s.chat_file = file_;
        s.status = status;
        s.platform = platform_;
        s.health = &health_;
        s.clock = &clock;
        return s;
    }
    [[nodiscard]] ChatLoopSetup loop_setup(std::string label) const
    {
        ChatLoopSetup setup;
        setup.platform = platform_;
        setup.label = std::move(label);
        setup.chat_file = file_;
        setup.status = status;
        setup.stop = stop_.signal();
        setup.health = &health_;
        setup.clock = &clock;
        return setup;
    }
    // Asks the connection to stop.
    void stop() const { stop_.set(); }

    // Starts `task` on the fixture's run time.
    template <class T> std::future<T> start(Task<T> task)
    {
        return start_task(runtime.executor(), std::move(task));
    }
    // Waits until the clock has `count` sleepers (a connection waiting on its clock).
    [[nodiscard]] bool sleepers(std::size_t count) const
    {
        return eventually([&] { return clock.sleepers() == count; });
    }

    [[nodiscard]] std::filesystem::path path() const { return dir_ / "rec.chat.jsonl"; }
    // The lines the connection wrote, after the file's header; fails the test on bad lines.
    [[nodiscard]] std::vector<ChatLine> lines() const
    {
        auto read = read_chat_file(path());
        if (!read) {
            ADD_FAILURE() << read.error().full_text();
            return {};
        }
        EXPECT_EQ(read->bad_lines, 0u);
        std::vector<ChatLine> out;
        for (auto& line : read->lines)
            if (chat_line_kind(line) != ChatLineKind::Header)
                out.push_back(std::move(line));
        return out;
    }
    template <class T> [[nodiscard]] std::vector<T> lines_of() const
    {
        std::vector<T> out;
        for (auto& line : lines())
            if (auto* v = std::get_if<T>(&line))
                out.push_back(std::move(*v));
        return out;
    }
    // The kinds of those lines, joined by ",": "connected,msg,msg,disconnected".
    [[nodiscard]] std::string kinds() const
    {
        std::string out;
        for (const auto& line : lines()) {
            if (!out.empty())
                out += ",";
            out += chat_line_tag(chat_line_kind(line));
        }
        return out;
    }

    LogToTemp log;
    ManualClock clock;
    std::shared_ptr<ChatStatus> status = std::make_shared<ChatStatus>();
    Runtime runtime{2};

private:
    TempDir dir_;
    Platform platform_;
    SignalSender stop_;
    mutable SiteHealthBook health_{dir_ / "site-status.json", clock};
    std::shared_ptr<SharedChatFile> file_;
};

// An attempt's end in words: "stopped", "unavailable: REASON" or "error: FULL TEXT".
inline std::string end_text(const Result<ConnectionEnd>& end)
{
    if (!end)
        return "error: " + end.error().full_text();
    switch (end->kind) {
    case ConnectionEnd::Kind::Stopped:
        return "stopped";
    case ConnectionEnd::Kind::ReconnectRequested:
        return "reconnect";
    case ConnectionEnd::Kind::Unavailable:
        return "unavailable: " + end->reason;
    }
    return "";
}

// The Msg lines' ids, in order.
inline std::vector<std::string> message_ids(const std::vector<ChatLine>& lines)
{
    std::vector<std::string> ids;
    for (const auto& line : lines)
        if (const auto* m = std::get_if<chat::Message>(&line))
            ids.push_back(m->id);
    return ids;
}

} // namespace kavre::test
