#pragma once
// The HTTP transport on libcurl, driven from the run time: one transfer thread runs every
// request of the process; callers await the result on their own executor.
//
// Failures are error values with a fixed wording, whatever libcurl says, so that the failure
// classifiers and the installer's messages can read them. Every link is of kind Http; the head
// names the address the request was sent to, the next link the cause:
//   before the response head:  "error sending request for url (ADDRESS)", then one of
//               "connection refused", "tcp connect error: ...", "dns error: ...",
//               "operation timed out", "connection reset", "tls error: ...",
//               "connection closed before message completed", or libcurl's own text;
//   redirects:  "error following redirect for url (ADDRESS)", then "too many redirects",
//               "redirect from https to http refused", "redirect to a scheme other than http
//               or https", "invalid redirect location" or "redirect of a POST to another host
//               refused" (any method but GET and HEAD; 303, and 301/302 of a POST, turn into a
//               GET without a body first). A redirect to another origin (scheme, host, port)
//               carries no request body and none of the request's headers but Accept,
//               Accept-Encoding, Accept-Language and Range;
//   while the body arrives:  "request or response body error for url (ADDRESS)", then
//               "operation timed out" / "connection reset" / "body larger than the limit of
//               N bytes" (the decoded bytes, see body_limit) / libcurl's text; a body shorter
//               than announced or undecodable: "error decoding response body for url (ADDRESS)",
//               then "connection closed before the body ended: ..." / libcurl's text;
//   status:     "HTTP status client error (404 Not Found) for url (ADDRESS)" /
//               "HTTP status server error (503 Service Unavailable) for url (ADDRESS)",
//               with the canonical reason phrase (also over HTTP/2), the status on the link and
//               the address the response came from (after redirects).
//
// TLS is always verified: Debian's trust store, or SSL_CERT_FILE / SSL_CERT_DIR when set.
// Proxies come from the environment as libcurl reads them (http_proxy, https_proxy, all_proxy,
// no_proxy). Results are posted from the transfer thread into the awaiting task's io_context
// (as blocking() does from its pool), so that io_context must outlive the requests awaited on
// it: end those tasks before destroying their run time.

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
    // A transfer that receives nothing (head or body) for this long fails as timed out, counted
    // from the start of the request and then from each piece that arrives; nullopt for none.
    std::optional<std::chrono::milliseconds> idle_timeout;
    // Keep an in-memory cookie store, shared by every copy of the client.
    bool cookies = true;
    // Redirects followed in a row; more fail with "too many redirects". 0 follows none and
    // answers with the redirect itself.
    int max_redirects = 10;
    // Largest body accepted, counted on the decoded bytes as they arrive (a download's too); a
    // larger one fails as a body error naming the limit, having held at most the limit in
    // memory. nullopt for none.
    std::optional<std::uint64_t> body_limit;
};

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
    std::string method = "GET"; // "HEAD" asks for no body
    std::string url;
    HttpHeaders headers;
    std::string body;
    // Overrides the client's whole-request limit for this request.
    std::optional<std::chrono::milliseconds> total_timeout;
    // Overrides the client's body limit for this request.
    std::optional<std::uint64_t> body_limit;
};

struct HttpResponse {
    int status = 0;
    HttpHeaders headers; // of the final response, names as sent
    std::string body;
    std::string final_url; // after redirects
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
    HttpClient(const HttpClient&); // copies share the cookie store and connections
    HttpClient& operator=(const HttpClient&);

    // Any status is a response; only transport failures are errors. Any thread; the result
    // arrives on the awaiting task's executor. Cancellable (a `||` race, with_timeout): the
    // request is removed from the transfer thread, its connection closed, and only then does the
    // await end, with "error sending request for url (ADDRESS): operation was cancelled".
    [[nodiscard]] Task<Result<HttpResponse>> send(HttpRequest request) const;
    [[nodiscard]] Task<Result<HttpResponse>> get(std::string url) const;

    // Streams the body to `sink` in pieces as it arrives (the response's body stays empty).
    // `sink` runs on the transfer thread and must not block for long; an error from it ends the
    // transfer with that error. A status of 400 or more is answered with the status error before
    // any body reaches the sink. `progress` runs inside the awaiting task, at most once per
    // 150 ms while bytes arrive and once more when the download succeeds; an exception from it
    // ends the download with an error. Once the await ends, neither is called again.
    [[nodiscard]] Task<Result<HttpResponse>>
    download(HttpRequest request, std::function<Status(std::string_view piece)> sink,
             std::function<void(const HttpProgress&)> progress = {}) const;

    [[nodiscard]] const HttpClientOptions& options() const;

private:
    struct Shared;
    std::shared_ptr<Shared> shared_;
};

// The response when its status is below 400, else the status error described above.
[[nodiscard]] Result<HttpResponse> error_for_status(HttpResponse response);
// That status error for `status` and the address the answer came from.
[[nodiscard]] AppError http_status_error(int status, std::string_view address);
// Whether the request failed because its body passed the body limit.
[[nodiscard]] bool exceeded_body_limit(const AppError& error);
// "Not Found" for 404; "" for an unknown code.
[[nodiscard]] std::string_view http_reason_phrase(int status);

} // namespace kavre
