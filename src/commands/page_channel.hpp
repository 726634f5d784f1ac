#pragma once
// The one ordered way back to the page: answers of calls and events are queued from any thread
// and drained on the GTK thread as scripts for the web view. Events that come before the
// page's first listen are held, not dropped, and go out in order once it listens.

#include "app/error.hpp"

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavre {

// What the page's bridge script sends through the message handler.
struct PageMessage {
    enum class Kind { Invoke, Listen, Bridge };
    Kind kind = Kind::Invoke;
    std::string token;     // the run's bridge token, known only to the injected script
    std::uint64_t id = 0;  // Invoke, Bridge: the call's number, echoed in the answer
    std::string name;      // Invoke: the command; Bridge: the call; Listen: the event name
    std::string args_json; // Invoke: the arguments object as JSON text ("{}" when absent)
};

// The largest message the page may send; a larger one is refused unread.
inline constexpr std::size_t kMaxPageMessageBytes = 1 << 20;

// Reads one message: {"token":"…","kind":"invoke","id":7,"cmd":"get_state","args":{…}} or
// {"token":"…","kind":"listen","name":"recording"}, or a bridge call:
// {"token":"…","kind":"bridge","id":8,"cmd":"reveal","args":{"path":"…"}}. Runs on the command
// thread, never the shell's: a message is up to kMaxPageMessageBytes of JSON.
[[nodiscard]] Result<PageMessage> parse_page_message(std::string_view json);

// A JSON text made safe to place inside a script (U+2028 and U+2029 escaped).
[[nodiscard]] std::string script_json(std::string_view json);

class PageChannel {
public:
    // The most events held while the page is not listening; older ones go first.
    static constexpr std::size_t kMaxHeldEvents = 1000;

    // `schedule` asks the shell to call take_scripts() soon on its own thread. It is called
    // under this channel's lock and must neither wait nor call back into the channel.
    explicit PageChannel(std::function<void()> schedule);

    // Any thread.
    void answer(std::uint64_t id, bool ok, std::string json);
    void event(std::string_view name, std::string payload_json);
    // The page is (re)loading: events are held until it listens again.
    void page_loading();
    // The number of the page's current load, counted by page_loading.
    [[nodiscard]] std::uint64_t page_load() const;
    // The page of load number `load` registered a listener: held events go out, in order. A
    // listen that arrives after the page began loading again is ignored.
    void page_listening(std::uint64_t load);

    // While the window is hidden, events wait instead of waking the page's web process: each
    // script it runs costs it tens of milliseconds, even for a page that draws nothing, and
    // nothing on a hidden page needs an event at once. They go out together, in order, when
    // the window is shown, before any answer (so answers and events keep their order), and
    // once kMaxWaitingEvents wait.
    static constexpr std::size_t kMaxWaitingEvents = 256;
    void set_window_hidden(bool hidden);
    // As last set. Any thread.
    [[nodiscard]] bool window_hidden() const;

    // GTK thread: the scripts to run now, in order, as one text; empty when none.
    [[nodiscard]] std::string take_scripts();

private:
    void push_locked(std::string script);
    void release_waiting_locked();

    std::function<void()> schedule_;
    mutable std::mutex mutex_;
    std::uint64_t load_ = 0;
    bool listening_ = false;
    bool scheduled_ = false;
    bool window_hidden_ = false;
    std::deque<std::string> ready_;
    std::deque<std::string> held_;
    std::deque<std::string> waiting_;
};

} // namespace kavre
