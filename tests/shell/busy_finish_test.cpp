// A recording stopped on a machine whose cores other work keeps full: the real program (under a
// virtual X server, with its page) pinned to two cores beside two busy loops at its own priority
// on the same cores, recording three Rumble streams served on 127.0.0.1. Two are the fixture's
// live stream and go on; the third's encoder turns from H.264 to HEVC inside one served segment,
// so its part holds both, and it is stopped while the others go on. Its finish, which runs its
// children at a lower priority beside the captures, must wait its turn and end "done" at the
// first try with every picture, and its card must never blame the parts meanwhile.
#include "live_world.hpp"
#include "shell_support.hpp"
#include "support/local_http_server.hpp"
#include "support/media_measure.hpp"

#include "app/time.hpp"
#include "library/recording_info.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

extern char** environ; // NOLINT: the C library's name

namespace kavre {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::LiveWorld;
using test::Program;

// The served pieces of the turning stream: about a second of media each.
constexpr int kTurnPieces = 20;

// Run in the page. Starts a recording of each link in window.__links (no chat), says each change
// of the recordings' states ("loadtest: states Steady 1=recording, ..."), and stops "Turns" once
// its part holds every byte served of its stream (window.__turnsBytes), or, should the recorder
// never see them all, once its part stood still for 15 s, with the two others recording. Says
// each change of the text of Turns' card on Home (numbers as "#"), then "loadtest: Turns ended
// <status>" once it is done or failed, and then how the two others stand and how much they grew
// since (waiting up to a minute for both to grow).
constexpr const char* kBusyFinishScript = R"js(
(() => {
  const say = (m) => window.kavre.invoke("frontend_log", { level: "info", message: "loadtest: " + m });
  const pause = (ms) => new Promise((done) => setTimeout(done, ms));
  let card = null;
  let turnsId = null;
  const watchCard = () => {
    if (turnsId === null) return;
    for (const el of document.querySelectorAll(`article.rec-card[data-id="${CSS.escape(turnsId)}"]`)) {
      const text = el.textContent.replace(/\s+/g, " ").replace(/[0-9]+/g, "#").trim();
      if (text !== card) { card = text; say("card " + text); }
    }
  };
  new MutationObserver(watchCard).observe(document.body,
    { subtree: true, childList: true, characterData: true, attributes: true });
  (async () => {
    for (const url of window.__links || [])
      await window.kavre.invoke("open_link", { url, quality: "best", saveChat: false })
        .catch((e) => say(`open_link failed: ${e}`));
    let told = "";
    let stopped = false;
    let last = -1;
    let still = Date.now();
    for (;;) {
      const recs = (await window.kavre.invoke("get_state", {})).recordings || [];
      const line = recs.map((r) => `${r.title}=${r.status}`).sort().join(", ");
      if (line !== told) { told = line; say("states " + line); }
      const turns = recs.find((r) => r.title === "Turns");
      if (turns && turnsId === null) { turnsId = turns.id; watchCard(); }
      const others = recs.filter((r) => r.title !== "Turns");
      const running = others.filter((r) => r.active && r.status === "recording").length;
      if (!stopped && turns && turns.status === "recording") {
        if (turns.bytes !== last) { last = turns.bytes; still = Date.now(); }
        const whole = turns.bytes >= window.__turnsBytes;
        if (running === 2 && (whole || (turns.bytes > 0 && Date.now() - still > 15000))) {
          stopped = true;
          say(`stopping Turns at ${turns.bytes} bytes of ${window.__turnsBytes}`);
          await window.kavre.invoke("stop_recording", { id: turns.id });
        }
      }
      if (stopped && turns && (turns.status === "done" || turns.status === "failed")) {
        say(`Turns ended ${turns.status}`);
        const before = new Map(others.map((r) => [r.id, r.bytes]));
        let now = others;
        for (let i = 0; i < 240; i++) {
          now = ((await window.kavre.invoke("get_state", {})).recordings || [])
            .filter((r) => before.has(r.id));
          if (now.every((r) => r.bytes > before.get(r.id))) break;
          await pause(250);
        }
        say("others after Turns: " + now.map((r) => `${r.title}=${r.status} ` +
            `grew ${r.bytes > before.get(r.id) ? "yes" : "no"}`).sort().join(", "));
        return;
      }
      await pause(250);
    }
  })();
})();
)js";

