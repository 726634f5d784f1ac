/*
 * Runs a closure with counted captures through blocking() and checks that no copy is left alive or
 * destroyed twice.
 */
#include "app/async.hpp"

#include "support/run.hpp"

#include <atomic>
#include <gtest/gtest.h>
#include <memory>
#include <string>

namespace kavre {
namespace {

// Counts how many live copies exist; a copy destroyed twice drives the count below zero.
struct Counted {
    static inline std::atomic<int> alive{0};
    std::string text;
    explicit Counted(std::string t) : text(std::move(t)) { ++alive; }
    Counted(const Counted& o) : text(o.text) { ++alive; }
    // A moved-from object still runs its destructor, so a move has to count up as well for the
    // balance to end at zero.
    Counted(Counted&& o) noexcept : text(std::move(o.text)) { ++alive; }
    ~Counted() { --alive; }
};

TEST(Blocking, DestroysTheFunctionsCapturesExactlyOnce)
{
    Runtime rt(1);
    std::string out;
    test::run_until(rt.executor(), [](std::string& result) -> Task<void> {
        Counted value(std::string(100, 'x'));
        auto owner = std::make_shared<int>(7);
        // The closure holds copies of both, so they're destroyed apart from the coroutine's own
        // locals.
        auto read = [value, owner] { return value.text + std::to_string(*owner); };
        result = co_await blocking(std::move(read));
    }(out));
    EXPECT_EQ(out, std::string(100, 'x') + "7");
    EXPECT_EQ(Counted::alive.load(), 0);
}

} // namespace
} // namespace kavre
