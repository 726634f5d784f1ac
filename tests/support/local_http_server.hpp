#pragma once
// An HTTP/1.1 server on 127.0.0.1 for tests: routes answered by handlers, static files from a
// folder, replies shaped to misbehave (no length, chunked, slow, stalled, cut short, reset), and
// a record of every request. It runs on its own thread with its own io_context from construction
// to destruction; handlers run on that thread.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kavre::test {

using ServedHeaders = std::vector<std::pair<std::string, std::string>>;

struct ServedRequest {
    std::string method;
    std::string path;  // without the query
    std::string query; // after "?", without it; empty when there is none
    ServedHeaders headers;
    std::string body;
    // The first header of that name, compared without letter case.
    [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
};

struct ServedResponse {
    enum class Framing {
        Length,  // Content-Length (see `announced_length`)
        Chunked, // Transfer-Encoding: chunked, one chunk per piece
        Close,   // no length: the body ends when the server closes the connection
    };

    int status = 200;
    std::optional<std::string> reason; // the status line's phrase; a standard one when unset
    ServedHeaders headers;
    std::string body;
    Framing framing = Framing::Length;
    // A Content-Length other than the body's size; when larger, the connection closes after the
    // body, leaving the answer short.
    std::optional<std::uint64_t> announced_length;
    // The body goes out in pieces of this size with `piece_delay` before each piece after the
    // first; 0 sends it whole.
    std::size_t piece_size = 0;
    std::chrono::milliseconds piece_delay{0};
    // After this many body bytes the server sends nothing for `stall_for`, then goes on.
    std::optional<std::size_t> stall_after;
    std::chrono::milliseconds stall_for{0};
    // After this many body bytes the connection is reset (TCP RST) instead of finished.
    std::optional<std::size_t> reset_after;
    // The head is sent only after this long.
    std::chrono::milliseconds head_delay{0};
    // The connection closes without any answer.
    bool hang_up = false;
    // After the body, the body is sent again and again until the client goes away (with Close
    // or Chunked framing).
    bool endless = false;

    static ServedResponse text(int status, std::string body,
                               std::string content_type = "text/plain");
    static ServedResponse redirect(int status, std::string location);
    ServedResponse& header(std::string name, std::string value);
};

class LocalHttpServer {
public:
    using Handler = std::function<ServedResponse(const ServedRequest&)>;

    // Listens on 127.0.0.1 at a free port and starts serving.
    LocalHttpServer();
    // Closes every connection and joins the thread.
    ~LocalHttpServer();
    LocalHttpServer(const LocalHttpServer&) = delete;
    LocalHttpServer& operator=(const LocalHttpServer&) = delete;

    [[nodiscard]] std::uint16_t port() const;
    // "http://127.0.0.1:PORT" followed by `path_and_query`.
    [[nodiscard]] std::string url(std::string_view path_and_query = "/") const;

    // Answers `method` (e.g. "GET", "POST"; "*" for any) on exactly `path`. A later route for the
    // same method and path replaces the earlier one. Unrouted requests get 404. Any thread.
    void route(std::string method, std::string path, Handler handler);
    // Serves GET and HEAD of `url_prefix` + a relative name from the files under `folder`,
    // streamed in pieces so that large files take little memory. Missing files get 404.
    void serve_folder(std::string url_prefix, std::filesystem::path folder);

    // Every request received so far, in arrival order. Any thread.
    [[nodiscard]] std::vector<ServedRequest> requests() const;
    // Connections accepted so far.
    [[nodiscard]] std::size_t connections() const;
    // Connections that the client closed or reset before their answer was complete.
    [[nodiscard]] std::size_t abandoned_responses() const;
    // Blocks the calling thread until at least `count` requests have arrived or `limit` passed;
    // true when they did.
    [[nodiscard]] bool wait_for_requests(std::size_t count, std::chrono::milliseconds limit) const;
    // Blocks until at least `count` answers were abandoned or `limit` passed; true when they were.
    [[nodiscard]] bool wait_for_abandoned(std::size_t count, std::chrono::milliseconds limit) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace kavre::test
