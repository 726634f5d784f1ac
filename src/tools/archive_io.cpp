/*
 * Reads gzip tar, xz tar and zip archives through libarchive and keeps what they unpack to within
 * the limits given to the reader. The calls go in one order: open() sets up the decoder, next()
 * steps to a member and charges its declared size, and copy_member_data() writes the member's
 * blocks and charges whatever exceeds that size. Both charges draw on one running total in the
 * reader. The xz tar is the odd one out: liblzma decodes it in a read callback, so libarchive sees
 * only a plain tar stream.
 */
#include "tools/archive_io.hpp"

#include "app/utf8.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <lzma.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace kavre::archive_io {

Fd& Fd::operator=(Fd&& other) noexcept
{
    // Without this test a self-move would close the descriptor and then go on holding its number.
    if (this != &other) {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

Fd::~Fd()
{
    if (fd_ >= 0)
        ::close(fd_);
}

Status Fd::close()
{
    if (fd_ < 0)
        return {};
    // The member is reset before close runs, so the destructor can't close the same number again,
    // even when close reports a failure.
    if (::close(std::exchange(fd_, -1)) != 0)
        return box_io_error(errno);
    return {};
}

Result<Fd> open_for_reading(const std::filesystem::path& path)
{
    // O_CLOEXEC keeps the descriptor out of the programs this process starts.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return box_io_error(errno);
    return Fd(fd);
}

namespace {

constexpr std::size_t kInputBytes = 64 * 1024;
constexpr std::size_t kOutputBytes = 256 * 1024;

// The xz layer of the tar.xz branch: liblzma's stream decoder with a memory limit (a header
// may claim a dictionary of gigabytes) and no flags, fed from the file and handed to
// libarchive as the raw tar stream, which may not grow past `max_out` bytes.
struct XzInput {
    int fd = -1;
    std::uint64_t max_out = UINT64_MAX;
    // Only the error text in read_xz uses this; liblzma gets the limit itself from Reader::open.
    std::uint64_t memory_limit = UINT64_MAX;
    lzma_stream stream = LZMA_STREAM_INIT;
    std::vector<std::uint8_t> in = std::vector<std::uint8_t>(kInputBytes);
    std::vector<std::uint8_t> out = std::vector<std::uint8_t>(kOutputBytes);
    bool input_ended = false;
    bool stream_ended = false;

    XzInput() = default;
    XzInput(const XzInput&) = delete;
    XzInput& operator=(const XzInput&) = delete;
    // LZMA_STREAM_INIT makes this valid even when no decoder was ever set up, as for the other two
    // formats.
    ~XzInput() { lzma_end(&stream); }
};

// LZMA_BUF_ERROR means liblzma could make no progress. read_xz always offers output space and
// reads until the file ends, so what remains is input that stops too early.
const char* lzma_text(lzma_ret ret)
{
    switch (ret) {
    case LZMA_MEM_ERROR:
        return "out of memory";
    case LZMA_MEMLIMIT_ERROR:
        return "the xz data needs more memory to unpack than allowed";
    case LZMA_FORMAT_ERROR:
        return "not in the xz format";
    case LZMA_OPTIONS_ERROR:
        return "unsupported xz options";
    case LZMA_DATA_ERROR:
        return "corrupt xz data";
    case LZMA_BUF_ERROR:
        return "truncated xz data";
    case LZMA_UNSUPPORTED_CHECK:
        return "unsupported xz integrity check";
    default:
        return "xz decoder failure";
    }
}

// libarchive's read callback: returns the number of decoded bytes, 0 at the end and -1 after
// setting the archive's error. The block it hands out is `out` itself, which the next call
// overwrites.
la_ssize_t read_xz(archive* a, void* data, const void** buffer)
{
    auto& x = *static_cast<XzInput*>(data);
    x.stream.next_out = x.out.data();
    x.stream.avail_out = x.out.size();
    // Goes on until at least one byte is decoded, since returning 0 would tell libarchive that the
    // stream is over. The xz headers take input and give no output.
    while (x.stream.avail_out == x.out.size() && !x.stream_ended) {
        // `in` is refilled only once liblzma has consumed all of it; reading earlier would
        // overwrite bytes still to be decoded.
        if (x.stream.avail_in == 0 && !x.input_ended) {
            ssize_t n = 0;
            do {
                n = ::read(x.fd, x.in.data(), x.in.size());
            } while (n < 0 && errno == EINTR);
            if (n < 0) {
                archive_set_error(a, errno, "reading the archive");
                return -1;
            }
            x.input_ended = n == 0;
            x.stream.next_in = x.in.data();
            x.stream.avail_in = static_cast<std::size_t>(n);
        }
        // LZMA_FINISH says that no more input will come, which turns a truncated file into an
        // error instead of an endless wait.
        const lzma_ret ret = lzma_code(&x.stream, x.input_ended ? LZMA_FINISH : LZMA_RUN);
        // Tested after each decoding step, so at most one output buffer is decoded past the limit,
        // and none of that step is handed to libarchive.
        if (x.stream.total_out > x.max_out) {
            archive_set_error(
                a, EFBIG, "%s",
                fmt::format("the xz data unpacks to more than {} MiB", x.max_out >> 20).c_str());
            return -1;
        }
        // The last bytes may arrive together with the end marker. They are returned now, and the
        // next call skips the loop and returns 0.
        if (ret == LZMA_STREAM_END) {
            x.stream_ended = true;
        } else if (ret == LZMA_MEMLIMIT_ERROR) {
            archive_set_error(a, ENOMEM, "%s",
                              fmt::format("the xz data needs more than {} MiB of memory to unpack",
                                          x.memory_limit >> 20)
                                  .c_str());
            return -1;
        } else if (ret != LZMA_OK) {
            archive_set_error(a, EILSEQ, "%s", lzma_text(ret));
            return -1;
        }
    }
    *buffer = x.out.data();
    return static_cast<la_ssize_t>(x.out.size() - x.stream.avail_out);
}

} // namespace

// The destructor body runs before the members are destroyed, so the archive is freed while the
// descriptor and the xz state it reads from still exist. The archive keeps a pointer to `xz`,
// which is why an Impl must not be copied.
struct Reader::Impl {
    Format format;
    Fd file;
    Limits limits;
    archive* a = archive_read_new();
    XzInput xz;
    std::uint64_t members = 0;
    std::uint64_t charged = 0;

    Impl(Format f, Fd fd, Limits l) : format(f), file(std::move(fd)), limits(l) {}
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;
    ~Impl() { archive_read_free(a); }
};

Reader::Reader(Format format, Fd file, Limits limits)
    : impl_(std::make_unique<Impl>(format, std::move(file), limits))
{
}
Reader::~Reader() = default;

archive* Reader::handle()
{
    return impl_->a;
}

// Must succeed before next() is called. Just one format is enabled, so a file of another kind
// fails here or at the first header.
Status Reader::open()
{
    archive* a = impl_->a;
    if (a == nullptr)
        return box_io_error(ENOMEM);
    int rc = ARCHIVE_OK;
    switch (impl_->format) {
    case Format::TarGz:
        archive_read_support_filter_gzip(a);
        archive_read_support_format_tar(a);
        rc = archive_read_open_fd(a, impl_->file.get(), kInputBytes);
        break;
    case Format::TarXz: {
        archive_read_support_format_tar(a);
        XzInput& x = impl_->xz;
        x.fd = impl_->file.get();
        // With a budget of 1024 MiB the decoded stream may reach 1280 MiB, which leaves room for
        // tar headers and padding.
        x.max_out = impl_->limits.max_total_bytes + kStreamSlackBytes;
        x.memory_limit = impl_->limits.xz_memory_limit;
        if (const lzma_ret ret = lzma_stream_decoder(&x.stream, impl_->limits.xz_memory_limit, 0);
            ret != LZMA_OK)
            return box_io_error_text(lzma_text(ret), ENOMEM);
        // Opening may already call read_xz, so the decoder has to be ready by now. There is no
        // close callback: the descriptor stays with Impl::file.
        rc = archive_read_open(a, &x, nullptr, &read_xz, nullptr);
        break;
    }
    case Format::Zip:
        archive_read_support_format_zip_seekable(a);
        rc = archive_read_open_fd(a, impl_->file.get(), kInputBytes);
        break;
    }
    if (rc != ARCHIVE_OK)
        return error();
    return {};
}

// The entry belongs to the archive and is overwritten by the next header, so callers must finish
// with it before calling again. A warning still comes with a usable entry and is let through.
Result<archive_entry*> Reader::next()
{
    archive_entry* entry = nullptr;
    const int rc = archive_read_next_header(impl_->a, &entry);
    if (rc == ARCHIVE_EOF)
        return static_cast<archive_entry*>(nullptr);
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN)
        return error();
    const Limits& limits = impl_->limits;
    // Counted before the comparison: with a limit of 3, the fourth header fails.
    if (++impl_->members > limits.max_members)
        return box_formatted_error(
            fmt::format("archive has more than {} members", limits.max_members));
    // Tar headers and the skipped members' data were decoded on the way here.
    const la_int64_t stream = archive_filter_bytes(impl_->a, 0);
    // Zip is left out because its members are unpacked by the format reader, not by a filter, so
    // this count would not show their unpacked size.
    if (impl_->format != Format::Zip && stream > 0 &&
        static_cast<std::uint64_t>(stream) > limits.max_total_bytes + kStreamSlackBytes)
        return too_large();
    // A negative size counts as 0. A member without a declared size costs nothing here;
    // copy_member_data charges it block by block.
    if (archive_entry_size_is_set(entry) != 0)
        if (Status st = charge(
                static_cast<std::uint64_t>(std::max<la_int64_t>(archive_entry_size(entry), 0)));
            !st)
            return std::move(st).error();
    return entry;
}

Status Reader::charge(std::uint64_t bytes)
{
    const std::uint64_t max = impl_->limits.max_total_bytes;
    // Written as a subtraction so that the sum can't overflow. With a limit of 100 and 70 charged,
    // 30 more passes (70 > 70 is false) and 40 more fails (70 > 60).
    if (bytes > max || impl_->charged > max - bytes)
        return too_large();
    impl_->charged += bytes;
    return {};
}

AppError Reader::too_large() const
{
    return box_formatted_error(
        fmt::format("archive unpacks to more than {} MiB", impl_->limits.max_total_bytes >> 20));
}

AppError Reader::error() const
{
    archive* a = impl_->a;
    const char* text = a ? archive_error_string(a) : nullptr;
    std::string reason = text ? utf8_lossy(text) : "unknown archive error";
    if (impl_->format == Format::Zip)
        return box_zip_error(std::move(reason));
    // libarchive's own error codes can be negative; those become 0, so that only a real errno is
    // carried.
    const int code = a ? archive_errno(a) : 0;
    return AppError(ErrorLink{ErrorKind::Archive, std::move(reason)})
        .prepend(ErrorLink{ErrorKind::Io, "failed to iterate over archive", code > 0 ? code : 0});
}

std::string name_text(const char* raw)
{
    return utf8_lossy(raw ? raw : "");
}

std::string member_path(archive_entry* entry)
{
    const char* raw = archive_entry_pathname(entry);
    // The raw name may be null when it has no form in the current locale; the UTF-8 form is tried
    // next, and name_text turns a second null into an empty string.
    return name_text(raw ? raw : archive_entry_pathname_utf8(entry));
}

namespace {

Status write_at(int fd, const char* data, std::size_t size, std::int64_t offset)
{
    // pwrite may take only part of the data, so pointer, size and offset move on together. Ranges
    // that are never written stay holes, which is how sparse members keep theirs.
    while (size > 0) {
        const ssize_t n = ::pwrite(fd, data, size, offset);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return box_io_error(errno);
        }
        data += n;
        size -= static_cast<std::size_t>(n);
        offset += n;
    }
    return {};
}

} // namespace

