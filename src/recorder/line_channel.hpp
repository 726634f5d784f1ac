#pragma once
// An unbounded channel of text lines from a capture's output pumps to its attempt: a send never
// waits, so a child's pipes drain at the speed it writes them. One receiver; it closes when the
// last sender is gone and every line has been taken.

#include "app/async.hpp"

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace kavre {

class LineChannel {
    struct State;

public:
    // The sending side; copies count as senders of their own. Any thread.
    class Sender {
    public:
        Sender() = default;
        Sender(const Sender& other);
        Sender& operator=(const Sender&) = delete;
        Sender(Sender&& other) noexcept = default;
        Sender& operator=(Sender&&) = delete;
        ~Sender();
        // False when the receiver is gone.
        bool send(std::string line) const;

    private:
        friend class LineChannel;
        explicit Sender(std::shared_ptr<LineChannel::State> state);
        std::shared_ptr<LineChannel::State> state_;
    };

    LineChannel();
    ~LineChannel(); // the receiver is gone: later sends fail
    LineChannel(const LineChannel&) = delete;
    LineChannel& operator=(const LineChannel&) = delete;

    // A new sender; the channel stays open while any sender lives.
    [[nodiscard]] Sender sender();
    // The next line without waiting, if there is one.
    [[nodiscard]] std::optional<std::string> try_receive();
    // Every sender is gone and no line is left.
    [[nodiscard]] bool closed() const;
    // Returns when a line may be waiting, the channel may have closed, or the receiver was
    // nudged. Cancellable, and a cancelled wait loses nothing.
    [[nodiscard]] Task<void> wait() const;
    // Something that ends the receiver's wait without a line, for its other reasons to look up
    // (a deadline, a stop); it holds the channel open no longer than the channel lives. Calling
    // it after the channel is gone does nothing. Any thread.
    [[nodiscard]] std::function<void()> nudger() const;

private:
    std::shared_ptr<State> state_;
};

} // namespace kavre
