// The transfer thread: one per process, owning a libcurl multi handle and running every request.
//
// Thread rules. The transfer thread alone touches easy handles, the multi handle and the shares'
// contents; it blocks only in curl_multi_poll. Other threads talk to it through three queues
// under one mutex and wake it with curl_multi_wakeup. A CurlTransfer's own mutex guards what
// both sides read (waiter, progress, outcome); the Running record beside it belongs to the
// thread. A download's sink runs here, inside libcurl's write callback.

#include "app/curl_transfer.hpp"

#include "app/log.hpp"

#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <pthread.h>
#include <thread>
#include <unordered_map>
#include <vector>

namespace kavre {

namespace {

using SteadyClock = std::chrono::steady_clock;
using boost::system::error_code;

// Downloads report progress at most this often (about 7 times a second).
constexpr auto kProgressInterval = std::chrono::milliseconds(150);
// The thread's longest sleep without work; a new request wakes it at once.
constexpr int kIdlePollMs = 10'000;
// Larger receive buffers mean fewer write callbacks on fast downloads; 256 KiB keeps a transfer's
// memory small while reaching disk speed.
constexpr long kReceiveBufferBytes = 256 * 1024;

bool curl_header_equals(std::string_view a, std::string_view b)
{
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
        return lower(x) == lower(y);
    });
}

