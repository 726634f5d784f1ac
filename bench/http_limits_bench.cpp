// A compressed bomb against the site client: 4 GiB of zeros in about 130 KB of zstd frames,
// answered by a local server. The client stops at its 16 MiB body limit; the counters show the
// time to the refusal and the process's peak resident size (server and bomb included).

#include "app/http.hpp"
#include "platforms/site_client.hpp"
#include "support/compressed_body.hpp"
#include "support/local_http_server.hpp"

#include "bench_support.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

namespace {

using namespace kavre;

void BM_SiteClientZstdBomb(benchmark::State& state)
{
    test::LocalHttpServer server;
    const std::string bomb = test::compression_bomb("zstd", std::uint64_t{4} << 30);
    server.route("GET", "/bomb", [&](const test::ServedRequest&) {
        test::ServedResponse r = test::ServedResponse::text(200, bomb);
        r.headers.emplace_back("Content-Encoding", "zstd");
        return r;
    });
    const HttpClient client = build_site_http_client();
    asio::io_context io;
    for (auto _ : state) {
        bool refused = false;
        io.restart();
        asio::co_spawn(
            io,
            [&]() -> Task<void> {
                HttpRequest request;
                request.url = server.url("/bomb");
                auto r = co_await send_site_request(client, std::move(request), true);
                refused = !r && exceeded_body_limit(r.error());
            },
            asio::detached);
        io.run();
        if (!refused) {
            state.SkipWithError("the bomb was not refused at the limit");
            break;
        }
    }
    state.counters["bomb_kb"] = static_cast<double>(bomb.size()) / 1024.0;
    state.counters["peak_rss_mb"] = bench::peak_rss_mb();
}
BENCHMARK(BM_SiteClientZstdBomb)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
