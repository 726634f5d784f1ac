// Drives the real program on a virtual X server with its own session bus (see CMakeLists.txt):
// the window appears with the desktop entry's class, the page reaches the program through the
// real bridge, the page's file access refuses a file outside the library, SIGTERM quits in order
// while a recording is saved, a test copy leaves the home alone, outside links open only after
// a real click, a hidden start with and without a tray host, a second launch hands its
// "--record" link to the first, and a test copy's second launch hands over to the copy running
// with its data folder.
#include "chat/chat_file.hpp"
#include "fake_notifications.hpp"
#include "fake_portal.hpp"
#include "library/recording_info.hpp"
#include "moments/moments_fixture.hpp"
#include "shell_support.hpp"
#include "support/local_http_server.hpp"
#include "support/temp_dir.hpp"
#include "support/tools_fixture.hpp"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace kavre {
namespace {

namespace fs = std::filesystem;
using test::environment;
using test::FakeTrayWatcher;
using test::private_home;
using test::Program;
using test::test_copy;
using test::visible_window;

constexpr const char* kNoTrayHostLine =
    "no tray host: the window stays hidden until Kavre is launched again";

Program kavre_program(const std::vector<std::string>& args, const std::vector<std::string>& env)
{
    return Program(KAVRE_PROGRAM, args, env);
}

std::string read_all(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

long resident_kib(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with("VmRSS:"))
            return std::stol(line.substr(6));
    return -1;
}

bool save_screenshot(const char* path)
{
    if (!gtk_init_check(nullptr, nullptr))
        return false;
    GdkWindow* root = gdk_get_default_root_window();
    GdkPixbuf* shot = gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root),
                                                 gdk_window_get_height(root));
    if (shot == nullptr)
        return false;
    const bool saved = gdk_pixbuf_save(shot, path, "png", nullptr, nullptr) != FALSE;
    g_object_unref(shot);
    return saved;
}

void write(const fs::path& p, const std::string& bytes)
{
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
}

// The value of `key` in the installed desktop entry.
std::string desktop_entry_value(const std::string& key)
{
    std::ifstream in(fs::path(KAVRE_SOURCE_DIR) / "data/app.kavre.recorder.desktop");
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with(key + "="))
            return line.substr(key.size() + 1);
    return {};
}

struct Icon {
    int width = 0;
    int height = 0;
    std::string pixels;
};

std::optional<Icon> read_png(const fs::path& path)
{
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(path.c_str(), nullptr);
    if (pixbuf == nullptr)
        return std::nullopt;
    Icon icon{gdk_pixbuf_get_width(pixbuf), gdk_pixbuf_get_height(pixbuf), {}};
    gsize size = 0;
    const guint8* pixels = gdk_pixbuf_get_pixels_with_length(pixbuf, nullptr);
    size = static_cast<gsize>(gdk_pixbuf_get_rowstride(pixbuf)) *
           static_cast<gsize>(gdk_pixbuf_get_height(pixbuf));
    icon.pixels.assign(reinterpret_cast<const char*>(pixels), size);
    g_object_unref(pixbuf);
    return icon;
}

struct ProcessEntry {
    pid_t pid = 0;
    pid_t parent = 0;
    std::string name;
};

// Every process with its parent and command name (/proc/PID/stat: "pid (comm) state ppid ...").
std::vector<ProcessEntry> processes()
{
    std::vector<ProcessEntry> out;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string pid = entry.path().filename().string();
        if (pid.find_first_not_of("0123456789") != std::string::npos)
            continue;
        // A process can end between the listing and the read; the read then fails (ESRCH),
        // which the stream library throws, and the process is passed over.
        std::string stat;
        try {
            stat = read_all(entry.path() / "stat");
        } catch (const std::exception&) {
            continue;
        }
        const auto open = stat.find('(');
        const auto close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close + 4 >= stat.size())
            continue;
        out.push_back({static_cast<pid_t>(std::atol(pid.c_str())),
                       static_cast<pid_t>(std::atol(stat.c_str() + close + 4)),
                       stat.substr(open + 1, close - open - 1)});
    }
    return out;
}

std::vector<std::string> child_names(pid_t parent)
{
    std::vector<std::string> names;
    for (const auto& p : processes())
        if (p.parent == parent)
            names.push_back(p.name);
    return names;
}