// Rumble channels on 127.0.0.1 for KAVRE_RUMBLE_WEB: "https://rumble.com/c/<name>" has its
// stream live at `playlist`, titled `title`, without chat.
class BusyFinishChannels {
public:
    void add(const std::string& name, const std::string& title, const std::string& playlist)
    {
        const std::string id = std::to_string(kFirstId + ++count_);
        server_.route("GET", "/c/" + name + "/livestreams", [=](const test::ServedRequest&) {
            const std::string item =
                fmt::format(R"({{"id":{0},"title":"{1}","url":"https://rumble.com/v{0}-live.html",)"
                            R"("by":{{"id":"_{2}","name":"{2}","url":"/c/{2}"}},"live":true,)"
                            R"("live_streamed_on":"{3}","is_chat_disabled":true,)"
                            R"("videos":[{{"type":"hls","url":"{4}"}}]}})",
                            id, title, name, format_rfc3339(utc_now() - 2s), playlist);
            return test::ServedResponse::text(
                200,
                fmt::format("<!DOCTYPE html><html><head><title>{} - Rumble</title></head><body>"
                            "<rum-videos-grid><script type=\"application/json\">"
                            R"({{"page":1,"items":[{}]}})"
                            "</script></rum-videos-grid></body></html>",
                            name, item),
                "text/html");
        });
    }
    [[nodiscard]] std::string base() const { return server_.url(""); }
    [[nodiscard]] test::LocalHttpServer& server() { return server_; }

private:
    static constexpr int kFirstId = 310000000;
    test::LocalHttpServer server_;
    int count_ = 0;
};

// A live HLS stream of `bytes` cut into kTurnPieces pieces of whole TS packets, served as
// "/turns.m3u8": the playlist lists three pieces until the first piece is asked for (so that a
// client starting three from the live edge starts at the first), then one more each second, and
// after the last it stands still, still live. Which pieces were asked for is kept.
class TurningStream {
public:
    TurningStream(test::LocalHttpServer& server, const std::string& bytes)
    {
        const std::size_t packets = bytes.size() / 188;
        for (int i = 0; i < kTurnPieces; ++i) {
            const std::size_t from = packets * i / kTurnPieces * 188;
            const std::size_t to = packets * (i + 1) / kTurnPieces * 188;
            pieces_.push_back(
                bytes.substr(from, i + 1 == kTurnPieces ? std::string::npos : to - from));
        }
        server.route("GET", "/turns.m3u8", [this](const test::ServedRequest&) {
            return test::ServedResponse::text(200, playlist(), "application/vnd.apple.mpegurl");
        });
        for (int i = 0; i < kTurnPieces; ++i)
            server.route("GET", fmt::format("/turns/{}.ts", i),
                         [this, i](const test::ServedRequest&) {
                             {
                                 std::lock_guard lock(mutex_);
                                 asked_.insert(i);
                                 if (!first_asked_)
                                     first_asked_ = std::chrono::steady_clock::now();
                             }
                             return test::ServedResponse::text(
                                 200, pieces_[static_cast<std::size_t>(i)], "video/mp2t");
                         });
    }

    [[nodiscard]] std::set<int> asked() const
    {
        std::lock_guard lock(mutex_);
        return asked_;
    }

private:
    std::string playlist() const
    {
        int listed = 3;
        {
            std::lock_guard lock(mutex_);
            if (first_asked_)
                listed += static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(
                                               std::chrono::steady_clock::now() - *first_asked_)
                                               .count());
        }
        listed = std::min(listed, kTurnPieces);
        std::string out = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:2\n"
                          "#EXT-X-MEDIA-SEQUENCE:0\n";
        for (int i = 0; i < listed; ++i)
            out += fmt::format("#EXTINF:1.000,\n/turns/{}.ts\n", i);
        return out;
    }

    std::vector<std::string> pieces_;
    mutable std::mutex mutex_;
    std::set<int> asked_;
    std::optional<std::chrono::steady_clock::time_point> first_asked_;
};

// The first two processors this test may run on, as taskset names them ("0,1").
std::string two_cores()
{
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    std::vector<int> cpus;
    if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0)
        for (int cpu = 0; cpu < CPU_SETSIZE && cpus.size() < 2; ++cpu)
            if (CPU_ISSET(cpu, &allowed))
                cpus.push_back(cpu);
    if (cpus.size() < 2)
        return cpus.empty() ? "0" : std::to_string(cpus[0]);
    return fmt::format("{},{}", cpus[0], cpus[1]);
}

