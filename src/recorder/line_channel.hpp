#pragma once
// Carries the text lines of a capture's output pumps to its line handling. The pumps run on the
// strand of the task that handles the lines, so a send hands its line to the handler there and
// then: no task is woken for a line, and a send never waits. Lines sent before the handler is
// set are kept for it, in order. The channel closes when the last sender is gone.
//
// Senders, the handler and the closing callback all run on that one strand; the lock inside only
// guards against a sender released elsewhere (a run time torn down).

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace kavre {

class LineChannel {
    struct State;

public:
    using Handler = std::function<void(std::string_view)>;

    // The sending side; copies count as senders of their own.
    class Sender {
    public:
        Sender() = default;
        Sender(const Sender& other);
        Sender& operator=(const Sender&) = delete;
        Sender(Sender&& other) noexcept = default;
        Sender& operator=(Sender&&) = delete;
        ~Sender(); // the last one closes the channel
        // Hands the line to the handler (or keeps it until there is one). False when the
        // receiver is gone.
        bool send(std::string line) const;

    private:
        friend class LineChannel;
        explicit Sender(std::shared_ptr<LineChannel::State> state);
        std::shared_ptr<LineChannel::State> state_;
    };

    LineChannel();
    ~LineChannel(); // the receiver is gone: later sends fail, nothing more is called
    LineChannel(const LineChannel&) = delete;
    LineChannel& operator=(const LineChannel&) = delete;

    // A new sender; the channel stays open while any sender lives.
    [[nodiscard]] Sender sender();
    // Handles the lines kept so far, then every later line as it is sent.
    void deliver_to(Handler handler);
    // Called once, when the last sender is gone (at once if none is left).
    void on_closed(std::function<void()> closed);
    // Every sender is gone.
    [[nodiscard]] bool closed() const;

private:
    std::shared_ptr<State> state_;
};

} // namespace kavre
