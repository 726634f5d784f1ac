#pragma once
// Keeps the computer awake while at least one recording runs: a count of holders, and one
// keeper thread, started by the first hold and told to stop by the last release, that holds a
// sleep inhibitor meanwhile (os/keep_awake.hpp). Any thread; nothing here waits but the keeper.

#include "os/keep_awake.hpp"

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

namespace kavre {

class KeepAwake {
public:
    // Takes the inhibitor on the keeper thread; the program passes os::inhibit_sleep.
    using InhibitFn = std::function<os::InhibitOutcome()>;

    explicit KeepAwake(InhibitFn inhibit);
    // Tells a running keeper to stop and waits for every keeper thread to end.
    ~KeepAwake();
    KeepAwake(const KeepAwake&) = delete;
    KeepAwake& operator=(const KeepAwake&) = delete;

    // The first hold starts a keeper; it logs "sleep prevention on (portal|logind)" once the
    // inhibitor is held, or warns "sleep prevention unavailable: {reason}" and recording goes on.
    void acquire();
    // The last release tells the keeper to stop and logs "sleep prevention released". A release
    // without a hold changes nothing.
    void release();
    [[nodiscard]] std::uint32_t holders() const;
    // Blocks until every keeper told to stop has let go of its inhibitor and ended.
    void wait_for_keepers();

private:
    struct Keeper;
    struct Threads;
    static void keep_awake_while(std::shared_ptr<Keeper> keeper, InhibitFn inhibit,
                                 std::shared_ptr<void> alive);

    InhibitFn inhibit_;
    mutable std::mutex mutex_;
    std::uint32_t holders_ = 0;
    std::shared_ptr<Keeper> keeper_;
    // Keeper threads that have not ended yet, under a lock of their own.
    std::shared_ptr<Threads> threads_;
};

// The program's keeper, holding its inhibitor over D-Bus.
[[nodiscard]] KeepAwake& keep_awake();
void acquire_keep_awake();
void release_keep_awake();

// One recording's hold, given back when the owner (a recording task) ends or is torn down.
class KeepAwakeHold {
public:
    explicit KeepAwakeHold(KeepAwake& keeper = keep_awake()) : keeper_(&keeper)
    {
        keeper_->acquire();
    }
    KeepAwakeHold(KeepAwakeHold&& other) noexcept : keeper_(std::exchange(other.keeper_, nullptr))
    {
    }
    KeepAwakeHold& operator=(KeepAwakeHold&&) = delete;
    KeepAwakeHold(const KeepAwakeHold&) = delete;
    KeepAwakeHold& operator=(const KeepAwakeHold&) = delete;
    ~KeepAwakeHold() { release(); }
    void release()
    {
        if (auto* k = std::exchange(keeper_, nullptr))
            k->release();
    }

private:
    KeepAwake* keeper_;
};

} // namespace kavre