// The page's web process: a WebKit web process below `root` (inside bubblewrap or not).
std::optional<pid_t> web_process(pid_t root)
{
    const auto all = processes();
    auto below_root = [&](pid_t pid) {
        for (int depth = 0; depth < 8 && pid > 1; ++depth) {
            const auto it = std::find_if(all.begin(), all.end(),
                                         [&](const ProcessEntry& p) { return p.pid == pid; });
            if (it == all.end())
                return false;
            if (it->parent == root)
                return true;
            pid = it->parent;
        }
        return false;
    };
    for (const auto& p : all)
        if (p.name.starts_with("WebKitWebProces") && below_root(p.pid))
            return p.pid;
    return std::nullopt;
}

// Everything below `folder`, relative to it.
std::vector<std::string> listing(const fs::path& folder)
{
    std::vector<std::string> out;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        out.push_back(fs::relative(it->path(), folder).string());
    return out;
}

// A finished recording for the tour's Library and hot moments, written by the core's own
// writers: a thumbnail made by Debian's ffmpeg (read through kavre-file:, "#" in its name), and
// three minutes of steady chat with a burst two minutes in.
void write_tour_recording(const fs::path& library)
{
    const std::string base = "Smoke #1 talk";
    std::vector<ChatLine> lines;
    test::steady_chat(lines, 0, 180, 2);
    test::burst(lines, 121, 20);
    RecordingInfo info = test::moments_recording(180);
    chat::Header header;
    header.platform = info.platform;
    header.channel = info.channel;
    header.recording_id = info.id;
    header.created_at = test::kStart;
    auto messages = write_chat_lines_file(library / (base + ".chat.jsonl"), header, lines);
    ASSERT_TRUE(messages) << messages.error().full_text();

    info.title = "Tour of the pages";
    info.size_bytes = 12'000'000;
    info.save_chat = true;
    info.chat_messages = *messages;
    info.files.video = base + ".mp4";
    info.files.chat = base + ".chat.jsonl";
    info.files.thumbnail = base + ".jpg";
    write(library / info.files.video, "not really a video");
    ASSERT_TRUE(test::run_tool({"ffmpeg", "-v", "error", "-nostdin", "-f", "lavfi", "-i",
                                "testsrc2=s=320x180", "-frames:v", "1",
                                (library / *info.files.thumbnail).string()}));
    ASSERT_TRUE(write_recording_info(library / (base + ".json"), info));
}

// What the tour's pasted past broadcast reaches instead of the site: a stand-in yt-dlp whose
// answer names a picture made by Debian's ffmpeg and served on 127.0.0.1.
struct PastBroadcastStandIn {
    PastBroadcastStandIn()
    {
        const fs::path jpeg = dir / "picture.jpg";
        EXPECT_TRUE(test::run_tool({"ffmpeg", "-v", "error", "-nostdin", "-f", "lavfi", "-i",
                                    "testsrc2=s=320x180", "-frames:v", "1", jpeg.string()}));
        pictures.route("GET", "/picture.jpg", [body = read_all(jpeg)](const test::ServedRequest&) {
            return test::ServedResponse::text(200, body, "image/jpeg");
        });
        // A link of a site no reader takes gets yt-dlp's own refusal.
        write(dir / "yt-dlp",
              "#!/bin/sh\ncase \"$*\" in *example.com*)\n"
              "  echo \"ERROR: Unsupported URL: https://example.com/not-a-stream\" >&2\n"
              "  exit 1;;\nesac\ncat <<'EOF'\n"
              R"({"title":"Selftest broadcast","channel":"Kavre","duration":5400,)"
              R"("timestamp":1778400000,"thumbnail":")" +
                  pictures.url("/picture.jpg") + "\"}\nEOF\n");
        fs::permissions(dir / "yt-dlp", fs::perms::owner_all);
    }
    test::TempDir dir;
    test::LocalHttpServer pictures;
};

