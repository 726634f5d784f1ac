#pragma once
// The one asynchronous run time: an io_context on a few threads, a blocking pool for file-system
// and process work, task owners, and the waitable signals and lock the subsystems share.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace kavre {

namespace asio = boost::asio;

using Executor = asio::any_io_executor;
template <class T = void> using Task = asio::awaitable<T>;

// The core's event loop: one io_context run by `threads` threads until `stop` or destruction.
class Runtime {
public:
    explicit Runtime(unsigned threads = 2);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    [[nodiscard]] Executor executor();
    [[nodiscard]] asio::io_context& context() { return io_; }
    // Lets the loop run out of work and joins its threads, then waits for the blocking-pool
    // jobs that still carry one of its tasks (see `blocking`). Any thread but the loop's own and
    // the pool's.
    void stop();

private:
    asio::io_context io_;
    std::unique_ptr<void, void (*)(void*)> guard_;
    std::vector<std::thread> threads_;
};

// The process-wide pool for blocking work: fsync, statvfs, directory walks, large parses.
asio::thread_pool& blocking_pool();

// Marks a hand-off to a run time from a thread outside it (the blocking pool, the HTTP transfer
// thread, a signal set from anywhere): keep one alive while posting to an executor and until
// every copy of that executor on this thread is gone. Runtime::stop waits for all of them, so
// a run time may end as soon as the task it resumed ends.
class OutsideHandoff {
public:
    OutsideHandoff();
    ~OutsideHandoff();
    OutsideHandoff(const OutsideHandoff&) = delete;
    OutsideHandoff& operator=(const OutsideHandoff&) = delete;
};

namespace detail {

// Holds back Runtime::stop of the loop behind `ex` while a blocking-pool job carries one of that
// loop's tasks: the job resumes the task by posting it back, so the loop must outlive the job
// whether it runs or is dropped unrun. Any thread.
class PoolJobHold {
public:
    explicit PoolJobHold(const Executor& ex);
    PoolJobHold(PoolJobHold&& other) noexcept : jobs_(std::exchange(other.jobs_, nullptr)) {}
    PoolJobHold(const PoolJobHold&) = delete;
    PoolJobHold& operator=(const PoolJobHold&) = delete;
    ~PoolJobHold() { release(); }
    void release();

    struct Jobs; // the loop's count of such jobs, a service of its io_context

private:
    Jobs* jobs_ = nullptr;
};

} // namespace detail

// Runs `fn` on the blocking pool and resumes the caller on its own executor with the result.
// An exception from `fn` is rethrown in the caller; code that returns Result never throws.
// `fn` is destroyed on the pool before the caller resumes, and once it has handed the result
// over the pool holds nothing of the caller's run time, which may then end at once. Until then
// the caller's Runtime::stop waits for the job.
//
// GCC 12 destroys a closure or aggregate temporary twice when it is an argument of a coroutine
// call inside a co_await operand, so pass a named function object, moved, whenever it owns
// anything: `auto work = [s = std::move(s)] {...}; co_await blocking(std::move(work));`.
template <class F> Task<std::invoke_result_t<F&>> blocking(F fn)
{
    using R = std::invoke_result_t<F&>;
    using Value = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
    auto initiate = [](auto handler, F work) {
        detail::PoolJobHold hold(asio::get_associated_executor(handler));
        asio::post(blocking_pool(),
                   [handler = std::move(handler), work = std::optional<F>(std::move(work)),
                    hold = std::move(hold)]() mutable {
                       std::exception_ptr failure;
                       std::optional<Value> value;
                       try {
                           if constexpr (std::is_void_v<R>) {
                               (*work)();
                               value.emplace();
                           } else {
                               value.emplace((*work)());
                           }
                       } catch (...) {
                           failure = std::current_exception();
                       }
                       work.reset();
                       {
                           OutsideHandoff handoff;
                           const auto ex = asio::get_associated_executor(handler);
                           asio::post(ex, [handler = std::move(handler), failure,
                                           value = std::move(value)]() mutable {
                               std::move(handler)(failure, std::move(value));
                           });
                       }
                       hold.release();
                   });
    };
    auto value = co_await asio::async_initiate<const asio::use_awaitable_t<>,
                                               void(std::exception_ptr, std::optional<Value>)>(
        std::move(initiate), asio::use_awaitable, std::move(fn));
    if constexpr (!std::is_void_v<R>)
        co_return std::move(*value);
}

