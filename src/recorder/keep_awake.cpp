/*
 * Counts holders and, while there are some, keeps one detached thread that owns the sleep
 * inhibitor. The first acquire starts the thread; the last release sets its stop flag and forgets
 * it, and the thread then lets go by itself. As a new keeper may start while an old one is still
 * ending, a separate count of living threads tells wait_for_keepers and the destructor when the
 * old ones are gone.
 */
#include "recorder/keep_awake.hpp"

#include "app/log.hpp"

#include <thread>

namespace kavre {

// The one-way channel to a keeper thread: set `stop` to end it.
struct KeepAwake::Keeper {
    std::mutex mutex;
    std::condition_variable wake;
    bool stop = false;
};

// Shared with each thread's token, so the mutex outlives the KeepAwake if the last thread is still
// unlocking it when the destructor returns.
struct KeepAwake::Threads {
    std::mutex mutex;
    std::condition_variable ended;
    std::uint32_t running = 0;
};

KeepAwake::KeepAwake(InhibitFn inhibit)
    : inhibit_(std::move(inhibit)), threads_(std::make_shared<Threads>())
{
}

KeepAwake::~KeepAwake()
{
    {
        std::lock_guard lock(mutex_);
        if (keeper_) {
            std::lock_guard k(keeper_->mutex);
            keeper_->stop = true;
            keeper_->wake.notify_all();
        }
        keeper_.reset();
    }
    // Called with mutex_ free, because wait_for_keepers locks it again. keeper_ is null by now, so
    // it waits for a count of 0.
    wait_for_keepers();
}

void KeepAwake::keep_awake_while(std::shared_ptr<Keeper> keeper, InhibitFn inhibit,
                                 std::shared_ptr<void> alive)
{
    os::InhibitOutcome held = inhibit();
    if (held.hold)
        log_info("sleep prevention on ({})", held.via);
    else
        log_warn("sleep prevention unavailable: {}", held.failure);
    {
        std::unique_lock lock(keeper->mutex);
        // The flag is tested before sleeping, so a stop sent while inhibit() was still running is
        // not missed.
        keeper->wake.wait(lock, [&] { return keeper->stop; });
    }
    held.hold.reset();
    (void)alive;
}

void KeepAwake::acquire()
{
    std::lock_guard lock(mutex_);
    ++holders_;
    // After a failed thread start, a second holder doesn't try again; the count must first fall to
    // 0.
    if (holders_ != 1 || keeper_)
        return;
    auto keeper = std::make_shared<Keeper>();
    // Counts the thread until its last step; the end of this token wakes the waiters.
    {
        std::lock_guard t(threads_->mutex);
        ++threads_->running;
    }
    // A shared_ptr made from null with a deleter still runs that deleter, so the count also drops
    // when the thread can't be started.
    std::shared_ptr<void> alive(nullptr, [threads = threads_](void*) {
        std::lock_guard t(threads->mutex);
        --threads->running;
        threads->ended.notify_all();
    });
    try {
        std::thread(keep_awake_while, keeper, inhibit_, std::move(alive)).detach();
        keeper_ = std::move(keeper);
    } catch (const std::system_error& e) {
        log_warn("sleep prevention unavailable: can't start its thread: {}", e.what());
    }
}

void KeepAwake::release()
{
    std::lock_guard lock(mutex_);
    const std::uint32_t before = holders_;
    if (holders_ > 0)
        --holders_;
    if (before > 1 || !keeper_)
        return;
    {
        std::lock_guard k(keeper_->mutex);
        keeper_->stop = true;
        keeper_->wake.notify_all();
    }
    keeper_.reset();
    log_info("sleep prevention released");
}

std::uint32_t KeepAwake::holders() const
{
    std::lock_guard lock(mutex_);
    return holders_;
}

void KeepAwake::wait_for_keepers()
{
    std::uint32_t current = 0;
    {
        std::lock_guard lock(mutex_);
        current = keeper_ ? 1 : 0;
    }
    std::unique_lock t(threads_->mutex);
    // With one keeper active and one ending, running is 2 and current is 1, so this waits for the
    // ending one only.
    threads_->ended.wait(t, [&] { return threads_->running <= current; });
}

KeepAwake& keep_awake()
{
    // Never destroyed: a keeper may be inside a D-Bus call when the program ends.
    static auto* keeper =
        new KeepAwake([] { return os::inhibit_sleep("Recording a live stream"); });
    return *keeper;
}

void acquire_keep_awake()
{
    keep_awake().acquire();
}
void release_keep_awake()
{
    keep_awake().release();
}

} // namespace kavre
