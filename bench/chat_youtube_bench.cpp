// YouTube chat's hot spots: poll answers of 100-300 KB read in one pull pass and turned into chat
// lines (side by side with a DOM parse of the same bytes), and the scans of a 1.5 MB live_chat
// page for the client version and the initial data.
#include "chat/connectors/youtube.hpp"
#include "chat/connectors/youtube_page.hpp"

#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Json = nlohmann::json;

const kavre::UtcTime kRecv{std::chrono::seconds{1'700'000'000}};

std::string corpus_file(const std::string& name)
{
    std::ifstream in(std::string(KAVRE_SOURCE_DIR) + "/tests/data/chat/youtube/" + name,
                     std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Every action of the pytchat answers and of the chat-downloader list, compact, replay
// wrappers opened.
std::vector<std::string> corpus_actions()
{
    std::vector<Json> lists;
    for (const char* name :
         {"pytchat-default-textmessage.json", "pytchat-default-superchat.json",
          "pytchat-default-supersticker.json", "pytchat-default-newSponsor_current.json",
          "pytchat-test_stream.json", "pytchat-unregistered_currency.json",
          "pytchat-calculator-superchat_0.json", "pytchat-chat.json",
          "pytchat-default-replay_member_text.json"}) {
        Json doc = Json::parse(corpus_file(name));
        if (doc.contains("response"))
            doc = doc["response"];
        lists.push_back(
            doc["continuationContents"]["liveChatContinuation"].value("actions", Json::array()));
    }
    lists.push_back(Json::parse(corpus_file("chat-downloader-youtube_actions.json")));
    std::vector<std::string> actions;
    for (const Json& list : lists)
        for (const Json& action : list) {
            if (action.contains("replayChatItemAction")) {
                for (const Json& inner : action["replayChatItemAction"]["actions"])
                    actions.push_back(inner.dump());
            } else {
                actions.push_back(action.dump());
            }
        }
    return actions;
}

// A whole get_live_chat answer of at least `bytes`, the corpus actions repeated in turn.
std::string poll_answer(std::size_t bytes)
{
    static const std::vector<std::string> actions = corpus_actions();
    std::string answer =
        R"({"responseContext":{"serviceTrackingParams":[{"service":"CSI","params":[)"
        R"({"key":"c","value":"WEB"},{"key":"cver","value":"2.20240101.00.00"}]}]},)"
        R"("continuationContents":{"liveChatContinuation":{"continuations":[)"
        R"({"invalidationContinuationData":{"invalidationId":{"objectSource":1056,)"
        R"("topic":"chat~x~1","subscribeToGcmTopics":true},"timeoutMs":5000,)"
        R"("continuation":"0ofMyAOkARpQQ2pnS0RRb0xOMnRrWlhCRVpYQk5hbXNx"}}],"actions":[)";
    for (std::size_t i = 0; answer.size() < bytes; ++i) {
        if (i > 0)
            answer += ',';
        answer += actions[i % actions.size()];
    }
    answer += "]}}}";
    return answer;
}

const std::vector<std::string>& answers()
{
    static const std::vector<std::string> all = {poll_answer(100 * 1024), poll_answer(200 * 1024),
                                                 poll_answer(300 * 1024)};
    return all;
}

std::int64_t total_bytes()
{
    std::int64_t n = 0;
    for (const auto& a : answers())
        n += static_cast<std::int64_t>(a.size());
    return n;
}

// The pull pass and the chat lines of every action.
void BM_YoutubePollAnswerToLines(benchmark::State& state)
{
    std::size_t lines = 0;
    for (auto _ : state) {
        lines = 0;
        for (const auto& body : answers()) {
            auto answer = kavre::read_youtube_poll_answer(body, kRecv);
            if (!answer || !answer->next)
                state.SkipWithError("the answer didn't read");
            lines += answer->lines.size();
            benchmark::DoNotOptimize(answer);
        }
    }
    state.counters["lines_per_pass"] = static_cast<double>(lines);
    state.SetBytesProcessed(state.iterations() * total_bytes());
}
BENCHMARK(BM_YoutubePollAnswerToLines)->Unit(benchmark::kMicrosecond);

// The same bytes through nlohmann-json's DOM parse alone, no lines made.
void BM_NlohmannParseOfTheSameAnswers(benchmark::State& state)
{
    for (auto _ : state)
        for (const auto& body : answers()) {
            auto doc = Json::parse(body);
            benchmark::DoNotOptimize(doc);
        }
    state.SetBytesProcessed(state.iterations() * total_bytes());
}
BENCHMARK(BM_NlohmannParseOfTheSameAnswers)->Unit(benchmark::kMicrosecond);

// Both in one run, alternating, with their ratio: how many times faster the pull pass with its
// chat lines is than the DOM parse alone.
void BM_YoutubeActionsVsNlohmann(benchmark::State& state)
{
    using Clock = std::chrono::steady_clock;
    Clock::duration ours{}, dom{};
    for (auto _ : state) {
        for (const auto& body : answers()) {
            const auto t0 = Clock::now();
            auto answer = kavre::read_youtube_poll_answer(body, kRecv);
            benchmark::DoNotOptimize(answer);
            const auto t1 = Clock::now();
            auto doc = Json::parse(body);
            benchmark::DoNotOptimize(doc);
            const auto t2 = Clock::now();
            ours += t1 - t0;
            dom += t2 - t1;
        }
    }
    const double bytes = static_cast<double>(state.iterations() * total_bytes());
    const double ours_s = std::chrono::duration<double>(ours).count();
    const double dom_s = std::chrono::duration<double>(dom).count();
    state.counters["pull_MBps"] = bytes / ours_s / 1e6;
    state.counters["nlohmann_MBps"] = bytes / dom_s / 1e6;
    state.counters["ratio"] = dom_s / ours_s;
}
BENCHMARK(BM_YoutubeActionsVsNlohmann)->Unit(benchmark::kMillisecond);

// A 1.5 MB live_chat page: a broken first marker, the client version and the initial data
// near the end, as the site's pages put them.
std::string live_chat_page()
{
    std::string filler;
    for (int i = 0; filler.size() < 650 * 1024; ++i)
        filler += "<script nonce=\"n\">var f" + std::to_string(i) + " = {\"a\":\"" +
                  std::string(200, 'x') + "\",\"b\":[1,2,3]};</script>\n";
    const std::string data = corpus_file("chat-downloader-other-youtube-actions.json");
    std::string page = "<!DOCTYPE html><html><head>" + filler;
    page += "<script>window[\"ytInitialData\"] = {\"broken\": };</script>";
    page += filler;
    page +=
        R"(<script>ytcfg.set({"INNERTUBE_CONTEXT_CLIENT_VERSION":"2.20240101.00.00"});</script>)";
    page += "<script>var ytInitialData = " + data + ";</script></html>";
    return page;
}

void BM_YoutubeLiveChatPageScan(benchmark::State& state)
{
    const std::string page = live_chat_page();
    for (auto _ : state) {
        auto version = kavre::read_client_version(page);
        auto data = kavre::read_json_after_marker(page, kavre::kYoutubeDataMarker);
        if (!data)
            data = kavre::read_json_after_marker(page, kavre::kYoutubeDataMarkerVar);
        if (!version || !data)
            state.SkipWithError("the page didn't read");
        benchmark::DoNotOptimize(data);
    }
    state.counters["page_bytes"] = static_cast<double>(page.size());
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * page.size()));
}
BENCHMARK(BM_YoutubeLiveChatPageScan)->Unit(benchmark::kMillisecond)->Iterations(100);

} // namespace

BENCHMARK_MAIN();