std::string_view trim_header_space(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() &&
           (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

AppError http_chain(std::string head, std::string cause)
{
    return box_http_error(std::move(cause)).prepend(ErrorLink{ErrorKind::Http, std::move(head)});
}

bool is_tls_failure(CURLcode code)
{
    switch (code) {
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_USE_SSL_FAILED:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
        return true;
    default:
        return false;
    }
}

// The fixed wording of a failed transfer (see app/http.hpp). `detail` is libcurl's error buffer,
// `in_body` whether the final response's head had arrived.
AppError transport_error(CURLcode code, long os_errno, std::string_view detail, bool in_body,
                         std::string_view address)
{
    const std::string text = detail.empty() ? curl_easy_strerror(code) : std::string(detail);
    const std::string for_url = fmt::format(" for url ({})", address);
    const std::string head =
        (in_body ? "request or response body error" : "error sending request") + for_url;
    const bool reset = os_errno == ECONNRESET || text.find("reset by peer") != std::string::npos;

    switch (code) {
    case CURLE_TOO_MANY_REDIRECTS:
        return http_chain("error following redirect" + for_url, "too many redirects");
    case CURLE_COULDNT_CONNECT:
        return http_chain(head, os_errno == ECONNREFUSED ? std::string("connection refused")
                                                         : "tcp connect error: " + text);
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
        return http_chain(head, "dns error: " + text);
    case CURLE_OPERATION_TIMEDOUT:
        return http_chain(head, "operation timed out");
    case CURLE_GOT_NOTHING:
        return http_chain(head, "connection closed before message completed");
    case CURLE_PARTIAL_FILE:
        return http_chain("error decoding response body" + for_url,
                          "connection closed before the body ended: " + text);
    case CURLE_BAD_CONTENT_ENCODING:
        return http_chain("error decoding response body" + for_url, text);
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
        return http_chain(head, reset ? std::string("connection reset") : text);
    default:
        if (is_tls_failure(code))
            return http_chain(head, reset ? std::string("connection reset") : "tls error: " + text);
        return http_chain(head, text);
    }
}

AppError body_limit_error(std::string_view address, std::uint64_t limit)
{
    return http_chain(fmt::format("request or response body error for url ({})", address),
                      fmt::format("{}{} bytes", kBodyLimitCause, limit));
}

// ---------------------------------------------------------------------------------------------

// Ends a transfer: stores the outcome (nullopt when aborted) and resumes its waiter.
void finish(CurlTransfer& t, std::optional<Result<HttpResponse>> result, HttpProgress counts)
{
    std::unique_lock lock(t.mutex);
    if (t.finished)
        return;
    t.finished = true;
    t.aborted = !result.has_value();
    t.outcome = std::move(result);
    t.final_progress = counts;
    std::optional<TransferWaiter> w = std::exchange(t.waiter, std::nullopt);
    lock.unlock();
    if (w)
        complete_waiter(std::move(*w),
                        t.aborted ? error_code(asio::error::operation_aborted) : error_code());
}

void publish_progress(CurlTransfer& t, HttpProgress counts)
{
    std::unique_lock lock(t.mutex);
    t.progress = counts;
    std::optional<TransferWaiter> w = std::exchange(t.waiter, std::nullopt);
    lock.unlock();
    if (w)
        complete_waiter(std::move(*w), {});
}

// The transfer thread's record of a transfer while libcurl runs it.
struct Running {
    std::shared_ptr<CurlTransfer> transfer;
    CURL* easy = nullptr;
    curl_slist* header_list = nullptr;
    char error_buffer[CURL_ERROR_SIZE] = {};
    HttpRequest hop; // the request as sent to the current address (see next_hop)
    int redirects = 0;
    HttpResponse response;
    bool in_body = false;               // the final response's head has arrived
    std::string location;               // the current response's Location
    std::optional<int> redirect_status; // the head ended as a redirect this thread follows
    std::optional<AppError> failure;    // a sink error or a download's status error
    SteadyClock::time_point last_activity = SteadyClock::now();
    SteadyClock::time_point last_report;
    // The whole-request limit as a point in time, also checked while a body is decoded: one
    // compressed piece can expand for a long time inside a single read.
    std::optional<SteadyClock::time_point> deadline;
    std::optional<std::uint64_t> body_limit; // decoded bytes
    HttpProgress counts;

    explicit Running(std::shared_ptr<CurlTransfer> t) : transfer(std::move(t)) {}
    ~Running()
    {
        curl_easy_cleanup(easy); // removed from the multi handle before
        curl_slist_free_all(header_list);
    }
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;
};

// The redirects this thread follows; other 3xx answers are answers.
bool is_followed_redirect(long code)
{
    return code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

// The final response's head ended: decides whether the body that follows is the answer.
bool on_head_end(Running& r)
{
    long code = 0;
    curl_easy_getinfo(r.easy, CURLINFO_RESPONSE_CODE, &code);
    if (code < 200)
        return true; // an interim answer (100 Continue); the real head follows
    if (is_followed_redirect(code) && !r.location.empty() &&
        r.transfer->options.max_redirects > 0) {
        // Its body is never read: the transfer ends here and collect_finished sends the next.
        r.redirect_status = static_cast<int>(code);
        return false;
    }
    r.in_body = true;
    r.response.status = static_cast<int>(code);
    curl_off_t length = -1;
    curl_easy_getinfo(r.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    if (length >= 0)
        r.counts.total = static_cast<std::uint64_t>(length);
    r.last_report = SteadyClock::now();
    if (r.transfer->sink && code >= 400) {
        char* url = nullptr;
        curl_easy_getinfo(r.easy, CURLINFO_EFFECTIVE_URL, &url);
        r.failure = http_status_error(static_cast<int>(code), url ? url : r.transfer->request.url);
        return false;
    }
    return true;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user)
{
    auto& r = *static_cast<Running*>(user);
    const std::size_t length = size * count;
    std::string_view line(data, length);
    r.last_activity = SteadyClock::now();
    if (line.starts_with("HTTP/")) { // a new response: redirects and interim answers reset
        r.response.headers.clear();
        r.location.clear();
        return length;
    }
    line = trim_header_space(line);
    if (line.empty())
        return on_head_end(r) ? length : 0;
    const auto colon = line.find(':');
    if (colon == std::string_view::npos)
        return length;
    std::string_view name = line.substr(0, colon);
    if (curl_header_equals(name, "location"))
        r.location = std::string(trim_header_space(line.substr(colon + 1)));
    r.response.headers.emplace_back(std::string(name),
                                    std::string(trim_header_space(line.substr(colon + 1))));
    return length;
}

Status call_sink(const CurlTransfer& t, std::string_view piece)
{
    try {
        return t.sink(piece);
    } catch (const std::exception& e) {
        return box_formatted_error(fmt::format("download sink failed: {}", e.what()));
    }
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user)
{
    auto& r = *static_cast<Running*>(user);
    const std::size_t length = size * count;
    if (length == 0)
        return 0;
    const auto now = SteadyClock::now();
    r.last_activity = now;
    if (r.body_limit && length > *r.body_limit - r.counts.received) {
        r.failure = body_limit_error(r.transfer->request.url, *r.body_limit);
        return 0;
    }
    if (r.deadline && now >= *r.deadline) {
        r.failure = transport_error(CURLE_OPERATION_TIMEDOUT, 0, {}, true, r.transfer->request.url);
        return 0;
    }
    r.counts.received += length;
    if (r.transfer->sink) {
        if (Status st = call_sink(*r.transfer, std::string_view(data, length)); !st) {
            r.failure = std::move(st).error();
            return 0; // anything but `length` ends the transfer
        }
    } else {
        r.response.body.append(data, length);
    }
    if (r.transfer->reports_progress && now - r.last_report > kProgressInterval) {
        r.last_report = now;
        publish_progress(*r.transfer, r.counts);
    }
    return length;
}

void set_method_and_body(CURL* e, const HttpRequest& req)
{
    if (req.method == "HEAD") {
        curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
        return;
    }
    if (req.method == "GET" && req.body.empty())
        return;
    if (req.method != "POST")
        curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    if (req.method == "POST" || !req.body.empty()) {
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, req.body.data());
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    }
}

long to_ms(std::chrono::milliseconds d)
{
    return static_cast<long>(std::max<std::int64_t>(d.count(), 1));
}

void configure(Running& r)
{
    CURL* e = r.easy;
    const CurlTransfer& t = *r.transfer;
    const HttpClientOptions& o = t.options;
    curl_easy_setopt(e, CURLOPT_PRIVATE, &r);
    curl_easy_setopt(e, CURLOPT_URL, r.hop.url.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, r.error_buffer);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &r);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &r);
    curl_easy_setopt(e, CURLOPT_BUFFERSIZE, kReceiveBufferBytes);
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L); // a proxy's answer isn't ours
    if (t.share)
        curl_easy_setopt(e, CURLOPT_SHARE, static_cast<CURLSH*>(t.share.get()));
    if (o.cookies)
        curl_easy_setopt(e, CURLOPT_COOKIEFILE, ""); // the engine on, nothing read from disk
    if (!o.user_agent.empty())
        curl_easy_setopt(e, CURLOPT_USERAGENT, o.user_agent.c_str());
    curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, ""); // every decoder libcurl was built with
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    // Redirects are followed by this thread (next_hop), which decides what the next address
    // may receive.
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, to_ms(o.connect_timeout));
    if (r.deadline) // what is left of the whole request's limit after earlier redirects
        curl_easy_setopt(
            e, CURLOPT_TIMEOUT_MS,
            to_ms(std::chrono::ceil<std::chrono::milliseconds>(*r.deadline - SteadyClock::now())));
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    if (t.ca_file)
        curl_easy_setopt(e, CURLOPT_CAINFO, t.ca_file->c_str());
    if (t.ca_dir)
        curl_easy_setopt(e, CURLOPT_CAPATH, t.ca_dir->c_str());
    set_method_and_body(e, r.hop);
    // "Expect: 100-continue" would add a round trip before larger bodies.
    r.header_list = curl_slist_append(r.header_list, "Expect:");
    for (const auto& [name, value] : r.hop.headers) {
        const std::string line = value.empty() ? name + ";" : name + ": " + value;
        r.header_list = curl_slist_append(r.header_list, line.c_str());
    }
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, r.header_list);
}

