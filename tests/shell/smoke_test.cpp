// Drives the real program on a virtual X server with its own session bus (see CMakeLists.txt):
// the window appears, the page reaches the program through the real bridge, the page's file
// access refuses a file outside the library, SIGTERM quits in order while a recording is saved,
// and a second launch hands its "--record" link to the first.
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <optional>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace kavre {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
constexpr auto kPatience = std::chrono::seconds(60);

// The program's environment: this process's, less the variables a test sets or removes.
std::vector<std::string> environment(const std::map<std::string, std::optional<std::string>>& set)
{
    std::vector<std::string> out;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string entry(*e);
        const std::string name = entry.substr(0, entry.find('='));
        if (!set.contains(name))
            out.push_back(entry);
    }
    for (const auto& [name, value] : set)
        if (value)
            out.push_back(name + "=" + *value);
    return out;
}

// One run of the program with its output (standard output and error together) read by line.
class Program {
public:
    Program(const std::vector<std::string>& args, const std::vector<std::string>& env)
    {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(KAVRE_PROGRAM));
        for (const auto& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (const auto& e : env)
            envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
        started_ = Clock::now();
        if (posix_spawn(&pid_, KAVRE_PROGRAM, &actions, nullptr, argv.data(), envp.data()) != 0)
            throw std::runtime_error("spawn");
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        fd_ = fds[0];
    }
    ~Program()
    {
        if (pid_ > 0 && !exited_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        ::close(fd_);
    }

    [[nodiscard]] pid_t pid() const { return pid_; }

    // Reads until a line holds `text`; how long after the start that line came, or nullopt.
    std::optional<std::chrono::milliseconds> wait_for(const std::string& text)
    {
        const auto deadline = Clock::now() + kPatience;
        for (std::size_t i = 0;;) {
            while (i < lines_.size()) {
                if (lines_[i].first.find(text) != std::string::npos)
                    return lines_[i].second;
                ++i;
            }
            if (!read_some(deadline))
                return std::nullopt;
        }
    }
    [[nodiscard]] bool saw(const std::string& text) const
    {
        for (const auto& l : lines_)
            if (l.first.find(text) != std::string::npos)
                return true;
        return false;
    }
    // The exit status once the program ended, reading its output to the end.
    std::optional<int> wait_exit()
    {
        const auto deadline = Clock::now() + kPatience;
        while (read_some(deadline)) {
        }
        for (;;) {
            int status = 0;
            const pid_t r = ::waitpid(pid_, &status, WNOHANG);
            if (r == pid_) {
                exited_ = true;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            if (Clock::now() > deadline)
                return std::nullopt;
            ::usleep(20'000);  // the pipe is closed; only the reaping is left
        }
    }
    [[nodiscard]] std::string output() const
    {
        std::string out;
        for (const auto& l : lines_)
            out += l.first + "\n";
        return out;
    }

private:
    // False at the end of the output or the deadline.
    bool read_some(Clock::time_point deadline)
    {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0)
            return false;
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0)
            return false;
        char buf[4096];
        const ssize_t n = ::read(fd_, buf, sizeof buf);
        if (n <= 0)
            return false;
        partial_.append(buf, static_cast<std::size_t>(n));
        for (auto nl = partial_.find('\n'); nl != std::string::npos; nl = partial_.find('\n')) {
            lines_.emplace_back(partial_.substr(0, nl),
                                std::chrono::duration_cast<std::chrono::milliseconds>(
                                    Clock::now() - started_));
            partial_.erase(0, nl + 1);
        }
        return true;
    }

    pid_t pid_ = -1;
    int fd_ = -1;
    bool exited_ = false;
    Clock::time_point started_;
    std::string partial_;
    std::vector<std::pair<std::string, std::chrono::milliseconds>> lines_;
};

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

// A home of its own, so nothing reaches the user's folders or another run.
std::map<std::string, std::optional<std::string>> private_home(const test::TempDir& dir)
{
    return {{"HOME", (dir / "home").string()},
            {"XDG_CONFIG_HOME", (dir / "home/.config").string()},
            {"XDG_DATA_HOME", (dir / "home/.local/share").string()},
            {"XDG_CACHE_HOME", (dir / "home/.cache").string()},
            {"XDG_CONFIG_DIRS", (dir / "etc-xdg").string()},
            // A desktop session has its accessibility bus running; starting one here for each
            // run would only measure that bus's own start.
            {"NO_AT_BRIDGE", "1"},
            {"KAVRE_DATA_DIR", std::nullopt},
            {"KAVRE_CONFIG_DIR", std::nullopt},
            {"KAVRE_SELFTEST", std::nullopt},
            {"KAVRE_TEST_RECORDING", std::nullopt}};
}

void write(const fs::path& p, const std::string& bytes)
{
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
}

TEST(Shell, WindowBridgeFileAccessAndAnOrderlyQuitOnSigterm)
{
    test::TempDir dir;
    const std::string png = read_all(fs::path(KAVRE_SOURCE_DIR) / "data/icons/kavre-tray-idle.png");
    write(dir / "config/settings.json",
          "{\"save_folder\": \"" + (dir / "library").string() + "\"}");
    write(dir / "library/selftest.png", png);
    write(dir / "outside.png", png);  // library/../outside.png

    auto env = private_home(dir);
    env["KAVRE_DATA_DIR"] = (dir / "data").string();
    env["KAVRE_CONFIG_DIR"] = (dir / "config").string();
    env["KAVRE_SELFTEST"] = "1";
    env["KAVRE_TEST_RECORDING"] = "1";
    Program kavre({}, environment(env));

    auto started = kavre.wait_for(" started (pid ");
    auto shown = kavre.wait_for("[info] window shown");
    ASSERT_TRUE(started && shown) << kavre.output();
    ASSERT_TRUE(kavre.wait_for("screen: selftest: ready")) << kavre.output();
    EXPECT_TRUE(kavre.saw("[info] screen: selftest: rejected string Command nope not found"))
        << kavre.output();
    EXPECT_TRUE(kavre.saw("[info] screen: selftest: inside loaded")) << kavre.output();
    EXPECT_TRUE(kavre.saw("[info] screen: selftest: outside refused")) << kavre.output();
    EXPECT_TRUE(kavre.saw("[info] tray: Recording Smoke test; watching 0")) << kavre.output();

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
}

TEST(Shell, ASecondLaunchHandsItsRecordLinkToTheFirst)
{
    test::TempDir dir;
    const auto env = environment(private_home(dir));
    Program first({"--hidden"}, env);
    ASSERT_TRUE(first.wait_for("[info] started hidden in the tray")) << first.output();
    EXPECT_FALSE(first.saw("window shown"));

    Program second({"--record", "https://example.com/live"}, env);
    const auto second_code = second.wait_exit();
    ASSERT_TRUE(second_code.has_value()) << second.output();
    EXPECT_EQ(*second_code, 0) << second.output();
    EXPECT_FALSE(second.saw(" started (pid ")) << second.output();

    EXPECT_TRUE(first.wait_for("[info] window shown")) << first.output();
    EXPECT_TRUE(first.wait_for("--record: recording https://example.com/live")) << first.output();
    ::kill(first.pid(), SIGTERM);
    const auto code = first.wait_exit();
    ASSERT_TRUE(code.has_value()) << first.output();
    EXPECT_EQ(*code, 0);
    EXPECT_TRUE(first.saw("[info] quitting")) << first.output();
}

}  // namespace
}  // namespace kavre