// Busy loops at the program's priority pinned to `cores`, in the program's own session as a game
// started from the same desktop is: the kernel weighs them against the program's children by
// their priority alone, so a child at a lower priority gets a small share. They end with the
// object.
class BusyLoops {
public:
    BusyLoops(const std::string& cores, int count)
    {
        for (int i = 0; i < count; ++i) {
            std::vector<std::string> argv{"taskset", "-c", cores,
                                          "sh",      "-c", "while :; do :; done"};
            std::vector<char*> args;
            for (auto& a : argv)
                args.push_back(a.data());
            args.push_back(nullptr);
            pid_t pid = -1;
            if (::posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) == 0)
                pids_.push_back(pid);
        }
    }
    ~BusyLoops()
    {
        for (const pid_t pid : pids_) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
    BusyLoops(const BusyLoops&) = delete;
    BusyLoops& operator=(const BusyLoops&) = delete;
    [[nodiscard]] std::size_t running() const { return pids_.size(); }

private:
    std::vector<pid_t> pids_;
};

std::string read_whole(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The information file of the recording titled `title` under `library`.
std::optional<fs::path> info_titled(const fs::path& library, const std::string& title)
{
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(library, ec))
        if (e.path().extension() == ".json")
            if (auto info = read_recording_info(e.path()); info && info->title == title)
                return e.path();
    return std::nullopt;
}

// The lines of `output` holding `mark`, each from the mark on.
std::vector<std::string> lines_holding(const std::string& output, const std::string& mark)
{
    std::vector<std::string> out;
    for (std::size_t at = output.find(mark); at != std::string::npos;
         at = output.find(mark, at + 1))
        out.push_back(output.substr(at, output.find('\n', at) - at));
    return out;
}

