#include "cuts/own_video.hpp"

#include "app/files.hpp"
#include "tools/mp4_index.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kavre {

namespace fs = std::filesystem;

namespace {

AppError replaced_error(const fs::path& path)
{
    return box_formatted_error(
        fmt::format("\"{}\" was replaced while ffmpeg wrote it", display_path(path)));
}

} // namespace

Result<OwnOutput> make_own_output(const fs::path& path)
{
    auto own = finishing::open_own_file(path);
    if (!own)
        return std::move(own).error();
    return OwnOutput{std::move(own->fd), own->identity};
}

Status check_own_output(const fs::path& path, finishing::OwnFile file)
{
    if (!finishing::is_own_file(path, file))
        return replaced_error(path);
    return {};
}

Status check_own_video(const fs::path& path, finishing::OwnFile file)
{
    // Never through a link, and a FIFO put there is never waited on.
    os::UniqueFd video{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK)};
    struct stat st {};
    if (!video.valid() || ::fstat(video.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
        st.st_dev != file.device || st.st_ino != file.inode)
        return replaced_error(path);
    auto index = read_mp4_index(video.get());
    if (!index || !(index->length_secs.value_or(0) > 0))
        return box_formatted_error(fmt::format("\"{}\" holds no video", display_path(path)));
    return {};
}

Status rename_own_video(const fs::path& from, const fs::path& to, finishing::OwnFile file)
{
    if (::rename(from.c_str(), to.c_str()) != 0)
        return box_io_error_with_context("renaming the video into place", errno);
    Status checked = check_own_video(to, file);
    if (!checked)
        (void)::unlink(to.c_str());
    return checked;
}

Task<Result<finishing::OwnFile>> run_ffmpeg_into_own(fs::path ffmpeg, std::vector<std::string> args,
                                                     CutProgress on_progress, double total,
                                                     fs::path output)
{
    auto make = [output] { return make_own_output(output); };
    Result<OwnOutput> own = co_await blocking(std::move(make));
    if (!own)
        co_return std::move(own).error();
    Status ran = co_await run_ffmpeg_into_fd3(std::move(ffmpeg), std::move(args),
                                              std::move(on_progress), total, own->fd.get());
    if (!ran)
        co_return std::move(ran).error();
    auto check = [output, file = own->file] { return check_own_output(output, file); };
    if (Status checked = co_await blocking(std::move(check)); !checked)
        co_return std::move(checked).error();
    co_return own->file;
}

} // namespace kavre
