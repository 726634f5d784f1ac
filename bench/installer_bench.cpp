// The installer's heavy steps: a tool download from a local server into a file (with its
// SHA-256 and progress events) against `curl -o` of the same file, and the two unpackers on
// archives of the sizes they meet.
//
// KAVRE_INSTALLER_BENCH_MB sets the download's size (default 64; 512 for the large run).
// Counters: peak_rss_mb (the process's peak, server included; run one benchmark per process
// with --benchmark_filter to read it per benchmark), rss_growth_mb (peak minus the resident size
// before the first round), events_per_s (progress events per second of download).

#include "app/async.hpp"
#include "support/installer_fixture.hpp"
#include "support/local_http_server.hpp"
#include "tools/tool_download.hpp"
#include "tools/unpack.hpp"

#include "bench_support.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace {

using namespace kavre;
namespace fs = std::filesystem;

std::uint64_t download_bytes()
{
    return bench::size_from_env("KAVRE_INSTALLER_BENCH_MB", 64);
}

double current_rss_mb()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("VmRSS:"))
            return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
    return 0;
}

struct TempFolder {
    fs::path path;
    TempFolder()
    {
        std::string pattern = (fs::temp_directory_path() / "kavre-bench-XXXXXX").string();
        path = ::mkdtemp(pattern.data());
    }
    ~TempFolder()
    {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
};

// A sparse file of the benchmark's size, served under /files/.
struct Served {
    TempFolder dir;
    test::LocalHttpServer server;
    std::string url;

    Served()
    {
        const int fd = ::open((dir.path / "asset.bin").c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
        if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(download_bytes())) != 0)
            std::abort();
        ::close(fd);
        server.serve_folder("/files/", dir.path);
        url = server.url("/files/asset.bin");
    }
};

void BM_DownloadToFile(benchmark::State& state)
{
    Served f;
    const double rss_before = current_rss_mb();
    const HttpClient client = build_tools_http_client();
    std::uint64_t total = 0;
    std::size_t events = 0;
    double seconds = 0;
    asio::io_context io;
    for (auto _ : state) {
        InstallProgress progress([&events](const ToolsProgress&) { ++events; });
        report_install_step(progress, "Downloading ffmpeg", 0.3, 0.5);
        --events;
        bool ok = false;
        io.restart();
        const auto start = std::chrono::steady_clock::now();
        asio::co_spawn(
            io,
            [](HttpClient c, std::string url, fs::path target, InstallProgress p,
               bool& done) -> Task<void> {
                Result<std::string> digest = co_await download_to_file(c, url, target, p);
                done = digest.ok();
            }(client, f.url, f.dir.path / "copy.bin", progress, ok),
            asio::detached);
        io.run();
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (!ok) {
            state.SkipWithError("download failed");
            break;
        }
        total += download_bytes();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(total));
    state.counters["peak_rss_mb"] = bench::peak_rss_mb();
    state.counters["rss_growth_mb"] = bench::peak_rss_mb() - rss_before;
    state.counters["events_per_s"] = seconds > 0 ? static_cast<double>(events) / seconds : 0;
}
BENCHMARK(BM_DownloadToFile)->Unit(benchmark::kMillisecond)->UseRealTime();

// `curl -s -o FILE URL` from the same server: the same work without the hash; with arg 1 the
// file is then flushed to the disk as the installer does (fsync).
void BM_CurlToFile(benchmark::State& state)
{
    Served f;
    const bool flush = state.range(0) == 1;
    const std::string target = (f.dir.path / "copy.bin").string();
    std::uint64_t total = 0;
    for (auto _ : state) {
        if (!bench::run_curl(f.url, target)) {
            state.SkipWithError("curl failed");
            break;
        }
        if (flush) {
            const int fd = ::open(target.c_str(), O_WRONLY | O_CLOEXEC);
            if (fd < 0 || ::fsync(fd) != 0)
                state.SkipWithError("fsync failed");
            ::close(fd);
        }
        total += download_bytes();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(total));
}
BENCHMARK(BM_CurlToFile)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// A runtime-like tar.gz: 6,000 files of about 7 KB in 60 folders, 40 MB in all.
void BM_UnpackTarGz(benchmark::State& state)
{
    TempFolder dir;
    std::vector<test::ArchiveMember> members;
    for (int i = 0; i < 6000; ++i) {
        members.push_back(test::file_member("python/lib/python3.13/pkg" + std::to_string(i % 60) +
                                                "/m" + std::to_string(i) + ".py",
                                            "# module " + std::to_string(i) + "\n"));
        members.back().filler_bytes = 40'000'000 / 6000;
    }
    const fs::path archive = dir.path / "python.tar.gz";
    if (!test::write_archive(archive, test::ArchiveFormat::TarGz, members)) {
        state.SkipWithError("archive not written");
        return;
    }
    members.clear();
    members.shrink_to_fit();
    const double rss_before = current_rss_mb();
    int round = 0;
    for (auto _ : state) {
        const fs::path out = dir.path / ("py" + std::to_string(round++));
        if (Status st = unpack_tar_gz(archive, out); !st) {
            state.SkipWithError(st.error().full_text().c_str());
            break;
        }
        state.PauseTiming();
        fs::remove_all(out);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 40'000'000);
    state.counters["peak_rss_mb"] = bench::peak_rss_mb();
    state.counters["rss_growth_mb"] = bench::peak_rss_mb() - rss_before;
}
BENCHMARK(BM_UnpackTarGz)->Unit(benchmark::kMillisecond)->UseRealTime();

// An ffmpeg-like .tar.xz whose two programs are 100 MB each.
void BM_UnpackFfmpegTarXz(benchmark::State& state)
{
    TempFolder dir;
    std::vector<test::ArchiveMember> members = {test::file_member("t/bin/ffmpeg", ""),
                                                test::file_member("t/bin/ffprobe", ""),
                                                test::file_member("t/doc/readme.txt", "docs")};
    members[0].filler_bytes = members[1].filler_bytes = 100'000'000;
    const fs::path archive = dir.path / "ffmpeg.tar.xz";
    if (!test::write_archive(archive, test::ArchiveFormat::TarXz, members)) {
        state.SkipWithError("archive not written");
        return;
    }
    const double rss_before = current_rss_mb();
    for (auto _ : state) {
        if (Status st = unpack_ffmpeg_archive(archive, dir.path / "out"); !st) {
            state.SkipWithError(st.error().full_text().c_str());
            break;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 200'000'000);
    state.counters["peak_rss_mb"] = bench::peak_rss_mb();
    state.counters["rss_growth_mb"] = bench::peak_rss_mb() - rss_before;
}
BENCHMARK(BM_UnpackFfmpegTarXz)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