TEST(ShellBusyFinish, AStreamTurnedHevcStoppedBesideTwoRecordingsOnBusyCoresFinishesWhole)
{
    LiveWorld world;
    ASSERT_TRUE(world.start("Steady"));
    // Eight seconds of H.264 and then twelve of HEVC on the same clock and program ids: one
    // encoder's bytes after another's, as a broadcaster that switched its encoder sends them.
    const fs::path media = world.dir / "media";
    fs::create_directories(media);
    const fs::path h264 = test::make_tone_source(media, {"h264", 0, 8, "libx264"});
    const fs::path hevc = test::make_tone_source(media, {"hevc", 8, 12, "libx265"});
    const std::uint64_t h264_pictures = test::probe_count(h264, "v", true);
    const std::uint64_t hevc_pictures = test::probe_count(hevc, "v", true);
    ASSERT_GT(h264_pictures, 0u);
    ASSERT_GT(hevc_pictures, 0u);
    const std::string stream_bytes = read_whole(h264) + read_whole(hevc);

    BusyFinishChannels channels;
    TurningStream turning(channels.server(), stream_bytes);
    channels.add("steady1", "Steady 1", world.stream.playlist_url() + "?channel=1");
    channels.add("steady2", "Steady 2", world.stream.playlist_url() + "?channel=2");
    channels.add("turns", "Turns", channels.server().url("/turns.m3u8"));

    auto env = world.copy("data", "config");
    env.push_back("KAVRE_RUMBLE_WEB=" + channels.base());
    env.push_back("KAVRE_RUMBLE_CHAT=" + channels.base());
    env.push_back(fmt::format("KAVRE_TEST_PAGE_SCRIPT=window.__links = [{}]; "
                              "window.__turnsBytes = {};{}",
                              R"("https://rumble.com/c/steady1", "https://rumble.com/c/steady2", )"
                              R"("https://rumble.com/c/turns")",
                              stream_bytes.size(), kBusyFinishScript));

    // The program and every child it starts on two cores, beside two loops that keep both full.
    const std::string cores = two_cores();
    BusyLoops loops(cores, 2);
    ASSERT_EQ(loops.running(), 2u);
    Program kavre("taskset", {"-c", cores, KAVRE_PROGRAM}, env);
    const fs::path logs = world.dir / "data/logs";

    ASSERT_TRUE(kavre.wait_for_count("loadtest: states Steady 1=recording, Steady 2=recording, "
                                     "Turns=recording",
                                     1, 5min))
        << "waited 5 minutes on two busy cores for the three recordings to record\n"
        << kavre.output() << test::program_log(logs);
    ASSERT_TRUE(kavre.wait_for_count("loadtest: stopping Turns at ", 1, 5min))
        << "waited 5 minutes for Turns to take its stream and be stopped\n"
        << kavre.output() << test::program_log(logs);
    const auto asked = turning.asked();
    EXPECT_EQ(asked.size(), static_cast<std::size_t>(kTurnPieces))
        << "the recorder asked for " << asked.size() << " of the " << kTurnPieces
        << " pieces of the stream\n"
        << kavre.output();
    EXPECT_TRUE(
        kavre.saw(fmt::format("loadtest: stopping Turns at {0} bytes of {0}", stream_bytes.size())))
        << "Turns was stopped before its part held the whole stream\n"
        << kavre.output();

    // A finish that only waits for the machine ends; one that fails is a fault of its own. A
    // quarter of an hour holds a finish whose children get a small share of two full cores.
    const auto stopped = std::chrono::steady_clock::now();
    ASSERT_TRUE(kavre.wait_for_count("loadtest: Turns ended ", 1, 15min))
        << "waited 15 minutes on two busy cores for Turns' finish to end\n"
        << kavre.output() << test::program_log(logs);
    std::printf("Turns' finish ended %lld s after its stop, on cores %s beside two busy loops\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(
                                           std::chrono::steady_clock::now() - stopped)
                                           .count()),
                cores.c_str());
    EXPECT_TRUE(kavre.saw("loadtest: Turns ended done"))
        << kavre.output() << test::program_log(logs);

    const auto info_path = info_titled(world.dir / "library", "Turns");
    ASSERT_TRUE(info_path) << kavre.output();
    const auto info = read_recording_info(*info_path);
    ASSERT_TRUE(info) << kavre.output();
    EXPECT_EQ(info->status, RecordingStatus::Done) << kavre.output();
    EXPECT_FALSE(info->failure) << *info->failure;
    EXPECT_FALSE(has_tag(*info, kTagFinishRetried));
    EXPECT_FALSE(has_tag(*info, kTagFinishTimedOut));
    // One capture: the encoder's change came inside the part, not at a reconnect.
    EXPECT_EQ(info->parts.size(), 1u) << kavre.output();
    // Every picture of both encoders, decoded from the made video.
    const fs::path video = info_path->parent_path() / info->files.video;
    ASSERT_TRUE(fs::is_regular_file(video)) << video << "\n" << kavre.output();
    EXPECT_EQ(test::probe_count(video, "v", true), h264_pictures + hevc_pictures)
        << "decoded pictures of " << video << " (" << h264_pictures << " H.264 and "
        << hevc_pictures << " HEVC pictures were served)\n"
        << test::program_log(logs);

    // Its card never put the blame on the parts, whatever it said while the finish waited.
    const auto cards = lines_holding(kavre.output(), "loadtest: card ");
    EXPECT_FALSE(cards.empty()) << kavre.output();
    for (const auto& card : cards)
        for (const char* blame : {"couldn't read", "couldn't be read", "didn't finish", "damaged",
                                  "failed", "left out"})
            EXPECT_EQ(card.find(blame), std::string::npos) << card;

    // The two others went on recording through it all.
    ASSERT_TRUE(kavre.wait_for_count("loadtest: others after Turns: ", 1, 3min))
        << "waited 3 minutes for the page to say how the two others stand\n"
        << kavre.output();
    EXPECT_TRUE(kavre.saw("loadtest: others after Turns: Steady 1=recording grew yes, "
                          "Steady 2=recording grew yes"))
        << kavre.output();

    for (const auto& line : lines_holding(kavre.output(), "loadtest: "))
        std::printf("%s\n", line.c_str());

    // SIGTERM quits in order, saving the two others.
    ASSERT_EQ(::kill(kavre.pid(), SIGTERM), 0);
    const auto code = kavre.wait_exit();
    EXPECT_TRUE(code.has_value()) << kavre.output();
    EXPECT_TRUE(kavre.saw("[info] quitting: all saved")) << kavre.output();
}

} // namespace
} // namespace kavre
