/*
 * Runs coroutine tasks on threads around one io_context and gives them signals, a mutex and a
 * scope to wait on. Waiters put a one-slot mailbox in a list under a std::mutex and suspend on it;
 * the waking side takes the mailbox out under that mutex and posts to it after unlocking.
 * Runtime::stop ends the loop in order: it joins the threads, then waits for the holds on the
 * loop, then for outside threads still handing something over.
 */
#include "app/async.hpp"

#include "app/loop_hold.hpp"

#include "app/log.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>

#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <mutex>

namespace kavre {

namespace {

// One waiter's mailbox. A signal from any thread lands in its buffer, so a signal that comes
// before the waiter starts receiving is not lost.
using Mailbox = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// One slot is enough: a mailbox leaves its waiter list before it is posted to, so it gets one
// signal at most.
std::shared_ptr<Mailbox> make_mailbox(const Executor& ex)
{
    return std::make_shared<Mailbox>(ex, 1);
}

void post_to(const std::shared_ptr<Mailbox>& box)
{
    box->try_send(boost::system::error_code{});
}

// An exception_ptr can only be read by rethrowing it. `e` must not be null, which both callers
// check first.
std::string describe(const std::exception_ptr& e)
{
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        return ex.what();
    } catch (...) {
        return "unknown exception";
    }
}

} // namespace

// ---------------------------------------------------------------------------------------------

Runtime::Runtime(unsigned threads)
    : guard_(new asio::executor_work_guard<asio::io_context::executor_type>(io_.get_executor()),
             [](void* p) {
                 // The deleter is given a void*, so it must name the exact type again for the
                 // guard's destructor to run.
                 delete static_cast<asio::executor_work_guard<asio::io_context::executor_type>*>(p);
             })
{
    // With no thread nobody would run the loop, so zero becomes one.
    if (threads == 0)
        threads = 1;
    for (unsigned i = 0; i < threads; ++i)
        threads_.emplace_back([this] { io_.run(); });
}

namespace {

// Counted for the whole process, not for one loop, so Runtime::stop also waits for handoffs that
// concern other loops.
std::atomic<int> g_outside_handoffs{0};

} // namespace

OutsideHandoff::OutsideHandoff()
{
    g_outside_handoffs.fetch_add(1, std::memory_order_acq_rel);
}

OutsideHandoff::~OutsideHandoff()
{
    g_outside_handoffs.fetch_sub(1, std::memory_order_acq_rel);
}

// ---------------------------------------------------------------------------------------------

// The holds on one loop's stop: pool jobs (PoolJobHold) and outside work that can be asked to
// let go (LoopHold).
struct detail::PoolJobHold::Jobs : asio::execution_context::service {
    static asio::execution_context::id id;

    explicit Jobs(asio::execution_context& context) : service(context) {}
    void shutdown() override {}

    // Returns whether the loop is already stopping, in which case `on_stop` is the caller's to run.
    bool add(std::uint64_t& id_out, std::function<void()>& on_stop)
    {
        std::lock_guard lock(mutex);
        // Counted even when the loop is stopping, so each add needs its remove. Ids start at 1,
        // which leaves 0 to mean a hold without an ask.
        ++count;
        id_out = ++last_id;
        if (stopping)
            return true;
        if (on_stop)
            asks.emplace(id_out, std::move(on_stop));
        return false;
    }

    // `id_of` 0 for a hold without an ask.
    void remove(std::uint64_t id_of)
    {
        std::lock_guard lock(mutex);
        if (id_of != 0)
            asks.erase(id_of);
        // Notified under the lock on purpose: once the waiter sees zero, the loop may be destroyed
        // and this object with it.
        if (--count == 0)
            idle.notify_all();
    }

    // The asks are moved out and run without the lock, because an ask may release its hold at once
    // and remove takes the same mutex. After `stopping` is set, add hands new asks back instead of
    // storing them.
    void stop_and_wait()
    {
        std::map<std::uint64_t, std::function<void()>> taken;
        {
            std::lock_guard lock(mutex);
            stopping = true;
            taken.swap(asks);
        }
        for (auto& [ask_id, ask] : taken)
            ask();
        std::unique_lock lock(mutex);
        idle.wait(lock, [this] { return count == 0; });
    }

