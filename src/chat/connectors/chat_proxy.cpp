/*
 * Works out which proxy a chat connection goes through and handles the text of the HTTP CONNECT
 * handshake, without any network traffic of its own. The environment gives a value, which is
 * parsed into a host and port. The request text is then built for the real target, the answer's
 * head is gathered byte by byte until its blank line, and the finished head is judged by its
 * status code.
 */
#include "chat/connectors/chat_proxy.hpp"

#include "app/unicode.hpp"
#include "app/utf8.hpp"

#include <cstdlib>

namespace kavre {

namespace {

// Accepts digits with one optional leading "+", from 0 to 65535; an empty or other text gives
// none.
std::optional<std::uint16_t> parse_port(std::string_view text)
{
    if (!text.empty() && text.front() == '+')
        text.remove_prefix(1);
    // Five digits reach at most 99999, so the sum below can't overflow before the range check.
    if (text.empty() || text.size() > 5)
        return std::nullopt;
    std::uint32_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
    }
    if (value > 65535)
        return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

} // namespace

std::optional<ChatProxy> parse_chat_proxy_value(std::string_view value)
{
    if (value.size() >= 7 && value.substr(0, 7) == "http://")
        value.remove_prefix(7);
    if (auto slash = value.find('/'); slash != std::string_view::npos)
        value = value.substr(0, slash);
    // The last "@" counts, so a password may hold one: "u:p@ss@host:3128" leaves "host:3128".
    if (auto at = value.rfind('@'); at != std::string_view::npos)
        value.remove_prefix(at + 1);

    // A bracketed IPv6 address: its own colons are no port separator, and the brackets are no
    // part of the host a connection resolves.
    if (!value.empty() && value.front() == '[') {
        const auto close = value.find(']');
        if (close != std::string_view::npos) {
            const std::string_view host = value.substr(1, close - 1);
            const std::string_view after = value.substr(close + 1);
            if (after.empty())
                return ChatProxy{std::string(host), 80};
            if (after.front() != ':')
                return std::nullopt;
            auto port = parse_port(after.substr(1));
            if (!port)
                return std::nullopt;
            return ChatProxy{std::string(host), *port};
        }
    }

    const auto colon = value.rfind(':');
    if (colon == std::string_view::npos)
        return ChatProxy{std::string(value), 80};
    auto port = parse_port(value.substr(colon + 1));
    if (!port)
        return std::nullopt;
    return ChatProxy{std::string(value.substr(0, colon)), *port};
}

std::optional<ChatProxy> find_chat_proxy(const EnvReader& getenv)
{
    // The first variable that is set, non-empty and valid UTF-8 decides: if it doesn't parse, the
    // later ones aren't tried.
    for (const char* name : {"HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"}) {
        auto value = getenv(name);
        if (!value || value->empty() || !is_valid_utf8(*value))
            continue;
        return parse_chat_proxy_value(*value);
    }
    return std::nullopt;
}

std::optional<ChatProxy> find_chat_proxy()
{
    return find_chat_proxy([](const char* name) -> std::optional<std::string> {
        if (const char* v = std::getenv(name))
            return std::string(v);
        return std::nullopt;
    });
}

std::string proxy_connect_request(std::string_view host, std::uint16_t port)
{
    const std::string target = std::string(host) + ":" + std::to_string(port);
    return "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n";
}

ProxyHeadReader::Step ProxyHeadReader::push(char byte)
{
    // Checked before the byte is stored, so the head never grows past kMaxHeldBeforeByte + 1
    // bytes.
    if (head_.size() > kMaxHeldBeforeByte)
        return Step::TooLong;
    head_.push_back(byte);
    // Testing after each byte ends the head exactly at the blank line, before any byte of the
    // tunnel itself.
    if (head_.size() >= 4 && head_.compare(head_.size() - 4, 4, "\r\n\r\n") == 0)
        return Step::Done;
    return Step::More;
}

Status judge_proxy_answer(std::string_view head, ProxyRefusal refusal)
{
    const std::string text = is_valid_utf8(head) ? std::string(head) : utf8_lossy(head);
    // The second run of non-white-space characters is the status code.
    std::size_t pos = 0;
    std::string_view words[2];
    for (int w = 0; w < 2; ++w) {
        while (pos < text.size()) {
            std::size_t len = 0;
            if (!is_unicode_white_space(decode_utf8_at(text, pos, len)))
                break;
            pos += len;
        }
        const std::size_t start = pos;
        while (pos < text.size()) {
            std::size_t len = 0;
            if (is_unicode_white_space(decode_utf8_at(text, pos, len)))
                break;
            pos += len;
        }
        // An answer with fewer than two words leaves this empty, which counts as a refusal.
        words[w] = std::string_view(text).substr(start, pos - start);
    }
    // "HTTP/1.1 200 OK" splits into "HTTP/1.1" and "200"; any other code, even 201, is refused.
    if (words[1] == "200")
        return {};
    if (refusal == ProxyRefusal::Plain)
        return box_text_error("proxy refused");
    std::string_view first = text;
    if (auto lf = first.find('\n'); lf != std::string_view::npos)
        first = first.substr(0, lf);
    if (!first.empty() && first.back() == '\r')
        first.remove_suffix(1);
    return box_formatted_error("proxy refused: " + std::string(first));
}

} // namespace kavre
