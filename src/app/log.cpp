#include "app/log.hpp"

#include "app/files.hpp"
#include "app/folders.hpp"
#include "app/time.hpp"

#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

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

void write_log_bytes(int fd, const std::string& line)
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

// The daily file stays open between lines; it is reopened when the date changes or when the
// file (or its folder) was deleted meanwhile, so a deleted logs folder comes back at the next
// line. The lock guards only this state and the writes.
//
// The day's file is opened as the chat file is (open_own_file_for_append): never through a link
// and only as a regular file of the program's own user with one name. Another user's file at the
// name is moved aside whole as "<name>.not-mine", a further name of a file as "<name>.linked", a
// folder as "<name>.broken", and a link, FIFO or device is removed (the name only); what was done
// is written to the new file first, as warnings of the line's time. The log's own file with one
// name, made read-only, is left alone: the line then goes to standard error only.
struct LogSink {
    std::mutex mutex;
    int fd = -1;
    std::string date;
    std::string folder;

    void write(std::string_view stamp, const std::string& line)
    {
        std::lock_guard lock(mutex);
        write_log_bytes(STDERR_FILENO, line);

        const std::string date_now(stamp.substr(0, 10));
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
            // Told through the list, never the log: this runs under the log's own lock.
            std::vector<std::string> notes;
            auto opened = open_own_file_for_append(
                path, 0644, [&notes](std::string note) { notes.push_back(std::move(note)); });
            if (!opened)
                return;
            fd = opened->fd.release();
            date = date_now;
            folder = folder_now;
            for (const std::string& note : notes) {
                std::string told = format_log_line(stamp, LogLevel::Warn, note);
                told += '\n';
                write_log_bytes(STDERR_FILENO, told);
                write_log_bytes(fd, told);
            }
        }
        write_log_bytes(fd, line);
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
    sink().write(stamp, line);
}

} // namespace kavre
