/*
 * Runs the streamlink step as one coroutine: a skip test, the requirements file, pip, an import
 * check, then the manifest. Each stage relies on the one before it, and a failure returns at once,
 * so the later ones don't run. File work goes through blocking(), while the two child processes
 * are awaited with their own time limits. The manifest is a by-value copy that is changed and
 * returned.
 */
#include "tools/streamlink_install.hpp"

#include "app/files.hpp"
#include "app/log.hpp"
#include "app/process.hpp"
#include "app/utf8.hpp"
#include "tools/streamlink_pins.hpp"
#include "tools/tool_paths.hpp"

#include <string>
#include <string_view>

namespace kavre {

namespace {

std::string_view trim(std::string_view s)
{
    constexpr std::string_view kSpace = " \t\r\n\f\v";
    const std::size_t start = s.find_first_not_of(kSpace);
    // Text of white space alone ends here, since substr would throw on npos. Otherwise "  7.1\n"
    // has start 2 and last character 4, which gives length 3 and "7.1".
    if (start == std::string_view::npos)
        return {};
    return s.substr(start, s.find_last_not_of(kSpace) - start + 1);
}

// The last lines of pip's error output, for the log that the user's message points to.
std::string tail_lines(std::string_view text, std::size_t count)
{
    std::size_t at = text.size();
    while (count-- > 0 && at > 0) {
        // Searching from at - 1 steps past the line feed found last time, and at > 0 keeps that
        // from wrapping. When no line feed is left, at becomes 0 and the whole text is kept.
        const std::size_t nl = text.rfind('\n', at - 1);
        at = nl == std::string_view::npos ? 0 : nl;
    }
    return utf8_lossy(trim(text.substr(at)));
}

} // namespace

std::filesystem::path streamlink_requirements_path(const std::filesystem::path& tools)
{
    return tools / "streamlink-requirements.txt";
}

Task<Result<Manifest>> install_streamlink(std::filesystem::path tools, bool update,
                                          Manifest manifest, InstallProgress progress)
{
    if (!update && manifest.streamlink) {
        auto look = [&tools] { return streamlink_installed(tools); };
        const bool installed = co_await blocking(std::move(look));
        if (installed)
            co_return manifest;
    }
    report_install_step(progress, update ? "Updating streamlink" : "Installing streamlink", 0.15,
                        0.15);

    const std::filesystem::path requirements = streamlink_requirements_path(tools);
    bool with_hashes = false;
    // An update leaves the requirements file alone, because its pip arguments don't name it.
    if (!update) {
        const std::string_view pins = pinned_streamlink_requirements();
        with_hashes = requirements_have_hashes(pins);
        auto write = [&requirements, pins] { return write_file_atomically(requirements, pins); };
        Status written = co_await blocking(std::move(write));
        if (!written)
            co_return std::move(written).error();
    }

    const std::filesystem::path python = python_exe_path(tools);
    Command pip(python, pip_install_args(update, with_hashes, requirements));
    Result<Output> ran = co_await run_output(std::move(pip), kPipTimeLimit);
    if (!ran)
        co_return std::move(ran).error().context("running pip");
    if (!ran->status.success()) {
        log_warn("tools: pip {}: {}", ran->status.describe(), tail_lines(ran->err, 20));
        co_return box_formatted_error("pip couldn't install streamlink: " +
                                      pip_failure_line(ran->err));
    }

    Command check(python);
    check.arg("-I").arg("-c").arg("import streamlink; print(streamlink.__version__)");
    Result<Output> imported = co_await run_output(std::move(check), kImportCheckTimeLimit);
    if (!imported)
        co_return std::move(imported).error();
    if (!imported->status.success()) {
        log_warn("tools: streamlink import check {}: {}", imported->status.describe(),
                 tail_lines(imported->err, 5));
        co_return box_text_error("streamlink isn't working");
    }

    // trim returns a view into the temporary text, so the string copy must be made in this same
    // statement.
    manifest.streamlink = std::string(trim(utf8_lossy(imported->out)));
    log_info("tools: streamlink {} installed", *manifest.streamlink);
    auto save = [&tools, &manifest] { return write_tools_manifest(tools, manifest); };
    // Saved last: the skip test above relies on this entry, so it must not reach the disk before
    // pip and the import check have passed.
    Status saved = co_await blocking(std::move(save));
    if (!saved)
        co_return std::move(saved).error();
    co_return manifest;
}

} // namespace kavre
