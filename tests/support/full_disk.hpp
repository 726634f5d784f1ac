#pragma once
// A folder whose file system can be made to refuse writes: a small tmpfs filled to the brim when
// the test may mount one (root), otherwise a file-size limit (RLIMIT_FSIZE) just past a given
// file's end. Both are the kernel's own refusals: ENOSPC or EFBIG, with a short write when
// a line crosses the edge.

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <string_view>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kavre::test {

class FullDisk {
public:
    explicit FullDisk(const std::filesystem::path& dir, std::string_view size = "256k") : dir_(dir)
    {
        std::filesystem::create_directories(dir_);
        const std::string options = "size=" + std::string(size);
        mounted_ = ::mount("tmpfs", dir_.c_str(), "tmpfs", 0, options.c_str()) == 0;
    }
    ~FullDisk()
    {
        make_room();
        if (mounted_)
            ::umount2(dir_.c_str(), MNT_DETACH);
    }
    FullDisk(const FullDisk&) = delete;
    FullDisk& operator=(const FullDisk&) = delete;

    [[nodiscard]] const std::filesystem::path& dir() const { return dir_; }
    [[nodiscard]] bool is_tmpfs() const { return mounted_; }

    // From now on the file system takes at most `room` more bytes of `file` (a tmpfs: what is
    // left of its last page, at most one page).
    void fill(const std::filesystem::path& file, std::size_t room)
    {
        if (mounted_) {
            const int fd = ::open((dir_ / "filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ASSERT_GE(fd, 0);
            const std::string block(4096, 'x');
            while (::write(fd, block.data(), block.size()) > 0) {
            }
            // Single bytes use up a partly filled last page too.
            while (::write(fd, "x", 1) > 0) {
            }
            ::close(fd);
            filled_ = true;
            return;
        }
        struct stat st {};
        ASSERT_EQ(::stat(file.c_str(), &st), 0);
        old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
        ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit_), 0);
        rlimit limit = old_limit_;
        limit.rlim_cur = static_cast<rlim_t>(st.st_size) + room;
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
        filled_ = true;
    }

    // A tmpfs only: fills it, then gives back `room` bytes (whole pages), so that the next
    // writes of up to that many bytes land and any beyond them fail.
    void fill_leaving(std::size_t room)
    {
        ASSERT_TRUE(mounted_);
        fill(dir_ / "filler", 0);
        struct stat st {};
        ASSERT_EQ(::stat((dir_ / "filler").c_str(), &st), 0);
        const auto page = static_cast<off_t>(::sysconf(_SC_PAGESIZE));
        const off_t back = (static_cast<off_t>(room) + page - 1) / page * page;
        ASSERT_GE(st.st_size, back);
        ASSERT_EQ(::truncate((dir_ / "filler").c_str(), st.st_size - back), 0);
    }

    void make_room()
    {
        if (!filled_)
            return;
        filled_ = false;
        if (mounted_) {
            ::unlink((dir_ / "filler").c_str());
            return;
        }
        ::setrlimit(RLIMIT_FSIZE, &old_limit_);
        std::signal(SIGXFSZ, old_handler_);
    }

private:
    std::filesystem::path dir_;
    bool mounted_ = false;
    bool filled_ = false;
    rlimit old_limit_{};
    void (*old_handler_)(int) = SIG_DFL;
};

} // namespace kavre::test