// Sets up a new transfer's record before its first configure.
void prepare(Running& r)
{
    const CurlTransfer& t = *r.transfer;
    r.hop = t.request;
    if (auto total = t.request.total_timeout ? t.request.total_timeout : t.options.total_timeout)
        r.deadline = SteadyClock::now() + *total;
    r.body_limit = t.request.body_limit ? t.request.body_limit : t.options.body_limit;
}

// An address split into what decides where a request goes.
struct Origin {
    std::string url; // the whole address
    std::string scheme;
    std::string host; // lower case
    std::string port; // the scheme's default when the address names none
};

std::optional<std::string> url_part(CURLU* u, CURLUPart part, unsigned flags = 0)
{
    char* text = nullptr;
    if (curl_url_get(u, part, &text, flags) != CURLUE_OK)
        return std::nullopt;
    std::string out(text);
    curl_free(text);
    return out;
}

// `location` read against `base` (`base` itself when empty); nullopt when it doesn't make an
// address.
std::optional<Origin> resolve(const std::string& base, const std::string& location)
{
    CURLU* u = curl_url();
    if (u == nullptr)
        return std::nullopt;
    std::optional<Origin> out;
    if (curl_url_set(u, CURLUPART_URL, base.c_str(), 0) == CURLUE_OK &&
        (location.empty() ||
         curl_url_set(u, CURLUPART_URL, location.c_str(), CURLU_URLENCODE) == CURLUE_OK)) {
        auto url = url_part(u, CURLUPART_URL);
        auto scheme = url_part(u, CURLUPART_SCHEME);
        // No host or port for "file:" addresses; the caller refuses those by their scheme.
        std::string host = url_part(u, CURLUPART_HOST).value_or("");
        std::string port = url_part(u, CURLUPART_PORT, CURLU_DEFAULT_PORT).value_or("");
        std::transform(host.begin(), host.end(), host.begin(),
                       [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; });
        if (url && scheme)
            out = Origin{std::move(*url), std::move(*scheme), std::move(host), std::move(port)};
    }
    curl_url_cleanup(u);
    return out;
}

