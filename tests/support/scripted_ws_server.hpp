#pragma once
// Real peers for the chat socket tests: a scripted WebSocket server (tests/support/
// ws_script_server.py on Debian's python3-websockets), a test certificate authority made with the
// openssl command, a CONNECT proxy (connect_proxy.py) and a raw proxy that misbehaves on purpose
// (raw_proxy.py). Each runs from construction to destruction on 127.0.0.1 at a free port.

#include "support/temp_dir.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavre::test {

// A CA and a server certificate for "localhost" and 127.0.0.1 signed by it.
struct TestCertificates {
    TempDir dir;
    std::filesystem::path ca;   // the CA certificate: hand it over with SSL_CERT_FILE
    std::filesystem::path cert; // the server's certificate
    std::filesystem::path key;  // the server's key
};
// nullptr (with the test failed) when openssl can't make them.
[[nodiscard]] std::unique_ptr<TestCertificates> make_test_certificates();

// What the server saw, in order.
struct WsRecord {
    enum class Kind { Open, Recv, Pong, Closed };
    Kind kind = Kind::Open;
    int connection = 0;
    // Open: the path; Recv: the frame; Pong: the ping's data; Closed: the close reason
    std::string text;
    std::string headers; // Open: the request headers as a JSON array of pairs
    int close_code = 0;  // Closed: 0 when none
};

class ScriptedWsServer {
public:
    // `script` is the JSON of ws_script_server.py; with certificates the server speaks TLS.
    explicit ScriptedWsServer(std::string script, const TestCertificates* tls = nullptr);
    ~ScriptedWsServer();
    ScriptedWsServer(const ScriptedWsServer&) = delete;
    ScriptedWsServer& operator=(const ScriptedWsServer&) = delete;

    [[nodiscard]] std::uint16_t port() const;
    // "ws://127.0.0.1:PORT/chat" or "wss://localhost:PORT/chat".
    [[nodiscard]] std::string url(std::string_view path = "/chat") const;
    [[nodiscard]] std::vector<WsRecord> records() const;
    // The text frames connection `k` received.
    [[nodiscard]] std::vector<std::string> received(int connection = 0) const;
    // Blocks until a record of `kind` for `connection` is there, or `limit` passed.
    [[nodiscard]] bool wait_for(WsRecord::Kind kind, int connection,
                                std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
    // Blocks until connection `k` has received `count` text frames, or `limit` passed.
    [[nodiscard]] bool
    wait_for_frames(std::size_t count, int connection = 0,
                    std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
    // Lets a "wait_signal" step with this name go on.
    void signal(std::string_view name) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// A CONNECT proxy that tunnels to loopback addresses on `allowed_ports` and answers any other
// CONNECT with "403 Forbidden".
class ConnectProxy {
public:
    explicit ConnectProxy(std::vector<std::uint16_t> allowed_ports);
    ~ConnectProxy();
    ConnectProxy(const ConnectProxy&) = delete;
    ConnectProxy& operator=(const ConnectProxy&) = delete;
    [[nodiscard]] std::uint16_t port() const;
    // One line per CONNECT received: "TARGET VERDICT" (tunnel, refused, failed or bad).
    [[nodiscard]] std::vector<std::string> connects() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// A proxy that answers every CONNECT by its mode, for the cases a real proxy won't produce.
class RawProxy {
public:
    enum class Mode {
        LongHead,       // an answer head of 8,194 bytes (one past the limit)
        MaxHead,        // an answer head of exactly 8,193 bytes, then it relays
        BytesAfterHead, // "200" and junk bytes in the same write, then it relays
        Silent,         // reads the request and never answers
        Refuse,         // "HTTP/1.1 403 Filtered"
    };
    RawProxy(Mode mode, std::uint16_t target_port);
    ~RawProxy();
    RawProxy(const RawProxy&) = delete;
    RawProxy& operator=(const RawProxy&) = delete;
    [[nodiscard]] std::uint16_t port() const;
    // The requests received, byte for byte.
    [[nodiscard]] std::vector<std::string> requests() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// A free TCP port on 127.0.0.1 (bound and released at once).
[[nodiscard]] std::uint16_t free_local_port();

} // namespace kavre::test
