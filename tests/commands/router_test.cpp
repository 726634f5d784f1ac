/*
 * Sends commands by name through a Router and checks the exact answer text, which the page may
 * show as it stands. The fixture registers small handlers, both plain ones that answer at once and
 * a coroutine, and call() turns the callback's result into "ok:" or "err:" text. Handlers read
 * their own arguments, so argument errors come from the first read that fails.
 */
#include "commands/router.hpp"

#include "support/run.hpp"

#include <gtest/gtest.h>
#include <mutex>
#include <thread>

namespace kavre {
namespace {

// Dispatches one call and waits for its one answer.
class RouterTest : public ::testing::Test {
protected:
    RouterTest()
    {
        // id is read before keep, so when both are bad the error names id.
        router_.add("set_keep", [](const CallArgs& a) -> Answer {
            auto id = a.text("id");
            if (!id)
                return std::move(id).error();
            auto keep = a.boolean("keep");
            if (!keep)
                return std::move(keep).error();
            return std::string(*keep ? "true" : "false");
        });
        router_.add("where", [this](const CallArgs&) -> Answer {
            return std::string(std::this_thread::get_id() == caller_ ? "\"caller\"" : "\"other\"");
        });
        router_.add("fails", [](const CallArgs&) -> Answer {
            return box_error_with_formatted_context("couldn't do it", box_text_error("disk full"));
        });
        // The router has to turn an exception into an answer; otherwise the caller would wait for
        // one that never comes.
        router_.add("throws", [](const CallArgs&) -> Answer { throw std::runtime_error("boom"); });
        router_.add("quality", [](const CallArgs& a) -> Answer {
            auto q = a.optional<std::string>("quality", [](json::Reader& r) { return r.string(); });
            if (!q)
                return std::move(q).error();
            return std::string(q->has_value() ? "\"given\"" : "\"default\"");
        });
        // The arguments are taken by value because they are read after the sleep, when only the
        // coroutine's own frame is sure to hold them.
        router_.add_task("slow", [](CallArgs a) -> Task<Answer> {
            co_await sleep_for(std::chrono::milliseconds(1));
            auto n = a.required<std::uint64_t>("n", [](json::Reader& r) { return r.uint(); });
            if (!n)
                co_return std::move(n).error();
            co_return std::to_string(*n + 1);
        });
    }

    // "ok:<json>" or "err:<text>".
    std::string call(std::string name, std::string args)
    {
        struct Slot {
            std::mutex mutex;
            std::string out;
            Signal done;
        };
        // Shared with the callback, which runs on another thread and may still be inside
        // done.set() when this function returns. Its inner block frees the mutex before the
        // signal, so the woken caller needn't wait for it.
        auto slot = std::make_shared<Slot>();
        router_.dispatch(std::move(name), std::move(args), [slot](Answer a) {
            {
                std::lock_guard lock(slot->mutex);
                slot->out = a ? "ok:" + *a : "err:" + a.error().full_text();
            }
            slot->done.set();
        });
        test::run_until(rt_.executor(), slot->done.wait());
        std::lock_guard lock(slot->mutex);
        return slot->out;
    }

    // Both runtimes are declared before the router, which takes their executors when it is built
    // and is destroyed before them.
    Runtime rt_{2};
    Runtime commands_{1};
    Router router_{commands_.executor(), rt_.executor()};
    std::thread::id caller_ = std::this_thread::get_id();
};

TEST_F(RouterTest, RejectionTextsAreExact)
{
    struct Case {
        std::string name, args, answer;
    };
    // Names must match exactly, including case and a trailing space, while a key no handler reads,
    // such as other, is ignored. Error positions count from the start of the value, not of the
    // whole object, hence column 1 for keep. An optional key that is null counts as absent.
    const Case kCases[] = {
        {"nope", "{}", "err:Command nope not found"},
        {"Set_keep", "{}", "err:Command Set_keep not found"},
        {"set_keep ", "{}", "err:Command set_keep  not found"},
        {"set_keep", R"({"id": "x"})",
         "err:invalid args `keep` for command `set_keep`: command set_keep missing required key "
         "keep"},
        {"set_keep", R"({"id": "x", "keep": "yes"})",
         "err:invalid args `keep` for command `set_keep`: invalid type: string, expected a "
         "boolean at line 1 column 1"},
        {"set_keep", R"({"id": 5, "keep": true})",
         "err:invalid args `id` for command `set_keep`: invalid type: number, expected a string "
         "at line 1 column 1"},
        {"set_keep", R"({"id": "x", "keep": true, "other": [1]})", "ok:true"},
        {"fails", "{}", "err:couldn't do it: disk full"},
        {"throws", "{}", "err:command throws failed: boom"},
        {"slow", R"({"n": 41})", "ok:42"},
        {"slow", R"({"n": -1})",
         "err:invalid args `n` for command `slow`: invalid value: integer `-1`, expected u64 at "
         "line 1 column 1"},
        {"quality", "{}", "ok:\"default\""},
        {"quality", R"({"quality": null})", "ok:\"default\""},
        {"quality", R"({"quality": "720p"})", "ok:\"given\""},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name + " " + c.args);
        EXPECT_EQ(call(c.name, c.args), c.answer);
    }
}

TEST_F(RouterTest, AtOnceCommandsRunOffTheCallingThread)
{
    EXPECT_EQ(call("where", "{}"), "ok:\"other\"");
}

// The array gets past dispatch and fails only when the handler asks for its first key, so the
// error names id.
TEST_F(RouterTest, ArgumentsThatAreNotAnObjectRejectTheFirstKeyRead)
{
    const std::string answer = call("set_keep", "[1]");
    EXPECT_TRUE(answer.starts_with("err:invalid args `id` for command `set_keep`: ")) << answer;
}

} // namespace
} // namespace kavre
