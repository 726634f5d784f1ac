/*
 * Turns a named call with JSON arguments into one reply, looking the name up among the commands
 * or, separately, among the bridge calls. The argument text is split once into key and value
 * positions, and a handler then parses just the values it asks for. At-once handlers run in a
 * function posted to one executor, task handlers as detached coroutines on the other. The maps are
 * read without a lock, so they must be filled before calls arrive.
 */
#include "commands/router.hpp"

#include "app/log.hpp"

#include <boost/asio/post.hpp>

#include <exception>

namespace kavre {

namespace {

std::string_view trim_ws(std::string_view s)
{
    while (!s.empty() &&
           (s.front() == ' ' || s.front() == '\n' || s.front() == '\r' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() &&
           (s.back() == ' ' || s.back() == '\n' || s.back() == '\r' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

// Rethrowing is how the text behind an exception_ptr is reached; what isn't derived from
// std::exception keeps the "unknown exception" text.
Answer failed(const std::string& name, const std::exception_ptr& e)
{
    std::string what = "unknown exception";
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        what = ex.what();
    } catch (...) {
    }
    log_error("command {} failed: {}", name, what);
    return box_formatted_error(fmt::format("command {} failed: {}", name, what));
}

// Handler, arguments and reply are taken by value so that they live in the coroutine frame, the
// handler's captures included, for as long as the task is suspended.
Task<void> run_task(Router::TaskHandler handler, CallArgs args, Reply reply)
{
    // Copied before args is moved into the handler, since failed() needs the name afterwards.
    std::string name = args.command();
    std::exception_ptr error;
    std::optional<Answer> answer;
    try {
        // Not one expression: GCC 12 destroys a temporary of a co_await expression twice.
        Task<Answer> pending = handler(std::move(args));
        answer.emplace(co_await std::move(pending));
    } catch (...) {
        error = std::current_exception();
    }
    // With no error, answer is set. The call stands outside the try block, so a throw from reply
    // can't lead to a second reply.
    reply(error ? failed(name, error) : std::move(*answer));
}

} // namespace

CallArgs::CallArgs(std::string command, std::string json)
    : command_(std::move(command)), json_(std::move(json))
{
    if (trim_ws(json_).empty())
        return;
    json::Reader r(json_);
    r.object([&](std::string_view key) {
        std::string k(key);
        (void)r.peek();
        const std::size_t start = r.offset();
        r.skip();
        std::string_view raw = trim_ws(std::string_view(json_).substr(start, r.offset() - start));
        // For {"on": true} this stores offset 7 and length 4 under "on".
        values_.push_back(
            {std::move(k), {static_cast<std::size_t>(raw.data() - json_.data()), raw.size()}});
    });
    r.end();
    if (!r.ok())
        parse_error_ = r.error_text();
}

Result<std::optional<std::string_view>> CallArgs::raw_value(std::string_view key) const
{
    // A parse error surfaces when a key is read, whichever key it is, so a handler that reads no
    // arguments doesn't report it.
    if (!parse_error_.empty())
        return invalid(key, parse_error_);
    // The view points into json_, so it is good only while this object is alive and unmoved.
    for (const auto& [k, v] : values_)
        if (k == key)
            return std::optional<std::string_view>(
                std::string_view(json_).substr(v.first, v.second));
    return std::optional<std::string_view>{};
}

AppError CallArgs::invalid(std::string_view key, std::string_view description) const
{
    return box_formatted_error(
        fmt::format("invalid args `{}` for command `{}`: {}", key, command_, description));
}

Result<std::string> CallArgs::text(std::string_view key) const
{
    return required<std::string>(key, [](json::Reader& r) { return r.string(); });
}

Result<bool> CallArgs::boolean(std::string_view key) const
{
    return required<bool>(key, [](json::Reader& r) { return r.boolean(); });
}

Router::Router(Executor commands, Executor tasks)
    : commands_(std::move(commands)), tasks_(std::move(tasks))
{
}

void Router::add(std::string name, AtOnceHandler handler)
{
    // Assigning a whole Entry leaves one of the two handlers empty, which is how dispatch tells
    // the kinds apart; an earlier command of the same name is replaced.
    entries_[std::move(name)] = Entry{std::move(handler), {}};
}

void Router::add_task(std::string name, TaskHandler handler)
{
    entries_[std::move(name)] = Entry{{}, std::move(handler)};
}

bool Router::knows(std::string_view name) const
{
    return entries_.find(name) != entries_.end();
}

void Router::add_bridge_task(std::string name, TaskHandler handler)
{
    bridge_[std::move(name)] = std::move(handler);
}

void Router::dispatch_bridge(std::string name, std::string args_json, Reply reply) const
{
    auto it = bridge_.find(name);
    if (it == bridge_.end()) {
        reply(box_formatted_error(fmt::format("Bridge call {} not found", name)));
        return;
    }
    CallArgs args(std::move(name), std::move(args_json));
    spawn_detached(tasks_, "bridge " + args.command(),
                   run_task(it->second, std::move(args), std::move(reply)));
}

void Router::dispatch(std::string name, std::string args_json, Reply reply) const
{
    auto it = entries_.find(name);
    if (it == entries_.end()) {
        reply(box_formatted_error(fmt::format("Command {} not found", name)));
        return;
    }
    CallArgs args(std::move(name), std::move(args_json));
    if (it->second.at_once) {
        // The handler is copied into the posted function, so running it doesn't touch the map.
        asio::post(commands_, [handler = it->second.at_once, args = std::move(args),
                               reply = std::move(reply)]() mutable {
            std::optional<Answer> answer;
            std::exception_ptr error;
            try {
                answer.emplace(handler(args));
            } catch (...) {
                error = std::current_exception();
            }
            reply(error ? failed(args.command(), error) : std::move(*answer));
        });
        return;
    }
    spawn_detached(tasks_, "command " + args.command(),
                   run_task(it->second.task, std::move(args), std::move(reply)));
}

} // namespace kavre
