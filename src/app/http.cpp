// HttpClient: the awaiting side of a request and the fixed status texts. The requests
// themselves run on the transfer thread (app/curl_transfer.cpp).

#include "app/http.hpp"

#include "app/curl_transfer.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/prefer.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>

namespace kavre {

namespace {

using boost::system::error_code;

bool header_name_equals(std::string_view a, std::string_view b)
{
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
        return lower(x) == lower(y);
    });
}

std::optional<std::string> env_value(const char* name)
{
    const char* v = std::getenv(name);
    if (v == nullptr || *v == '\0')
        return std::nullopt;
    return std::string(v);
}

// Turns a cancellation of the awaiting task into a cancellation of the transfer.
struct Canceller {
    std::weak_ptr<CurlTransfer> transfer;
    void operator()(asio::cancellation_type type) const
    {
        if (type == asio::cancellation_type::none)
            return;
        if (auto t = transfer.lock())
            cancel_transfer(t);
    }
};

// Completes when the transfer has a progress report or has finished.
template <class Token> auto async_next_event(std::shared_ptr<CurlTransfer> transfer, Token&& token)
{
    return asio::async_initiate<Token, void(error_code)>(
        [](auto handler, std::shared_ptr<CurlTransfer> t) {
            auto ex = asio::get_associated_executor(handler);
            // A loop that stops while the task waits drops the request (see Runtime::stop).
            LoopHold hold(ex, [weak = std::weak_ptr<CurlTransfer>(t)] {
                if (auto held = weak.lock())
                    cancel_transfer(held);
            });
            TransferWaiter w{
                asio::prefer(asio::any_io_executor(ex), asio::execution::outstanding_work.tracked),
                std::move(handler), std::move(hold)};
            // The type-erased handler puts its own forwarder in the caller's slot; ours goes in
            // the slot it offers, before anything can complete.
            auto slot = w.handler.get_cancellation_slot();
            if (slot.is_connected())
                slot.template emplace<Canceller>(Canceller{t});
            std::unique_lock lock(t->mutex);
            if (t->finished || t->progress) {
                const error_code ec =
                    t->aborted ? error_code(asio::error::operation_aborted) : error_code();
                lock.unlock();
                complete_waiter(std::move(w), ec);
                return;
            }
            t->waiter = std::move(w);
        },
        token, std::move(transfer));
}

// What the transfer has for its task after a wait: a progress report, or the end.
struct Event {
    std::optional<HttpProgress> report;
    bool finished = false;
    bool aborted = false;
    std::optional<Result<HttpResponse>> outcome;
    HttpProgress last;
};

Event take_event(CurlTransfer& t)
{
    std::lock_guard lock(t.mutex);
    Event e;
    if (!t.finished) {
        e.report = std::exchange(t.progress, std::nullopt);
        return e;
    }
    e.finished = true;
    e.aborted = t.aborted;
    e.outcome = std::move(t.outcome);
    e.last = t.final_progress;
    return e;
}

// Progress callbacks run inside the task; one that throws ends the download with an error.
Status report_progress(const std::function<void(const HttpProgress&)>& progress,
                       const HttpProgress& p)
{
    if (!progress)
        return {};
    try {
        progress(p);
        return {};
    } catch (const std::exception& e) {
        return box_formatted_error(fmt::format("download progress callback failed: {}", e.what()));
    }
}

Task<Result<HttpResponse>> follow_transfer(std::shared_ptr<CurlTransfer> t,
                                           std::function<void(const HttpProgress&)> progress)
{
    start_transfer(t);
    Status progress_status;
    for (;;) {
        // A cancellation that came while this task ran (not while it waited) is only recorded
        // in the state; act on it here, or the next wait would never end.
        asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
        if (cs.cancelled() != asio::cancellation_type::none)
            cancel_transfer(t);
        co_await async_next_event(t, asio::as_tuple(asio::use_awaitable));

        Event e = take_event(*t);
        if (!e.finished) {
            if (e.report && progress_status) {
                progress_status = report_progress(progress, *e.report);
                if (!progress_status)
                    cancel_transfer(t); // the sink must not run once this task has returned
            }
            continue;
        }
        if (!progress_status)
            co_return std::move(progress_status).error();
        if (e.aborted || !e.outcome)
            co_return box_http_error("operation was cancelled")
                .prepend(
                    ErrorLink{ErrorKind::Http,
                              fmt::format("error sending request for url ({})", t->request.url)});
        if (e.outcome->ok())
            if (Status st = report_progress(progress, e.last); !st)
                co_return std::move(st).error();
        co_return std::move(*e.outcome);
    }
}

