#include "app/log.hpp"

#include "app/folders.hpp"
#include "app/time.hpp"

#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace kavre {

namespace {

std::string_view level_text(LogLevel level)
{
    switch (level) {
    case LogLevel::Info:
        return "info";
    case LogLevel::Warn:
        return "warn";
    case LogLevel::Error:
        return "error";
    }
    return "info";
}

void append_escaped(std::string& out, std::string_view message)
{
    for (char ch : message) {
        auto c = static_cast<unsigned char>(ch);
        if (c >= 0x20 && c != 0x7F) {
            out += ch;
            continue;
        }
        switch (c) {
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default: {
            static constexpr char kHex[] = "0123456789abcdef";
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        }
        }
    }
}

void write_all(int fd, const std::string& line)
{
    std::string_view rest = line;
    while (!rest.empty()) {
        ssize_t n = ::write(fd, rest.data(), rest.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
}

// The day's file, opened for appending: never through a link and only as a regular file of the
// program's own user with one name. Anything else at the name (a link, a second name of another
// file, another user's file whether this user may open it or not, a FIFO, a device) is removed,
// the name only, and a new file takes its place. -1 when there is none to write; nothing is logged
// about it, as this runs under the log's own lock.
int open_day_file(const std::filesystem::path& path)
{
    // O_NONBLOCK: a FIFO is refused below, never waited on; a regular file's writes ignore it.
    constexpr int kFlags = O_WRONLY | O_APPEND | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC | O_NONBLOCK;
    constexpr int kRounds = 4;
    for (int round = 0; round < kRounds; ++round) {
        int fd = ::open(path.c_str(), kFlags);
        if (fd < 0 && errno == ENOENT) {
            fd = ::open(path.c_str(), kFlags | O_CREAT | O_EXCL, 0644);
            if (fd >= 0 || errno != EEXIST)
                return fd;
            continue;
        }
        if (fd >= 0) {
            struct stat st {};
            if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1 &&
                st.st_uid == ::geteuid())
                return fd;
            ::close(fd);
        } else if (errno == EACCES) {
            // A file this user may not open: another user's goes as one they let it open does;
            // the log's own file with one name, made read-only, is left alone.
            struct stat at {};
            if (::lstat(path.c_str(), &at) == 0 && S_ISREG(at.st_mode) &&
                at.st_uid == ::geteuid() && at.st_nlink == 1)
                return -1;
        } else if (errno != ELOOP && errno != ENXIO) {
            return -1;
        }
        struct stat at {};
        if (::lstat(path.c_str(), &at) != 0 || S_ISDIR(at.st_mode) ||
            (::unlink(path.c_str()) != 0 && errno != ENOENT))
            return -1;
    }
    return -1;
}

// The daily file stays open between lines; it is reopened when the date changes or when the
// file (or its folder) was deleted meanwhile, so a deleted logs folder comes back at the next
// line. The lock guards only this state and the two writes.
struct LogSink {
    std::mutex mutex;
    int fd = -1;
    std::string date;
    std::string folder;

    void write(const std::string& date_now, const std::string& line)
    {
        std::lock_guard lock(mutex);
        write_all(STDERR_FILENO, line);

        std::string folder_now = logs_dir().native();
        struct stat st {};
        if (fd >= 0 && (date_now != date || folder_now != folder || ::fstat(fd, &st) != 0 ||
                        st.st_nlink == 0)) {
            ::close(fd);
            fd = -1;
        }
        if (fd < 0) {
            std::error_code ec;
            std::filesystem::create_directories(folder_now, ec);
            if (ec)
                return;
            auto path = std::filesystem::path(folder_now) / (date_now + ".log");
            fd = open_day_file(path);
            if (fd < 0)
                return;
            date = date_now;
            folder = folder_now;
        }
        write_all(fd, line);
    }
};

LogSink& sink()
{
    static LogSink* s = new LogSink; // never destroyed: tasks may log during exit
    return *s;
}

} // namespace

std::string format_log_line(std::string_view local_time, LogLevel level, std::string_view message)
{
    std::string line;
    line.reserve(local_time.size() + message.size() + 10);
    line += local_time;
    line += " [";
    line += level_text(level);
    line += "] ";
    append_escaped(line, message);
    return line;
}

void app_log(LogLevel level, std::string_view message)
{
    const UtcTime now = utc_now();
    const std::string stamp = format_local(now, "%Y-%m-%d %H:%M:%S%.3f");
    std::string line = format_log_line(stamp, level, message);
    line += '\n';
    sink().write(stamp.substr(0, 10), line);
}

} // namespace kavre
