#pragma once
// The program's one error value, AppError, and Result<T>, the way every failure travels.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>

namespace kavre {

// What a link of an error chain is. Readers of a chain ask a link for its kind (for example to
// find an HTTP status under any number of contexts).
enum class ErrorKind : std::uint8_t {
    Message,      // a plain text, fixed or built at run time
    Context,      // a context text wrapped around the next link
    Io,           // an operating-system or file failure; `os_code` holds errno
    Json,         // a JSON read or write failure
    Http,         // an HTTP client failure; `http_status` holds the status when there was one
    Archive,      // an archive reading failure
    WebSocket,    // a WebSocket client failure
    Url,          // an address that doesn't parse
    HeaderName,   // an invalid HTTP header name
    HeaderValue,  // an invalid HTTP header value
    Join,         // a background job that was cancelled or failed
    StartupEntry, // the start-with-the-computer entry service
    VideoLength,  // the media probe's length that doesn't parse
    Sentence,     // a whole sentence for the user, written by the code that failed
};

struct ErrorLink {
    ErrorKind kind = ErrorKind::Message;
    std::string text;
    int os_code = 0;     // errno, for Io links
    int http_status = 0; // the HTTP status, for Http links that carry one
};

// A chain of links, outermost first. Move-only; one heap object; hand it between threads freely.
class [[nodiscard]] AppError {
public:
    explicit AppError(ErrorLink head);
    AppError(AppError&&) noexcept;
    AppError& operator=(AppError&&) noexcept;
    AppError(const AppError&) = delete;
    AppError& operator=(const AppError&) = delete;
    ~AppError();

    // The head's text alone.
    [[nodiscard]] const std::string& short_text() const;
    // Every link's text, outermost first, joined by ": ".
    [[nodiscard]] std::string full_text() const;
    [[nodiscard]] std::span<const ErrorLink> links() const;
    [[nodiscard]] const ErrorLink& head() const;

    // The first link of the given kind, outermost first.
    [[nodiscard]] const ErrorLink* find(ErrorKind kind) const;
    // The first HTTP status found in the chain.
    [[nodiscard]] std::optional<int> http_status() const;
    // The errno of the first operating-system link.
    [[nodiscard]] std::optional<int> os_code() const;

    // Wraps this error under a context text: the context becomes the head.
    [[nodiscard]] AppError context(std::string text) &&;
    // Puts `outer` links in front of this error's links.
    [[nodiscard]] AppError prepend(ErrorLink outer) &&;
    // A deep copy, for the rare places that hand one failure to several waiters.
    [[nodiscard]] AppError clone() const;

private:
    struct Chain;
    explicit AppError(std::unique_ptr<Chain> chain);
    std::unique_ptr<Chain> chain_;
};

// "Permission denied (os error 13)": the system message, then the code.
[[nodiscard]] std::string os_error_text(int code);

// The constructors by their names. None can fail.
[[nodiscard]] AppError box_text_error(std::string_view text);
[[nodiscard]] AppError box_formatted_error(std::string text);
// A failure that is itself the sentence the user reads ("That's not a live stream ..."): the
// messages for the user show it as it stands, where a raw failure gets a general sentence. Its
// text carries no address or tool output that its writer didn't put there itself.
[[nodiscard]] AppError box_sentence_error(std::string sentence);
[[nodiscard]] AppError box_io_error(int os_code);
[[nodiscard]] AppError box_io_error(const std::error_code& code);
[[nodiscard]] AppError box_io_error_with_context(std::string_view context, int os_code);
[[nodiscard]] AppError box_io_error_with_context(std::string_view context,
                                                 const std::error_code& code);
// An I/O failure whose text comes from elsewhere (a child's exit, a short read), still of kind Io.
[[nodiscard]] AppError box_io_error_text(std::string text, int os_code = 0);
[[nodiscard]] AppError box_error_with_formatted_context(std::string context, AppError cause);
[[nodiscard]] AppError box_video_length_error(std::string parse_failure);
[[nodiscard]] AppError box_json_error(std::string description);
[[nodiscard]] AppError box_http_error(std::string description, int status = 0);
[[nodiscard]] AppError box_zip_error(std::string description);
[[nodiscard]] AppError box_websocket_error(std::string description);
[[nodiscard]] AppError box_url_error(std::string description);
[[nodiscard]] AppError box_header_name_error(std::string description);
[[nodiscard]] AppError box_header_value_error(std::string description);
[[nodiscard]] AppError box_join_error(std::string description);
[[nodiscard]] AppError box_startup_entry_error(std::string description);

// Either a value or an AppError. Failures travel as Result values throughout the program;
// exceptions from libraries are caught where those libraries are wrapped.
template <class T> class [[nodiscard]] Result {
public:
    using value_type = T;

    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}        // NOLINT: implicit
    Result(AppError error) : v_(std::in_place_index<1>, std::move(error)) {} // NOLINT: implicit
    template <class U>
    requires(std::is_constructible_v<T, U&&> && !std::is_same_v<std::decay_t<U>, T> &&
             !std::is_same_v<std::decay_t<U>, AppError> && !std::is_same_v<std::decay_t<U>, Result>)
        Result(U&& value)
        : v_(std::in_place_index<0>, T(std::forward<U>(value))) // NOLINT
    {
    }

    [[nodiscard]] bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    [[nodiscard]] T& value() & { return std::get<0>(v_); }
    [[nodiscard]] const T& value() const& { return std::get<0>(v_); }
    [[nodiscard]] T&& value() && { return std::get<0>(std::move(v_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    [[nodiscard]] const AppError& error() const& { return std::get<1>(v_); }
    [[nodiscard]] AppError&& error() && { return std::get<1>(std::move(v_)); }

    template <class U> [[nodiscard]] T value_or(U&& fallback) &&
    {
        return ok() ? std::move(value()) : T(std::forward<U>(fallback));
    }

private:
    std::variant<T, AppError> v_;
};

template <> class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(AppError error) : error_(std::move(error)) {} // NOLINT: implicit

    [[nodiscard]] bool ok() const { return !error_.has_value(); }
    explicit operator bool() const { return ok(); }
    [[nodiscard]] const AppError& error() const& { return *error_; }
    [[nodiscard]] AppError&& error() && { return std::move(*error_); }

private:
    std::optional<AppError> error_;
};

using Status = Result<void>;

} // namespace kavre
