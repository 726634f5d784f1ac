#include "app/data_folder_lock.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <system_error>

namespace kavre {

namespace fs = std::filesystem;

DataFolderClaim claim_data_folder(const fs::path& data)
{
    DataFolderClaim claim;
    std::error_code ec;
    fs::create_directories(data, ec);
    const fs::path file = data / kDataFolderLockName;
    const int err = os::try_lock_file(file, os::LockOpen::Create, claim.lock);
    if (err == EWOULDBLOCK)
        claim.in_use = true;
    else if (err != 0)
        claim.failure = box_io_error_with_context(fmt::format("locking {}", file.string()), err);
    return claim;
}

} // namespace kavre
