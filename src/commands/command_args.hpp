#pragma once
// Reading a call's arguments in a handler: `ArgReader` reads key after key and keeps the first
// key's rejection (later reads give empty values and are not tried), so a handler reads every
// key and checks once; `with_text` makes a command of one text argument; `quoted_answer` is a
// JSON string answer.

#include "commands/router.hpp"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace kavre {

class ArgReader {
public:
    explicit ArgReader(const CallArgs& args) : args_(args) {}

    [[nodiscard]] std::string text(std::string_view key) { return keep(args_.text(key)); }
    [[nodiscard]] bool boolean(std::string_view key) { return keep(args_.boolean(key)); }
    [[nodiscard]] double number(std::string_view key)
    {
        return required<double>(key, [](json::Reader& r) { return r.number(); });
    }
    [[nodiscard]] std::optional<std::string> optional_text(std::string_view key)
    {
        return optional<std::string>(key, [](json::Reader& r) { return r.string(); });
    }
    [[nodiscard]] std::optional<bool> optional_boolean(std::string_view key)
    {
        return optional<bool>(key, [](json::Reader& r) { return r.boolean(); });
    }
    template <class T, class F> [[nodiscard]] T required(std::string_view key, F&& read)
    {
        if (failure_)
            return T{};
        return keep(args_.required<T>(key, std::forward<F>(read)));
    }
    template <class T, class F>
    [[nodiscard]] std::optional<T> optional(std::string_view key, F&& read)
    {
        if (failure_)
            return std::nullopt;
        return keep(args_.optional<T>(key, std::forward<F>(read)));
    }

    // The rejection of the first key that failed; nullopt when every key was read.
    [[nodiscard]] std::optional<AppError> take_failure() { return std::move(failure_); }

private:
    template <class T> T keep(Result<T> read)
    {
        if (failure_)
            return T{};
        if (!read) {
            failure_.emplace(std::move(read).error());
            return T{};
        }
        return std::move(read).value();
    }

    const CallArgs& args_;
    std::optional<AppError> failure_;
};

// The arguments "id", "start" and "end" (seconds) of the commands on a span of a recording.
struct IdSpan {
    std::string id;
    double start = 0;
    double end = 0;
};
[[nodiscard]] Result<IdSpan> read_id_span(const CallArgs& args);

// An at-once command whose one argument is the text `key`.
[[nodiscard]] Router::AtOnceHandler with_text(std::string key,
                                              std::function<Answer(const std::string&)> handle);

// `text` as a JSON string answer.
[[nodiscard]] Answer quoted_answer(std::string_view text);

} // namespace kavre
