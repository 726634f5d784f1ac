#pragma once
// The HTTP proxy of the chat sockets: which proxy the environment names, the CONNECT request that
// opens a tunnel through it, and how its answer is judged. Pure text work; the socket code
// (chat_socket.cpp) does the reading and writing.

#include "app/error.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kavre {

struct ChatProxy {
    std::string host; // without brackets for an IPv6 address; may be empty
    std::uint16_t port = 0;
    bool operator==(const ChatProxy&) const = default;
};

// The proxy named by one variable's value; nullopt when the value is unusable. Only a lower-case
// "http://" prefix is removed; user name and password are dropped; no port means 80.
[[nodiscard]] std::optional<ChatProxy> parse_chat_proxy_value(std::string_view value);

// Reads HTTPS_PROXY, https_proxy, ALL_PROXY and all_proxy in that order and takes the first that
// is set, valid UTF-8 and not empty; an unusable value means no proxy (later ones are not tried).
// NO_PROXY does not apply to chat sockets. `getenv` stands in for the environment in tests.
using EnvReader = std::function<std::optional<std::string>(const char* name)>;
[[nodiscard]] std::optional<ChatProxy> find_chat_proxy(const EnvReader& getenv);
// The same on the process environment, read afresh on every call.
[[nodiscard]] std::optional<ChatProxy> find_chat_proxy();

// "CONNECT host:port HTTP/1.1\r\nHost: host:port\r\n\r\n". `host` is the address's serialised
// host (an IPv6 address keeps its brackets).
[[nodiscard]] std::string proxy_connect_request(std::string_view host, std::uint16_t port);

// Gathers the proxy's answer head one byte at a time.
class ProxyHeadReader {
public:
    enum class Step { More, Done, TooLong };
    // The head may be 8,193 bytes long; a byte that arrives when the buffer already holds more
    // than 8,192 ends the read.
    static constexpr std::size_t kMaxHeldBeforeByte = 8192;
    [[nodiscard]] Step push(char byte);
    [[nodiscard]] const std::string& head() const { return head_; }

private:
    std::string head_;
};

// How the proxy's refusal is worded.
enum class ProxyRefusal {
    NamesStatusLine, // "proxy refused: " and the answer's first line (Twitch)
    Plain,           // "proxy refused" (Kick)
};

// Success when the second word of the head is "200"; otherwise the refusal error.
[[nodiscard]] Status judge_proxy_answer(std::string_view head, ProxyRefusal refusal);

} // namespace kavre
