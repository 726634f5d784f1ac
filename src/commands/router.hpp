#pragma once
// The command router: the one entry through which the page's named calls reach the program.
// At-once commands run on the serial command thread, task commands on the run time; every call
// gets exactly one answer (a JSON value) or rejection (a text).

#include "app/async.hpp"
#include "app/error.hpp"
#include "app/json_reader.hpp"

#include <fmt/format.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kavre {

// The answer's JSON text, or the failure whose full text is the rejection.
using Answer = Result<std::string>;
// Called exactly once per call, on the command thread or a run-time thread.
using Reply = std::function<void(Answer)>;

// The named arguments of one call. Reading a key gives the value or the router's rejection:
// "invalid args `{key}` for command `{command}`: {description}", the description being the
// JSON reader's text or "command {command} missing required key {key}".
class CallArgs {
public:
    CallArgs(std::string command, std::string json);

    [[nodiscard]] const std::string& command() const { return command_; }

    // A required key read with `read(json::Reader&)`.
    template <class T, class F>
    [[nodiscard]] Result<T> required(std::string_view key, F&& read) const
    {
        auto raw = raw_value(key);
        if (!raw)
            return std::move(raw).error();
        if (!raw->has_value())
            return invalid(key, fmt::format("command {} missing required key {}", command_, key));
        auto value = json::read_document<T>(**raw, std::forward<F>(read));
        if (!value)
            return invalid(key, value.error().full_text());
        return value;
    }
    // An optional key: absent or null gives nullopt.
    template <class T, class F>
    [[nodiscard]] Result<std::optional<T>> optional(std::string_view key, F&& read) const
    {
        auto raw = raw_value(key);
        if (!raw)
            return std::move(raw).error();
        if (!raw->has_value() || **raw == "null")
            return std::optional<T>{};
        auto value = json::read_document<T>(**raw, std::forward<F>(read));
        if (!value)
            return invalid(key, value.error().full_text());
        return std::optional<T>(std::move(value).value());
    }

    [[nodiscard]] Result<std::string> text(std::string_view key) const;
    [[nodiscard]] Result<bool> boolean(std::string_view key) const;

private:
    // The key's raw JSON, nullopt when absent; a failure when the arguments don't parse.
    [[nodiscard]] Result<std::optional<std::string_view>> raw_value(std::string_view key) const;
    [[nodiscard]] AppError invalid(std::string_view key, std::string_view description) const;

    std::string command_;
    std::string json_;
    // Each key's value as an offset and length into json_ (views would not survive a move).
    std::vector<std::pair<std::string, std::pair<std::size_t, std::size_t>>> values_;
    std::string parse_error_;
};

class Router {
public:
    using AtOnceHandler = std::function<Answer(const CallArgs&)>;
    using TaskHandler = std::function<Task<Answer>(CallArgs)>;

    // `commands` is the serial command thread, `tasks` the run time.
    Router(Executor commands, Executor tasks);

    // Registration happens before the first dispatch.
    void add(std::string name, AtOnceHandler handler);
    void add_task(std::string name, TaskHandler handler);
    [[nodiscard]] bool knows(std::string_view name) const;
    // A call of the page's bridge beside invoke (reveal): not a command, so invoke can't reach
    // it, but answered the same way. Runs as a task.
    void add_bridge_task(std::string name, TaskHandler handler);

    // Any thread; never waits. An unknown name is rejected with "Command {} not found".
    void dispatch(std::string name, std::string args_json, Reply reply) const;
    // The same for bridge calls; an unknown name is rejected with "Bridge call {} not found".
    void dispatch_bridge(std::string name, std::string args_json, Reply reply) const;

private:
    struct Entry {
        AtOnceHandler at_once;
        TaskHandler task;
    };
    Executor commands_;
    Executor tasks_;
    std::map<std::string, Entry, std::less<>> entries_;
    std::map<std::string, TaskHandler, std::less<>> bridge_;
};

// The answer of commands that have no value.
[[nodiscard]] inline Answer null_answer()
{
    return std::string("null");
}

} // namespace kavre
