#pragma once
// A command sent through the router from a test thread, as the page sends it, and its answer
// as text: the JSON, or "err:" and the refusal.

#include "commands/router.hpp"
#include "support/run.hpp"

#include <memory>
#include <mutex>
#include <string>

namespace kavre::test {

struct AnswerSlot {
    std::mutex mutex;
    std::string out;
    Signal done;

    std::string text()
    {
        std::lock_guard lock(mutex);
        return out;
    }
};

inline std::shared_ptr<AnswerSlot> dispatch_command(const Router& router, std::string name,
                                                    std::string args, bool bridge = false)
{
    auto slot = std::make_shared<AnswerSlot>();
    auto reply = [slot](Answer a) {
        {
            std::lock_guard lock(slot->mutex);
            slot->out = a ? *a : "err:" + a.error().full_text();
        }
        slot->done.set();
    };
    if (bridge)
        router.dispatch_bridge(std::move(name), std::move(args), std::move(reply));
    else
        router.dispatch(std::move(name), std::move(args), std::move(reply));
    return slot;
}

// Waits for the answer on `ex` with a deadline; the test fails when it doesn't come.
inline std::string await_answer(const Executor& ex, const std::shared_ptr<AnswerSlot>& slot,
                                std::chrono::milliseconds limit = std::chrono::seconds(60))
{
    run_until(ex, slot->done.wait(), limit);
    return slot->text();
}

inline std::string call_command(const Router& router, const Executor& ex, std::string name,
                                std::string args, bool bridge = false,
                                std::chrono::milliseconds limit = std::chrono::seconds(60))
{
    return await_answer(ex, dispatch_command(router, std::move(name), std::move(args), bridge),
                        limit);
}

} // namespace kavre::test
