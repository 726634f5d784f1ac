// Release archives built to hurt the installer: a huge claimed xz dictionary, members that
// claim or hold more than the budget, too many members, folder chains thousands deep, two
// programs of one name and world-writable modes. Each is written here, byte by byte where the
// archive writer would refuse to make it.
#include "tools/unpack.hpp"

#include "support/installer_fixture.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <lzma.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <iterator>

namespace kavre {
namespace {

namespace fs = std::filesystem;
using test::ArchiveFormat;
using test::ArchiveMember;
using test::file_member;
using test::folder_member;

// A ustar header for a regular file of `size` bytes; no data follows it here.
std::string ustar_header(std::string_view name, std::uint64_t size)
{
    // Starts out all zero, so fields that aren't set below read as empty and each text or number
    // has its end mark.
    std::string h(512, '\0');
    h.replace(0, name.size(), name);
    // Writes a number as octal digits padded with zeros to one less than the field's width; the
    // last byte stays zero. The 3 GiB used below is 30000000000 in octal, exactly the 11 digits
    // that the size field of 12 bytes can hold.
    auto field = [&h](std::size_t at, std::size_t width, std::uint64_t value) {
        char text[24];
        std::snprintf(text, sizeof text, "%0*llo", static_cast<int>(width - 1),
                      static_cast<unsigned long long>(value));
        h.replace(at, width - 1, text);
    };
    // The numbers are offset and width in the ustar layout: mode at 100, user and group at 108 and
    // 116, size at 124, time at 136.
    field(100, 8, 0644);
    field(108, 8, 0);
    field(116, 8, 0);
    field(124, 12, size);
    field(136, 12, 1'700'000'000);
    h[156] = '0';
    // The magic includes its zero byte, so the length is given; a plain literal would stop before
    // it.
    h.replace(257, 6, std::string("ustar\0", 6));
    h.replace(263, 2, "00");
    // The checksum is taken over the whole header with its own field filled with eight spaces, so
    // this has to come after all other fields are set.
    h.replace(148, 8, "        ");
    unsigned sum = 0;
    for (unsigned char c : h)
        sum += c;
    char text[8];
    // Six octal digits and a zero byte replace seven of the eight spaces; the last one stays, as
    // the format has it.
    std::snprintf(text, sizeof text, "%06o", sum);
    h.replace(148, 7, std::string(text, 6) + '\0');
    return h;
}

std::string read_bytes(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_bytes(const fs::path& path, std::string_view bytes)
{
    // The stream is a temporary, so it is flushed and closed at the end of this statement and the
    // file is complete when the function returns.
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Rewrites the LZMA2 dictionary size that the first block header of an .xz file claims (the
// property byte: 40 is 4 GiB) and the header's CRC32, leaving the compressed data as it is.
bool claim_dictionary(const fs::path& xz, std::uint8_t property)
{
    std::string bytes = read_bytes(xz);
    constexpr std::size_t kBlock = 12; // after the stream header
    // Refuses a file too short to hold the start of a block header. False is also the answer for a
    // header with other filters; the file is then left unchanged.
    if (bytes.size() < kBlock + 8)
        return false;
    auto* b = reinterpret_cast<std::uint8_t*>(bytes.data());
    // The first byte stores the header's size in units of four bytes, less one: a value of 2 means
    // (2 + 1) * 4 = 12 bytes.
    const std::size_t header_size = (static_cast<std::size_t>(b[kBlock]) + 1) * 4;
    const std::uint8_t flags = b[kBlock + 1];
    std::size_t at = kBlock + 2;
    // Steps over a number of variable length: each byte carries seven bits, and a set top bit
    // means that another byte follows. The loop ends just behind the last one.
    auto skip_varint = [&] {
        while (b[at++] & 0x80) {
        }
    };
    // These two flags say that the compressed and the uncompressed size are present. They lie
    // before the filter, so each one that is there has to be skipped to find it.
    if (flags & 0x40)
        skip_varint();
    if (flags & 0x80)
        skip_varint();
    // The low two flag bits hold the number of filters less one, 0x21 is the LZMA2 filter and 0x01
    // the size of its properties. Anything else would put the dictionary byte elsewhere.
    if ((flags & 0x03) != 0 || b[at] != 0x21 || b[at + 1] != 0x01) // one filter: LZMA2
        return false;
    b[at + 2] = property;
    // The CRC covers the header without its own last four bytes and has to be renewed: with the
    // old one the decoder would report a damaged header and never get to the dictionary's size.
    const std::uint32_t crc = lzma_crc32(b + kBlock, header_size - 4, 0);
    // The format stores the CRC with its lowest byte first.
    for (int i = 0; i < 4; ++i)
        b[kBlock + header_size - 4 + i] = static_cast<std::uint8_t>(crc >> (8 * i));
    write_bytes(xz, bytes);
    return true;
}

// The two programs of an ordinary archive, which unpack_ffmpeg_archive accepts; the tests add to
// them what should be refused.
std::vector<ArchiveMember> programs()
{
    return {file_member("t/bin/ffmpeg", "mpeg"), file_member("t/bin/ffprobe", "probe")};
}

class HostileArchive : public ::testing::Test {
protected:
    test::TempDir dir_;
    fs::path out_ = dir_ / "staging" / "out";
};

TEST_F(HostileArchive, AHugeClaimedXzDictionaryFailsWithinTheMemoryLimit)
{
    const fs::path archive = dir_ / "ffmpeg.tar.xz";
    // A 4 MiB claim stays within the limit: the rewrite itself keeps the archive readable.
    ASSERT_TRUE(test::write_archive(archive, ArchiveFormat::TarXz, programs()));
    // Property 20 means 2 << 21 bytes, which is 4 MiB.
    ASSERT_TRUE(claim_dictionary(archive, 20));
    Status fine = unpack_ffmpeg_archive(archive, out_);
    ASSERT_TRUE(fine.ok()) << fine.error().full_text();

    ASSERT_TRUE(claim_dictionary(archive, 40)); // 4 GiB
    Status st = unpack_ffmpeg_archive(archive, out_);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().full_text(), "failed to iterate over archive: the xz data needs more "
                                      "than 256 MiB of memory to unpack");
    // The first unpack had filled this folder, so a failed one doesn't leave an earlier result
    // behind either.
    EXPECT_FALSE(fs::exists(out_));
}

TEST_F(HostileArchive, AMemberClaimingMoreThanTheBudgetIsRefusedAtItsHeader)
{
    // The data never comes: the claim alone ends the unpack, before anything is decoded or
    // written, whether the member would be written (the runtime) or skipped (ffmpeg's extras).
    const std::string claim = ustar_header("python/huge", 3ull << 30);
    const std::string expected = "archive unpacks to more than 2048 MiB";
    ASSERT_TRUE(test::write_compressed(dir_ / "python.tar.gz", ArchiveFormat::TarGz, claim));
    Status tree = unpack_tar_gz(dir_ / "python.tar.gz", out_);
    ASSERT_FALSE(tree.ok());
    EXPECT_EQ(tree.error().full_text(), expected);
    EXPECT_FALSE(fs::exists(out_));

    // The name is neither of the two programs, so this member would be passed over without being
    // written; its claim counts all the same.
    const std::string skipped = ustar_header("t/doc/huge", 3ull << 30);
    ASSERT_TRUE(test::write_compressed(dir_ / "ffmpeg.tar.xz", ArchiveFormat::TarXz, skipped));
    Status programs_only = unpack_ffmpeg_archive(dir_ / "ffmpeg.tar.xz", out_);
    ASSERT_FALSE(programs_only.ok());
    EXPECT_EQ(programs_only.error().full_text(), expected);
}

TEST_F(HostileArchive, TheBudgetCountsEveryMemberWrittenOrSkipped)
{
    // 1 MiB of data, 100,000 members and 256 MiB of memory: only the first of the limits can be
    // reached here.
    const UnpackLimits small{1 << 20, 100'000, 256ull << 20};
    std::vector<ArchiveMember> members = programs();
    for (int i = 0; i < 3; ++i) {
        members.push_back(file_member("t/doc/part" + std::to_string(i), ""));
        // 400 KiB each: two parts make 800 KiB and fit, the third brings the sum to 1200 KiB, over
        // the 1024 allowed. No single member is too large by itself.
        members.back().filler_bytes = 400 << 10;
    }
    const std::string expected = "archive unpacks to more than 1 MiB";
    for (ArchiveFormat format : {ArchiveFormat::TarXz, ArchiveFormat::Zip}) {
        SCOPED_TRACE(static_cast<int>(format));
        const fs::path archive =
            dir_ / (format == ArchiveFormat::Zip ? "ffmpeg.zip" : "ffmpeg.tar.xz");
        ASSERT_TRUE(test::write_archive(archive, format, members));
        Status st = unpack_ffmpeg_archive(archive, out_, kMaxFfmpegMemberBytes, small);
        ASSERT_FALSE(st.ok());
        EXPECT_EQ(st.error().full_text(), expected);
        EXPECT_FALSE(fs::exists(out_));
        // The same archive passes with the default limits, so the failure above comes from the
        // budget and not from the archive. It also fills out_, which the next failing unpack has
        // to clear.
        EXPECT_TRUE(unpack_ffmpeg_archive(archive, out_).ok()); // fine within the default
    }
    ASSERT_TRUE(test::write_archive(dir_ / "python.tar.gz", ArchiveFormat::TarGz, members));
    Status tree = unpack_tar_gz(dir_ / "python.tar.gz", out_, small);
    ASSERT_FALSE(tree.ok());
    EXPECT_EQ(tree.error().full_text(), expected);
    EXPECT_FALSE(fs::exists(out_));
}

TEST_F(HostileArchive, TooManyMembersAreRefusedInEveryFormat)
{
    // The data and memory limits are the usual ones, so the limit of 50 members is the one that
    // strikes.
    const UnpackLimits few{2ull << 30, 50, 256ull << 20};
    std::vector<ArchiveMember> members = programs();
    // With the two programs this makes 51 members, one more than allowed.
    for (int i = 0; i < 49; ++i)
        members.push_back(file_member("t/doc/" + std::to_string(i), "x"));
    for (ArchiveFormat format : {ArchiveFormat::TarGz, ArchiveFormat::TarXz, ArchiveFormat::Zip}) {
        SCOPED_TRACE(static_cast<int>(format));
        const fs::path archive = dir_ / (format == ArchiveFormat::Zip     ? "a.zip"
                                         : format == ArchiveFormat::TarXz ? "a.tar.xz"
                                                                          : "a.tar.gz");
        ASSERT_TRUE(test::write_archive(archive, format, members));
        // Each unpacker has its own formats: tar.gz goes to the runtime's, tar.xz and zip to the
        // one for ffmpeg.
        Status st = format == ArchiveFormat::TarGz
                        ? unpack_tar_gz(archive, out_, few)
                        : unpack_ffmpeg_archive(archive, out_, kMaxFfmpegMemberBytes, few);
        ASSERT_FALSE(st.ok());
        EXPECT_EQ(st.error().full_text(), "archive has more than 50 members");
        EXPECT_FALSE(fs::exists(out_));
    }
}

TEST_F(HostileArchive, PathsDeeperThan256FoldersAreRefused)
{
    // Builds "d/d/.../f" with the given number of folders above the file.
    auto chain = [](std::size_t folders) {
        std::string path;
        for (std::size_t i = 0; i < folders; ++i)
            path += "d/";
        return path + "f";
    };
    ASSERT_TRUE(test::write_archive(dir_ / "ok.tar.gz", ArchiveFormat::TarGz,
                                    {file_member(chain(255), "deep")}));
    Status ok = unpack_tar_gz(dir_ / "ok.tar.gz", out_);
    ASSERT_TRUE(ok.ok()) << ok.error().full_text();

    // A harmless member comes first, so something may already be written when the deep one is
    // refused. The target folder must be gone afterwards all the same.
    ASSERT_TRUE(test::write_archive(dir_ / "deep.tar.gz", ArchiveFormat::TarGz,
                                    {file_member("python/ok", "x"), file_member(chain(2000), "")}));
    Status deep = unpack_tar_gz(dir_ / "deep.tar.gz", dir_ / "deep");
    ASSERT_FALSE(deep.ok());
    // The message starts with the member's path, about 4000 characters here, so just its end is
    // compared and a failure prints the first 200.
    EXPECT_TRUE(deep.error().full_text().ends_with("lies deeper than 256 folders"))
        << deep.error().full_text().substr(0, 200);
    EXPECT_FALSE(fs::exists(dir_ / "deep"));
}

TEST_F(HostileArchive, TwoProgramsOfOneNameAreRefused)
{
    for (ArchiveFormat format : {ArchiveFormat::TarXz, ArchiveFormat::Zip}) {
        SCOPED_TRACE(static_cast<int>(format));
        const fs::path archive =
            dir_ / (format == ArchiveFormat::Zip ? "ffmpeg.zip" : "ffmpeg.tar.xz");
        // The programs are written flat by their last name, so a/bin/ffmpeg and b/bin/ffmpeg would
        // land on one file. The unpack has to fail instead of letting either one win.
        ASSERT_TRUE(test::write_archive(
            archive, format,
            {file_member("a/bin/ffmpeg", "one"), file_member("b/bin/ffmpeg", "two")}));
        Status st = unpack_ffmpeg_archive(archive, out_);
        ASSERT_FALSE(st.ok());
        EXPECT_EQ(st.error().full_text(), "ffmpeg archive has more than one ffmpeg");
        EXPECT_FALSE(fs::exists(out_));
    }
}

unsigned mode_of(const fs::path& p)
{
    // lstat gives the mode of the entry itself, not of a link's target. The mask 07777 keeps the
    // setuid, setgid and sticky bits too, so one of those would show in the comparison.
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

TEST_F(HostileArchive, ModesAreAtMost0755AndFollowTheUmask)
{
    // A umask of 027 takes write from the group and everything from others, so the expected modes
    // differ from the plain limit of 0755. It applies to the whole process.
    const mode_t old = ::umask(027);
    ASSERT_TRUE(
        test::write_archive(dir_ / "python.tar.gz", ArchiveFormat::TarGz,
                            {folder_member("python/", 0777), file_member("python/tool", "x", 0777),
                             file_member("python/data", "x", 0666)}));
    Status tree = unpack_tar_gz(dir_ / "python.tar.gz", out_);
    ASSERT_TRUE(test::write_archive(dir_ / "ffmpeg.zip", ArchiveFormat::Zip, programs()));
    Status flat = unpack_ffmpeg_archive(dir_ / "ffmpeg.zip", dir_ / "ffmpeg");
    ::umask(old);
    ASSERT_TRUE(tree.ok()) << tree.error().full_text();
    ASSERT_TRUE(flat.ok()) << flat.error().full_text();
    // 0777 is first cut to 0755, then the umask makes it 0750.
    EXPECT_EQ(mode_of(out_ / "python"), 0750u);
    EXPECT_EQ(mode_of(out_ / "python" / "tool"), 0750u);
    // 0666 cut by 0755 is 0644, and the umask leaves 0640: a data file doesn't become executable.
    EXPECT_EQ(mode_of(out_ / "python" / "data"), 0640u);
    // The programs come out executable under the same umask, here from a zip.
    EXPECT_EQ(mode_of(dir_ / "ffmpeg" / "ffmpeg"), 0750u);
}

} // namespace
} // namespace kavre