    std::mutex mutex;
    std::condition_variable idle;
    std::size_t count = 0;
    std::uint64_t last_id = 0;
    bool stopping = false;
    std::map<std::uint64_t, std::function<void()>> asks;
};

asio::execution_context::id detail::PoolJobHold::Jobs::id;

namespace {

// The service is made on first use and belongs to the executor's context, so each loop has its own
// count. A loop that never had a hold has no service, which is why Runtime::stop asks has_service
// first.
detail::PoolJobHold::Jobs& jobs_of(const Executor& ex)
{
    return asio::use_service<detail::PoolJobHold::Jobs>(asio::query(ex, asio::execution::context));
}

} // namespace

detail::PoolJobHold::PoolJobHold(const Executor& ex) : jobs_(&jobs_of(ex))
{
    // An empty ask is not stored, so the id is of no use and release passes 0 instead.
    std::uint64_t unused = 0;
    std::function<void()> none;
    jobs_->add(unused, none);
}

void detail::PoolJobHold::release()
{
    if (Jobs* jobs = std::exchange(jobs_, nullptr))
        jobs->remove(0);
}

LoopHold::LoopHold(const Executor& ex, std::function<void()> on_stop) : jobs_(&jobs_of(ex))
{
    // If the loop is already stopping, the ask runs right here, on the constructing thread.
    // Otherwise add has moved it into its list, so on_stop must not be called after a false.
    if (jobs_->add(id_, on_stop) && on_stop)
        on_stop();
}

LoopHold::LoopHold(LoopHold&& other) noexcept
    : jobs_(std::exchange(other.jobs_, nullptr)), id_(other.id_)
{
}

// Lets go of its own hold before taking the other's, so the count stays right; the emptied `other`
// releases nothing.
LoopHold& LoopHold::operator=(LoopHold&& other) noexcept
{
    if (this != &other) {
        release();
        jobs_ = std::exchange(other.jobs_, nullptr);
        id_ = other.id_;
    }
    return *this;
}

void LoopHold::release()
{
    if (auto* jobs = std::exchange(jobs_, nullptr))
        jobs->remove(id_);
}

// ---------------------------------------------------------------------------------------------

Runtime::~Runtime()
{
    stop();
}

Executor Runtime::executor()
{
    return io_.get_executor();
}

// The threads are joined before the holds are waited for, so by then no loop thread runs a
// handler. Handlers still queued at io_.stop() are not run. A second call finds no guard and no
// threads and goes through.
void Runtime::stop()
{
    guard_.reset();
    io_.stop();
    for (auto& t : threads_)
        if (t.joinable() && t.get_id() != std::this_thread::get_id())
            t.join();
    threads_.clear();
    // A pool job or a transfer still holding one of this loop's tasks posts it back here when
    // it ends; transfers are cancelled first.
    asio::execution_context& context = io_;
    if (asio::has_service<detail::PoolJobHold::Jobs>(context))
        asio::use_service<detail::PoolJobHold::Jobs>(context).stop_and_wait();
    // A thread outside may still hold a copy of one of this loop's executors for a moment.
    while (g_outside_handoffs.load(std::memory_order_acquire) != 0)
        std::this_thread::yield();
}

// Made at the first call and shared by the whole process. Four jobs can block at once; a fifth
// waits in the queue.
asio::thread_pool& blocking_pool()
{
    static asio::thread_pool pool(4);
    return pool;
}

void spawn_detached(const Executor& ex, std::string name, Task<void> task)
{
    // Each task runs on a strand of its own: Asio's `||` and `&&` operators, and the
    // cancellation slots under them, are not safe when one task's handlers run on two threads.
    asio::co_spawn(asio::make_strand(ex), std::move(task),
                   [name = std::move(name)](std::exception_ptr e) {
                       // A null `e` means the task ended normally. Nobody awaits a detached task,
                       // so its exception would go unseen without this log line.
                       if (e)
                           app_log(LogLevel::Error, "task " + name + " failed: " + describe(e));
                   });
}

