/*
 * Checks where the tool files are looked for and how a tools folder is judged complete. The path
 * tests compare plain path results, with and without the KAVRE_ environment variables, while the
 * status tests build a real folder in a temporary directory, damage or redirect part of it, and
 * compare what tools_status reports. Environment variables are state shared by the whole process,
 * so tests that depend on them first clear them through NoOverrides and then set their own in
 * inner scopes. The tool files are written empty, so readiness here rests on what exists on disk
 * and in the manifest, not on running a tool.
 */
#include "tools/tool_paths.hpp"

#include "app/json_writer.hpp"
#include "tools/manifest.hpp"

#include "support/temp_dir.hpp"
#include "support/tools_fixture.hpp"

#include <functional>
#include <gtest/gtest.h>

namespace kavre {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;
using test::TempDir;
using test::write_text;

// No override from the environment the tests run in.
struct NoOverrides {
    // With std::nullopt the variable is unset, which differs from setting it to "": an empty value
    // still counts as an override for ffmpeg.
    ScopedEnv ffmpeg{"KAVRE_FFMPEG", std::nullopt};
    ScopedEnv ffprobe{"KAVRE_FFPROBE", std::nullopt};
    ScopedEnv ytdlp{"KAVRE_YTDLP", std::nullopt};
};

Manifest every_tool_manifest()
{
    Manifest m;
    m.python = PinnedFile{"3.13.18", std::string(64, 'a')};
    m.streamlink = "8.6.3";
    m.ffmpeg = FfmpegEntry{"ffmpeg-n9.0-latest-linux64-lgpl-9.0.tar.xz", std::string(64, 'b')};
    m.ytdlp = YtdlpEntry{"2026.11.01", std::string(64, 'c')};
    // 1741064767 seconds after the epoch is 2025-03-04T05:06:07Z, the text the complete-folder
    // test expects in the JSON; change both together.
    m.updated_at = UtcTime(std::chrono::seconds(1741064767));
    return m;
}

// Every tool file of the Linux layout, and a manifest that names them all.
void fill_tools(const fs::path& tools)
{
    write_text(tools / "python" / "bin" / "python3", "");
    write_text(tools / "python" / "lib" / "python3.13" / "encodings" / "__init__.py", "");
    write_text(tools / "python" / "lib" / "python3.13" / "site-packages" / "streamlink" /
                   "__init__.py",
               "");
    write_text(tools / "ffmpeg" / "ffmpeg", "");
    write_text(tools / "ffmpeg" / "ffprobe", "");
    write_text(tools / "yt-dlp", "");
    // ASSERT_TRUE needs a function returning void. On failure it leaves only this helper, and the
    // calling test runs on.
    ASSERT_TRUE(write_tools_manifest(tools, every_tool_manifest()));
}

// Gives the status as one compact string, so the tests also pin the order of the keys and the
// nulls for absent values.
std::string status_json(const ToolsStatus& status)
{
    std::string out;
    json::Writer w(out, json::Writer::Style::Compact);
    write_tools_status(w, status);
    return out;
}

TEST(ToolPaths, FollowTheLinuxLayout)
{
    NoOverrides clean;
    const fs::path tools = "/data/kavre/tools";
    EXPECT_EQ(python_exe_path(tools), "/data/kavre/tools/python/bin/python3");
    EXPECT_EQ(ffmpeg_path(tools), "/data/kavre/tools/ffmpeg/ffmpeg");
    EXPECT_EQ(ffprobe_path(tools), "/data/kavre/tools/ffmpeg/ffprobe");
    EXPECT_EQ(ytdlp_path(tools), "/data/kavre/tools/yt-dlp");
}

TEST(ToolPaths, OverridesAreUsedUnchangedAndReadOnEveryCall)
{
    NoOverrides clean;
    const fs::path tools = "/t";
    {
        // The spaces and the relative form show that the value is neither trimmed nor joined to
        // the tools folder.
        ScopedEnv ffmpeg("KAVRE_FFMPEG", " relative/ff mpeg ");
        ScopedEnv ffprobe("KAVRE_FFPROBE", "/opt/probe");
        ScopedEnv ytdlp("KAVRE_YTDLP", "/opt/yt");
        EXPECT_EQ(ffmpeg_path(tools), " relative/ff mpeg ");
        EXPECT_EQ(ffprobe_path(tools), "/opt/probe");
        EXPECT_EQ(ytdlp_path(tools), "/opt/yt");
    }
    // The inner overrides have ended, so the folder's own path is back; a value cached from the
    // first call would fail here.
    EXPECT_EQ(ffmpeg_path(tools), "/t/ffmpeg/ffmpeg");
    {
        // Set but empty is still an override: the result is an empty path, not the folder's
        // ffmpeg.
        ScopedEnv empty("KAVRE_FFMPEG", "");
        EXPECT_EQ(ffmpeg_path(tools), fs::path());
    }
    {
        // The bytes ff fe are not valid UTF-8; such a value is passed over and the folder's path
        // is used.
        ScopedEnv invalid("KAVRE_FFPROBE", "/opt/\xff\xfe");
        EXPECT_EQ(ffprobe_path(tools), "/t/ffmpeg/ffprobe");
    }
}

TEST(ToolPaths, PythonLibraryIsTheHighestMinorFolder)
{
    TempDir dir;
    EXPECT_EQ(python_lib_dir(dir.path()), std::nullopt);
    // Minor versions compare as numbers: 11 beats 9, although "python3.9" sorts after "python3.11"
    // as text. "python3.12b" would win if trailing characters were tolerated, so the whole suffix
    // must be digits.
    for (const char* name :
         {"python3.9", "python3.11", "python3.x", "python3.", "python3.12b", "python2.7"})
        fs::create_directories(dir / "python" / "lib" / name);
    EXPECT_EQ(python_lib_dir(dir.path()), dir / "python" / "lib" / "python3.11");
}

TEST(ToolsStatus, MissingFolderReportsEverythingMissing)
{
    NoOverrides clean;
    TempDir dir;
    ToolsStatus status = tools_status(dir / "nowhere");
    EXPECT_FALSE(status.ready);
    // Python has no entry of its own in the missing list; its absence is reported as "streamlink".
    EXPECT_EQ(status_json(status),
              R"({"ready":false,"missing":["streamlink","ffmpeg","yt-dlp"],"python":null,)"
              R"("streamlink":null,"ffmpeg":null,"ytdlp":null,"updated_at":null})");
}

TEST(ToolsStatus, CompleteFolderIsReadyWithTheManifestVersions)
{
    NoOverrides clean;
    TempDir dir;
    fill_tools(dir.path());
    ToolsStatus status = tools_status(dir.path());
    EXPECT_EQ(status_json(status),
              R"({"ready":true,"missing":[],"python":"3.13.18","streamlink":"8.6.3",)"
              R"("ffmpeg":"ffmpeg-n9.0-latest-linux64-lgpl-9.0.tar.xz","ytdlp":"2026.11.01",)"
              R"("updated_at":"2025-03-04T05:06:07Z"})");
}

TEST(ToolsStatus, EachMissingPieceNamesItsTool)
{
    NoOverrides clean;
    using Missing = std::vector<std::string>;
    struct Case {
        const char* what;
        // Applied to a freshly filled folder, so each case describes a single departure from the
        // complete state.
        std::function<void(const fs::path&)> change;
        Missing missing;
        // What the status shows from the manifest (nullptr: absent).
        const char* python = "3.13.18";
        const char* streamlink = "8.6.3";
    };
    constexpr const char* kAbsent = nullptr;
    const Case cases[] = {
        {"manifest deleted",
         [](const fs::path& t) { fs::remove(t / "manifest.json"); },
         {"streamlink"},
         kAbsent,
         kAbsent},
        {"manifest not a manifest",
         [](const fs::path& t) { write_text(t / "manifest.json", "[1, 2]"); },
         {"streamlink"},
         kAbsent,
         kAbsent},
        {"encodings marker gone",
         [](const fs::path& t) {
             fs::remove_all(t / "python" / "lib" / "python3.13" / "encodings");
         },
         {"streamlink"}},
        {"interpreter gone",
         [](const fs::path& t) { fs::remove(t / "python" / "bin" / "python3"); },
         {"streamlink"}},
        {"streamlink package gone",
         [](const fs::path& t) {
             fs::remove_all(t / "python" / "lib" / "python3.13" / "site-packages" / "streamlink");
         },
         {"streamlink"}},
        {"manifest without streamlink",
         [](const fs::path& t) {
             // Only the streamlink entry is dropped, so the Python version must still be shown
             // while streamlink's is absent.
             Manifest m = every_tool_manifest();
             m.streamlink.reset();
             ASSERT_TRUE(write_tools_manifest(t, m));
         },
         {"streamlink"},
         "3.13.18",
         kAbsent},
        {"ffprobe gone",
         [](const fs::path& t) { fs::remove(t / "ffmpeg" / "ffprobe"); },
         {"ffmpeg"}},
        {"ffmpeg gone", [](const fs::path& t) { fs::remove(t / "ffmpeg" / "ffmpeg"); }, {"ffmpeg"}},
        {"yt-dlp a folder",
         [](const fs::path& t) {
             // The file has to go first, as a directory can't be created over it. The case expects
             // nothing missing: a folder under that name counts as present.
             fs::remove(t / "yt-dlp");
             fs::create_directory(t / "yt-dlp");
         },
         {}},
        {"yt-dlp gone", [](const fs::path& t) { fs::remove(t / "yt-dlp"); }, {"yt-dlp"}},
        {"everything gone but the manifest",
         [](const fs::path& t) {
             // The manifest stays, so the versions are still shown although none of the tools is
             // left.
             fs::remove_all(t / "python");
             fs::remove_all(t / "ffmpeg");
             fs::remove(t / "yt-dlp");
         },
         {"streamlink", "ffmpeg", "yt-dlp"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new folder for each case keeps one case's damage out of the next.
        TempDir dir;
        fill_tools(dir.path());
        c.change(dir.path());
        ToolsStatus status = tools_status(dir.path());
        EXPECT_EQ(status.missing, c.missing);
        EXPECT_EQ(status.ready, c.missing.empty());
        // Turns a null pointer into std::nullopt, since a std::string must not be built from null.
        auto shown = [](const char* v) { return v ? std::optional<std::string>(v) : std::nullopt; };
        EXPECT_EQ(status.python, shown(c.python));
        EXPECT_EQ(status.streamlink, shown(c.streamlink));
        // The other entries come and go with the manifest as a whole.
        EXPECT_EQ(status.ytdlp.has_value(), c.python != nullptr);
        EXPECT_EQ(status.updated_at.has_value(), c.python != nullptr);
    }
}

TEST(ToolsStatus, FfmpegOverridesDecideWhetherFfmpegIsThere)
{
    NoOverrides clean;
    TempDir dir;
    fill_tools(dir.path());
    write_text(dir / "elsewhere" / "ffmpeg", "");
    write_text(dir / "elsewhere" / "ffprobe", "");
    {
        // Overrides to existing files count although the folder's own copies are gone.
        fs::remove_all(dir / "ffmpeg");
        ScopedEnv ffmpeg("KAVRE_FFMPEG", (dir / "elsewhere" / "ffmpeg").string());
        ScopedEnv ffprobe("KAVRE_FFPROBE", (dir / "elsewhere" / "ffprobe").string());
        EXPECT_TRUE(tools_status(dir.path()).ready);
    }
    // Puts back the ffmpeg folder removed above, so the failures below come from the overrides
    // alone.
    fill_tools(dir.path());
    {
        // The folder's ffmpeg exists again, yet a bad override isn't replaced by it: ffmpeg is
        // reported missing.
        ScopedEnv ffmpeg("KAVRE_FFMPEG", (dir / "no-such-ffmpeg").string());
        EXPECT_EQ(tools_status(dir.path()).missing, std::vector<std::string>{"ffmpeg"});
    }
    {
        ScopedEnv ffmpeg("KAVRE_FFMPEG", "");
        EXPECT_EQ(tools_status(dir.path()).missing, std::vector<std::string>{"ffmpeg"});
    }
    {
        ScopedEnv ytdlp("KAVRE_YTDLP", (dir / "no-such-yt-dlp").string());
        EXPECT_EQ(tools_status(dir.path()).missing, std::vector<std::string>{"yt-dlp"});
    }
}

TEST(ToolsStatus, LinksCountByWhatTheyPointAt)
{
    NoOverrides clean;
    TempDir dir;
    fill_tools(dir.path());
    fs::remove(dir / "yt-dlp");
    // The target doesn't exist yet, so the link dangles and the tool counts as missing even though
    // the name is in the folder.
    fs::create_symlink(dir / "gone", dir / "yt-dlp");
    EXPECT_EQ(tools_status(dir.path()).missing, std::vector<std::string>{"yt-dlp"});
    // Creating the target alone makes the folder ready; the link itself is untouched.
    write_text(dir / "gone", "");
    EXPECT_TRUE(tools_status(dir.path()).ready);
}

} // namespace
} // namespace kavre
