/*
 * Builds error chains and answers questions about them. Most box functions start a chain with one
 * link of a fitting kind. Wrapping goes through context, which calls prepend, so the newest text
 * stands at the front and the root cause at the back. The searches walk from front to back and
 * stop at the first match. The chain moves with its AppError: a moved-from error has none, and may
 * only be assigned to or destroyed.
 */
#include "app/error.hpp"

#include <cstring>
#include <vector>

namespace kavre {

// Defined here, so the header knows it only as an incomplete type. head and short_text call
// front() unchecked and rely on there being a link.
struct AppError::Chain {
    std::vector<ErrorLink> links; // never empty
};

AppError::AppError(ErrorLink head) : chain_(std::make_unique<Chain>())
{
    chain_->links.push_back(std::move(head));
}

AppError::AppError(std::unique_ptr<Chain> chain) : chain_(std::move(chain)) {}

// The moves and the destructor are defaulted here, not in the header, because unique_ptr needs the
// complete Chain to delete it.
AppError::AppError(AppError&&) noexcept = default;
AppError& AppError::operator=(AppError&&) noexcept = default;
AppError::~AppError() = default;

const std::string& AppError::short_text() const
{
    return chain_->links.front().text;
}

std::string AppError::full_text() const
{
    const auto& links = chain_->links;
    std::string out = links.front().text;
    // Starts at the second link, as the head is already in `out`: links "a", "b", "c" give "a: b:
    // c".
    for (std::size_t i = 1; i < links.size(); ++i) {
        out += ": ";
        out += links[i].text;
    }
    return out;
}

std::span<const ErrorLink> AppError::links() const
{
    return chain_->links;
}

const ErrorLink& AppError::head() const
{
    return chain_->links.front();
}

const ErrorLink* AppError::find(ErrorKind kind) const
{
    for (const auto& link : chain_->links)
        if (link.kind == kind)
            return &link;
    return nullptr;
}

std::optional<int> AppError::http_status() const
{
    // A status of 0 means the link carries none, so the search goes on to deeper links.
    for (const auto& link : chain_->links)
        if (link.kind == ErrorKind::Http && link.http_status != 0)
            return link.http_status;
    return std::nullopt;
}

std::optional<int> AppError::os_code() const
{
    // An Io link with code 0 is known by its text alone and is passed over for a deeper one.
    for (const auto& link : chain_->links)
        if (link.kind == ErrorKind::Io && link.os_code != 0)
            return link.os_code;
    return std::nullopt;
}

AppError AppError::context(std::string text) &&
{
    // Inside an && method *this is still an lvalue, so it is cast again to call prepend.
    return std::move(*this).prepend(ErrorLink{ErrorKind::Context, std::move(text)});
}

AppError AppError::prepend(ErrorLink outer) &&
{
    auto& links = chain_->links;
    // Shifts the existing links back by one, so references taken earlier from head, links or find
    // no longer hold.
    links.insert(links.begin(), std::move(outer));
    // The result takes over the same Chain, and this object is left without one.
    return AppError(std::move(chain_));
}

AppError AppError::clone() const
{
    // Copies the whole vector of links, so the two errors share nothing afterwards.
    auto copy = std::make_unique<Chain>(*chain_);
    return AppError(std::move(copy));
}

std::string os_error_text(int code)
{
    char buffer[256];
    // GNU strerror_r returns the message, which may or may not live in `buffer`.
    const char* message = strerror_r(code, buffer, sizeof buffer);
    return std::string(message) + " (os error " + std::to_string(code) + ")";
}

namespace {

AppError make(ErrorKind kind, std::string text)
{
    return AppError(ErrorLink{kind, std::move(text)});
}

} // namespace

AppError box_text_error(std::string_view text)
{
    return make(ErrorKind::Message, std::string(text));
}

AppError box_formatted_error(std::string text)
{
    return make(ErrorKind::Message, std::move(text));
}

AppError box_sentence_error(std::string sentence)
{
    return make(ErrorKind::Sentence, std::move(sentence));
}

AppError box_io_error(int os_code)
{
    return AppError(ErrorLink{ErrorKind::Io, os_error_text(os_code), os_code});
}

AppError box_io_error(const std::error_code& code)
{
    // Only these two categories' values are taken as errno numbers. A code from another category
    // keeps its message but leaves os_code at 0, so os_code() never reports its number as an
    // errno.
    if (code.category() == std::system_category() || code.category() == std::generic_category())
        return box_io_error(code.value());
    return AppError(ErrorLink{ErrorKind::Io, code.message()});
}

AppError box_io_error_with_context(std::string_view context, int os_code)
{
    // With "locking x" and EACCES (13), full_text gives "locking x: Permission denied (os error
    // 13)" and short_text just "locking x".
    return box_io_error(os_code).context(std::string(context));
}

AppError box_io_error_with_context(std::string_view context, const std::error_code& code)
{
    return box_io_error(code).context(std::string(context));
}

AppError box_io_error_text(std::string text, int os_code)
{
    return AppError(ErrorLink{ErrorKind::Io, std::move(text), os_code});
}

AppError box_error_with_formatted_context(std::string context, AppError cause)
{
    return std::move(cause).context(std::move(context));
}

AppError box_video_length_error(std::string parse_failure)
{
    // Makes two links: the context is the head, and find(ErrorKind::VideoLength) still reaches the
    // parse failure under it.
    return make(ErrorKind::VideoLength, std::move(parse_failure))
        .context("couldn't read the video length");
}

AppError box_json_error(std::string description)
{
    return make(ErrorKind::Json, std::move(description));
}

AppError box_http_error(std::string description, int status)
{
    // The 0 fills os_code, which comes before http_status in ErrorLink.
    return AppError(ErrorLink{ErrorKind::Http, std::move(description), 0, status});
}

AppError box_zip_error(std::string description)
{
    return make(ErrorKind::Archive, std::move(description));
}

AppError box_websocket_error(std::string description)
{
    return make(ErrorKind::WebSocket, std::move(description));
}

AppError box_url_error(std::string description)
{
    return make(ErrorKind::Url, std::move(description));
}

AppError box_header_name_error(std::string description)
{
    return make(ErrorKind::HeaderName, std::move(description));
}

AppError box_header_value_error(std::string description)
{
    return make(ErrorKind::HeaderValue, std::move(description));
}

AppError box_join_error(std::string description)
{
    return make(ErrorKind::Join, std::move(description));
}

AppError box_startup_entry_error(std::string description)
{
    return make(ErrorKind::StartupEntry, std::move(description));
}

} // namespace kavre
