#pragma once
// What a connector test needs around one chat connection: a run time, a chat file with its
// sink, a manual clock, a site health book of its own and the test's own log, plus helpers to
// run a connection in the background and to read the chat file back.

#include "app/async.hpp"
#include "app/clock.hpp"
#include "chat/chat_file.hpp"
#include "chat/chat_reader.hpp"
#include "chat/chat_sink.hpp"
#include "chat/reconnect.hpp"
#include "platforms/health.hpp"
#include "support/log_to_temp.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kavre::test {

// Sets an environment variable for the life of the value.
class ScopedEnv {
public:
    ScopedEnv(std::string name, const std::string& value) : name_(std::move(name))
    {
        if (const char* old = std::getenv(name_.c_str()))
            old_ = old;
        ::setenv(name_.c_str(), value.c_str(), 1);
    }
    ~ScopedEnv()
    {
        if (old_)
            ::setenv(name_.c_str(), old_->c_str(), 1);
        else
            ::unsetenv(name_.c_str());
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

// Polls `done` every 2 ms until it holds; false after `limit`.
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(10))
{
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

class CaptureFixture {
public:
    explicit CaptureFixture(Platform platform) : platform_(platform)
    {
        chat::Header header;
        header.platform = std::string(platform_key(platform));
        header.channel = "channel";
        header.recording_id = "rec";
        auto file = open_chat_file(path(), std::move(header), clock);
        EXPECT_TRUE(file.ok());
        chat_file = std::make_shared<SharedChatFile>(std::move(*file));
    }
    ~CaptureFixture()
    {
        stop.set();
        runtime.stop();
    }

    [[nodiscard]] std::filesystem::path path() const { return dir_ / "rec.chat.jsonl"; }

    [[nodiscard]] ChatSink sink()
    {
        ChatSink s;
        s.stop = stop.signal();
        s.chat_file = chat_file;
        s.status = status;
        s.platform = platform_;
        s.health = &health_;
        s.clock = &clock;
        return s;
    }

    [[nodiscard]] ChatLoopSetup loop_setup(std::string label)
    {
        ChatLoopSetup setup;
        setup.platform = platform_;
        setup.label = std::move(label);
        setup.chat_file = chat_file;
        setup.status = status;
        setup.stop = stop.signal();
        setup.health = &health_;
        setup.clock = &clock;
        return setup;
    }

    // Starts `task` on its own strand; the future holds its result.
    template <class T> std::future<T> start(Task<T> task)
    {
        auto promise = std::make_shared<std::promise<T>>();
        auto future = promise->get_future();
        auto run = [](Task<T> t, std::shared_ptr<std::promise<T>> p) -> Task<void> {
            p->set_value(co_await std::move(t));
        };
        asio::co_spawn(asio::make_strand(runtime.executor()), run(std::move(task), promise),
                       [promise](std::exception_ptr e) {
                           if (e)
                               promise->set_exception(e);
                       });
        return future;
    }
    std::future<void> start(Task<void> task)
    {
        auto promise = std::make_shared<std::promise<void>>();
        auto future = promise->get_future();
        asio::co_spawn(asio::make_strand(runtime.executor()), std::move(task),
                       [promise](std::exception_ptr e) {
                           if (e)
                               promise->set_exception(e);
                           else
                               promise->set_value();
                       });
        return future;
    }

    // The lines of the chat file after its header; every line must read.
    [[nodiscard]] std::vector<ChatLine> lines() const
    {
        auto read = read_chat_file(path());
        EXPECT_TRUE(read.ok());
        if (!read.ok())
            return {};
        EXPECT_EQ(read->bad_lines, 0u);
        std::vector<ChatLine> out;
        for (auto& line : read->lines)
            if (chat_line_kind(line) != ChatLineKind::Header)
                out.push_back(std::move(line));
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

    // Waits until the clock has `count` sleepers (a connection waiting on its clock).
    [[nodiscard]] bool sleepers(std::size_t count)
    {
        return eventually([&] { return clock.sleepers() == count; });
    }

    LogToTemp log;
    TempDir dir_;
    ManualClock clock;
    SiteHealthBook health_{dir_ / "site-status.json", clock};
    Runtime runtime{2};
    SignalSender stop;
    std::shared_ptr<ChatStatus> status = std::make_shared<ChatStatus>();
    std::shared_ptr<SharedChatFile> chat_file;

private:
    Platform platform_;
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
