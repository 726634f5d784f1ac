// The page's messages and the arguments of its calls on arbitrary bytes: no crash, no hang.
// Every argument form the commands read is tried on the arguments a message carries.
#include "commands/page_channel.hpp"
#include "commands/router.hpp"
#include "watcher/watchlist.hpp"

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)kavre::script_json(text);
    auto message = kavre::parse_page_message(text);
    // The arguments alone too, so that inputs which are not whole messages still reach them.
    const std::string args = message ? message->args_json : std::string(text);
    const std::string command = message ? message->name : std::string("fuzz");
    const kavre::CallArgs call(command, args);
    (void)call.text("url");
    (void)call.boolean("enabled");
    (void)call.optional<std::uint64_t>("id", [](kavre::json::Reader& r) { return r.uint(); });
    (void)call.required<double>("seconds", [](kavre::json::Reader& r) { return r.number(); });
    (void)call.required<kavre::Channel>("channel", [](kavre::json::Reader& r) {
        return kavre::read_channel(r, kavre::UtcTime{std::chrono::seconds(1'700'000'000)});
    });
    return 0;
}
