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

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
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

// The recording's information file once it says "recording" (chunks arrived), asked every 100 ms
// for up to 30 s; nullopt when it never did.
inline std::optional<std::filesystem::path>
wait_until_recording(const std::filesystem::path& library)
{
    for (int i = 0; i < 300; ++i) {
        auto info = find_info(library);
        if (info) {
            auto read = read_recording_info(*info);
            if (read && read->status == RecordingStatus::Recording)
                return info;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return std::nullopt;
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
