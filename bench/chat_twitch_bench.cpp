// Chat input at its busiest: 2,000,000 real Twitch IRC lines handed over in frames of several
// lines, through the frame split, the tokenizer, the conversion to chat lines and the line
// writer; beside it the same steps in Python (bench/chat_twitch_bench.py) and the bare write of
// the finished lines; and 200,000 Kick publications through the line split and the event parser.
#include "app/process.hpp"
#include "chat/chat_file.hpp"
#include "chat/connectors/kick.hpp"
#include "chat/connectors/twitch_irc.hpp"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <new>
#include <sstream>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

// Every allocation of the process, to report allocations per line.
std::atomic<std::uint64_t> g_allocations{0};

} // namespace

// Replaces the program-wide allocation function. The standard library's default array and nothrow
// forms call this one, so they're counted too; direct malloc calls and over-aligned allocations
// are not.
void* operator new(std::size_t size)
{
    // Relaxed order is enough, since the counter stands alone and no other data is published
    // through it.
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    // malloc(0) may return null, which would look like a failed allocation here; asking for one
    // byte gives even an empty request a pointer of its own.
    if (void* p = std::malloc(size ? size : 1))
        return p;
    throw std::bad_alloc();
}
// Has to be replaced together with operator new: the memory comes from malloc, so it must go back
// through free. Null is fine, as free ignores it.
void operator delete(void* p) noexcept
{
    std::free(p);
}
// The sized form, which the compiler may call when it knows the object's size. free doesn't need
// the size, so it's dropped.
void operator delete(void* p, std::size_t) noexcept
{
    std::free(p);
}