TEST(Shell, WindowBridgeFileAccessAndAnOrderlyQuitOnSigterm)
{
    test::TempDir dir;
    const std::string png = read_all(fs::path(KAVRE_SOURCE_DIR) / "data/icons/kavre-tray-idle.png");
    write(dir / "library/selftest.png", png);
    write(dir / "outside.png", png); // library/../outside.png
    write(dir / "library/a #1 100% ?.png", png);
    write(dir / "library/tour.png", png); // the selftest visits every page and both overlays
    write_tour_recording(dir / "library");

    auto env = test_copy(dir);
    env["KAVRE_SELFTEST"] = "1";
    env["KAVRE_TEST_RECORDING"] = "1";
    // The tour pastes a past broadcast: ready tools, the stand-in yt-dlp, and the sites'
    // addresses on a closed port.
    ASSERT_TRUE(test::make_tools_folder(dir / "data/tools"));
    PastBroadcastStandIn past;
    env["KAVRE_YTDLP"] = (past.dir / "yt-dlp").string();
    for (const char* site :
         {"KAVRE_TWITCH_GQL", "KAVRE_KICK_API", "KAVRE_YOUTUBE_WEB", "KAVRE_RUMBLE_WEB"})
        env[site] = "http://127.0.0.1:9";
    const auto launched = std::chrono::system_clock::now();
    Program kavre = kavre_program({}, environment(env));

    auto started = kavre.wait_for(" started (pid ");
    auto shown = kavre.wait_for("[info] window shown");
    ASSERT_TRUE(started && shown) << kavre.output();
    // The tour of the pages and the two overlays: a picture of each, then the file that lets
    // the page go on.
    // Then the states a user meets on the way: a card's menu, a refused link, the dark theme.
    for (const std::string step : {"home", "watch", "library", "settings", "moments", "cut", "menu",
                                   "paste-error", "dark"}) {
        const bool overlay = step == "moments" || step == "cut";
        const bool state = step == "menu" || step == "paste-error" || step == "dark";
        const std::string kind = overlay ? "overlay" : state ? "state" : "page";
        ASSERT_TRUE(kavre.wait_for("screen: selftest: " + kind + " " + step + " shown"))
            << kavre.output();
        const std::string shot =
            std::string(KAVRE_BINARY_DIR) + "/shell-" + kind + "-" + step + ".png";
        EXPECT_TRUE(save_screenshot(shot.c_str()));
        write(dir / ("library/shot-" + step + ".png"), png);
    }
    ASSERT_TRUE(kavre.wait_for("screen: selftest: ready")) << kavre.output();
    // The Library's card shows its thumbnail through kavre-file:, the moments come from the real
    // command over the chat file, and the pasted broadcast's picture, fetched by the program,
    // shows in the cut dialog as a data: address under the shell's policy.
    EXPECT_TRUE(kavre.saw("[info] screen: selftest: library thumbnail loaded")) << kavre.output();
    EXPECT_TRUE(kavre.saw("[info] screen: selftest: overlay moments shown: 1 moments, "))
        << kavre.output();
    EXPECT_TRUE(
        kavre.saw("[info] screen: selftest: overlay cut shown: picture loaded, start 0:10:00"))
        << kavre.output();
    EXPECT_TRUE(kavre.saw(" items inside the window")) << kavre.output(); // the card's menu
    EXPECT_TRUE(kavre.saw("[info] screen: selftest: state paste-error shown: \"That doesn't look "
                          "like a channel or stream link\", 0 toasts"))
        << kavre.output();
    ASSERT_EQ(past.pictures.requests().size(), 1u);
    EXPECT_EQ(past.pictures.requests()[0].header("Referer"), std::nullopt);
    EXPECT_TRUE(kavre.saw("[info] screen: selftest: fonts ok ok ok")) << kavre.output();
    EXPECT_TRUE(kavre.saw("[info] screen: selftest: odd name loaded")) << kavre.output();
    EXPECT_FALSE(kavre.saw("[error] screen:")) << kavre.output();
    // "window shown" → navigation start → first paint → ready, for the notes.
    const std::string out = kavre.output();
    const std::string mark = "selftest: timing: navigation start ";
    if (const auto at = out.find(mark); at != std::string::npos) {
        const std::string rest =
            out.substr(at + mark.size(), out.find('\n', at) - at - mark.size());
        const long long nav_ms = std::stoll(rest);
        const long long launch_ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(launched.time_since_epoch())
                .count();
        std::printf("window shown after %lld ms; navigation starts %lld ms after it; page: %s\n",
                    static_cast<long long>(shown->count()),
                    nav_ms - launch_ms - static_cast<long long>(shown->count()),
                    rest.substr(rest.find(',') + 2).c_str());
    }
    EXPECT_TRUE(kavre.saw("[info] screen: selftest: rejected string Command nope not found"))
        << kavre.output();
    EXPECT_TRUE(kavre.saw("[info] screen: selftest: inside loaded")) << kavre.output();
    EXPECT_TRUE(kavre.saw("[info] screen: selftest: outside refused")) << kavre.output();
    // The tray updater's pass every 2 s picks up the recording.
    EXPECT_TRUE(kavre.wait_for("[info] tray: Recording Smoke test; watching 0")) << kavre.output();

    // The page's web process runs in WebKit's sandbox wherever bubblewrap can make it.
    const bool sandbox_possible =
        test::run_tool({"/usr/bin/bwrap", "--ro-bind", "/", "/", "--proc", "/proc", "--dev", "/dev",
                        "--unshare-pid", "--unshare-ipc", "--unshare-uts", "--unshare-net",
                        "/bin/true"})
            .has_value();
    EXPECT_EQ(kavre.saw("the page runs without WebKit's sandbox"), !sandbox_possible)
        << kavre.output();
    if (sandbox_possible) {
        const auto children = child_names(kavre.pid());
        EXPECT_NE(std::find(children.begin(), children.end(), "bwrap"), children.end())
            << testing::PrintToString(children);
    }

    // The status-notifier host reads the tray icons from these files.
    const auto idle = read_png(dir / "data/icons/kavre-tray-idle.png");
    const auto recording = read_png(dir / "data/icons/kavre-tray-recording.png");
    ASSERT_TRUE(idle && recording);
    EXPECT_EQ(idle->width, 64);
    EXPECT_EQ(idle->height, 64);
    EXPECT_EQ(recording->width, 64);
    EXPECT_EQ(recording->height, 64);
    EXPECT_NE(idle->pixels, recording->pixels);

    // The desktop matches the window to its menu entry by the window's class.
    const auto window = visible_window(kavre.pid());
    ASSERT_TRUE(window) << "no visible window";
    const auto wm_class = test::run_tool({"xprop", "-id", *window, "WM_CLASS"});
    ASSERT_TRUE(wm_class);
    EXPECT_NE(desktop_entry_value("StartupWMClass"), "");
    EXPECT_NE(wm_class->find(", \"" + desktop_entry_value("StartupWMClass") + "\""),
              std::string::npos)
        << *wm_class;

    EXPECT_TRUE(save_screenshot(KAVRE_SCREENSHOT));
    std::printf("start line after %lld ms, \"window shown\" after %lld ms; program resident "
                "after start: %ld KiB\n",
                static_cast<long long>(started->count()), static_cast<long long>(shown->count()),
                resident_kib(kavre.pid()));

    // A second SIGTERM while the recording is saved must not end the program early.
    ::kill(kavre.pid(), SIGTERM);
    ASSERT_TRUE(kavre.wait_for("[info] quitting: finishing 1 recording(s) first"))
        << kavre.output();
    ::kill(kavre.pid(), SIGTERM);
    EXPECT_TRUE(kavre.wait_for("screen: selftest: event quitting")) << kavre.output();
    const auto code = kavre.wait_exit();
    ASSERT_TRUE(code.has_value()) << kavre.output();
    EXPECT_EQ(*code, 0) << kavre.output();
    EXPECT_TRUE(kavre.saw("[info] test recording saved")) << kavre.output();
    EXPECT_TRUE(kavre.saw("[info] quitting: all saved")) << kavre.output();
    EXPECT_FALSE(kavre.saw("tray not shown") || kavre.saw("tray no longer shown"))
        << kavre.output();

    // A test copy writes only to its two folders and the save folder: WebKit's data and caches
    // included, nothing reaches the home.
    EXPECT_EQ(listing(dir / "home"), std::vector<std::string>{});
    std::vector<std::string> top;
    for (const auto& entry : fs::directory_iterator(dir.path()))
        top.push_back(entry.path().filename().string());
    std::sort(top.begin(), top.end());
    EXPECT_EQ(top, (std::vector<std::string>{"config", "data", "library", "outside.png"}));
    EXPECT_TRUE(fs::is_directory(dir / "data/webkit/data"))
        << testing::PrintToString(listing(dir / "data"));
}

