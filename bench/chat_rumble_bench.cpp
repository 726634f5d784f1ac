// Rumble chat over loopback: 100,000 events of the event stream cut into pieces at random byte
// boundaries (inside characters too), read by the connection and written to a chat file.
// Reports events per second, checks that the chat lines equal those of the same bytes sent in
// one piece.
#include "app/clock.hpp"
#include "chat/chat_file.hpp"
#include "chat/chat_reader.hpp"
#include "chat/connectors/rumble.hpp"
#include "chat/connectors/rumble_stream.hpp"
#include "platforms/health.hpp"
#include "support/local_http_server.hpp"
#include "support/log_to_temp.hpp"
#include "support/temp_dir.hpp"

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <future>
#include <random>

namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
namespace test = kavre::test;

constexpr std::size_t kEvents = 100'000;

// Messages with names, emoji and rants from 5,000 users, now and then a mute or a deletion.
struct Stream {
    std::string bytes;
    std::vector<std::size_t> message_ends; // where each message event's text ends
};

Stream event_stream(kavre::UtcTime now)
{
    Stream result;
    std::mt19937 random(11);
    const std::string time = kavre::format_rfc3339(now);
    std::string out = ": welcome\n\n";
    for (std::size_t i = 0; i < kEvents; ++i) {
        Json event;
        const std::string user = "u" + std::to_string(random() % 5000);
        if (i == 0) {
            event = {{"type", "init"}, {"data", {{"messages", Json::array()}}}};
        } else if (i % 50 == 0) {
            event = {{"type", "mute_users"}, {"data", {{"user_ids", {user}}, {"duration", 60}}}};
        } else if (i % 77 == 0) {
            event = {{"type", "delete_messages"},
                     {"data", {{"message_ids", {"m" + std::to_string(i - 1)}}}}};
        } else {
            Json message = {{"id", "m" + std::to_string(i)},
                            {"time", time},
                            {"user_id", user},
                            {"text", "héllo wörld 🙂 message number " + std::to_string(i)}};
            if (i % 40 == 0)
                message["rant"] = {{"price_cents", 500 + i % 1000}, {"duration", 60}};
            event = {{"type", "messages"},
                     {"data",
                      {{"users",
                        {{{"id", user},
                          {"username", "Ünïcode_" + user},
                          {"color", "ff00ff"},
                          {"badges", {"premium", "verified"}}}}},
                       {"messages", {message}}}}};
        }
        out += "data: " + event.dump() + (i % 3 == 0 ? "\r\n\r\n" : "\n\n");
        if (event["type"] == "messages")
            result.message_ends.push_back(out.size());
    }
    result.bytes = std::move(out);
    return result;
}

// Where the pieces start: cut at random byte boundaries, inside characters too.
std::vector<std::size_t> random_cuts(std::size_t size)
{
    std::mt19937 random(5);
    std::vector<std::size_t> starts;
    for (std::size_t at = 0; at < size; at += 1 + random() % 16384)
        starts.push_back(at);
    return starts;
}

// The lines of the same bytes handled in one piece, without the network.
std::vector<kavre::ChatLine> lines_in_one_piece(const std::string& stream, kavre::UtcTime now)
{
    kavre::EventStreamSplitter splitter;
    std::vector<std::string> events;
    splitter.feed(stream, events);
    kavre::RumbleChatState state(now);
    std::vector<kavre::ChatLine> lines;
    for (const auto& data : events) {
        const Json value = Json::parse(data, nullptr, false);
        for (auto& line :
             kavre::parse_rumble_chat(value.is_discarded() ? Json() : value, state, now))
            lines.push_back(std::move(line));
    }
    return lines;
}

struct RunResult {
    std::vector<kavre::ChatLine> lines;
    double seconds = 0;
};

