// A second process for the lock tests: takes one lock the way the program does, says so on one
// line of its standard output, and holds the lock until its standard input ends or it is
// killed (a killed holder is a crashed program).
//
//   kavre_lock_holder file <path>          the lock of <path>, made when missing
//   kavre_lock_holder cut <save folder>    a cut's stem reserved in <save folder>
//   kavre_lock_holder recording <base>     a recording's work-folder lock
//   kavre_lock_holder data <folder>        the data folder's lock
//
// The line is "held <path or stem>", or "refused <errno or text>".

#include "app/data_folder_lock.hpp"
#include "app/settings.hpp"
#include "cuts/cut_names.hpp"
#include "library/names.hpp"
#include "os/lock_file.hpp"
#include "recorder/work_lock.hpp"

#include <cstdio>
#include <string>
#include <string_view>
#include <unistd.h>

namespace {

using namespace kavre;
namespace fs = std::filesystem;

int hold(std::string_view what)
{
    std::printf("held %.*s\n", static_cast<int>(what.size()), what.data());
    std::fflush(stdout);
    char buffer[64];
    while (::read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
    }
    return 0;
}

int refused(std::string_view why)
{
    std::printf("refused %.*s\n", static_cast<int>(why.size()), why.data());
    return 1;
}

int hold_file(const fs::path& path)
{
    os::LockFile lock;
    if (int err = os::try_lock_file(path, os::LockOpen::Create, lock))
        return refused(std::to_string(err));
    return hold(path.native());
}

int hold_work_folder(const fs::path& base)
{
    os::LockFile lock;
    if (int err = take_work_lock(base, lock))
        return refused(std::to_string(err));
    return hold(lock.path().native());
}

int hold_cut(const fs::path& save_folder)
{
    Settings settings = settings_default();
    settings.save_folder = save_folder;
    auto reserved = reserve_cut_output(settings, "Chan", "twitch", "Past stream", UtcTime{},
                                       "cut 0.00.00-0.00.10");
    if (!reserved)
        return refused(reserved.error().full_text());
    if (!reserved->marker.held())
        return refused("unmarked");
    return hold(reserved->stem.native());
}

int hold_data(const fs::path& folder)
{
    DataFolderClaim claim = claim_data_folder(folder);
    if (claim.in_use)
        return refused(kDataFolderInUse);
    if (claim.failure)
        return refused(claim.failure->full_text());
    return hold(folder.native());
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3)
        return 2;
    const std::string_view kind = argv[1];
    const fs::path path = argv[2];
    if (kind == "file")
        return hold_file(path);
    if (kind == "recording")
        return hold_work_folder(path);
    if (kind == "cut")
        return hold_cut(path);
    if (kind == "data")
        return hold_data(path);
    return 2;
}
