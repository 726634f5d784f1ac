#pragma once
// The page test host's network side: HTTP and one WebSocket on 127.0.0.1, on a thread of its
// own. The only file that includes Beast.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace kavre::test {

struct ServedFile {
    std::string body;
    std::string content_type;
};

struct HostHandlers {
    // GET /app/{path}: a file of the page, or nullopt for 404.
    std::function<std::optional<ServedFile>(const std::string& path)> app_file;
    // GET /file/{percent-encoded absolute path}: a file the page may read, or nullopt for 403.
    std::function<std::optional<ServedFile>(const std::string& encoded_path)> local_file;
    // A text message from the page's bridge. Called on the server's thread.
    std::function<void(std::string text)> page_message;
    // POST /control with the token: the test's control calls; answers JSON.
    std::function<std::string(const std::string& body)> control;
    // Called when the page's WebSocket opens (after its token and Origin were checked).
    std::function<void()> page_connected;
};

class HostServer {
public:
    // `token` guards the WebSocket (query "token") and /control (header "X-Kavre-Token");
    // `policy` is the content policy sent with each page file, "{port}" replaced by the port.
    HostServer(HostHandlers handlers, std::string token, std::string policy);
    ~HostServer();
    HostServer(const HostServer&) = delete;
    HostServer& operator=(const HostServer&) = delete;

    [[nodiscard]] std::uint16_t port() const;
    // Sends one text to the page's WebSocket, in call order; dropped while none is open. Any
    // thread.
    void send(std::string text);
    // Every request line the server saw ("GET /app/index.html 200"), in order.
    [[nodiscard]] std::string requests_json() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace kavre::test
