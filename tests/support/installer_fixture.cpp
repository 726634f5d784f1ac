/*
 * Builds a local tree of release files for the installer's tests. Member descriptions are turned
 * into real tar or zip archives through libarchive, and a shell script takes the place of the
 * packaged Python interpreter. ReleaseTree maps each download address to a path under its root,
 * writes the archives and the yt-dlp program there, and only then writes the checksum listings,
 * because these hash the finished files. The archive writers add a gtest failure and return false
 * at the first error. A test that changes a file afterwards has to renew its listing line.
 */
#include "support/installer_fixture.hpp"

#include "app/process.hpp"
#include "support/temp_dir.hpp"
#include "tools/installer.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <memory>

namespace kavre::test {

namespace fs = std::filesystem;

ArchiveMember file_member(std::string path, std::string data, unsigned mode)
{
    ArchiveMember m;
    m.path = std::move(path);
    m.data = std::move(data);
    m.mode = mode;
    return m;
}

ArchiveMember folder_member(std::string path, unsigned mode)
{
    ArchiveMember m;
    m.kind = ArchiveMember::Kind::Folder;
    m.path = std::move(path);
    m.mode = mode;
    return m;
}

ArchiveMember symlink_member(std::string path, std::string target)
{
    ArchiveMember m;
    m.kind = ArchiveMember::Kind::Symlink;
    m.path = std::move(path);
    m.target = std::move(target);
    m.mode = 0777;
    return m;
}

// The mode is left at ArchiveMember's default, unlike in the other makers.
ArchiveMember hard_link_member(std::string path, std::string target)
{
    ArchiveMember m;
    m.kind = ArchiveMember::Kind::HardLink;
    m.path = std::move(path);
    m.target = std::move(target);
    return m;
}

ArchiveMember copy_member(std::string path, const fs::path& from, unsigned mode)
{
    return file_member(std::move(path), read_text(from), mode);
}

namespace {

// archive_write_free also closes an archive that is still open, but its result is dropped here.
// The writers therefore call archive_write_close themselves, so that an error in the last flush is
// seen; this deleter covers the early returns.
struct WriterDeleter {
    void operator()(archive* a) const { archive_write_free(a); }
};
struct EntryDeleter {
    void operator()(archive_entry* e) const { archive_entry_free(e); }
};

// ARCHIVE_WARN counts as success, since libarchive uses it for an operation that went through with
// a remark. Any other code is recorded as a non-fatal failure, and the false result lets the
// caller unwind. The error string may be null, hence the "?".
bool check(archive* a, int rc, std::string_view what)
{
    if (rc == ARCHIVE_OK || rc == ARCHIVE_WARN)
        return true;
    ADD_FAILURE() << what << ": " << (archive_error_string(a) ? archive_error_string(a) : "?");
    return false;
}

// One call may take only part of the bytes, so the accepted prefix is cut off and the rest offered
// again. A count of 0 is treated as an error too, or the loop would never end. Empty input
// succeeds without a call.
bool write_data(archive* a, std::string_view bytes)
{
    while (!bytes.empty()) {
        const la_ssize_t n = archive_write_data(a, bytes.data(), bytes.size());
        if (n <= 0)
            return check(a, ARCHIVE_FATAL, "archive_write_data");
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Writes numbered text lines from one 64 KiB block, repeated as needed, so a large member never
// has to sit in memory. For 150000 bytes the pieces are 65536, 65536 and 18928.
bool write_filler(archive* a, std::uint64_t bytes)
{
    std::string block;
    for (int i = 0; block.size() < 64 * 1024; ++i)
        block += "filler line " + std::to_string(i) + "\n";
    // The loop above stops at or just past 64 KiB; this cuts the last line to fit the block
    // exactly.
    block.resize(64 * 1024);
    while (bytes > 0) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(bytes, block.size()));
        if (!write_data(a, std::string_view(block).substr(0, n)))
            return false;
        bytes -= n;
    }
    return true;
}

bool add_member(archive* a, const ArchiveMember& m)
{
    using Kind = ArchiveMember::Kind;
    std::unique_ptr<archive_entry, EntryDeleter> entry(archive_entry_new());
    archive_entry* e = entry.get();
    archive_entry_set_pathname(e, m.path.c_str());
    archive_entry_set_perm(e, m.mode);
    // A fixed time keeps the clock out of the entries.
    archive_entry_set_mtime(e, 1'700'000'000, 0);
    switch (m.kind) {
    case Kind::File:
        archive_entry_set_filetype(e, AE_IFREG);
        // The header goes out before the data, so the size must already count both parts written
        // below: the literal data and then the filler.
        archive_entry_set_size(e, static_cast<la_int64_t>(m.data.size() + m.filler_bytes));
        break;
    case Kind::Folder:
        archive_entry_set_filetype(e, AE_IFDIR);
        break;
    case Kind::Symlink:
        archive_entry_set_filetype(e, AE_IFLNK);
        archive_entry_set_symlink(e, m.target.c_str());
        break;
    case Kind::HardLink:
        // A hard link is a regular-file entry with a link target. It gets no size and no data
        // here, because its content is that of the member it names.
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_hardlink(e, m.target.c_str());
        break;
    case Kind::CharDevice:
        archive_entry_set_filetype(e, AE_IFCHR);
        archive_entry_set_rdev(e, makedev(1, 3)); // /dev/null's numbers
        break;
    case Kind::Fifo:
        archive_entry_set_filetype(e, AE_IFIFO);
        break;
    }
    if (!check(a, archive_write_header(a, e), "archive_write_header " + m.path))
        return false;
    // Only regular files carry data. The data comes before the filler, and a failure in the first
    // skips the second.
    if (m.kind == Kind::File && !(write_data(a, m.data) && write_filler(a, m.filler_bytes)))
        return false;
    return check(a, archive_write_finish_entry(a), "archive_write_finish_entry");
}

} // namespace

bool write_archive(const fs::path& out, ArchiveFormat format,
                   const std::vector<ArchiveMember>& members)
{
    std::unique_ptr<archive, WriterDeleter> writer(archive_write_new());
    archive* a = writer.get();
    switch (format) {
    case ArchiveFormat::TarGz:
        // Both tar formats use their compressor's lowest level here, trading archive size for
        // speed.
        archive_write_set_format_pax_restricted(a);
        archive_write_add_filter_gzip(a);
        archive_write_set_filter_option(a, "gzip", "compression-level", "1");
        break;
    case ArchiveFormat::TarXz:
        archive_write_set_format_pax_restricted(a);
        archive_write_add_filter_xz(a);
        archive_write_set_filter_option(a, "xz", "compression-level", "0");
        break;
    case ArchiveFormat::Zip:
        archive_write_set_format_zip(a);
        break;
    }
    if (!check(a, archive_write_open_filename(a, out.c_str()), "archive_write_open_filename"))
        return false;
    // Members are written in the order given, which lets a test place a link before or after the
    // member it refers to.
    for (const auto& m : members)
        if (!add_member(a, m))
            return false;
    // Closing writes the end of the archive and flushes the compressor, so the file is complete
    // only after this succeeds.
    return check(a, archive_write_close(a), "archive_write_close");
}

// Compresses the bytes with no archive around them, which yields a valid gzip or xz stream whose
// content need not be a tar. Every format other than TarXz gets gzip, Zip included.
bool write_compressed(const fs::path& out, ArchiveFormat format, std::string_view bytes)
{
    std::unique_ptr<archive, WriterDeleter> writer(archive_write_new());
    archive* a = writer.get();
    archive_write_set_format_raw(a);
    if (format == ArchiveFormat::TarXz)
        archive_write_add_filter_xz(a);
    else
        archive_write_add_filter_gzip(a);
    if (!check(a, archive_write_open_filename(a, out.c_str()), "archive_write_open_filename"))
        return false;
    std::unique_ptr<archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(),
                                                                        &archive_entry_free);
    archive_entry_set_pathname(entry.get(), "raw");
    // The raw format takes a single entry, which must be a regular file; the name is not stored in
    // the output.
    archive_entry_set_filetype(entry.get(), AE_IFREG);
    if (!check(a, archive_write_header(a, entry.get()), "archive_write_header"))
        return false;
    // Unlike write_data, this expects one call to take everything and reports a short count as a
    // failure.
    if (archive_write_data(a, bytes.data(), bytes.size()) != static_cast<la_ssize_t>(bytes.size()))
        return check(a, ARCHIVE_FATAL, "archive_write_data");
    return check(a, archive_write_close(a), "archive_write_close");
}

// Runs the system's sha256sum and keeps the text before the first space, which is the hash. A
// failed run is recorded as a test failure and gives an empty string.
std::string sha256sum(const fs::path& file)
{
    Result<Output> run = run_output_blocking(Command("sha256sum", {file.string()}));
    if (!run || !run->status.success()) {
        ADD_FAILURE() << "sha256sum " << file << " failed";
        return {};
    }
    return run->out.substr(0, run->out.find(' '));
}

// Two spaces between hash and name are sha256sum's own layout for text mode.
std::string listing_line(std::string_view hash, std::string_view name)
{
    return std::string(hash) + "  " + std::string(name) + "\n";
}

// The script finds its runtime folder as the parent of its own bin folder, logs each call to
// calls.log there, and picks its role from the first two arguments. "-I -m" plays pip: it writes a
// streamlink module with version 8.6.3, or 9.0.0 when an argument is exactly "streamlink". "-I -c"
// prints that version with a CRLF ending, and fails while no module is installed. A test forces
// either failure by creating pip-fails, whose text goes to standard error, or import-fails in the
// runtime folder.
std::string fake_python_script()
{
    return R"sh(#!/bin/sh
# Stands in for the private runtime's interpreter in the installer's tests.
here=$(cd "$(dirname "$0")/.." && pwd)
printf '%s\n' "$*" >> "$here/calls.log"
site="$here/lib/python3.13/site-packages"
case "$1 $2" in
"-I -m")
    if [ -f "$here/pip-fails" ]; then cat "$here/pip-fails" >&2; exit 1; fi
    version=8.6.3
    for a in "$@"; do if [ "$a" = streamlink ]; then version=9.0.0; fi; done
    mkdir -p "$site/streamlink"
    printf '__version__ = "%s"\n' "$version" > "$site/streamlink/__init__.py"
    echo "Successfully installed streamlink-$version"
    ;;
"-I -c")
    if [ -f "$here/import-fails" ] || [ ! -f "$site/streamlink/__init__.py" ]; then
        echo "ModuleNotFoundError: No module named 'streamlink'" >&2
        exit 1
    fi
    printf '%s\r\n' "$(sed -n 's/^__version__ = "\(.*\)"$/\1/p' "$site/streamlink/__init__.py")"
    ;;
