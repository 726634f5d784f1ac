#include "tools/tool_download.hpp"

#include "app/folders.hpp"
#include "app/unicode.hpp"
#include "app/utf8.hpp"
#include "tools/download_writer.hpp"

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <unistd.h>
#include <vector>

namespace kavre {

namespace {

using SteadyClock = std::chrono::steady_clock;

// Byte events go out at most this often, so a fast download does not flood the page.
constexpr auto kByteProgressInterval = std::chrono::milliseconds(150);
// A checksum listing is a few hundred kilobytes at most.
constexpr std::size_t kMaxListingBytes = 8u << 20;

bool is_status_error(const AppError& error)
{
    return error.head().kind == ErrorKind::Http && error.head().http_status >= 400;
}

bool is_white_space(std::string_view text, std::size_t& i)
{
    const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    auto at = static_cast<std::int32_t>(i);
    UChar32 c = 0;
    U8_NEXT(s, at, length, c);
    if (c >= 0 && u_isUWhiteSpace(c)) {
        i = static_cast<std::size_t>(at);
        return true;
    }
    return false;
}

// Splits at runs of Unicode white space; white space at the ends yields no empty word.
std::vector<std::string_view> split_words(std::string_view line)
{
    std::vector<std::string_view> words;
    std::size_t i = 0;
    std::size_t start = std::string_view::npos;
    while (i < line.size()) {
        const std::size_t here = i;
        if (is_white_space(line, i)) {
            if (start != std::string_view::npos)
                words.push_back(line.substr(start, here - start));
            start = std::string_view::npos;
            continue;
        }
        if (start == std::string_view::npos)
            start = here;
        ++i;
    }
    if (start != std::string_view::npos)
        words.push_back(line.substr(start));
    return words;
}

} // namespace

HttpClientOptions tools_http_options()
{
    HttpClientOptions o;
    o.user_agent = "Kavre/" KAVRE_VERSION;
    o.connect_timeout = std::chrono::seconds(15);
    o.idle_timeout = std::chrono::seconds(60);
    o.total_timeout = std::nullopt;
    o.cookies = false;
    o.max_redirects = 10;
    o.body_limit = std::nullopt;
    return o;
}

HttpClient build_tools_http_client()
{
    return HttpClient(tools_http_options());
}

namespace {

// What the progress reports of one download remember; used inside the task only.
struct ReportState {
    explicit ReportState(InstallProgress p) : progress(std::move(p)) {}
    InstallProgress progress;
    std::uint64_t announced = 0;
    std::uint64_t last_received = 0;
    SteadyClock::time_point last_report;
};

// Reports run inside the task. The client's closing report repeats the last counts or comes
// right after the body: a report is published only when it is news and 150 ms have passed since
// the file was created or last reported, so the closing event stays the last one. A whole body
// is left to the closing event, which says the same counts once the file is closed.
void on_report(ReportState& r, const DownloadWriter& file, const HttpProgress& p)
{
    r.announced = p.total.value_or(0);
    const auto now = SteadyClock::now();
    if (p.received == r.last_received || (p.total && p.received >= *p.total) ||
        now - std::max(file.created(), r.last_report) <= kByteProgressInterval)
        return;
    r.last_received = p.received;
    r.last_report = now;
    report_install_bytes(r.progress, p.received, r.announced);
}

} // namespace

Task<Result<std::string>> download_to_file(HttpClient client, std::string url,
                                           std::filesystem::path target, InstallProgress progress,
                                           std::uint64_t max_bytes)
{
    auto file = std::make_shared<DownloadWriter>(target);
    auto reports = std::make_shared<ReportState>(std::move(progress));
    // The transfer thread alone calls the sink, and it alone counts.
    auto sink = [file, max_bytes, &url](std::string_view piece) {
        if (piece.size() > max_bytes - std::min(max_bytes, file->received()))
            return Status(box_formatted_error(
                fmt::format("the download from {} is larger than {} MiB", url, max_bytes >> 20)));
        return file->push(piece);
    };
    auto on_progress = [file, reports](const HttpProgress& p) { on_report(*reports, *file, p); };

    HttpRequest request;
    request.url = url;
    // A compressed answer would decode to any size; the cap above holds whatever comes.
    request.headers.emplace_back("Accept-Encoding", "identity");
    Result<HttpResponse> response =
        co_await client.download(std::move(request), std::move(sink), std::move(on_progress));
    Status written = response.ok() ? Status() : Status(std::move(response).error());
    // The download's own error wins over a failure to close. A named job: GCC 12 destroys a
    // capturing lambda built inside the co_await twice.
    auto close_job = [file, target, ok = written.ok()] {
        Status st = file->finish(ok);
        // Only a file this download made: never a device or whatever else stood at the path.
        std::error_code ec;
        if ((!ok || !st) && file->opened() &&
            std::filesystem::is_regular_file(std::filesystem::symlink_status(target, ec)))
            std::filesystem::remove(target, ec);
        return st;
    };
    Status closed = co_await blocking(std::move(close_job));
    if (!written) {
        AppError error = std::move(written).error();
        if (is_status_error(error))
            co_return box_error_with_formatted_context("downloading " + url, std::move(error));
        co_return error;
    }
    if (!closed)
        co_return std::move(closed).error();

    report_install_bytes(reports->progress, file->received(),
                         std::max(reports->announced, file->received()));
    co_return file->digest();
}

Task<Result<std::string>> fetch_text(HttpClient client, std::string url)
{
    std::string body;
    HttpRequest request;
    request.url = url;
    Result<HttpResponse> response =
        co_await client.download(std::move(request), [&body, &url](std::string_view piece) {
            if (body.size() + piece.size() > kMaxListingBytes)
                return Status(box_formatted_error(fmt::format(
                    "the answer of {} is larger than {} MiB", url, kMaxListingBytes >> 20)));
            body.append(piece);
            return Status();
        });
    if (!response)
        co_return std::move(response).error();
    co_return utf8_lossy(body);
}

std::optional<std::string> find_listed_checksum(std::string_view listing, std::string_view name)
{
    while (!listing.empty()) {
        const std::size_t end = listing.find('\n');
        std::string_view line = listing.substr(0, end);
        listing = end == std::string_view::npos ? std::string_view() : listing.substr(end + 1);
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        const std::vector<std::string_view> words = split_words(line);
        if (words.size() < 2)
            continue;
        std::string_view file = words[1];
        while (file.starts_with('*'))
            file.remove_prefix(1);
        if (file == name)
            return ascii_lower(words[0]);
    }
    return std::nullopt;
}

std::string tools_release_address(std::string address)
{
    if (!is_test_copy())
        return address;
    const char* base = std::getenv("KAVRE_TOOLS_BASE");
    if (base == nullptr || *base == '\0' || !is_valid_utf8(base))
        return address;
    const std::size_t scheme_end = address.find("://");
    if (scheme_end == std::string::npos)
        return address;
    const std::size_t path_start = address.find('/', scheme_end + 3);
    std::string out(base);
    while (out.ends_with('/'))
        out.pop_back();
    if (path_start != std::string::npos)
        out += address.substr(path_start);
    return out;
}

} // namespace kavre
