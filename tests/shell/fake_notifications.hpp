#pragma once
// A notification server on the test's session bus, on a thread of its own: reports the
// capabilities it is given, records every Notify call, plays the user picking an action or
// closing a notification, and can expire notifications as servers do after their own timeout.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace kavre::test {

class FakeNotificationServer {
public:
    struct Notification {
        std::uint32_t id = 0;
        std::uint32_t replaces = 0; // the Notify call's replaces_id: 0 for a new notification
        std::string title;
        std::string body;
        // (key, label) pairs, sorted by key: the protocol gives them no order.
        std::vector<std::pair<std::string, std::string>> actions;
        // The Notify call's expire_timeout: -1 for the server's own, 0 for never, else ms.
        std::int32_t expire_timeout = -1;
    };
    // Why a notification closed, as the protocol's NotificationClosed numbers it.
    enum class Closed : std::uint32_t { Expired = 1, Dismissed = 2 };

    // Owns org.freedesktop.Notifications; throws when it can't get the name.
    explicit FakeNotificationServer(std::vector<std::string> capabilities);
    ~FakeNotificationServer();
    FakeNotificationServer(const FakeNotificationServer&) = delete;
    FakeNotificationServer& operator=(const FakeNotificationServer&) = delete;

    // The Notify calls so far, in order; ids count from 1. A call that replaces a notification
    // still shown keeps its id, as servers do.
    [[nodiscard]] std::vector<Notification> notifications() const;
    // The ids shown and not closed since (by the client, or by the user through invoke).
    [[nodiscard]] std::vector<std::uint32_t> shown() const;
    // Waits until the client has closed `n` notifications; false after three minutes.
    bool wait_for_closed(std::size_t n);
    // Gives up the server's bus name, as a notification daemon that ends does.
    void end();
    // Waits until `n` Notify calls have come; false after three minutes.
    bool wait_for_count(std::size_t n);
    // How often GetCapabilities was asked.
    [[nodiscard]] std::size_t capability_queries() const;
    // The ids of the CloseNotification calls, in order.
    [[nodiscard]] std::vector<std::uint32_t> closed_by_client() const;
    // What a server does when the user picks `action`: ActionInvoked, then NotificationClosed
    // with reason 2 (dismissed by the user).
    void invoke(std::uint32_t id, const std::string& action);
    // Closes a notification shown as the server does on its own (NotificationClosed with `why`):
    // the user closed it, or its time ran out.
    void close(std::uint32_t id, Closed why);
    // From now on every notification that comes with a timeout (expire_timeout other than 0) is
    // expired as soon as it is shown: a server such as dunst, whose own timeout is 10 s, without
    // the wait.
    void expire_notifications();

    struct State;

private:
    std::shared_ptr<State> state_;
};

} // namespace kavre::test
