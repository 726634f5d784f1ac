#pragma once
// The HTTP transport on libcurl, driven from the run time: one transfer thread runs every
// request of the process; callers await the result on their own executor.
//
// Failures are error values with a fixed wording, whatever libcurl says, so that the failure
// classifiers can read them:
//   transport:  "error sending request for url (ADDRESS)" then the cause as its own link,
//               naming "connection refused", "dns error", "operation timed out",
//               "connection reset", "tls error", "too many redirects" as they apply;
//   status:     "HTTP status client error (404 Not Found) for url (ADDRESS)" /
//               "HTTP status server error (503 Service Unavailable) for url (ADDRESS)",
//               with the canonical reason phrase (also over HTTP/2) and the status on the link.

#include "app/async.hpp"
#include "app/error.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kavre {

struct HttpClientOptions {
    std::string user_agent;
    std::chrono::milliseconds connect_timeout{8000};
    // Limit for a whole request, body included; nullopt for none.
    std::optional<std::chrono::milliseconds> total_timeout;
    // A transfer that receives nothing for this long fails as timed out; nullopt for none.
    std::optional<std::chrono::milliseconds> idle_timeout;
    // Keep an in-memory cookie store, shared by every copy of the client.
    bool cookies = true;
    int max_redirects = 10;
};

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    HttpHeaders headers;
    std::string body;
    // Overrides the client's whole-request limit for this request.
    std::optional<std::chrono::milliseconds> total_timeout;
};

struct HttpResponse {
    int status = 0;
    HttpHeaders headers;  // of the final response, names as sent
    std::string body;
    std::string final_url;  // after redirects
    // The first header of that name, compared without letter case.
    [[nodiscard]] std::optional<std::string_view> header(std::string_view name) const;
};

// Progress of a streamed download: bytes so far and the announced total, when known.
struct HttpProgress {
    std::uint64_t received = 0;
    std::optional<std::uint64_t> total;
};

class HttpClient {
public:
    explicit HttpClient(HttpClientOptions options = {});
    ~HttpClient();
    HttpClient(const HttpClient&);  // copies share the cookie store and connections
    HttpClient& operator=(const HttpClient&);

    // Any status is a response; only transport failures are errors. Cancellable: a cancelled
    // request is removed from the transfer thread.
    [[nodiscard]] Task<Result<HttpResponse>> send(HttpRequest request) const;
    [[nodiscard]] Task<Result<HttpResponse>> get(std::string url) const;

    // Streams the body to `sink` in pieces as it arrives (the response's body stays empty).
    // `sink` runs on the transfer thread and must not block for long; an error from it ends the
    // transfer with that error. A status of 400 or more is answered with the status error before
    // any body reaches the sink.
    [[nodiscard]] Task<Result<HttpResponse>> download(
        HttpRequest request, std::function<Status(std::string_view piece)> sink,
        std::function<void(const HttpProgress&)> progress = {}) const;

    [[nodiscard]] const HttpClientOptions& options() const;

private:
    struct Shared;
    std::shared_ptr<Shared> shared_;
};

// The response when its status is below 400, else the status error described above.
[[nodiscard]] Result<HttpResponse> error_for_status(HttpResponse response);
// "Not Found" for 404; "" for an unknown code.
[[nodiscard]] std::string_view http_reason_phrase(int status);

}  // namespace kavre
