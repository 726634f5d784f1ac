#include "recorder/line_channel.hpp"

namespace kavre {

struct LineChannel::State {
    std::mutex mutex;
    std::deque<std::string> lines;
    std::size_t senders = 0;
    bool receiver_gone = false;
    WakeSignal wake;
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
    if (!state_)
        return;
    {
        std::lock_guard lock(state_->mutex);
        --state_->senders;
    }
    state_->wake.wake();
}

bool LineChannel::Sender::send(std::string line) const
{
    {
        std::lock_guard lock(state_->mutex);
        if (state_->receiver_gone)
            return false;
        state_->lines.push_back(std::move(line));
    }
    state_->wake.wake();
    return true;
}

LineChannel::LineChannel() : state_(std::make_shared<State>()) {}

LineChannel::~LineChannel()
{
    std::lock_guard lock(state_->mutex);
    state_->receiver_gone = true;
    state_->lines.clear();
}

LineChannel::Sender LineChannel::sender()
{
    return Sender(state_);
}

std::optional<std::string> LineChannel::try_receive()
{
    std::lock_guard lock(state_->mutex);
    if (state_->lines.empty())
        return std::nullopt;
    std::string line = std::move(state_->lines.front());
    state_->lines.pop_front();
    return line;
}

bool LineChannel::closed() const
{
    std::lock_guard lock(state_->mutex);
    return state_->senders == 0 && state_->lines.empty();
}

Task<void> LineChannel::wait() const
{
    {
        std::lock_guard lock(state_->mutex);
        if (!state_->lines.empty() || state_->senders == 0)
            co_return;
    }
    co_await state_->wake.wait();
}

std::function<void()> LineChannel::nudger() const
{
    return [weak = std::weak_ptr<State>(state_)] {
        if (auto state = weak.lock())
            state->wake.wake();
    };
}

} // namespace kavre