// The page's script, run by the program the way it runs every reply: each navigation it starts
// counts as a user gesture to WebKit. Only the real click on the covering link may open.
constexpr const char* kNavigationScript = R"js(
(async () => {
  const say = (m) => window.kavre.invoke("frontend_log", { level: "info", message: "navtest: " + m });
  const anchor = (href, target) => {
    const a = document.createElement("a");
    a.href = href;
    if (target) a.target = target;
    a.textContent = " ";
    document.body.appendChild(a);
    return a;
  };
  await say("start");
  location.assign("https://example.invalid/assign");
  await say("assigned");
  location.href = "https://example.invalid/href";
  await say("href set");
  anchor("https://example.invalid/synthetic").click();
  await say("synthetic click");
  anchor("https://example.invalid/blank", "_blank").click();
  await say("blank click");
  await new Promise((done) => setTimeout(() => {
    location.assign("https://example.invalid/timer");
    done();
  }, 100));
  await say("timer");
  window.webkit.messageHandlers.kavre.postMessage("x".repeat(2 * 1024 * 1024));
  const cover = anchor("https://example.invalid/clicked");
  cover.style = "position:fixed;left:0;top:0;right:0;bottom:0;z-index:2147483647;" +
                "background:rgba(0,0,0,0.02)";
  // A page slow to act on the user's input, as on a busy machine: the link's navigation comes
  // seconds after the real Enter or click. Each is followed by script's own click on another
  // outside link, which must not ride on the input the real link used.
  const busy = (ms) => { const end = Date.now() + ms; while (Date.now() < end) {} };
  let activations = 0;
  cover.addEventListener("keydown", () => busy(1500));
  cover.addEventListener("click", () => {
    busy(1500);
    const n = ++activations;
    setTimeout(async () => {
      anchor("https://example.invalid/after-" + n).click();
      await say("script click after " + n);
    }, 500);
  });
  cover.focus();
  await say("ready");
})();
)js";