// Tasks started through spawn_detached and TaskScope run each on a strand of their own, so
// the `||` and `&&` operators inside them are safe on a run time with several threads. Code that
// calls co_spawn itself does the same (`asio::make_strand(ex)`).
//
// Starts a detached task that nothing waits for. An exception that escapes it is logged with
// `name` at level "error"; it never reaches std::terminate. Prefer TaskScope for tasks that
// need stopping.
void spawn_detached(const Executor& ex, std::string name, Task<void> task);

// A one-shot signal: once set it stays set and every wait, present and future, returns.
// Copies share the same signal. Any thread.
class Signal {
public:
    Signal();
    void set() const;
    [[nodiscard]] bool is_set() const;
    // Returns when the signal is set. Cancellable (for example by the `||` operator).
    [[nodiscard]] Task<void> wait() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

// Owns a Signal and sets it when destroyed, so a dropped sender also stops its receivers.
class SignalSender {
public:
    SignalSender() = default;
    SignalSender(SignalSender&&) noexcept = default;
    SignalSender& operator=(SignalSender&& other) noexcept;
    SignalSender(const SignalSender&) = delete;
    SignalSender& operator=(const SignalSender&) = delete;
    ~SignalSender();

    void set() const { signal_.set(); }
    [[nodiscard]] const Signal& signal() const { return signal_; }

private:
    Signal signal_;
};

// A wake-up signal with one stored permit: a wake while nobody waits is remembered and ends the
// next wait at once; several wakes before that wait count as one. Any thread.
class WakeSignal {
public:
    WakeSignal();
    void wake() const;
    [[nodiscard]] Task<void> wait() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

// A lock for coroutines: waiting for it suspends the task instead of blocking a thread.
// Waiters get the lock in the order they asked. Any thread.
class AsyncMutex {
public:
    class Guard {
    public:
        Guard() = default;
        explicit Guard(AsyncMutex* owner) : owner_(owner) {}
        Guard(Guard&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
        Guard& operator=(Guard&& other) noexcept;
        ~Guard() { release(); }
        void release();

    private:
        AsyncMutex* owner_ = nullptr;
    };

    AsyncMutex();
    ~AsyncMutex();
    AsyncMutex(const AsyncMutex&) = delete;
    AsyncMutex& operator=(const AsyncMutex&) = delete;

    [[nodiscard]] Task<Guard> lock();
    [[nodiscard]] bool try_lock();
    void unlock();

private:
    struct State;
    std::unique_ptr<State> state_;
};

// Owns a group of tasks: starts them, asks them to stop through one Signal they watch, and waits
// for the last of them to end. Exceptions that escape a task are logged with its name.
class TaskScope {
public:
    explicit TaskScope(Executor ex);
    ~TaskScope();
    TaskScope(const TaskScope&) = delete;
    TaskScope& operator=(const TaskScope&) = delete;

    void spawn(std::string name, Task<void> task);
    // Tasks watch this to learn that they should end.
    [[nodiscard]] const Signal& stop_signal() const { return stop_; }
    void request_stop() const { stop_.set(); }
    // Returns when every task spawned so far has ended.
    [[nodiscard]] Task<void> wait() const;
    [[nodiscard]] std::size_t running() const;

private:
    struct State;
    Executor ex_;
    Signal stop_;
    std::shared_ptr<State> state_;
};

// Sleeps on the steady clock. Cancellable.
[[nodiscard]] Task<void> sleep_for(std::chrono::steady_clock::duration d);

} // namespace kavre
