// Download throughput of HttpClient from a local server, against the curl program on the same
// address. The file is sparse, so the server reads it from the page cache at memory speed.
//
// KAVRE_HTTP_BENCH_MB sets the file size (default 64; 512 for the large run). The counter
// peak_rss_mb is the process's peak resident size, server and benchmark included.

#include "app/http.hpp"
#include "support/local_http_server.hpp"

#include "bench_support.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <unistd.h>

namespace {

using namespace kavre;
namespace fs = std::filesystem;

std::uint64_t file_bytes()
{
    return bench::size_from_env("KAVRE_HTTP_BENCH_MB", 64);
}

// A sparse file of the benchmark's size in a fresh temporary folder, served under /files/.
struct Fixture {
    fs::path dir;
    test::LocalHttpServer server;
    std::string url;

    Fixture()
    {
        std::string pattern = (fs::temp_directory_path() / "kavre-bench-XXXXXX").string();
        dir = ::mkdtemp(pattern.data());
        const int fd = ::open((dir / "big.bin").c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
        if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(file_bytes())) != 0)
            std::abort();
        ::close(fd);
        server.serve_folder("/files/", dir);
        url = server.url("/files/big.bin");
    }
    ~Fixture()
    {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

// Arg 0: the sink drops the bytes. Arg 1: the sink writes them to a file.
void BM_HttpClientDownload(benchmark::State& state)
{
    Fixture f;
    HttpClient client;
    const bool to_file = state.range(0) == 1;
    const fs::path target = f.dir / "copy.bin";
    std::uint64_t total = 0;
    // One loop for every round: the transfer thread's post of a result may still be finishing
    // when the round ends.
    asio::io_context io;
    for (auto _ : state) {
        const int fd = to_file ? ::open(target.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644) : -1;
        std::uint64_t received = 0;
        io.restart();
        bool ok = false;
        asio::co_spawn(
            io,
            [&]() -> Task<void> {
                HttpRequest request;
                request.url = f.url;
                auto r = co_await client.download(std::move(request), [&](std::string_view p) {
                    received += p.size();
                    if (fd >= 0 &&
                        ::write(fd, p.data(), p.size()) != static_cast<ssize_t>(p.size()))
                        return Status(box_io_error(errno));
                    return Status();
                });
                ok = r.ok();
            },
            asio::detached);
        io.run();
        if (fd >= 0)
            ::close(fd);
        if (!ok || received != file_bytes()) {
            state.SkipWithError("download failed");
            break;
        }
        total += received;
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(total));
    state.counters["peak_rss_mb"] = bench::peak_rss_mb();
}
BENCHMARK(BM_HttpClientDownload)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The curl program, `curl -s -o /dev/null URL`, from the same server.
void BM_CurlProgram(benchmark::State& state)
{
    Fixture f;
    std::uint64_t total = 0;
    for (auto _ : state) {
        if (!bench::run_curl(f.url, "/dev/null")) {
            state.SkipWithError("curl failed");
            break;
        }
        total += file_bytes();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(total));
}
BENCHMARK(BM_CurlProgram)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
