/*
 * Passes lines straight from a sender to the handler, with a state that both sides share so that
 * either may go first. Lines wait in `kept` until deliver_to installs a handler, and the count of
 * senders decides when the closing callback runs. Handlers and callbacks are called with the lock
 * released, so they may use the channel again.
 */
#include "recorder/line_channel.hpp"

#include <deque>
#include <mutex>
#include <utility>

namespace kavre {

struct LineChannel::State {
    std::mutex mutex;
    std::deque<std::string> kept; // sent before the handler was set
    std::shared_ptr<const Handler> handler;
    std::function<void()> closed;
    std::size_t senders = 0;
    bool receiver_gone = false;
};

LineChannel::Sender::Sender(std::shared_ptr<LineChannel::State> state) : state_(std::move(state))
{
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
}

LineChannel::Sender::Sender(const Sender& other) : state_(other.state_)
{
    if (!state_)
        return;
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
}

LineChannel::Sender::~Sender()
{
    // A moved-from sender has no state and was never counted twice, so it leaves the count alone.
    if (!state_)
        return;
    std::function<void()> closed;
    {
        std::lock_guard lock(state_->mutex);
        // Taking the callback out under the lock is what limits it to one call.
        if (--state_->senders == 0)
            closed = std::exchange(state_->closed, nullptr);
    }
    if (closed)
        closed();
}

bool LineChannel::Sender::send(std::string line) const
{
    std::shared_ptr<const Handler> handler;
    {
        std::lock_guard lock(state_->mutex);
        if (state_->receiver_gone)
            return false;
        if (!state_->handler) {
            state_->kept.push_back(std::move(line));
            return true;
        }
        // This copy keeps the handler alive through the call, even if the channel is destroyed
        // meanwhile.
        handler = state_->handler;
    }
    (*handler)(line);
    return true;
}

LineChannel::LineChannel() : state_(std::make_shared<State>()) {}

LineChannel::~LineChannel()
{
    std::lock_guard lock(state_->mutex);
    state_->receiver_gone = true;
    state_->kept.clear();
    state_->handler.reset();
    state_->closed = nullptr;
}

LineChannel::Sender LineChannel::sender()
{
    return Sender(state_);
}

void LineChannel::deliver_to(Handler handler)
{
    // Lines sent while the kept ones are handled land in `kept` for another round. With a and b
    // kept and c sent during a, the rounds handle a and b, then c, then find nothing and install
    // the handler. The empty check and the install share one lock, so no line slips between them
    // or overtakes another.
    for (;;) {
        std::deque<std::string> kept;
        {
            std::lock_guard lock(state_->mutex);
            if (state_->kept.empty()) {
                state_->handler = std::make_shared<const Handler>(std::move(handler));
                return;
            }
            kept.swap(state_->kept);
        }
        for (const std::string& line : kept)
            handler(line);
    }
}

void LineChannel::on_closed(std::function<void()> closed)
{
    {
        std::lock_guard lock(state_->mutex);
        // A new channel has no senders, so make the first sender before calling this, or the
        // callback runs at once.
        if (state_->senders > 0) {
            state_->closed = std::move(closed);
            return;
        }
    }
    closed();
}

bool LineChannel::closed() const
{
    std::lock_guard lock(state_->mutex);
    return state_->senders == 0;
}

} // namespace kavre