namespace {

// KAVRE_BENCH_TWITCH_LINES makes the run shorter, for profiling.
const std::size_t kTwitchLines = [] {
    const char* n = std::getenv("KAVRE_BENCH_TWITCH_LINES");
    // Read once, before main runs. Text that doesn't start with a number gives 0, and
    // twitch_frames() is then empty.
    return n ? std::strtoull(n, nullptr, 10) : 2'000'000ull;
}();
// Also handed to the Python script, so that both sides are told to cut the input alike. At
// 2,000,000 lines this makes 250,000 frames.
constexpr std::size_t kLinesPerFrame = 8;
constexpr std::size_t kKickPublications = 200'000;
// One fixed receive time for all lines, so that each pass converts exactly the same input.
const kavre::UtcTime kRecv{std::chrono::seconds{1'700'000'000}};

fs::path corpus_file()
{
    return fs::path(KAVRE_SOURCE_DIR) / "tests" / "data" / "chat" / "twitch-irc" / "benchmark.txt";
}

// Reads the corpus without its empty lines. If the file can't be opened, the first getline fails
// and the list comes back empty, which twitch_frames() has to allow for.
std::vector<std::string> corpus_lines()
{
    std::ifstream in(corpus_file());
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        if (!line.empty())
            lines.push_back(line);
    return lines;
}

// The corpus repeated to 2,000,000 lines, CR LF after each, several lines per frame.
const std::vector<std::string>& twitch_frames()
{
    // Built on the first call and kept until the process ends. The pipeline benchmarks call this
    // function once before their timed loop, so that building the frames counts neither as time
    // nor as allocations.
    static const std::vector<std::string> frames = [] {
        const auto lines = corpus_lines();
        std::vector<std::string> out;
        std::string frame;
        // The test for an empty corpus keeps the modulo below from dividing by zero; there are no
        // frames in that case.
        for (std::size_t i = 0; i < kTwitchLines && !lines.empty(); ++i) {
            frame += lines[i % lines.size()];
            frame += "\r\n";
            if ((i + 1) % kLinesPerFrame == 0) {
                out.push_back(std::move(frame));
                // A moved-from string may hold anything, so it's emptied before the next frame is
                // appended to it.
                frame.clear();
            }
        }
        // The rest when the line count isn't a multiple of the frame size: 20 lines give two
        // frames of 8 and this one of 4.
        if (!frame.empty())
            out.push_back(std::move(frame));
        return out;
    }();
    return frames;
}

// Counts of one pass. A line enters `lines` before it is parsed, but `chat_lines` and `bytes` only
// after both the tokenizer and the conversion accepted it, so `chat_lines` can't exceed `lines`.
struct PassTotals {
    std::uint64_t lines = 0;
    std::uint64_t chat_lines = 0;
    std::uint64_t bytes = 0;
};

// One pass over every frame; `sink` gets each written line. The frame's line list, the
// tokenized line, the chat line and the written bytes keep their room from line to line, as
// the Twitch connection keeps them.
template <class Sink> PassTotals twitch_pass(Sink&& sink)
{
    PassTotals t;
    std::vector<std::string_view> lines;
    kavre::IrcMessage msg;
    kavre::ChatLine line;
    std::string out;
    for (const auto& frame : twitch_frames()) {
        kavre::twitch_frame_lines(frame, lines);
        for (std::string_view text : lines) {
            ++t.lines;
            if (!kavre::parse_irc_line_into(text, msg))
                continue;
            if (!kavre::twitch_message_to_chat_line_into(msg, kRecv, line))
                continue;
            ++t.chat_lines;
            // Writes from offset 0 over the previous line and returns where the new one ends. That
            // offset, not out.size(), says how many bytes belong to this line.
            const std::size_t end = kavre::write_chat_line_into(out, 0, line);
            t.bytes += end;
            // Both arguments are only good during the call, because the next line reuses the same
            // buffers. A sink that keeps the bytes must copy them, as BM_BareWriteFloor does.
            sink(line, std::string_view(out.data(), end));
        }
    }
    return t;
}

void BM_TwitchPipeline(benchmark::State& state)
{
    (void)twitch_frames();
    PassTotals t;
    std::uint64_t allocations = 0;
    for (auto _ : state) {
        const auto before = g_allocations.load();
        t = twitch_pass([](const kavre::ChatLine&, std::string_view bytes) {
            benchmark::DoNotOptimize(bytes.data());
        });
        // The difference over one pass, overwritten each time, so the last pass is the one
        // reported. It is divided by the lines of a single pass: 1,000,000 allocations over
        // 2,000,000 lines would show as 0.5.
        allocations = g_allocations.load() - before;
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * t.lines));
    state.counters["lines"] = static_cast<double>(t.lines);
    state.counters["chat_lines"] = static_cast<double>(t.chat_lines);
    state.counters["allocs_per_line"] =
        static_cast<double>(allocations) / static_cast<double>(t.lines);
    // This flag multiplies the value by the iteration count before dividing by the time, so the
    // lines of one pass are given, not their sum. The time is CPU time, the library's default, as
    // no benchmark here asks for real time.
    state.counters["lines_per_s"] = benchmark::Counter(
        static_cast<double>(t.lines), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_TwitchPipeline)->Unit(benchmark::kMillisecond)->Iterations(3);

// The same steps with a fresh value at each step (parse_irc_line, twitch_message_to_chat_line,
// serialize_chat_line), for the cost of allocating them.
void BM_TwitchPipelineFreshValues(benchmark::State& state)
{
    (void)twitch_frames();
    std::uint64_t lines = 0;
    std::uint64_t allocations = 0;
    for (auto _ : state) {
        // Starts again in each iteration, since the rate counter below expects the lines of one
        // pass.
        lines = 0;
        const auto before = g_allocations.load();
        for (const auto& frame : twitch_frames()) {
            // The returned list is a temporary; the range-for keeps it alive until its loop ends.
            for (std::string_view text : kavre::twitch_frame_lines(frame)) {
                ++lines;
                auto msg = kavre::parse_irc_line(text);
                if (!msg)
                    continue;
                auto line = kavre::twitch_message_to_chat_line(*msg, kRecv);
                if (!line)
                    continue;
                const std::string bytes = kavre::serialize_chat_line(*line);
                benchmark::DoNotOptimize(bytes.data());
            }
        }
        allocations = g_allocations.load() - before;
    }
    state.counters["allocs_per_line"] =
        static_cast<double>(allocations) / static_cast<double>(lines);
    state.counters["lines_per_s"] = benchmark::Counter(
        static_cast<double>(lines), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_TwitchPipelineFreshValues)->Unit(benchmark::kMillisecond)->Iterations(3);

// The tokenizer alone, for the share of each step.
void BM_TwitchTokenizeOnly(benchmark::State& state)
{
    std::uint64_t lines = 0;
    for (auto _ : state) {
        lines = 0;
        std::vector<std::string_view> texts;
        kavre::IrcMessage msg;
        for (const auto& frame : twitch_frames()) {
            kavre::twitch_frame_lines(frame, texts);
            for (std::string_view text : texts) {
                ++lines;
                // The result is otherwise unused, and passing it on keeps the compiler from
                // dropping the call.
                benchmark::DoNotOptimize(kavre::parse_irc_line_into(text, msg));
            }
        }
    }
    state.counters["lines_per_s"] = benchmark::Counter(
        static_cast<double>(lines), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_TwitchTokenizeOnly)->Unit(benchmark::kMillisecond)->Iterations(3);

// The same name gives the same path in every run, so the callers remove the file before opening it
// as well as afterwards.
std::string temp_file(const char* name)
{
    return (fs::temp_directory_path() / (std::string("kavre-bench-") + name)).string();
}

// The pipeline writing every line to a chat file, against the floor: the same finished bytes
// written one line per write(2) call.
void BM_TwitchPipelineToFile(benchmark::State& state)
{
    const std::string path = temp_file("twitch.chat.jsonl");
    PassTotals t;
    for (auto _ : state) {
        fs::remove(path);
        auto file = kavre::open_chat_file(path, kavre::chat::Header{});
        if (!file) {
            state.SkipWithError("can't open the chat file");
            return;
        }
        // Takes the chat line and ignores the finished bytes, so the time covers the in-memory
        // write inside twitch_pass as well as the write to the file.
        t = twitch_pass([&](const kavre::ChatLine& line, std::string_view) {
            (void)kavre::write_chat_line(*file, line);
        });
        // Closed inside the timed loop, so the cost of finishing the file counts, and before the
        // next iteration removes it.
        kavre::close_chat_file(std::move(file).value());
    }
    fs::remove(path);
    state.counters["lines_per_s"] = benchmark::Counter(
        static_cast<double>(t.lines), benchmark::Counter::kIsIterationInvariantRate);
    state.counters["chat_lines_per_s"] = benchmark::Counter(
        static_cast<double>(t.chat_lines), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_TwitchPipelineToFile)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_BareWriteFloor(benchmark::State& state)
{
    std::vector<std::string> written;
    // Runs the pipeline once outside the timed loop and copies each finished line, leaving only
    // file calls to measure.
    twitch_pass(
        [&](const kavre::ChatLine&, std::string_view bytes) { written.emplace_back(bytes); });
    const std::string path = temp_file("floor.chat.jsonl");
    for (auto _ : state) {
        fs::remove(path);
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        for (const auto& bytes : written)
            benchmark::DoNotOptimize(::write(fd, bytes.data(), bytes.size()));
        ::close(fd);
    }
    fs::remove(path);
    // Only chat lines reach this file, so the figure to hold against it is `chat_lines_per_s` of
    // BM_TwitchPipelineToFile, not `lines_per_s`.
    state.counters["chat_lines_per_s"] = benchmark::Counter(
        static_cast<double>(written.size()), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_BareWriteFloor)->Unit(benchmark::kMillisecond)->Iterations(2);

// The same steps in Python on the same input, run once; the ratio is C++ lines/s over
// Python's, both measured in this run.
void BM_TwitchVersusPython(benchmark::State& state)
{
    const fs::path script = fs::path(KAVRE_SOURCE_DIR) / "bench" / "chat_twitch_bench.py";
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const auto t = twitch_pass([](const kavre::ChatLine&, std::string_view bytes) {
            benchmark::DoNotOptimize(bytes.data());
        });
        const double cpp_s =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        kavre::Command cmd("/usr/bin/python3",
                           {script.string(), corpus_file().string(), std::to_string(kTwitchLines),
                            std::to_string(kLinesPerFrame)});
        auto out = kavre::run_output_blocking(std::move(cmd));
        if (!out || !out->status.success()) {
            state.SkipWithError("the Python script failed");
            return;
        }
        // The seconds are the number at the start of the script's output, not the life of the
        // child process as seen from here.
        const double python_s = std::strtod(out->out.c_str(), nullptr);
        state.counters["cpp_s"] = cpp_s;
        state.counters["python_s"] = python_s;
        state.counters["cpp_lines_per_s"] = static_cast<double>(t.lines) / cpp_s;
        state.counters["python_lines_per_s"] = static_cast<double>(t.lines) / python_s;
        // Both sides are taken to handle the same t.lines, so the line count cancels out: 2 s here
        // against 40 s in Python gives 20.
        state.counters["ratio"] = python_s / cpp_s;
    }
}
BENCHMARK(BM_TwitchVersusPython)->Unit(benchmark::kSecond)->Iterations(1);

// Kick publications as the site sends them: the event data as JSON text inside a string, emote
// markup, non-ASCII names; three per frame.
const std::vector<std::string>& kick_frames()
{
    static const std::vector<std::string> frames = [] {
        using Json = nlohmann::json;
        const char* names[] = {"Zoë", "Łukasz", "忍者", "plain_user", "Ağa"};
        std::vector<std::string> out;
        std::string frame;
        for (std::size_t i = 0; i < kKickPublications; ++i) {
            Json data = {
                {"id", "0b1c" + std::to_string(i)},
                {"chatroom_id", 9},
                {"content", "gg [emote:37226:KEKW] that was " + std::to_string(i) +
                                " [emote:4148074:HYPERCLAP] ñ"},
                {"type", i % 10 == 0 ? "reply" : "message"},
                {"created_at", "2024-05-01T10:00:00+00:00"},
                {"sender",
                 {{"id", 1000 + i},
                  {"username", names[i % 5]},
                  {"slug", "user-" + std::to_string(i % 97)},
                  {"identity",
                   {{"color", "#FF9D00"},
                    {"badges", Json::array({{{"type", "subscriber"}, {"text", "Sub"}, {"count", 7}},
                                            {{"type", "og"}, {"text", "OG"}}})}}}}},
                {"metadata",
                 {{"original_sender", {{"id", 5}, {"username", "Ünal"}}},
                  {"original_message", {{"id", "o1"}, {"content", "first"}}}}}};
            // The event data is dumped to text first and then escaped again as a string inside the
            // outer object, so a reader has to parse JSON twice per publication.
            Json pub = {
                {"push",
                 {{"channel", "chatrooms.9.v2"},
                  {"pub",
                   {{"data", {{"event", "App\\Events\\ChatMessageEvent"}, {"data", data.dump()}}},
                    {"offset", i}}}}}};
            frame += pub.dump();
            // dump() without an indent stays on one line and escapes line breaks inside strings,
            // so this newline can only be a separator.
            frame += "\n";
            if ((i + 1) % 3 == 0) {
                out.push_back(std::move(frame));
                frame.clear();
            }
        }
        // 200,000 publications make 66,666 full frames of three; the last two go out here.
        if (!frame.empty())
            out.push_back(std::move(frame));
        return out;
    }();
    return frames;
}

void BM_KickPublications(benchmark::State& state)
{
    (void)kick_frames();
    std::uint64_t lines = 0;
    std::uint64_t messages = 0;
    for (auto _ : state) {
        lines = messages = 0;
        for (const auto& frame : kick_frames()) {
            for (std::string_view text : kavre::kick_frame_lines(frame)) {
                ++lines;
                auto read = kavre::read_kick_server_line(text, std::nullopt, kRecv);
                messages += read.line.has_value();
                benchmark::DoNotOptimize(read);
            }
        }
    }
    // Each publication built above is a chat message, so a lower count means lines were lost in
    // the split or refused by the parser, and the rate would be misleading.
    if (messages != kKickPublications)
        state.SkipWithError("not every publication gave a message");
    state.counters["lines_per_s"] = benchmark::Counter(
        static_cast<double>(lines), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_KickPublications)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace

// Defines main, so it has to stand outside the unnamed namespace.
BENCHMARK_MAIN();