// The "system" theme follows the desktop's colour scheme from the Settings portal, live.
TEST(Shell, TheSystemThemeFollowsTheSettingsPortal)
{
    test::FakeSettingsPortal portal(1); // prefer dark
    test::TempDir dir;
    auto env = test_copy(dir);
    write(dir / "config/settings.json",
          "{\"save_folder\": \"" + (dir / "library").string() + "\", \"theme\": \"system\"}");
    Program kavre = kavre_program({}, environment(env));
    ASSERT_TRUE(kavre.wait_for("screen: ready: ")) << kavre.output();
    // The portal's first answer may come just before or just after the page's first load.
    if (!kavre.saw("dark theme, ")) {
        ASSERT_TRUE(kavre.wait_for("screen: theme dark")) << kavre.output();
    }
    portal.change(2); // prefer light
    EXPECT_TRUE(kavre.wait_for("screen: theme light")) << kavre.output();
    const std::size_t darks = kavre.count("screen: theme dark");
    portal.change(1);
    EXPECT_TRUE(kavre.wait_for_count("screen: theme dark", darks + 1)) << kavre.output();
}

TEST(Shell, OutsideLinksOpenOnlyAfterARealClickOrEnter)
{
    test::TempDir dir;
    auto env = test_copy(dir);
    // The user's default browser: a script that writes down each address it is given.
    const fs::path opened = dir / "opened.txt";
    write(dir / "browser.sh", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + opened.string() + "'\n");
    fs::permissions(dir / "browser.sh", fs::perms::owner_all);
    write(dir / "home/.local/share/applications/fake-browser.desktop",
          "[Desktop Entry]\nType=Application\nName=Fake browser\nExec=" +
              (dir / "browser.sh").string() +
              " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n");
    write(dir / "home/.config/mimeapps.list",
          "[Default Applications]\nx-scheme-handler/https=fake-browser.desktop\n"
          "x-scheme-handler/http=fake-browser.desktop\n");
    env["KAVRE_TEST_PAGE_SCRIPT"] = kNavigationScript;
    Program kavre = kavre_program({}, environment(env));

    ASSERT_TRUE(kavre.wait_for("screen: navtest: ready")) << kavre.output();
    // Refused, however many times the program was asked: WebKit asks about a navigation only
    // while no later one in the page has replaced it (on a busy machine the script's next step
    // can come before the program got to the last one), and its pop-up blocker may stop the
    // target=_blank click before it asks at all. What holds: none reaches the browser (its list
    // is checked at the end) and the page stays (the cover link below is clicked on it).
    EXPECT_GE(kavre.count("an outside link wasn't opened: it didn't come from a click"), 1u)
        << kavre.output();
    EXPECT_TRUE(kavre.saw("page message refused: 2097152 bytes")) << kavre.output();

    const auto window = visible_window(kavre.pid());
    ASSERT_TRUE(window) << "no visible window";
    // The browser is a process of its own: wait until it has written `lines` lines.
    auto wait_opened = [&](long lines) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
        while (std::chrono::steady_clock::now() < deadline) {
            const std::string text = read_all(opened);
            if (std::count(text.begin(), text.end(), '\n') >= lines)
                return true;
            ::usleep(50'000);
        }
        return false;
    };
    // Enter on the focused link (the pointer over the window gives it the keyboard without a
    // window manager), then a click; each is acted on 1.5-3 s later by the page.
    ASSERT_TRUE(test::run_tool(
        {"xdotool", "mousemove", "--sync", "--window", *window, "200", "200", "key", "Return"}));
    ASSERT_TRUE(kavre.wait_for("screen: navtest: script click after 1")) << kavre.output();
    EXPECT_TRUE(wait_opened(1)) << "waited 2 minutes for the browser to get the link the real "
                                   "Enter opened; it got \""
                                << read_all(opened) << "\"\n"
                                << kavre.output();
    ASSERT_TRUE(test::run_tool({"xdotool", "click", "1"}));
    ASSERT_TRUE(kavre.wait_for("screen: navtest: script click after 2")) << kavre.output();
    EXPECT_TRUE(wait_opened(2)) << "waited 2 minutes for the browser to get the link the real "
                                   "click opened; it got \""
                                << read_all(opened) << "\"\n"
                                << kavre.output();
    ::kill(kavre.pid(), SIGTERM);
    const auto code = kavre.wait_exit();
    ASSERT_TRUE(code.has_value()) << kavre.output();
    EXPECT_EQ(*code, 0) << kavre.output();
    EXPECT_EQ(read_all(opened),
              "https://example.invalid/clicked\nhttps://example.invalid/clicked\n")
        << kavre.output();
}

