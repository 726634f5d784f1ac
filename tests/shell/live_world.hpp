#pragma once
// What the shell's tests of real recordings share: the fixture's live stream on 127.0.0.1 with
// Debian's streamlink and ffmpeg in a test copy's tools folder, the recording's information file,
// and an ffmpeg that holds a recording's finish until the test lets it go.

#include "shell_support.hpp"
#include "support/fake_ytdlp.hpp"
#include "support/temp_dir.hpp"
#include "support/tools_fixture.hpp"

#include "library/recording_info.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace kavre::test {

inline bool alive(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line))
        return false;
    return line.find(") Z ") == std::string::npos; // a zombie has ended
}

inline std::optional<std::filesystem::path> find_info(const std::filesystem::path& library)
{
    std::error_code ec;
    for (const auto& e : std::filesystem::recursive_directory_iterator(library, ec))
        if (e.path().extension() == ".json" && read_recording_info(e.path()))
            return e.path();
    return std::nullopt;
}

// Every process whose parent chain leads to `root`.
inline std::vector<pid_t> descendants(pid_t root)
{
    std::map<pid_t, pid_t> parent;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::ifstream in(e.path() / "stat");
        std::string line;
        if (!std::getline(in, line) || line.rfind(')') == std::string::npos)
            continue;
        std::istringstream rest(line.substr(line.rfind(')') + 2));
        std::string state;
        pid_t ppid = 0;
        rest >> state >> ppid;
        parent[std::stoi(name)] = ppid;
    }
    std::vector<pid_t> out;
    for (const auto& [pid, pp] : parent)
        for (pid_t up = pp; up > 1;) {
            if (up == root) {
                out.push_back(pid);
                break;
            }
            auto it = parent.find(up);
            up = it == parent.end() ? 0 : it->second;
        }
    return out;
}

// The processor time a process has used so far, in clock ticks; 0 once it is gone.
inline std::uint64_t cpu_ticks(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line) || line.rfind(')') == std::string::npos)
        return 0;
    std::istringstream rest(line.substr(line.rfind(')') + 2));
    std::string field;
    std::uint64_t utime = 0;
    std::uint64_t stime = 0;
    // Fields 3 to 13 come before utime (14) and stime (15).
    for (int i = 3; i <= 13 && rest >> field; ++i) {
    }
    rest >> utime >> stime;
    return utime + stime;
}

// What a running program shows of its progress: the bytes of every file under `folders` (the
// parts and the information file as chunks arrive, the log as lines come) and the processor
// time of `program` and its children (a streamlink still starting on a busy machine). Any change
// is progress.
inline std::uint64_t progress_mark(const std::vector<std::filesystem::path>& folders,
                                   pid_t program = -1)
{
    std::uint64_t mark = 0;
    for (const auto& folder : folders) {
        std::error_code ec;
        for (const auto& e : std::filesystem::recursive_directory_iterator(folder, ec)) {
            std::error_code size_ec;
            if (e.is_regular_file(size_ec))
                mark += e.file_size(size_ec);
        }
    }
    if (program > 0) {
        mark += cpu_ticks(program);
        for (pid_t child : descendants(program))
            mark += cpu_ticks(child);
    }
    return mark;
}

// Asks `done` every 100 ms for as long as the program makes progress (progress_mark of `folders`
// and `program`): the wait gives up once nothing moved for `still`, or after `bound` in all. A
// machine busy with other work slows the program down without stopping it.
template <class Done>
bool wait_while_progressing(Done done, const std::vector<std::filesystem::path>& folders,
                            pid_t program = -1,
                            std::chrono::seconds still = std::chrono::seconds(30),
                            std::chrono::seconds bound = std::chrono::minutes(5))
{
    const auto start = std::chrono::steady_clock::now();
    auto moved = start;
    std::uint64_t mark = progress_mark(folders, program);
    for (;;) {
        if (done())
            return true;
        const auto now = std::chrono::steady_clock::now();
        if (now - moved >= still || now - start >= bound)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (const std::uint64_t next = progress_mark(folders, program); next != mark) {
            mark = next;
            moved = std::chrono::steady_clock::now();
        }
    }
}

// The recording's information file once it says "recording" (chunks arrived), waiting while the
// program makes progress (wait_while_progressing over `library`, `more` folders such as its logs,
// and `program`); nullopt when it never did.
inline std::optional<std::filesystem::path>
wait_until_recording(const std::filesystem::path& library,
                     const std::vector<std::filesystem::path>& more = {}, pid_t program = -1)
{
    std::optional<std::filesystem::path> found;
    auto recording = [&] {
        auto info = find_info(library);
        if (!info)
            return false;
        auto read = read_recording_info(*info);
        if (!read || read->status != RecordingStatus::Recording)
            return false;
        found = info;
        return true;
    };
    std::vector<std::filesystem::path> folders{library};
    folders.insert(folders.end(), more.begin(), more.end());
    if (!wait_while_progressing(recording, folders, program))
        return std::nullopt;
    return found;
}

