// The chat file at the size of a long, busy capture: 2,000,000 lines of a realistic mix (about
// 470-byte messages with a user, badges, emotes and some replies; some events and moderation
// lines), made by a seeded generator. KAVRE_CHAT_BENCH_LINES changes the count.
//
// - Writer: write_chat_line of every line, one write per line, within 1.3 times a bare write()
//   per line of the same bytes, both measured in the same iteration ("ratio").
// - Read-back: the streaming pass (message count, each line's offset, kind and time) over the
//   file in the page cache, under 1 s, reported beside `wc -l` of the same file ("wc_s").
// - read_chat_file of the same file: wall time and the peak memory of a child process that does
//   only that ("peak_mb").

#include "bench_support.hpp"
#include "chat/chat_file.hpp"
#include "chat/chat_reader.hpp"
#include "chat_lines_gen.hpp"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace kavre;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::size_t line_count()
{
    const char* n = std::getenv("KAVRE_CHAT_BENCH_LINES");
    return n ? std::strtoull(n, nullptr, 10) : 2'000'000;
}

// Lines are drawn from a pool of distinct ones, so the generator's cost stays out of the timing.
constexpr std::size_t kPool = 1000;

struct Data {
    fs::path dir;
    std::vector<ChatLine> pool;
    std::vector<std::string> pool_text;
    fs::path chat_file;