// ---------------------------------------------------------------------------------------------

struct Signal::State {
    std::mutex mutex;
    bool set = false;
    // Filled only while `set` is false.
    std::vector<std::shared_ptr<Mailbox>> waiters;
};

Signal::Signal() : state_(std::make_shared<State>()) {}

// The flag and the list change under one lock, so a waiter is either in the list taken here or
// finds the flag set in wait. The flag is not cleared again, and later calls return early.
void Signal::set() const
{
    OutsideHandoff handoff; // declared first: it outlives the mailboxes taken below
    std::vector<std::shared_ptr<Mailbox>> waiters;
    {
        std::lock_guard lock(state_->mutex);
        if (state_->set)
            return;
        state_->set = true;
        waiters.swap(state_->waiters);
    }
    for (auto& w : waiters)
        post_to(w);
}

bool Signal::is_set() const
{
    std::lock_guard lock(state_->mutex);
    return state_->set;
}

Task<void> Signal::wait() const
{
    auto state = state_;
    auto box = make_mailbox(co_await asio::this_coro::executor);
    {
        std::lock_guard lock(state->mutex);
        if (state->set)
            co_return;
        state->waiters.push_back(box);
    }
    // Matters when the wait is cancelled: async_receive throws and the mailbox would stay in the
    // list. After a normal wake, set has emptied the list and nothing matches.
    struct Unregister {
        std::shared_ptr<State> state;
        Mailbox* box;
        ~Unregister()
        {
            std::lock_guard lock(state->mutex);
            std::erase_if(state->waiters, [this](const auto& w) { return w.get() == box; });
        }
    } unregister{state, box.get()};
    co_await box->async_receive(asio::use_awaitable);
}

// The old signal is set before it is replaced, as the destructor would do, so its waiters aren't
// left hanging. `other` gets a new signal because its destructor sets the one it holds, which must
// not be the one moved here.
SignalSender& SignalSender::operator=(SignalSender&& other) noexcept
{
    if (this != &other) {
        signal_.set();
        signal_ = std::move(other.signal_);
        other.signal_ = Signal();
    }
    return *this;
}

SignalSender::~SignalSender()
{
    signal_.set();
}

// ---------------------------------------------------------------------------------------------

struct WakeSignal::State {
    std::mutex mutex;
    // Remembers one wake at most: after three wakes with nobody waiting, one wait returns at once
    // and the next suspends. True only while `waiters` is empty.
    bool permit = false;
    std::deque<std::shared_ptr<Mailbox>> waiters;
};

WakeSignal::WakeSignal() : state_(std::make_shared<State>()) {}

void WakeSignal::wake() const
{
    OutsideHandoff handoff;
    std::shared_ptr<Mailbox> waiter;
    {
        std::lock_guard lock(state_->mutex);
        if (state_->waiters.empty()) {
            state_->permit = true;
            return;
        }
        waiter = std::move(state_->waiters.front());
        state_->waiters.pop_front();
    }
    post_to(waiter);
}

Task<void> WakeSignal::wait() const
{
    auto state = state_;
    auto box = make_mailbox(co_await asio::this_coro::executor);
    {
        std::lock_guard lock(state->mutex);
        if (state->permit) {
            state->permit = false;
            co_return;
        }
        state->waiters.push_back(box);
    }
    boost::system::error_code ec;
    co_await box->async_receive(asio::redirect_error(asio::use_awaitable, ec));
    if (!ec)
        co_return;
    // Cancelled: a wake that was already handed to this waiter must not be lost.
    bool handed = false;
    {
        // wake takes a waiter out of the list before posting, so a mailbox no longer there has
        // been given a wake. It is passed on after this block, as wake locks the same mutex: to
        // the next waiter, or into the permit.
        std::lock_guard lock(state->mutex);
        auto it = std::find(state->waiters.begin(), state->waiters.end(), box);
        if (it != state->waiters.end())
            state->waiters.erase(it);
        else
            handed = true;
    }
    if (handed)
        wake();
    throw boost::system::system_error(ec);
}

// ---------------------------------------------------------------------------------------------

