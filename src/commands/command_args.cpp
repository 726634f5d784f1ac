#include "commands/command_args.hpp"

#include "app/json_writer.hpp"

namespace kavre {

Router::AtOnceHandler with_text(std::string key, std::function<Answer(const std::string&)> handle)
{
    return [key = std::move(key), handle = std::move(handle)](const CallArgs& a) -> Answer {
        auto value = a.text(key);
        if (!value)
            return std::move(value).error();
        return handle(*value);
    };
}

Answer quoted_answer(std::string_view text)
{
    std::string out;
    json::append_quoted(out, text);
    return out;
}

} // namespace kavre