    Data()
    {
        std::string pattern = (fs::temp_directory_path() / "kavre-bench-XXXXXX").string();
        dir = ::mkdtemp(pattern.data());
        chat_file = dir / "rec.chat.jsonl";
        std::mt19937_64 rng(20261213);
        const UtcTime start{std::chrono::seconds{1'800'000'000}};
        for (std::size_t i = 0; i < kPool; ++i) {
            pool.push_back(
                bench::make_chat_line(rng, i, start + std::chrono::milliseconds(i * 120), true));
            pool_text.push_back(serialize_chat_line(pool.back()));
        }
    }
    ~Data()
    {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

Data& data()
{
    static Data d;
    return d;
}

double seconds_since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Both writers take turns, 10,000 lines each, so the page cache, write-back and the machine's
// load treat them alike. The final flush to disk of close_chat_file goes to `close_s`.
struct WriteTimes {
    double bare = 0;
    double chat = 0;
    double bare_cpu = 0; // this thread's user and system time: fairer on a busy machine
    double chat_cpu = 0;
    double close = 0;
};

double thread_cpu_seconds()
{
    rusage usage{};
    ::getrusage(RUSAGE_THREAD, &usage);
    auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return secs(usage.ru_utime) + secs(usage.ru_stime);
}

WriteTimes write_side_by_side(const Data& d, std::size_t lines)
{
    constexpr std::size_t kTurn = 10'000;
    const fs::path bare_path = d.dir / "bare.jsonl";
    fs::remove(bare_path);
    fs::remove(d.chat_file);
    const int fd = ::open(bare_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    auto file = open_chat_file(d.chat_file, chat::Header{});
    if (fd < 0 || !file)
        std::abort();
    WriteTimes times;
    for (std::size_t from = 0; from < lines; from += kTurn) {
        const std::size_t to = std::min(lines, from + kTurn);
        auto start = Clock::now();
        double cpu = thread_cpu_seconds();
        for (std::size_t i = from; i < to; ++i) {
            const std::string& text = d.pool_text[i % d.pool_text.size()];
            if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
                std::abort();
        }
        times.bare += seconds_since(start);
        times.bare_cpu += thread_cpu_seconds() - cpu;
        start = Clock::now();
        cpu = thread_cpu_seconds();
        for (std::size_t i = from; i < to; ++i)
            if (!write_chat_line(*file, d.pool[i % d.pool.size()]))
                std::abort();
        times.chat += seconds_since(start);
        times.chat_cpu += thread_cpu_seconds() - cpu;
    }
    ::close(fd);
    fs::remove(bare_path);
    const auto closing = Clock::now();
    close_chat_file(std::move(file).value());
    times.close = seconds_since(closing);
    return times;
}

void BM_WriteChatLines(benchmark::State& state)
{
    Data& d = data();
    const std::size_t lines = line_count();
    WriteTimes times;
    for (auto _ : state) {
        times = write_side_by_side(d, lines);
        state.SetIterationTime(times.chat);
    }
    state.counters["lines"] = static_cast<double>(lines);
    state.counters["mb"] = static_cast<double>(fs::file_size(d.chat_file)) / 1e6;
    state.counters["bare_s"] = times.bare;
    state.counters["write_s"] = times.chat;
    state.counters["ratio"] = times.chat / times.bare;
    state.counters["cpu_ratio"] = times.chat_cpu / times.bare_cpu;
    state.counters["close_s"] = times.close;
}
BENCHMARK(BM_WriteChatLines)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

// The line text alone, into one reused buffer: what write_chat_line adds to the write.
void BM_SerializeChatLine(benchmark::State& state)
{
    Data& d = data();
    std::string buffer;
    std::size_t i = 0, bytes = 0;
    for (auto _ : state) {
        const std::size_t end = write_chat_line_into(buffer, 0, d.pool[i++ % d.pool.size()]);
        bytes += end;
        benchmark::DoNotOptimize(buffer.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_SerializeChatLine);

// One line read back, from its text: what read_chat_file spends per line besides the file.
void BM_DeserializeChatLine(benchmark::State& state)
{
    Data& d = data();
    std::size_t i = 0, bytes = 0;
    for (auto _ : state) {
        std::string_view text = d.pool_text[i++ % d.pool_text.size()];
        text.remove_suffix(1);
        auto line = deserialize_chat_line(text);
        if (!line)
            std::abort();
        benchmark::DoNotOptimize(line);
        bytes += text.size();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_DeserializeChatLine);

double wc_seconds(const fs::path& path)
{
    const auto start = Clock::now();
    const std::string command = "wc -l < '" + path.string() + "' > /dev/null";
    if (std::system(command.c_str()) != 0)
        return -1;
    return seconds_since(start);
}

void BM_ScanChatFile(benchmark::State& state)
{
    Data& d = data();
    if (!fs::exists(d.chat_file))
        (void)write_side_by_side(d, line_count());
    (void)wc_seconds(d.chat_file); // into the page cache
    std::uint64_t messages = 0, timed = 0, offsets = 0;
    for (auto _ : state) {
        auto totals = scan_chat_file(d.chat_file, false, [&](ChatLineInfo& info) {
            offsets += info.offset;
            timed += info.time.has_value();
        });
        if (!totals)
            std::abort();
        messages = totals->messages;
        benchmark::DoNotOptimize(offsets);
    }
    state.counters["messages"] = static_cast<double>(messages);
    state.counters["timed_lines"] = static_cast<double>(timed / state.iterations());
    state.counters["wc_s"] = wc_seconds(d.chat_file);
}
BENCHMARK(BM_ScanChatFile)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// In a child process, so that its peak memory is read_chat_file's alone.
void BM_ReadChatFile(benchmark::State& state)
{
    Data& d = data();
    if (!fs::exists(d.chat_file))
        (void)write_side_by_side(d, line_count());
    double peak_mb = 0;
    std::uint64_t read_lines = 0;
    for (auto _ : state) {
        int pipe_fds[2];
        if (::pipe(pipe_fds) != 0)
            std::abort();
        const auto start = Clock::now();
        const pid_t pid = ::fork();
        if (pid == 0) {
            auto read = read_chat_file(d.chat_file);
            const std::uint64_t n = read ? read->lines.size() : 0;
            (void)::write(pipe_fds[1], &n, sizeof n);
            ::_exit(read ? 0 : 1);
        }
        ::close(pipe_fds[1]);
        int status = 0;
        rusage usage{};
        ::wait4(pid, &status, 0, &usage);
        state.SetIterationTime(seconds_since(start));
        if (::read(pipe_fds[0], &read_lines, sizeof read_lines) != sizeof read_lines)
            std::abort();
        ::close(pipe_fds[0]);
        peak_mb = static_cast<double>(usage.ru_maxrss) / 1024.0;
    }
    state.counters["lines"] = static_cast<double>(read_lines);
    state.counters["peak_mb"] = peak_mb;
    state.counters["file_mb"] = static_cast<double>(fs::file_size(d.chat_file)) / 1e6;
}
BENCHMARK(BM_ReadChatFile)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

} // namespace

BENCHMARK_MAIN();