// One connection against a server that sends the stream in pieces and ends the body. Loopback
// outruns any reader, and a reader more than 4 MiB behind ends its attempt: each piece waits
// until the messages of the piece 64 places before it are written, about 500 KB of lag.
RunResult run_connection(const Stream& stream, const std::vector<std::size_t>& starts)
{
    auto status = std::make_shared<kavre::ChatStatus>();
    std::vector<test::ServedResponse::BodyPiece> pieces;
    for (std::size_t k = 0; k < starts.size(); ++k) {
        const std::size_t end = k + 1 < starts.size() ? starts[k + 1] : stream.bytes.size();
        test::ServedResponse::BodyPiece piece{
            stream.bytes.substr(starts[k], end - starts[k]), 0ms, {}};
        if (k >= 64) {
            const std::size_t behind = starts[k - 64];
            const auto written = static_cast<std::uint64_t>(
                std::upper_bound(stream.message_ends.begin(), stream.message_ends.end(), behind) -
                stream.message_ends.begin());
            piece.gate = [status, written] { return status->messages.load() >= written; };
        }
        pieces.push_back(std::move(piece));
    }
    test::LogToTemp log;
    test::TempDir dir;
    kavre::ManualClock clock;
    kavre::SiteHealthBook health(dir / "site-status.json", clock);
    test::LocalHttpServer server;
    ::setenv("KAVRE_RUMBLE_CHAT", server.url("").c_str(), 1);
    test::ServedResponse answer;
    answer.framing = test::ServedResponse::Framing::Close;
    answer.pieces = std::move(pieces);
    server.route("GET", "/chat/api/chat/1/stream",
                 [answer](const test::ServedRequest&) { return answer; });

    kavre::chat::Header header;
    header.platform = "rumble";
    auto file = kavre::open_chat_file(dir / "c.chat.jsonl", header, clock);
    kavre::ChatSink sink;
    sink.chat_file = std::make_shared<kavre::SharedChatFile>(std::move(*file));
    sink.status = status;
    sink.platform = kavre::Platform::Rumble;
    sink.health = &health;
    sink.clock = &clock;

    kavre::Runtime runtime(1);
    std::promise<bool> ended;
    auto state = kavre::create_rumble_chat_state(clock.now());
    const auto t0 = std::chrono::steady_clock::now();
    auto task = [](kavre::ChatSink s, std::shared_ptr<kavre::RumbleChatState> st,
                   std::promise<bool>* done) -> kavre::Task<void> {
        auto end = co_await kavre::run_rumble_chat_connection(1, "rumble/1", std::move(s), st);
        done->set_value(!end.ok() && end.error().full_text() == "chat connection closed");
    };
    boost::asio::co_spawn(boost::asio::make_strand(runtime.executor()), task(sink, state, &ended),
                          boost::asio::detached);
    const bool closed = ended.get_future().get();
    RunResult result;
    result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    runtime.stop();
    sink.chat_file.reset();
    auto read = kavre::read_chat_file(dir / "c.chat.jsonl");
    if (closed && read)
        result.lines = std::move(read->lines);
    ::unsetenv("KAVRE_RUMBLE_CHAT");
    return result;
}

void BM_RumbleEventsOverLoopback(benchmark::State& state)
{
    const kavre::UtcTime now = kavre::ManualClock().now();
    const Stream stream = event_stream(now);
    const auto starts = random_cuts(stream.bytes.size());
    const auto expected = lines_in_one_piece(stream.bytes, now);
    double seconds = 0;
    bool equal = true;
    for (auto _ : state) {
        RunResult cut = run_connection(stream, starts);
        seconds += cut.seconds;
        // The file: the header, the Connected line, then the lines of the events.
        equal = equal && cut.lines.size() == expected.size() + 2 &&
                std::equal(expected.begin(), expected.end(), cut.lines.begin() + 2);
    }
    if (!equal)
        state.SkipWithError("the lines differ from those of the stream in one piece");
    state.counters["events_per_s"] = static_cast<double>(kEvents * state.iterations()) / seconds;
    state.counters["pieces"] = static_cast<double>(starts.size());
    state.counters["stream_MB"] = static_cast<double>(stream.bytes.size()) / 1e6;
    state.counters["lines"] = static_cast<double>(expected.size());
}
BENCHMARK(BM_RumbleEventsOverLoopback)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace

BENCHMARK_MAIN();