// The first tools download fails (its server's port refuses): Home's setup card keeps the
// failure with its cause in plain words and "Try again", and no toast tells it again. A picture
// of the card joins the tour's.
TEST(Shell, AFailedFirstDownloadStaysOnTheSetupCardWithItsCause)
{
    test::TempDir dir;
    const std::string png = read_all(fs::path(KAVRE_SOURCE_DIR) / "data/icons/kavre-tray-idle.png");
    write(dir / "library/selftest.png", png);
    write(dir / "library/setup.png", png);
    auto env = test_copy(dir);
    env["KAVRE_SELFTEST"] = "1";
    env["KAVRE_TOOLS_BASE"] = "http://127.0.0.1:9";
    Program kavre = kavre_program({}, environment(env));
    ASSERT_TRUE(kavre.wait_for("screen: selftest: state setup-failure ")) << kavre.output();
    EXPECT_TRUE(save_screenshot(
        (std::string(KAVRE_BINARY_DIR) + "/shell-state-setup-failure.png").c_str()));
    write(dir / "library/shot-setup-failure.png", png);
    ASSERT_TRUE(kavre.wait_for("screen: selftest: ready")) << kavre.output();
    EXPECT_TRUE(kavre.saw("[info] screen: selftest: state setup-failure shown: \"The cause: the "
                          "download server refused the request. Couldn't download the recording "
                          "tools: "))
        << kavre.output();
    EXPECT_TRUE(kavre.saw("\", Try again, 0 toasts")) << kavre.output();
    ::kill(kavre.pid(), SIGTERM);
    const auto code = kavre.wait_exit();
    ASSERT_TRUE(code.has_value()) << kavre.output();
    EXPECT_EQ(*code, 0) << kavre.output();
}

// In a user namespace of its own without a user mapping, bubblewrap can't make the namespaces
// of WebKit's sandbox, as on systems without unprivileged user namespaces.
TEST(Shell, WithoutUserNamespacesThePageRunsWithoutTheSandbox)
{
    if (!test::run_tool({"unshare", "--user", "true"}))
        GTEST_SKIP() << "no user namespaces here at all";
    test::TempDir dir;
    write(dir / "library/selftest.png",
          read_all(fs::path(KAVRE_SOURCE_DIR) / "data/icons/kavre-tray-idle.png"));
    auto env = test_copy(dir);
    env["KAVRE_SELFTEST"] = "1";
    Program kavre("unshare", {"--user", KAVRE_PROGRAM}, environment(env));
    ASSERT_TRUE(kavre.wait_for("[warn] the page runs without WebKit's sandbox: bubblewrap can't "
                               "start it"))
        << kavre.output();
    EXPECT_TRUE(kavre.wait_for("screen: selftest: ready")) << kavre.output();
    EXPECT_TRUE(kavre.saw("[info] screen: selftest: inside loaded")) << kavre.output();
    ::kill(kavre.pid(), SIGTERM);
    const auto code = kavre.wait_exit();
    ASSERT_TRUE(code.has_value()) << kavre.output();
    EXPECT_EQ(*code, 0) << kavre.output();
}

// A web process that keeps ending is not reloaded for ever. Each is killed only once its page
// has loaded: WebKit ends the whole program when a sandboxed web process dies before it has
// reported in, which is why the sandbox is checked before it is asked for.
TEST(Shell, AWebProcessThatKeepsEndingIsReloadedOnlyAFewTimes)
{
    test::TempDir dir;
    auto env = test_copy(dir);
    env["KAVRE_SELFTEST"] = "1";
    Program kavre = kavre_program({}, environment(env));
    std::vector<pid_t> killed;
    for (std::size_t round = 1; round <= 4; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(kavre.wait_for_count("screen: selftest: ready", round)) << kavre.output();
        const auto web = web_process(kavre.pid());
        ASSERT_TRUE(web) << kavre.output();
        ASSERT_EQ(std::find(killed.begin(), killed.end(), *web), killed.end());
        ::kill(*web, SIGKILL);
        killed.push_back(*web);
        ASSERT_TRUE(kavre.wait_for_count("the page's web process ended (crashed)", round))
            << kavre.output();
    }
    EXPECT_EQ(kavre.count("the page's web process ended (crashed); reloading"), 3u)
        << kavre.output();
    EXPECT_TRUE(kavre.saw(
        "[error] the page's web process ended (crashed) 4 times within a minute; not reloading"))
        << kavre.output();
    ::kill(kavre.pid(), SIGTERM);
    const auto code = kavre.wait_exit();
    ASSERT_TRUE(code.has_value()) << kavre.output();
    EXPECT_EQ(*code, 0) << kavre.output();
}

