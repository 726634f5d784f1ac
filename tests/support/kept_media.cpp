#include "support/kept_media.hpp"

#include "support/tools_fixture.hpp"

#include <fmt/format.h>

#include <unistd.h>

#include <atomic>
#include <functional>
#include <optional>
#include <system_error>

namespace kavre::test {

namespace fs = std::filesystem;

namespace {

// Where `folder` stands in a kept run's arguments.
constexpr std::string_view kFolderMark = "@folder";

// The arguments with `folder` replaced by the mark, when the run reads only lavfi's sources and
// names no file outside `folder`; none otherwise.
std::optional<std::vector<std::string>> marked_args(const fs::path& folder,
                                                    const std::vector<std::string>& args)
{
    const std::string prefix = folder.lexically_normal().string();
    if (!folder.is_absolute() || prefix.empty() || prefix.back() == '/')
        return std::nullopt;
    std::vector<std::string> marked;
    bool names_folder = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "-i" && (i < 2 || args[i - 2] != "-f" || args[i - 1] != "lavfi"))
            return std::nullopt;
        if (arg.find('/') == std::string::npos) {
            marked.push_back(arg);
            continue;
        }
        if (!arg.starts_with(prefix + "/"))
            return std::nullopt;
        names_folder = true;
        marked.push_back(std::string(kFolderMark) + arg.substr(prefix.size()));
    }
    if (!names_folder)
        return std::nullopt;
    return marked;
}

// The marked arguments with the mark replaced by `folder`.
std::vector<std::string> unmarked(const std::vector<std::string>& marked, const fs::path& folder)
{
    std::vector<std::string> args;
    for (const std::string& arg : marked)
        args.push_back(
            arg.starts_with(kFolderMark) ? folder.string() + arg.substr(kFolderMark.size()) : arg);
    return args;
}

// The kept media's folder for the marked arguments, under a digest of them and of the ffmpeg
// that runs them.
std::optional<fs::path> kept_folder(const std::vector<std::string>& marked)
{
    std::error_code ec;
    const fs::path program = debian_tool("ffmpeg");
    const auto size = fs::file_size(program, ec);
    const auto changed = fs::last_write_time(program, ec);
    if (ec)
        return std::nullopt;
    std::string key = fmt::format("{} {}\n", size, changed.time_since_epoch().count());
    for (const std::string& arg : marked)
        key += arg + '\n';
    return fs::path(KAVRE_SOURCE_DIR) / ".cache" / "test-media" /
           fmt::format("{:016x}.d", std::hash<std::string>{}(key));
}

Output made_output()
{
    Output out;
    out.status.code = 0;
    return out;
}

} // namespace

Result<Output> ffmpeg_kept(const fs::path& folder, std::vector<std::string> args,
                           std::chrono::seconds limit)
{
    const auto run = [&](std::vector<std::string> with) {
        return run_output_blocking(Command(debian_tool("ffmpeg"), std::move(with)), limit);
    };
    const auto marked = marked_args(folder, args);
    const auto kept = marked ? kept_folder(*marked) : std::nullopt;
    if (!kept)
        return run(std::move(args));
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (fs::is_directory(*kept, ec)) {
        fs::copy(*kept, folder, fs::copy_options::recursive | fs::copy_options::overwrite_existing,
                 ec);
        if (!ec)
            return made_output();
    }
    // Made in a folder of its own beside the kept ones, then renamed into place whole, so a test
    // program that copies at the same time never sees half of it. Media that can't be kept is
    // made where it is asked for.
    static std::atomic<int> runs{0};
    const fs::path making = kept->string() + fmt::format(".{}.{}", ::getpid(), runs++);
    if (!fs::create_directories(making, ec) || ec)
        return run(std::move(args));
    auto made = run(unmarked(*marked, making));
    if (made && made->status.success())
        fs::copy(making, folder, fs::copy_options::recursive | fs::copy_options::overwrite_existing,
                 ec);
    if (!made || !made->status.success() || ec) {
        fs::remove_all(making, ec);
        return made && made->status.success() ? run(std::move(args)) : std::move(made);
    }
    fs::rename(making, *kept, ec);
    if (ec)
        fs::remove_all(making, ec); // another test program kept the same media first
    return made;
}

} // namespace kavre::test
