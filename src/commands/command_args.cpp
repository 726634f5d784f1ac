/*
 * Turns a call's arguments into plain values for handlers, passing a rejected argument back as the
 * error, and wraps text as a JSON answer.
 */
#include "commands/command_args.hpp"

#include "app/json_writer.hpp"

namespace kavre {

Router::AtOnceHandler with_text(std::string key, std::function<Answer(const std::string&)> handle)
{
    // Key and handler are moved into the closure, which outlives this call.
    return [key = std::move(key), handle = std::move(handle)](const CallArgs& a) -> Answer {
        auto value = a.text(key);
        if (!value)
            return std::move(value).error();
        return handle(*value);
    };
}

Result<IdSpan> read_id_span(const CallArgs& args)
{
    ArgReader in(args);
    IdSpan span;
    span.id = in.text("id");
    span.start = in.number("start");
    span.end = in.number("end");
    if (auto bad = in.take_failure())
        return std::move(*bad);
    return span;
}

Answer quoted_answer(std::string_view text)
{
    std::string out;
    json::append_quoted(out, text);
    return out;
}

} // namespace kavre
