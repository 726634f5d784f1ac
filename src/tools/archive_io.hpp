#pragma once
// Internal to src/tools: the pieces both unpackers share. A libarchive reader over an open
// file (gzip tar, xz tar through liblzma, or zip), owned descriptors, the reader's error value,
// and streaming one member's data into a file. No libarchive header leaks from here.

#include "app/error.hpp"
#include "tools/unpack.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

struct archive;
struct archive_entry;

namespace kavre::archive_io {

// Owns a file descriptor.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd();

    [[nodiscard]] int get() const { return fd_; }
    [[nodiscard]] bool valid() const { return fd_ >= 0; }
    // Closes now and reports close's own failure.
    [[nodiscard]] Status close();

private:
    int fd_ = -1;
};

// Opens a file for reading; the I/O error when it can't.
[[nodiscard]] Result<Fd> open_for_reading(const std::filesystem::path& path);

enum class Format { TarGz, TarXz, Zip };

// What one archive may cost (see UnpackLimits). Beyond the members' sizes, the decoded stream
// (tar headers included) may exceed `max_total_bytes` by kStreamSlackBytes at most.
using Limits = UnpackLimits;
inline constexpr std::uint64_t kStreamSlackBytes = 256ull << 20;

// A libarchive reader over an open file, restricted to one format.
class Reader {
public:
    Reader(Format format, Fd file, Limits limits = {});
    ~Reader();
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    // Reads the format's start (for a zip, its central directory).
    [[nodiscard]] Status open();
    // The next member, or nullptr at the end; a reader error otherwise, or "archive has more
    // than N members" / "archive unpacks to more than N MiB" past the limits.
    [[nodiscard]] Result<archive_entry*> next();
    // Counts `bytes` written beyond the current member's declared size against the budget.
    [[nodiscard]] Status charge(std::uint64_t bytes);
    [[nodiscard]] archive* handle();
    // The reader's current failure as an error value: for tars "failed to iterate over archive"
    // (an I/O link carrying the reader's errno) over the reader's own text; for zips the zip
    // reader's text alone.
    [[nodiscard]] AppError error() const;

private:
    [[nodiscard]] AppError too_large() const;

    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// A name from the archive as text, invalid UTF-8 replaced.
[[nodiscard]] std::string name_text(const char* raw);
// The member's path as text, invalid UTF-8 replaced.
[[nodiscard]] std::string member_path(archive_entry* entry);

// Streams the current member's data into `out` (sparse members get their holes), then sets the
// file's length to the member's size. More than `max_bytes` fails with `too_big`; data past the
// declared size is charged to the reader's budget. Reader failures come from `reader`; write
// failures are I/O errors.
[[nodiscard]] Status copy_member_data(Reader& reader, archive_entry* entry, int out,
                                      std::uint64_t max_bytes, std::string_view too_big);

} // namespace kavre::archive_io