struct AsyncMutex::State {
    std::mutex mutex;
    // Stays true while the lock passes from one holder to the next; `waiters` has entries only
    // while it is true.
    bool locked = false;
    std::deque<std::shared_ptr<Mailbox>> waiters;
};

// The mutex alone owns its state and a Guard points back at the mutex, so it must outlive its
// guards and its waiting lock calls.
AsyncMutex::AsyncMutex() : state_(std::make_unique<State>()) {}
AsyncMutex::~AsyncMutex() = default;

AsyncMutex::Guard& AsyncMutex::Guard::operator=(Guard&& other) noexcept
{
    if (this != &other) {
        release();
        owner_ = std::exchange(other.owner_, nullptr);
    }
    return *this;
}

void AsyncMutex::Guard::release()
{
    if (owner_)
        std::exchange(owner_, nullptr)->unlock();
}

bool AsyncMutex::try_lock()
{
    std::lock_guard lock(state_->mutex);
    if (state_->locked)
        return false;
    state_->locked = true;
    return true;
}

void AsyncMutex::unlock()
{
    OutsideHandoff handoff;
    std::shared_ptr<Mailbox> next;
    {
        std::lock_guard lock(state_->mutex);
        if (state_->waiters.empty()) {
            state_->locked = false;
            return;
        }
        // Ownership passes straight to the first waiter; the lock never looks free in between.
        next = std::move(state_->waiters.front());
        state_->waiters.pop_front();
    }
    post_to(next);
}

Task<AsyncMutex::Guard> AsyncMutex::lock()
{
    auto box = make_mailbox(co_await asio::this_coro::executor);
    {
        std::lock_guard lock(state_->mutex);
        if (!state_->locked) {
            state_->locked = true;
            co_return Guard(this);
        }
        state_->waiters.push_back(box);
    }
    boost::system::error_code ec;
    co_await box->async_receive(asio::redirect_error(asio::use_awaitable, ec));
    // No error means unlock handed the lock over with `locked` still true, so the flag isn't
    // touched here.
    if (!ec)
        co_return Guard(this);
    bool handed = false;
    {
        // Not being in the list means unlock chose this waiter just as it was cancelled. Without
        // the unlock below, the mutex would stay locked with no holder.
        std::lock_guard lock(state_->mutex);
        auto it = std::find(state_->waiters.begin(), state_->waiters.end(), box);
        if (it != state_->waiters.end())
            state_->waiters.erase(it);
        else
            handed = true;
    }
    if (handed)
        unlock();
    throw boost::system::system_error(ec);
}

// ---------------------------------------------------------------------------------------------

struct TaskScope::State {
    std::atomic<std::size_t> running{0};
    WakeSignal changed;
};

TaskScope::TaskScope(Executor ex) : ex_(std::move(ex)), state_(std::make_shared<State>()) {}

// Asks the tasks to stop but doesn't wait for them. Their completion handlers share the state, so
// they may end after the scope is gone.
TaskScope::~TaskScope()
{
    stop_.set();
}

void TaskScope::spawn(std::string name, Task<void> task)
{
    // Counted before the task is started, so a wait right after spawn can't see zero while the
    // task is still to run.
    state_->running.fetch_add(1);
    asio::co_spawn(asio::make_strand(ex_), std::move(task),
                   [state = state_, name = std::move(name)](std::exception_ptr e) {
                       if (e)
                           app_log(LogLevel::Error, "task " + name + " failed: " + describe(e));
                       // Lowered before the wake; the other way round, a waiter could read the old
                       // count and sleep with no wake to follow.
                       state->running.fetch_sub(1);
                       state->changed.wake();
                   });
}

// Several tasks ending together may leave a single permit, so the count, not the number of wakes,
// decides when this is over.
Task<void> TaskScope::wait() const
{
    auto state = state_;
    while (state->running.load() != 0)
        co_await state->changed.wait();
}

std::size_t TaskScope::running() const
{
    return state_->running.load();
}

// The timer lives in this coroutine's frame and so lasts as long as the wait. A cancelled wait
// ends in an exception.
Task<void> sleep_for(std::chrono::steady_clock::duration d)
{
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(asio::use_awaitable);
}

} // namespace kavre