TEST(Shell, AHiddenStartWithATrayHostStaysInTheTray)
{
    FakeTrayWatcher watcher;
    test::FakeNotificationServer notifications({"actions", "body", "body-markup"});
    test::TempDir dir;
    Program kavre = kavre_program({"--hidden"}, environment(test_copy(dir)));
    ASSERT_TRUE(kavre.wait_for("[info] tray shown by the desktop")) << kavre.output();
    ASSERT_TRUE(kavre.wait_for("[info] started hidden in the tray")) << kavre.output();
    EXPECT_EQ(watcher.items().size(), 1u);

    ::kill(kavre.pid(), SIGTERM);
    const auto code = kavre.wait_exit();
    ASSERT_TRUE(code.has_value()) << kavre.output();
    EXPECT_EQ(*code, 0) << kavre.output();
    EXPECT_FALSE(kavre.saw(kNoTrayHostLine)) << kavre.output();
    EXPECT_FALSE(kavre.saw("window shown")) << kavre.output();
    EXPECT_FALSE(kavre.saw("tray no longer shown")) << kavre.output();
    EXPECT_TRUE(notifications.notifications().empty());
}

// A host shows the tray item's title as its tooltip, and some show the icon's description beside
// it: the status line is said once, and the program's name is spelled one way wherever the tray
// shows it (the tooltip, "Open Kavre").
TEST(Shell, TheTrayShowsItsStatusOnceAndItsNameOneWay)
{
    FakeTrayWatcher watcher;
    test::TempDir dir;
    Program kavre = kavre_program({"--hidden"}, environment(test_copy(dir)));
    ASSERT_TRUE(kavre.wait_for("[info] started hidden in the tray")) << kavre.output();
    ASSERT_TRUE(kavre.wait_for("[info] tray: Not recording; watching 0")) << kavre.output();
    // The updater's texts reach the item on the GTK thread, a moment after its log line.
    std::optional<FakeTrayWatcher::ItemTexts> texts;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(3);
    while (std::chrono::steady_clock::now() < deadline) {
        texts = watcher.first_item_texts();
        if (texts && texts->title.find("Not recording") != std::string::npos)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(texts) << kavre.output();
    EXPECT_EQ(texts->title, "Kavre \u00b7 Not recording");
    EXPECT_EQ((texts->title + "\n" + texts->icon_description).find("Not recording"),
              (texts->title + "\n" + texts->icon_description).rfind("Not recording"))
        << texts->title << " | " << texts->icon_description;
    EXPECT_EQ(texts->labels,
              (std::vector<std::string>{"Open Kavre", "Not recording", "Watch list is empty",
                                        "Check watch list now", "Quit"}));

    ::kill(kavre.pid(), SIGTERM);
    const auto code = kavre.wait_exit();
    ASSERT_TRUE(code.has_value()) << kavre.output();
    EXPECT_EQ(*code, 0) << kavre.output();
}

// The tray library hears that the watcher exists before it has its own bus connection (forced
// here by answering its connection late, as a loaded machine sometimes does), and so never
// shows its icon: the program sets the icon up again and stays in the tray.
TEST(Shell, ATrayIconThatMissedTheWatcherIsSetUpAgain)
{
#ifndef KAVRE_INDICATOR_BUS_DELAY
    GTEST_SKIP() << "the delaying library isn't built in sanitizer builds";
#else
    FakeTrayWatcher watcher;
    test::TempDir dir;
    auto env = test_copy(dir);
    env["LD_PRELOAD"] = KAVRE_INDICATOR_BUS_DELAY;
    Program kavre = kavre_program({"--hidden"}, environment(env));
    ASSERT_TRUE(kavre.wait_for("[info] tray shown by the desktop")) << kavre.output();
    ASSERT_TRUE(kavre.wait_for("[info] started hidden in the tray")) << kavre.output();
    EXPECT_EQ(kavre.count("tray: the icon missed the desktop's status-notifier watcher"), 1u)
        << kavre.output();
    EXPECT_EQ(watcher.items().size(), 1u);
    EXPECT_FALSE(kavre.saw(kNoTrayHostLine)) << kavre.output();

    ::kill(kavre.pid(), SIGTERM);
    const auto code = kavre.wait_exit();
    ASSERT_TRUE(code.has_value()) << kavre.output();
    EXPECT_EQ(*code, 0) << kavre.output();
#endif
}

TEST(Shell, ASecondLaunchHandsItsRecordLinkToTheFirst)
{
    test::TempDir dir;
    const auto env = environment(private_home(dir));
    // No status-notifier host on this bus, and a notification server without actions: the
    // hidden window can only come back through a second launch, and the program says so.
    test::FakeNotificationServer notifications({"body"});
    Program first = kavre_program({"--hidden"}, env);
    ASSERT_TRUE(first.wait_for(kNoTrayHostLine)) << first.output();
    EXPECT_FALSE(first.saw("in the tray")) << first.output();
    EXPECT_FALSE(first.saw("window shown"));

    Program second = kavre_program({"--record", "https://example.com/live"}, env);
    const auto second_code = second.wait_exit();
    ASSERT_TRUE(second_code.has_value()) << second.output();
    EXPECT_EQ(*second_code, 0) << second.output();
    EXPECT_FALSE(second.saw(" started (pid ")) << second.output();

    EXPECT_TRUE(first.wait_for("[info] window shown")) << first.output();
    // The recorder answers the link: this test copy has no tools.
    EXPECT_TRUE(first.wait_for("[warn] --record: The recording tools aren't installed yet"))
        << first.output();
    ::kill(first.pid(), SIGTERM);
    const auto code = first.wait_exit();
    ASSERT_TRUE(code.has_value()) << first.output();
    EXPECT_EQ(*code, 0);
    EXPECT_TRUE(first.saw("[info] quitting")) << first.output();
    EXPECT_FALSE(first.saw("tray not shown") || first.saw("tray no longer shown"))
        << first.output();
}

// A test copy's second launch on the same data folder hands its command line to the running one,
// as the installed program's does: a hidden test copy comes back. A copy that can't reach the
// running one on the session bus ends at the data folder's lock, and one with a data folder of
// its own runs beside the first.
TEST(Shell, ASecondCopyOnADataFolderInUseHandsOverOrEndsAndOneWithItsOwnRuns)
{
    test::TempDir dir;
    const auto env = environment(test_copy(dir));
    // A notification server without actions: the hidden window stays hidden until launched again.
    test::FakeNotificationServer notifications({"body"});
    Program first = kavre_program({"--hidden"}, env);
    ASSERT_TRUE(first.wait_for(kNoTrayHostLine)) << first.output(); // it holds the data folder
    EXPECT_FALSE(first.saw("window shown")) << first.output();

    Program second = kavre_program({}, env);
    const auto second_code = second.wait_exit();
    ASSERT_TRUE(second_code.has_value()) << second.output();
    EXPECT_EQ(*second_code, 0) << second.output();
    EXPECT_FALSE(second.saw(" started (pid ")) << second.output();
    EXPECT_FALSE(second.saw("already running")) << second.output();
    EXPECT_TRUE(first.wait_for("[info] window shown")) << first.output();
    EXPECT_TRUE(visible_window(first.pid())) << first.output();

    // Where the session bus can't reach the running copy, the data folder's lock stops this one.
    auto no_bus = test_copy(dir);
    no_bus["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + (dir / "no-bus").string();
    Program refused = kavre_program({}, environment(no_bus));
    const auto refused_code = refused.wait_exit();
    ASSERT_TRUE(refused_code.has_value()) << refused.output();
    EXPECT_EQ(*refused_code, 1) << refused.output();
    // Exactly this line, once.
    EXPECT_EQ(refused.count("Kavre is already running with this data folder"), 1u)
        << refused.output();
    EXPECT_NE(("\n" + refused.output()).find("\nKavre is already running with this data folder\n"),
              std::string::npos)
        << refused.output();
    EXPECT_FALSE(refused.saw(" started (pid ")) << refused.output();

    // A copy with a data folder of its own runs beside the first, on the same settings.
    auto own = test_copy(dir);
    own["KAVRE_DATA_DIR"] = (dir / "other-data").string();
    Program third = kavre_program({"--hidden"}, environment(own));
    ASSERT_TRUE(third.wait_for(" started (pid ")) << third.output();

    for (Program* p : {&first, &third}) {
        ASSERT_TRUE(p->wait_for("[info] tray: ")) << p->output(); // set up, quit handled
        ::kill(p->pid(), SIGTERM);
        const auto code = p->wait_exit();
        ASSERT_TRUE(code.has_value()) << p->output();
        EXPECT_EQ(*code, 0) << p->output();
    }
}

} // namespace
} // namespace kavre