// Headers that say only what the client can take, kept across origins.
bool is_neutral(std::string_view name)
{
    return curl_header_equals(name, "Accept") || curl_header_equals(name, "Accept-Encoding") ||
           curl_header_equals(name, "Accept-Language") || curl_header_equals(name, "Range");
}

// Turns the redirect that ended the current hop into the next hop's request, or refuses it.
// A redirect never goes from https to http. Another origin (scheme, host or port) gets none of
// the caller's headers but the neutral ones (no Client-ID, no Cookie line; its own cookies come
// from the cookie store as for any request) and never a request body: 303, and
// 301/302 of a POST, turn into a GET without one; a redirect that would still carry a body or a
// method other than GET and HEAD there (307/308 of a POST) is refused.
Status next_hop(Running& r)
{
    const std::string& address = r.transfer->request.url;
    auto refuse = [&](std::string cause) {
        return http_chain(fmt::format("error following redirect for url ({})", address),
                          std::move(cause));
    };
    if (++r.redirects > r.transfer->options.max_redirects)
        return refuse("too many redirects");
    const auto from = resolve(r.hop.url, "");
    const auto to = resolve(r.hop.url, r.location);
    if (!from || !to)
        return refuse("invalid redirect location");
    if (to->scheme != "http" && to->scheme != "https")
        return refuse("redirect to a scheme other than http or https");
    if (from->scheme == "https" && to->scheme == "http")
        return refuse("redirect from https to http refused");

    HttpRequest& hop = r.hop;
    const int status = *r.redirect_status;
    if ((status == 303 && hop.method != "HEAD") ||
        ((status == 301 || status == 302) && hop.method == "POST")) {
        hop.method = "GET";
        hop.body.clear();
    }
    const bool same_origin =
        from->scheme == to->scheme && from->host == to->host && from->port == to->port;
    if (!same_origin) {
        if (!hop.body.empty() || (hop.method != "GET" && hop.method != "HEAD"))
            return refuse(fmt::format("redirect of a {} to another host refused", hop.method));
        std::erase_if(hop.headers, [](const auto& header) { return !is_neutral(header.first); });
    }
    hop.url = to->url;
    return {};
}

