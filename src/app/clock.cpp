/*
 * Provides the system clock and a hand-driven one behind the same interface. A sleeper on the
 * manual clock registers its due time with a mailbox in the shared state, then waits on that
 * mailbox. advance moves both times, takes out the sleepers that are due and sends to their
 * mailboxes. One mutex guards the times and the list, so a sleeper either sees the new time or is
 * found by advance.
 */
#include "app/clock.hpp"

#include <boost/asio/experimental/concurrent_channel.hpp>

#include <algorithm>
#include <mutex>
#include <optional>
#include <vector>

namespace kavre {

namespace {

class RealClock final : public Clock {
public:
    UtcTime now() const override
    {
        return std::chrono::time_point_cast<std::chrono::nanoseconds>(
            std::chrono::system_clock::now());
    }
    std::chrono::steady_clock::time_point steady_now() const override
    {
        return std::chrono::steady_clock::now();
    }
    Task<void> sleep_for(std::chrono::steady_clock::duration d) const override
    {
        return kavre::sleep_for(d);
    }
};

using Mailbox = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

} // namespace

Task<void> Clock::sleep_until(std::chrono::steady_clock::time_point due) const
{
    const auto now = steady_now();
    if (due > now)
        co_await sleep_for(due - now);
}

Clock& real_clock()
{
    static RealClock clock;
    return clock;
}

struct ManualClock::State {
    mutable std::mutex mutex;
    UtcTime wall;
    std::chrono::steady_clock::time_point steady;
    struct Sleeper {
        std::chrono::steady_clock::time_point due;
        std::shared_ptr<Mailbox> box;
    };
    std::vector<Sleeper> sleepers;
};

ManualClock::ManualClock(UtcTime start) : state_(std::make_shared<State>())
{
    state_->wall = start;
    // Starting an hour in lets callers subtract shorter intervals without going below zero.
    state_->steady = std::chrono::steady_clock::time_point{std::chrono::hours{1}};
}

ManualClock::~ManualClock() = default;

UtcTime ManualClock::now() const
{
    std::lock_guard lock(state_->mutex);
    return state_->wall;
}

std::chrono::steady_clock::time_point ManualClock::steady_now() const
{
    std::lock_guard lock(state_->mutex);
    return state_->steady;
}

Task<void> ManualClock::sleep_for(std::chrono::steady_clock::duration d) const
{
    if (d <= std::chrono::steady_clock::duration::zero())
        co_return;
    // The due time is read where the sleeper is registered.
    co_await sleep_until_or_after(std::nullopt, d);
}

Task<void> ManualClock::sleep_until(std::chrono::steady_clock::time_point due) const
{
    co_await sleep_until_or_after(due, std::chrono::steady_clock::duration::zero());
}

// Sleeps until `due`, or for `d` from the time at registration when `due` is nullopt.
Task<void>
ManualClock::sleep_until_or_after(std::optional<std::chrono::steady_clock::time_point> due,
                                  std::chrono::steady_clock::duration d) const
{
    // The task's own reference keeps the state alive while it sleeps, even if the clock is
    // destroyed meanwhile.
    auto state = state_;
    // Room for one message matters: an advance after the lock is released but before the receive
    // starts leaves its wake-up stored instead of losing it.
    auto box = std::make_shared<Mailbox>(co_await asio::this_coro::executor, 1);
    {
        std::lock_guard lock(state->mutex);
        // Read under the same lock as the registration, so no advance can slip in between: at
        // steady time 100 s, a 5 s sleep is due at 105 s.
        const auto until = due ? *due : state->steady + d;
        if (until <= state->steady)
            co_return;
        state->sleepers.push_back({until, box});
    }
    // Takes the sleeper off the list when the wait is cancelled; after a normal wake, advance has
    // already removed it and nothing matches.
    struct Unregister {
        std::shared_ptr<State> state;
        Mailbox* box;
        ~Unregister()
        {
            std::lock_guard lock(state->mutex);
            std::erase_if(state->sleepers, [this](const auto& s) { return s.box.get() == box; });
        }
    } unregister{state, box.get()};
    co_await box->async_receive(asio::use_awaitable);
}

void ManualClock::advance(std::chrono::steady_clock::duration d)
{
    // Declared before `due` so that it is destroyed after it: the mailboxes hold the sleepers'
    // executors, and those copies must be gone first.
    OutsideHandoff handoff;
    std::vector<std::shared_ptr<Mailbox>> due;
    {
        std::lock_guard lock(state_->mutex);
        state_->steady += d;
        state_->wall += std::chrono::duration_cast<std::chrono::nanoseconds>(d);
        std::erase_if(state_->sleepers, [&](auto& s) {
            if (s.due > state_->steady)
                return false;
            due.push_back(std::move(s.box));
            return true;
        });
    }
    // Sent after the lock is released, since a woken task takes the same mutex when it
    // unregisters.
    for (auto& box : due)
        box->try_send(boost::system::error_code{});
}

std::size_t ManualClock::sleepers() const
{
    std::lock_guard lock(state_->mutex);
    return state_->sleepers.size();
}

bool ManualClock::has_sleeper_until(std::chrono::steady_clock::time_point due) const
{
    std::lock_guard lock(state_->mutex);
    return std::any_of(state_->sleepers.begin(), state_->sleepers.end(),
                       [&](const auto& s) { return s.due == due; });
}

} // namespace kavre
