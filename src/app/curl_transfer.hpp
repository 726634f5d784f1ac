#pragma once
// The libcurl side of HttpClient (app/http.hpp): the process's one transfer thread and the
// hand-over of a request between it and the task that awaits it. Used by app/http.cpp only;
// libcurl itself appears only in curl_transfer.cpp.

#include "app/http.hpp"
#include "app/loop_hold.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace kavre {

// A suspended task waiting on a transfer: its completion handler and its executor, which tracks
// outstanding work so that the task's loop keeps running while the request does. The hold keeps
// the loop's Runtime::stop waiting until the task is posted back, and cancels the transfer
// when the loop stops first.
struct TransferWaiter {
    asio::any_io_executor executor;
    asio::any_completion_handler<void(boost::system::error_code)> handler;
    LoopHold hold;
};

// The cause under a body error when the decoded body passed the request's limit; the limit in
// bytes follows it.
inline constexpr std::string_view kBodyLimitCause = "body larger than the limit of ";

// Resumes the waiter on its executor. Any thread.
void complete_waiter(TransferWaiter waiter, boost::system::error_code ec);

// One request on its way through the transfer thread.
struct CurlTransfer {
    // Set before start_transfer, read-only afterwards.
    std::shared_ptr<void> share; // the client's (make_curl_share); null for none
    HttpClientOptions options;
    HttpRequest request;
    std::function<Status(std::string_view)> sink; // downloads only; runs on the transfer thread
    bool reports_progress = false;
    std::optional<std::string> ca_file; // SSL_CERT_FILE when set
    std::optional<std::string> ca_dir;  // SSL_CERT_DIR when set

    // Shared by the transfer thread and the awaiting task, under `mutex`.
    std::mutex mutex;
    std::optional<TransferWaiter> waiter;
    std::optional<HttpProgress> progress; // a report the task hasn't taken yet
    bool cancel_requested = false;
    bool finished = false;
    bool aborted = false;                        // finished by cancellation, without outcome
    std::optional<Result<HttpResponse>> outcome; // set when finished and not aborted
    HttpProgress final_progress;                 // the counts when it finished
};

// A client's cookie store, DNS cache, TLS sessions and connection pool. Dropping the last
// reference hands it to the transfer thread to free. Null when libcurl can't make one (the
// client then runs without sharing). Any thread.
[[nodiscard]] std::shared_ptr<void> make_curl_share(bool cookies);

// The address parses and is http or https; header names are tokens and values hold no line
// breaks, so a request can't be split. Any thread.
[[nodiscard]] Status check_request(const HttpRequest& request);

// Hands the transfer to the transfer thread, which finishes it (or aborts it when asked) and
// wakes its waiter on every progress report and at the end. Any thread.
void start_transfer(std::shared_ptr<CurlTransfer> transfer);
// Asks the transfer thread to drop the transfer: it is removed from libcurl first, then
// finished as aborted and its waiter resumed with operation_aborted. No effect once finished.
// Any thread.
void cancel_transfer(const std::shared_ptr<CurlTransfer>& transfer);

} // namespace kavre