Result<HttpResponse> outcome_of(Running& r, CURLcode code)
{
    if (r.failure)
        return std::move(*r.failure);
    if (code != CURLE_OK) {
        long os_errno = 0;
        curl_easy_getinfo(r.easy, CURLINFO_OS_ERRNO, &os_errno);
        return transport_error(code, os_errno, r.error_buffer, r.in_body, r.transfer->request.url);
    }
    char* url = nullptr;
    curl_easy_getinfo(r.easy, CURLINFO_EFFECTIVE_URL, &url);
    r.response.final_url = url ? url : r.transfer->request.url;
    return std::move(r.response);
}

// Frees a share that no easy handle uses any more. libcurl refuses (and frees nothing) while an
// easy handle still holds it: a fault in this file's order of clean-up.
void free_share(CURLSH* share)
{
    const CURLSHcode rc = curl_share_cleanup(share);
    if (rc == CURLSHE_OK)
        return;
    log_error("couldn't free an HTTP share: {}", curl_share_strerror(rc));
    assert(rc == CURLSHE_OK && "a share freed while an easy handle still uses it");
}

// ---------------------------------------------------------------------------------------------

class TransferThread {
public:
    TransferThread()
    {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        multi_ = curl_multi_init();
        thread_ = std::thread([this] { run(); });
    }

    // At process exit. Requests still running are dropped without resuming their tasks (their
    // executors may be gone) and their records are leaked on purpose for the same reason; their
    // easy handles and the shares nobody holds any more are freed, the handles first.
    ~TransferThread()
    {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        curl_multi_wakeup(multi_);
        thread_.join();
        std::vector<std::shared_ptr<void>> shares;
        for (auto& [easy, r] : running_) {
            curl_multi_remove_handle(multi_, easy);
            shares.push_back(std::move(r->transfer->share));
            new std::shared_ptr<CurlTransfer>(std::move(r->transfer));
        }
        running_.clear();
        shares.clear(); // the last reference queues the share in to_free_
        // Shares dropped just before exit (a client of the last moments) were queued after the
        // thread's last turn.
        std::vector<CURLSH*> freeing;
        {
            std::lock_guard lock(mutex_);
            freeing.swap(to_free_);
        }
        for (CURLSH* s : freeing)
            free_share(s);
        curl_multi_cleanup(multi_);
    }

    TransferThread(const TransferThread&) = delete;
    TransferThread& operator=(const TransferThread&) = delete;

    void start(std::shared_ptr<CurlTransfer> t) { enqueue(to_start_, std::move(t)); }
    void cancel(std::shared_ptr<CurlTransfer> t) { enqueue(to_cancel_, std::move(t)); }
    void release_share(CURLSH* share)
    {
        {
            std::lock_guard lock(mutex_);
            to_free_.push_back(share);
        }
        curl_multi_wakeup(multi_);
    }

private:
    void enqueue(std::vector<std::shared_ptr<CurlTransfer>>& queue, std::shared_ptr<CurlTransfer> t)
    {
        {
            std::lock_guard lock(mutex_);
            queue.push_back(std::move(t));
        }
        curl_multi_wakeup(multi_);
    }

    void run()
    {
        pthread_setname_np(pthread_self(), "kavre-http");
        std::vector<std::shared_ptr<CurlTransfer>> starting, cancelling;
        std::vector<CURLSH*> freeing;
        for (;;) {
            {
                std::lock_guard lock(mutex_);
                if (stopping_)
                    return;
                starting.swap(to_start_);
                cancelling.swap(to_cancel_);
                freeing.swap(to_free_);
            }
            for (auto& t : starting)
                begin(std::move(t));
            for (auto& t : cancelling)
                abort(*t);
            for (CURLSH* s : freeing)
                free_share(s);
            starting.clear();
            cancelling.clear();
            freeing.clear();

            int still_running = 0;
            curl_multi_perform(multi_, &still_running);
            collect_finished();
            const int wait_ms = enforce_idle_limits();
            curl_multi_poll(multi_, nullptr, 0, wait_ms, nullptr);
        }
    }

