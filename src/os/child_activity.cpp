#include "os/child_activity.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <string>

#include <fmt/format.h>

namespace kavre::os {

namespace {

// Reads a small /proc file whole; false when it can't be opened or read.
bool read_proc_text(const std::string& path, std::string& text)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char buffer[1024];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    ::close(fd);
    if (n <= 0)
        return false;
    text.assign(buffer, static_cast<std::size_t>(n));
    return true;
}

std::optional<std::uint64_t> activity_number(std::string_view text)
{
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end == text.data())
        return std::nullopt;
    return value;
}

// The space-separated field `n` (from 0) of `text`.
std::string_view activity_field(std::string_view text, std::size_t n)
{
    for (;;) {
        const std::size_t start = text.find_first_not_of(' ');
        if (start == std::string_view::npos)
            return {};
        text.remove_prefix(start);
        const std::size_t end = text.find_first_of(" \n");
        if (n == 0)
            return text.substr(0, end);
        if (end == std::string_view::npos)
            return {};
        text.remove_prefix(end);
        --n;
    }
}

// What a stat file says: "utime" + "stime" in nanoseconds, and whether its state is "R".
struct StatFields {
    std::uint64_t cpu_ns = 0;
    bool runnable = false;
};

// The name in parentheses may hold anything, spaces and parentheses too: the fields are counted
// from its last ")".
std::optional<StatFields> read_stat(const std::string& path)
{
    std::string text;
    if (!read_proc_text(path, text))
        return std::nullopt;
    const std::size_t name_end = text.rfind(')');
    if (name_end == std::string::npos)
        return std::nullopt;
    // After the name: state (field 3 of the file) is 0 here, utime (14) is 11, stime (15) 12.
    const std::string_view rest = std::string_view(text).substr(name_end + 1);
    const auto user = activity_number(activity_field(rest, 11));
    const auto system = activity_number(activity_field(rest, 12));
    if (!user || !system)
        return std::nullopt;
    static const long ticks = ::sysconf(_SC_CLK_TCK);
    const std::uint64_t per_tick =
        ticks > 0 ? 1'000'000'000u / static_cast<std::uint64_t>(ticks) : 10'000'000u;
    return StatFields{(*user + *system) * per_tick, activity_field(rest, 0) == "R"};
}

// Adds a schedstat file's time on a processor and time waiting for one; false without it.
bool add_schedstat(const std::string& path, ActivitySample& sample)
{
    std::string text;
    if (!read_proc_text(path, text))
        return false;
    const auto run = activity_number(activity_field(text, 0));
    const auto wait = activity_number(activity_field(text, 1));
    if (!run || !wait)
        return false;
    sample.run_ns += *run;
    sample.wait_ns += *wait;
    return true;
}

std::uint64_t io_read_bytes(const std::string& path)
{
    std::string text;
    if (!read_proc_text(path, text))
        return 0;
    constexpr std::string_view kKey = "rchar:";
    const std::size_t at = text.find(kKey);
    if (at == std::string::npos)
        return 0;
    std::string_view rest = std::string_view(text).substr(at + kKey.size());
    rest.remove_prefix(std::min(rest.find_first_not_of(' '), rest.size()));
    return activity_number(rest).value_or(0);
}

// A process's or thread's processor time, state and bytes read, from its /proc folder; none
// once it is gone.
std::optional<ActivitySample> stat_and_reads(const std::string& folder)
{
    const auto stat = read_stat(folder + "/stat");
    if (!stat)
        return std::nullopt;
    ActivitySample sample;
    sample.cpu_ns = stat->cpu_ns;
    sample.runnable = stat->runnable;
    sample.read_bytes = io_read_bytes(folder + "/io");
    return sample;
}

} // namespace

std::optional<ActivitySample> sample_process(int pid)
{
    const std::string folder = fmt::format("/proc/{}", pid);
    auto sampled = stat_and_reads(folder);
    if (!sampled)
        return std::nullopt;
    ActivitySample& sample = *sampled;
    // Every live thread's schedstat and state: a decoder's threads wait for a processor as its
    // first does.
    DIR* tasks = ::opendir((folder + "/task").c_str());
    if (tasks == nullptr)
        return sample;
    while (const dirent* entry = ::readdir(tasks)) {
        if (entry->d_name[0] == '.')
            continue;
        const std::string task = fmt::format("{}/task/{}", folder, entry->d_name);
        (void)add_schedstat(task + "/schedstat", sample);
        if (const auto thread = read_stat(task + "/stat"))
            sample.runnable = sample.runnable || thread->runnable;
    }
    ::closedir(tasks);
    return sampled;
}

std::optional<ActivitySample> sample_own_thread(int tid)
{
    const std::string folder = fmt::format("/proc/self/task/{}", tid);
    auto sample = stat_and_reads(folder);
    if (sample)
        (void)add_schedstat(folder + "/schedstat", *sample);
    return sample;
}

ActivityStep compare_activity(const ActivitySample& before, const ActivitySample& after)
{
    // A thread that ended takes its schedstat with it: a sum that fell grew by nothing.
    const auto grown = [](std::uint64_t from, std::uint64_t to) {
        return to > from ? to - from : 0;
    };
    const std::uint64_t ran = grown(before.run_ns, after.run_ns);
    const std::uint64_t waited = grown(before.wait_ns, after.wait_ns);
    ActivityStep step;
    step.worked = after.cpu_ns > before.cpu_ns || ran >= kWorkedRunNs;
    step.read = after.read_bytes > before.read_bytes;
    step.starved = (waited >= kStarvedWaitNs && waited > ran) ||
                   (after.runnable && ran < kStarvedWaitNs && after.cpu_ns == before.cpu_ns);
    return step;
}

ChildActivity::ChildActivity(Sampler sample, std::chrono::steady_clock::time_point now)
    : sample_(std::move(sample)), last_(sample_()), at_(now)
{
}

ActivityStep ChildActivity::look(std::chrono::steady_clock::time_point now)
{
    std::optional<ActivitySample> sample = sample_();
    ActivityStep step;
    if (!sample || !last_)
        step.worked = true; // ending, or just begun: nothing to hold against it
    else
        step = compare_activity(*last_, *sample);
    const auto span = now - at_;
    at_ = now;
    last_ = std::move(sample);
    starved_ = step.starved;
    if (step.worked || step.read)
        stalled_ = {};
    else if (!step.starved)
        stalled_ += span;
    return step;
}

} // namespace kavre::os