Task<Result<HttpResponse>> perform(std::shared_ptr<CurlTransfer> t,
                                   std::function<void(const HttpProgress&)> progress)
{
    if (Status st = check_request(t->request); !st)
        co_return std::move(st).error();
    t->ca_file = env_value("SSL_CERT_FILE");
    t->ca_dir = env_value("SSL_CERT_DIR");

    // This task handles its own cancellation (it must wait for the transfer thread to let go of
    // the request), so awaits inside it must not throw; the caller's setting comes back after.
    const bool throws = co_await asio::this_coro::throw_if_cancelled();
    co_await asio::this_coro::throw_if_cancelled(false);
    Result<HttpResponse> result = co_await follow_transfer(std::move(t), std::move(progress));
    co_await asio::this_coro::throw_if_cancelled(throws);
    co_return result;
}

} // namespace

// ---------------------------------------------------------------------------------------------

struct HttpClient::Shared {
    HttpClientOptions options;
    std::shared_ptr<void> share;
};

HttpClient::HttpClient(HttpClientOptions options) : shared_(std::make_shared<Shared>())
{
    shared_->share = make_curl_share(options.cookies);
    shared_->options = std::move(options);
}

HttpClient::~HttpClient() = default;
HttpClient::HttpClient(const HttpClient&) = default;
HttpClient& HttpClient::operator=(const HttpClient&) = default;

const HttpClientOptions& HttpClient::options() const
{
    return shared_->options;
}

namespace {

std::shared_ptr<CurlTransfer> make_transfer(const std::shared_ptr<void>& share,
                                            const HttpClientOptions& options, HttpRequest request)
{
    auto t = std::make_shared<CurlTransfer>();
    t->share = share;
    t->options = options;
    t->request = std::move(request);
    return t;
}

} // namespace

// These are plain functions that build the request at once: the task they return holds what it
// needs of the client, so it may outlive this HttpClient object.
Task<Result<HttpResponse>> HttpClient::send(HttpRequest request) const
{
    return perform(make_transfer(shared_->share, shared_->options, std::move(request)), {});
}

Task<Result<HttpResponse>> HttpClient::get(std::string url) const
{
    HttpRequest request;
    request.url = std::move(url);
    return send(std::move(request));
}

Task<Result<HttpResponse>>
HttpClient::download(HttpRequest request, std::function<Status(std::string_view piece)> sink,
                     std::function<void(const HttpProgress&)> progress) const
{
    auto t = make_transfer(shared_->share, shared_->options, std::move(request));
    t->sink = sink ? std::move(sink) : [](std::string_view) { return Status(); };
    t->reports_progress = static_cast<bool>(progress);
    return perform(std::move(t), std::move(progress));
}

std::optional<std::string_view> HttpResponse::header(std::string_view name) const
{
    for (const auto& [n, v] : headers)
        if (header_name_equals(n, name))
            return std::string_view(v);
    return std::nullopt;
}

AppError http_status_error(int status, std::string_view address)
{
    const char* side = status < 500 ? "client" : "server";
    std::string_view phrase = http_reason_phrase(status);
    std::string code =
        phrase.empty() ? std::to_string(status) : fmt::format("{} {}", status, phrase);
    return box_http_error(
        fmt::format("HTTP status {} error ({}) for url ({})", side, code, address), status);
}

bool exceeded_body_limit(const AppError& error)
{
    const auto links = error.links();
    return std::any_of(links.begin(), links.end(), [](const ErrorLink& link) {
        return link.kind == ErrorKind::Http && link.text.starts_with(kBodyLimitCause);
    });
}

Result<HttpResponse> error_for_status(HttpResponse response)
{
    if (response.status < 400)
        return response;
    return http_status_error(response.status, response.final_url);
}

std::string_view http_reason_phrase(int status)
{
    // clang-format off
    switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "";
    }
    // clang-format on
}

} // namespace kavre