    void begin(std::shared_ptr<CurlTransfer> t)
    {
        {
            std::lock_guard lock(t->mutex);
            if (t->cancel_requested)
                return; // the cancellation queued behind it resumes the task
        }
        auto r = std::make_unique<Running>(std::move(t));
        r->easy = curl_easy_init();
        const auto address = r->transfer->request.url;
        if (r->easy == nullptr) {
            finish(*r->transfer,
                   http_chain(fmt::format("error sending request for url ({})", address),
                              "out of memory"),
                   {});
            return;
        }
        prepare(*r);
        configure(*r);
        if (CURLMcode rc = curl_multi_add_handle(multi_, r->easy); rc != CURLM_OK) {
            finish(*r->transfer,
                   http_chain(fmt::format("error sending request for url ({})", address),
                              curl_multi_strerror(rc)),
                   {});
            return;
        }
        CURL* easy = r->easy;
        running_.emplace(easy, std::move(r));
    }

    // Sends the next hop of a redirected transfer on the same easy handle.
    void restart(std::unique_ptr<Running> r)
    {
        // A fresh handle rather than curl_easy_reset, which keeps (and leaks) the cookie-file
        // list that each configure adds to; connections and cookies live in the share.
        curl_easy_cleanup(std::exchange(r->easy, curl_easy_init()));
        curl_slist_free_all(std::exchange(r->header_list, nullptr));
        if (r->easy == nullptr) {
            finish(*r->transfer,
                   http_chain(
                       fmt::format("error sending request for url ({})", r->transfer->request.url),
                       "out of memory"),
                   {});
            return;
        }
        r->error_buffer[0] = '\0';
        r->response = {};
        r->in_body = false;
        r->location.clear();
        r->redirect_status.reset();
        configure(*r);
        if (CURLMcode rc = curl_multi_add_handle(multi_, r->easy); rc != CURLM_OK) {
            finish(*r->transfer,
                   http_chain(
                       fmt::format("error sending request for url ({})", r->transfer->request.url),
                       curl_multi_strerror(rc)),
                   {});
            return;
        }
        CURL* easy = r->easy;
        running_.emplace(easy, std::move(r));
    }

    // Takes a running transfer out of libcurl; its record is the caller's to drop.
    std::unique_ptr<Running> remove(CURL* easy)
    {
        auto it = running_.find(easy);
        std::unique_ptr<Running> r = std::move(it->second);
        running_.erase(it);
        curl_multi_remove_handle(multi_, easy);
        return r;
    }

    void abort(CurlTransfer& t)
    {
        auto it = std::find_if(running_.begin(), running_.end(), [&](const auto& entry) {
            return entry.second->transfer.get() == &t;
        });
        if (it != running_.end())
            remove(it->first); // libcurl closes the connection of an unfinished transfer
        finish(t, std::nullopt, {});
    }

    void collect_finished()
    {
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
            if (msg->msg != CURLMSG_DONE || !running_.contains(msg->easy_handle))
                continue;
            const CURLcode code = msg->data.result;
            std::unique_ptr<Running> r = remove(msg->easy_handle);
            if (r->redirect_status && !r->failure) {
                if (Status st = next_hop(*r); !st)
                    finish(*r->transfer, std::move(st).error(), r->counts);
                else
                    restart(std::move(r));
                continue;
            }
            Result<HttpResponse> result = outcome_of(*r, code);
            finish(*r->transfer, std::move(result), r->counts);
        }
    }

    // Fails transfers that received nothing for their idle limit; returns how long the thread
    // may sleep before the next such limit runs out.
    int enforce_idle_limits()
    {
        const auto now = SteadyClock::now();
        auto next = now + std::chrono::milliseconds(kIdlePollMs);
        std::vector<CURL*> expired;
        for (const auto& [easy, r] : running_) {
            const auto& limit = r->transfer->options.idle_timeout;
            if (!limit)
                continue;
            const auto deadline = r->last_activity + *limit;
            if (deadline <= now)
                expired.push_back(easy);
            else
                next = std::min(next, deadline);
        }
        for (CURL* easy : expired) {
            std::unique_ptr<Running> r = remove(easy);
            finish(*r->transfer,
                   transport_error(CURLE_OPERATION_TIMEDOUT, 0, {}, r->in_body,
                                   r->transfer->request.url),
                   r->counts);
        }
        const auto wait =
            std::chrono::ceil<std::chrono::milliseconds>(next - SteadyClock::now()).count();
        return static_cast<int>(std::clamp<std::int64_t>(wait, 0, kIdlePollMs));
    }

    CURLM* multi_ = nullptr;
    std::mutex mutex_; // guards the three queues and stopping_
    std::vector<std::shared_ptr<CurlTransfer>> to_start_;
    std::vector<std::shared_ptr<CurlTransfer>> to_cancel_;
    std::vector<CURLSH*> to_free_;
    bool stopping_ = false;
    std::unordered_map<CURL*, std::unique_ptr<Running>> running_; // transfer thread only
    std::thread thread_;
};