// The program's log files in `logs` (its data folder's "logs"), oldest name first, for a failure
// message; each file's last 200 lines.
inline std::string program_log(const std::filesystem::path& logs)
{
    std::vector<std::filesystem::path> files;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(logs, ec))
        if (e.is_regular_file(ec))
            files.push_back(e.path());
    std::sort(files.begin(), files.end());
    std::string out = "\n--- the program's log (" + logs.string() + ") ---\n";
    if (files.empty())
        out += "(no log file)\n";
    for (const auto& file : files) {
        std::ifstream in(file);
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);)
            lines.push_back(std::move(line));
        const std::size_t from = lines.size() > 200 ? lines.size() - 200 : 0;
        out += "[" + file.filename().string() + "]\n";
        for (std::size_t i = from; i < lines.size(); ++i)
            out += lines[i] + "\n";
    }
    return out;
}

// A test folder with the fixture's live stream on 127.0.0.1, yt-dlp answering with it, and a
// tools folder in "data" (Debian's streamlink, Debian's ffmpeg for finishing).
struct LiveWorld {
    TempDir dir;
    LiveHlsStream stream;
    FakeYtdlp ytdlp;

    // False (with the test failed) when the stream or the tools folder didn't come up.
    bool start(const std::string& title)
    {
        EXPECT_TRUE(make_tools_folder(dir / "data/tools", StreamlinkKind::Debian));
        EXPECT_TRUE(stream.start());
        ytdlp.answer(R"({"is_live": true, "id": "s1", "title": ")" + title +
                     R"(", "uploader": "Local", "manifest_url": ")" + stream.playlist_url() +
                     "\"}");
        return !::testing::Test::HasFailure();
    }

    // A copy with the data and configuration folders `data` and `config` in the test folder,
    // its settings saving to "library".
    std::vector<std::string> copy(const std::string& data, const std::string& config)
    {
        write_text(dir / config / "settings.json",
                   "{\"save_folder\": \"" + (dir / "library").string() + "\"}");
        auto changes = private_home(dir);
        changes["KAVRE_DATA_DIR"] = (dir / data).string();
        changes["KAVRE_CONFIG_DIR"] = (dir / config).string();
        changes["KAVRE_FFMPEG"] = "/usr/bin/ffmpeg";
        changes["KAVRE_FFPROBE"] = "/usr/bin/ffprobe";
        return environment(changes);
    }
};

// Sets KAVRE_FFMPEG in `env` to `ffmpeg`.
inline void use_ffmpeg(std::vector<std::string>& env, const std::filesystem::path& ffmpeg)
{
    for (auto& e : env)
        if (e.starts_with("KAVRE_FFMPEG="))
            e = "KAVRE_FFMPEG=" + ffmpeg.string();
}

// The start of a script standing in front of Debian's ffmpeg: sets `out` to the name of the run's
// output file, also when ffmpeg is given it as the open file at descriptor 3 (finishing's runs).
inline const std::string kFfmpegOutputName =
    "#!/bin/sh\nout=\nfor a in \"$@\"; do case \"$a\" in\n"
    "  *.converting.mp4) out=$a;;\n"
    "  */proc/self/fd/3) out=$(readlink /proc/self/fd/3);; esac; done\n";

// Debian's ffmpeg behind a gate: the run that joins a recording's parts (its output is
// ".converting.mp4") says it came and waits, up to two minutes, until the test opens the gate.
// Every other run goes straight through.
class GatedFfmpeg {
public:
    explicit GatedFfmpeg(const std::filesystem::path& folder)
        : path_(folder / "gated-ffmpeg"), reached_(folder / "gate-reached"),
          open_(folder / "gate-open")
    {
        write_text(path_, kFfmpegOutputName +
                              "case \"$out\" in *.converting.mp4)\n"
                              "  : > '" +
                              reached_.string() +
                              "'\n"
                              "  i=0; while [ ! -e '" +
                              open_.string() +
                              "' ] && [ $i -lt 1200 ]; do\n"
                              "    sleep 0.1; i=$((i+1)); done;; esac\n"
                              "exec /usr/bin/ffmpeg \"$@\"\n");
        std::filesystem::permissions(path_, std::filesystem::perms::owner_all);
    }

    [[nodiscard]] const std::filesystem::path& path() const { return path_; }
    // Waits until a join has come to the gate; false after a minute.
    bool wait_reached() const
    {
        for (int i = 0; i < 600; ++i) {
            if (std::filesystem::exists(reached_))
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }
    void open() const { write_text(open_, ""); }

private:
    std::filesystem::path path_;
    std::filesystem::path reached_;
    std::filesystem::path open_;
};

} // namespace kavre::test