*)
    echo "unexpected arguments: $*" >&2
    exit 2
    ;;
esac
)sh";
}

namespace {

// The part of an address after its host.
std::string url_path(std::string_view url)
{
    const std::size_t scheme = url.find("://");
    // The search starts after the scheme's own slashes: with a five-letter scheme the mark is at 5
    // and the search begins at 8. The result has no leading slash, because joining an absolute
    // path to the root would discard the root.
    const std::size_t path = url.find('/', scheme == std::string_view::npos ? 0 : scheme + 3);
    return path == std::string_view::npos ? std::string() : std::string(url.substr(path + 1));
}

} // namespace

ReleaseTree::ReleaseTree(fs::path root) : root_(std::move(root))
{
    const std::string top = "ffmpeg-n9.0-latest-linux64-lgpl-9.0/";
    fs::create_directories(python_archive().parent_path());
    fs::create_directories(ffmpeg_archive().parent_path());
    fs::create_directories(ytdlp_program().parent_path());
    // The && skips the second archive when the first fails. ffmpeg and ffprobe are copies of the
    // installed programs, so both must exist under /usr/bin.
    ok_ = write_archive(python_archive(), ArchiveFormat::TarGz,
                        {
                            folder_member("python/"),
                            file_member("python/bin/python3.13", fake_python_script(), 0755),
                            symlink_member("python/bin/python3", "python3.13"),
                            file_member("python/lib/python3.13/encodings/__init__.py", "", 0644),
                            folder_member("python/lib/python3.13/site-packages/"),
                            file_member("python/share/doc.txt", "the runtime's notes"),
                        }) &&
          write_archive(ffmpeg_archive(), ArchiveFormat::TarXz,
                        {
                            folder_member(top),
                            copy_member(top + "bin/ffmpeg", "/usr/bin/ffmpeg"),
                            copy_member(top + "bin/ffprobe", "/usr/bin/ffprobe"),
                            file_member(top + "LICENSE.txt", "LGPL 2.1"),
                        });
    // No listings are written without both archives, since there would be nothing to hash.
    if (!ok_)
        return;
    std::error_code ec;
    fs::copy_file("/usr/bin/yt-dlp", ytdlp_program(), fs::copy_options::overwrite_existing, ec);
    ok_ = !ec;
    EXPECT_FALSE(ec) << "Debian's yt-dlp: " << ec.message();
    relist_all();
}

