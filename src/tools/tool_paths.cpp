/*
 * Works out where each tool lives under the tools folder and reports which are present.
 * tools_status combines two sources: files on disk decide what is missing, and the manifest
 * supplies the versions shown; streamlink needs both to count as present. The checks use the same
 * path functions that give the tools' places, so an environment override is tested instead of the
 * default file. No state is kept here between calls.
 */
#include "tools/tool_paths.hpp"

#include "app/json_writer.hpp"
#include "app/utf8.hpp"
#include "tools/manifest.hpp"

#include <charconv>
#include <cstdlib>
#include <string_view>

namespace kavre {

namespace fs = std::filesystem;

namespace {

// The variable's value when it is set and valid UTF-8, unchanged (an empty value included).
std::optional<fs::path> path_override(const char* name)
{
    const char* value = std::getenv(name);
    if (value == nullptr || !is_valid_utf8(value))
        return std::nullopt;
    return fs::path(value);
}

// The minor version of a folder named "python3.<digits>", else nullopt.
std::optional<unsigned> python_minor(std::string_view name)
{
    constexpr std::string_view kPrefix = "python3.";
    if (!name.starts_with(kPrefix) || name.size() == kPrefix.size())
        return std::nullopt;
    std::string_view digits = name.substr(kPrefix.size());
    unsigned minor = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), minor);
    // from_chars stops at the first character that isn't a digit, so "python3.12t" leaves end
    // short and is refused; a number too big for unsigned sets ec.
    if (ec != std::errc() || end != digits.data() + digits.size())
        return std::nullopt;
    return minor;
}

void write_optional_string(json::Writer& w, std::string_view key,
                           const std::optional<std::string>& value)
{
    w.key(key);
    w.optional_string(value);
}

} // namespace

bool path_exists(const fs::path& path)
{
    // With the error code overload, a path that can't be examined counts as absent instead of
    // throwing.
    std::error_code ec;
    return fs::exists(path, ec) && !ec;
}

fs::path python_exe_path(const fs::path& tools)
{
    return tools / "python" / "bin" / "python3";
}

std::optional<fs::path> python_lib_dir(const fs::path& tools)
{
    std::error_code ec;
    fs::directory_iterator it(tools / "python" / "lib", ec);
    std::optional<unsigned> best;
    fs::path found;
    // A missing lib folder sets ec at once, so the loop doesn't run and the result is nullopt. A
    // later error ends the walk with the best folder so far.
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        auto minor = python_minor(it->path().filename().native());
        // Compared as numbers: python3.12 beats python3.9, which text order would prefer.
        if (minor && (!best || *minor > *best)) {
            best = minor;
            found = it->path();
        }
    }
    if (!best)
        return std::nullopt;
    return found;
}

bool python_installed(const fs::path& tools)
{
    if (!path_exists(python_exe_path(tools)))
        return false;
    auto lib = python_lib_dir(tools);
    // Python can't start without its encodings package, so an interpreter alone doesn't count as
    // installed.
    return lib && path_exists(*lib / "encodings" / "__init__.py");
}

bool streamlink_installed(const fs::path& tools)
{
    auto lib = python_lib_dir(tools);
    return lib && path_exists(*lib / "site-packages" / "streamlink" / "__init__.py");
}

fs::path ytdlp_path(const fs::path& tools)
{
    return path_override("KAVRE_YTDLP").value_or(tools / "yt-dlp");
}

fs::path ffmpeg_path(const fs::path& tools)
{
    return path_override("KAVRE_FFMPEG").value_or(tools / "ffmpeg" / "ffmpeg");
}

fs::path ffprobe_path(const fs::path& tools)
{
    return path_override("KAVRE_FFPROBE").value_or(tools / "ffmpeg" / "ffprobe");
}

ToolsStatus tools_status(const fs::path& tools)
{
    Manifest manifest = read_tools_manifest(tools);
    ToolsStatus status;
    // Tested in this order and no further once one fails: the runtime, the manifest's word, the
    // package. A runtime without a manifest entry was never finished by the installer.
    if (!(python_installed(tools) && manifest.streamlink && streamlink_installed(tools)))
        status.missing.emplace_back("streamlink");
    // The two programs count as one tool: a missing ffprobe alone is listed as "ffmpeg".
    if (!(path_exists(ffmpeg_path(tools)) && path_exists(ffprobe_path(tools))))
        status.missing.emplace_back("ffmpeg");
    if (!path_exists(ytdlp_path(tools)))
        status.missing.emplace_back("yt-dlp");
    status.ready = status.missing.empty();
    // Versions are copied even when the files are gone, so a tool can be listed as missing and
    // still show one. The moves take the text out of manifest, so they must follow the tests
    // above.
    if (manifest.python)
        status.python = std::move(manifest.python->version);
    status.streamlink = std::move(manifest.streamlink);
    if (manifest.ffmpeg)
        status.ffmpeg = std::move(manifest.ffmpeg->asset);
    if (manifest.ytdlp)
        status.ytdlp = std::move(manifest.ytdlp->version);
    status.updated_at = manifest.updated_at;
    return status;
}

void write_tools_status(json::Writer& w, const ToolsStatus& status)
{
    w.begin_object();
    w.key("ready");
    w.boolean(status.ready);
    w.key("missing");
    // Written even when empty, which in a status from tools_status goes with ready being true.
    w.begin_array();
    for (const auto& name : status.missing)
        w.string(name);
    w.end_array();
    write_optional_string(w, "python", status.python);
    write_optional_string(w, "streamlink", status.streamlink);
    write_optional_string(w, "ffmpeg", status.ffmpeg);
    write_optional_string(w, "ytdlp", status.ytdlp);
    w.key("updated_at");
    w.optional_time(status.updated_at);
    w.end_object();
}

} // namespace kavre