// Started on first use, which also runs libcurl's global set-up before any other libcurl call.
TransferThread& transfer_thread()
{
    static TransferThread thread;
    return thread;
}

} // namespace

// The work-tracking executor travels inside the posted function and is released on the
// executor's own thread: released here, it could be the last touch of an io_context that the
// resumed task has meanwhile destroyed.
void complete_waiter(TransferWaiter waiter, error_code ec)
{
    LoopHold hold = std::move(waiter.hold);
    {
        OutsideHandoff handoff;
        const asio::any_io_executor target =
            asio::prefer(waiter.executor, asio::execution::outstanding_work.untracked);
        asio::post(target, [w = std::move(waiter), ec]() mutable { std::move(w.handler)(ec); });
    }
    hold.release();
}

std::shared_ptr<void> make_curl_share(bool cookies)
{
    transfer_thread();
    CURLSH* share = curl_share_init();
    if (share == nullptr)
        return nullptr;
    // Only the transfer thread uses a share, so it needs no lock callbacks.
    if (cookies)
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    return std::shared_ptr<void>(
        share, [](void* s) { transfer_thread().release_share(static_cast<CURLSH*>(s)); });
}

Status check_request(const HttpRequest& request)
{
    const std::string& address = request.url;
    CURLU* u = curl_url();
    if (u == nullptr)
        return box_url_error("out of memory");
    CURLUcode rc = curl_url_set(u, CURLUPART_URL, address.c_str(), 0);
    char* scheme = nullptr;
    if (rc == CURLUE_OK)
        rc = curl_url_get(u, CURLUPART_SCHEME, &scheme, 0);
    Status out;
    if (rc != CURLUE_OK)
        out = box_url_error(fmt::format("invalid url ({}): {}", address, curl_url_strerror(rc)));
    else if (std::string_view(scheme) != "http" && std::string_view(scheme) != "https")
        out = box_url_error(fmt::format("invalid url ({}): unsupported scheme", address));
    curl_free(scheme);
    curl_url_cleanup(u);
    if (!out)
        return out;

    constexpr std::string_view kTokenMarks = "!#$%&'*+-.^_`|~";
    auto token_char = [&](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               kTokenMarks.find(c) != std::string_view::npos;
    };
    for (const auto& [name, value] : request.headers) {
        if (name.empty() || !std::all_of(name.begin(), name.end(), token_char))
            return box_header_name_error(fmt::format("invalid HTTP header name ({})", name));
        if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
            return box_header_value_error(fmt::format("invalid HTTP header value for {}", name));
    }
    return {};
}

void start_transfer(std::shared_ptr<CurlTransfer> transfer)
{
    transfer_thread().start(std::move(transfer));
}

void cancel_transfer(const std::shared_ptr<CurlTransfer>& transfer)
{
    {
        std::lock_guard lock(transfer->mutex);
        if (transfer->finished || transfer->cancel_requested)
            return;
        transfer->cancel_requested = true;
    }
    transfer_thread().cancel(transfer);
}

} // namespace kavre