Status copy_member_data(Reader& reader, archive_entry* entry, int out, std::uint64_t max_bytes,
                        std::string_view too_big)
{
    const bool sized = archive_entry_size_is_set(entry) != 0;
    const auto size =
        static_cast<std::uint64_t>(std::max<la_int64_t>(archive_entry_size(entry), 0));
    // A member that declares too much is refused before anything is written.
    if (sized && size > max_bytes)
        return box_formatted_error(std::string(too_big));
    // The declared size was charged with the header; more data is charged as it comes.
    std::uint64_t charged = sized ? size : 0;
    for (;;) {
        const void* block = nullptr;
        std::size_t length = 0;
        la_int64_t offset = 0;
        const int rc = archive_read_data_block(reader.handle(), &block, &length, &offset);
        if (rc == ARCHIVE_EOF)
            break;
        if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN)
            return reader.error();
        // The blocks are checked as well, since the size may be undeclared or smaller than the
        // data. The sign is tested first because a negative offset would turn into a huge unsigned
        // one.
        if (offset < 0 || static_cast<std::uint64_t>(offset) + length > max_bytes)
            return box_formatted_error(std::string(too_big));
        // Only growth past what is already charged costs anything. With 100 declared, a block of
        // 30 at offset 90 ends at 120 and charges 20. Holes count too, as `end` includes the
        // offset.
        if (const std::uint64_t end = static_cast<std::uint64_t>(offset) + length; end > charged) {
            if (Status st = reader.charge(end - charged); !st)
                return st;
            charged = end;
        }
        if (Status st = write_at(out, static_cast<const char*>(block), length, offset); !st)
            return st;
    }
    // Extends the file over a hole at its end, which no block covers, and cuts off data past the
    // declared size. An undeclared size leaves the length the last block gave.
    if (sized && ::ftruncate(out, static_cast<off_t>(size)) != 0)
        return box_io_error(errno);
    return {};
}

} // namespace kavre::archive_io
