// The plain pieces of finishing: the chat count, the space needed, and the texts of sizes,
// lengths and refusals in its messages.
#include "finishing/finishing.hpp"

#include "app/folders.hpp"
#include "library/names.hpp"
#include "tools/ts_changes.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fmt/format.h>

namespace kavre {

namespace fs = std::filesystem;

namespace {

// A chat line counts as a message only if it begins with exactly these bytes, so a space after the
// colon or another key in front keeps it out of the count.
constexpr std::string_view kMessagePrefix = R"({"type":"msg")";

} // namespace

// Reads the file in blocks and keeps its place in the current line between them, so a prefix cut
// in two by a block's end still matches. Only the prefix is compared, so a last line without a
// newline counts too. A file that can't be opened or read gives 0.
std::uint64_t count_chat_messages(const fs::path& chat)
{
    // Without waiting, and only a regular file: a FIFO at the chat file's name counts nothing
    // rather than holding finishing until something writes to it.
    const int fd = ::open(chat.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return 0;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return 0;
    }
    std::uint64_t count = 0;
    // The first bytes of the current line, as far as they still match the prefix.
    std::size_t matched = 0;
    // False while `matched` is 0 means the line is already decided, counted or not, and the rest
    // of it is skipped up to its newline.
    bool at_start = true;
    bool failed = false;
    std::vector<char> buffer(256 * 1024);
    for (;;) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            failed = true;
        if (n <= 0)
            break;
        const char* p = buffer.data();
        const char* end = p + n;
        while (p < end) {
            if (at_start || matched > 0) {
                // Still inside the line's first bytes: compare them one by one.
                const char c = *p++;
                if (c == '\n') {
                    at_start = true;
                    matched = 0;
                    continue;
                }
                at_start = false;
                // `matched` stays a valid index here, since it goes back to 0 as soon as the whole
                // prefix is found.
                if (c == kMessagePrefix[matched]) {
                    if (++matched == kMessagePrefix.size()) {
                        ++count;
                        matched = 0;
                        p = static_cast<const char*>(std::memchr(p, '\n', end - p));
                        if (p == nullptr) {
                            p = end; // the line goes on in the next block; nothing to match
                        } else {
                            ++p;
                            at_start = true;
                        }
                    }
                } else {
                    matched = 0;
                }
                continue;
            }
            const char* nl = static_cast<const char*>(std::memchr(p, '\n', end - p));
            if (nl == nullptr)
                break;
            p = nl + 1;
            at_start = true;
        }
    }
    ::close(fd);
    // A read error drops what was counted so far, so a partial count is never given as the whole.
    return failed ? 0 : count;
}

std::uint64_t finish_space_needed(std::uint64_t part_bytes, std::size_t part_count,
                                  std::uint64_t split_bytes)
{
    // With two or more parts, or one to be split, the parts' bytes count twice: 6 GB in three
    // unsplit parts needs 12 GB plus the headroom, while a single unsplit part of 6 GB needs 6 GB
    // plus the headroom.
    if (part_count >= 2 || split_bytes > 0)
        return 2 * part_bytes + split_bytes + kFinishHeadroomBytes;
    return part_bytes + kFinishHeadroomBytes;
}

// A part with a change inside adds its full size, however small the changed stretch; one whose
// changes can't be read adds nothing.
std::uint64_t split_part_bytes(const std::vector<finishing::OpenedPart>& parts)
{
    std::uint64_t bytes = 0;
    for (const auto& part : parts)
        if (const auto changes = read_ts_changes(part.file->get());
            changes && !changes->changes.empty())
            bytes += part.bytes;
    return bytes;
}

std::string finish_size_text(std::uint64_t bytes)
{
    // Units are decimal: 734,600,000 bytes give "735 MB" and 2,340,000,000 give "2.3 GB".
    if (bytes < 1'000'000'000)
        return fmt::format("{} MB", static_cast<std::uint64_t>(std::round(bytes / 1e6)));
    return fmt::format("{:.1f} GB", static_cast<double>(bytes) / 1e9);
}

std::string finish_length_text(double seconds)
{
    // Rounded before it is divided, so 119.6 gives "2:00" and not "1:60". Minutes run on past the
    // hour (3725 gives "62:05"), and a negative length or NaN gives "0:00".
    const double rounded = std::round(seconds);
    const auto total = rounded > 0 ? static_cast<std::uint64_t>(rounded) : std::uint64_t{0};
    return fmt::format("{}:{:02}", total / 60, total % 60);
}

std::string plain_parts_folder_refusal(const AppError& error)
{
    // Asked before the codes below: this refusal carries EPERM, which would otherwise end in the
    // general text.
    if (finishing::is_other_users_folder(error))
        return "The folder where its recorded parts belong is another user's, so Kavre left it "
               "as it is and made no video from it. Put the recording's own parts folder back "
               "in its place, then choose Try again.";
    const auto code = error.os_code();
    if (code == ELOOP || code == ENOTDIR)
        return "The folder of its recorded parts is a link to another place, so Kavre leaves it "
               "as it is. Put the folder itself in its place, then try again.";
    return fmt::format("Kavre couldn't open the folder of its recorded parts, so it leaves it as "
                       "it is. The system said: {}.",
                       code ? os_error_text(*code) : error.short_text());
}

std::string_view rescue_progress_note(RescueKind kind)
{
    switch (kind) {
    case RescueKind::NeedsSpace:
        return "Finishing now that there's space\xE2\x80\xA6";
    case RescueKind::Retry:
        return "Trying once more to finish it\xE2\x80\xA6";
    case RescueKind::Asked:
        return "Trying again to finish it\xE2\x80\xA6";
    // Shares the text after the switch, which also serves a value outside the enum.
    case RescueKind::Crash:
        break;
    }
    return "Rescuing after a crash\xE2\x80\xA6";
}

} // namespace kavre