fs::path ReleaseTree::file_of(std::string_view url) const
{
    return root_ / url_path(url);
}

fs::path ReleaseTree::python_archive() const
{
    return file_of(python_download_url(kPythonTarget));
}

fs::path ReleaseTree::ffmpeg_archive() const
{
    return file_of(ffmpeg_download_url());
}

fs::path ReleaseTree::ytdlp_program() const
{
    return file_of(ytdlp_download_url());
}

fs::path ReleaseTree::python_listing() const
{
    return file_of(python_checksums_url());
}

fs::path ReleaseTree::ffmpeg_listing() const
{
    return file_of(ffmpeg_checksums_url());
}

fs::path ReleaseTree::ytdlp_listing() const
{
    return file_of(ytdlp_checksums_url());
}

void ReleaseTree::relist_all()
{
    // Lines for other files surround or precede the real one, so a reader has to choose by name
    // and not by position. The placeholder is 64 characters, the length of a SHA-256 in hex.
    const std::string other(64, '0');
    write_text(python_listing(),
               listing_line(other, python_archive_name("aarch64-apple-darwin")) +
                   listing_line(sha256sum(python_archive()), python_archive_name(kPythonTarget)) +
                   listing_line(other, python_archive_name("x86_64-pc-windows-msvc")));
    write_text(ffmpeg_listing(),
               listing_line(other, "ffmpeg-n9.0-latest-win64-lgpl-9.0.zip") +
                   listing_line(sha256sum(ffmpeg_archive()), ffmpeg_asset_name()));
    write_text(ytdlp_listing(), listing_line(other, "yt-dlp.exe") +
                                    listing_line(sha256sum(ytdlp_program()), kYtdlpAsset) +
                                    listing_line(other, "yt-dlp_macos"));
}

// Replaces the lines for one name: those ending with it are dropped and the rest kept in order,
// then the new line goes last. An empty hash adds nothing, which leaves the name unlisted.
void ReleaseTree::list(const fs::path& listing, std::string_view name, std::string_view hash)
{
    std::string text;
    const std::string before = read_text(listing);
    std::string_view old = before;
    while (!old.empty()) {
        const std::size_t end = old.find('\n');
        const std::string_view line = old.substr(0, end + 1);
        old.remove_prefix(line.size());
        if (!line.ends_with(std::string(name) + "\n"))
            text += line;
    }
    if (!hash.empty())
        text += listing_line(hash, name);
    write_text(listing, text);
}

} // namespace kavre::test
