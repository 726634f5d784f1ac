/*
 * Builds small archives on disk, unpacks them and checks the resulting tree, contents, modes and
 * error texts. Two fixtures each own a temporary folder and an unpack helper that writes the
 * archive and then hands it to the function under test, so a test states little more than its
 * members and what should come out. One covers a Python runtime in a tar.gz, where links, modes
 * and paths that climb out matter; the other covers ffmpeg in an xz tar or a zip, where two
 * programs are picked out by path. Some tests also run what was unpacked, and one needs ffmpeg and
 * ffprobe in /usr/bin.
 */
#include "tools/unpack.hpp"

#include "app/process.hpp"
#include "support/installer_fixture.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>

namespace kavre {
namespace {

namespace fs = std::filesystem;
using test::ArchiveFormat;
using test::ArchiveMember;
using test::file_member;
using test::folder_member;
using test::hard_link_member;
using test::symlink_member;

// lstat looks at the entry itself, so a link gives its own mode and not its target's. The mask
// keeps setuid, setgid and sticky beside the nine rwx bits, so comparing with 0755 also proves
// those three are off. When lstat fails the test is marked failed, but the function goes on and
// returns 0 from the zeroed struct.
unsigned mode_of(const fs::path& p)
{
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

// Every path below `root`, relative, sorted.
std::vector<std::string> tree(const fs::path& root)
{
    std::vector<std::string> out;
    // Folders are listed as well as files, and links to folders are listed but not entered. A
    // missing root throws.
    for (auto it = fs::recursive_directory_iterator(root); it != fs::end(it); ++it)
        out.push_back(fs::relative(it->path(), root).string());
    // Directory order is unspecified; sorting lets callers compare with a fixed list.
    std::sort(out.begin(), out.end());
    return out;
}

class UnpackTarGz : public ::testing::Test {
protected:
    // Writes the members as a tar.gz and unpacks it into dir/"out".
    Status unpack(const std::vector<ArchiveMember>& members)
    {
        // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and this
        // method returns a Status. A failed write is therefore recorded and the unpack still runs.
        EXPECT_TRUE(test::write_archive(archive_, ArchiveFormat::TarGz, members));
        return unpack_tar_gz(archive_, out_);
    }

    // Must stay the first member: the two paths below are built from it, and members are
    // initialised in declaration order. The fixture creates neither "staging" nor "py", so the
    // unpack has to make both.
    test::TempDir dir_;
    fs::path archive_ = dir_ / "python.tar.gz";
    fs::path out_ = dir_ / "staging" / "py";
};

TEST_F(UnpackTarGz, UnpacksARuntimeWithItsLinksModesAndTimes)
{
    // The symlink targets are relative to the link's own folder, while the hard link names its
    // target by its path in the archive. The 0555 folder comes before a file inside it, so
    // applying that mode literally at once would keep an ordinary user from writing the file.
    Status st = unpack({
        folder_member("python/", 0755),
        file_member("python/bin/python3.13", "#!/bin/sh\necho runtime\n", 0755),
        symlink_member("python/bin/python3", "python3.13"),
        folder_member("python/lib/python3.13/", 0555),
        file_member("python/lib/python3.13/encodings/__init__.py", "# codecs\n", 0644),
        symlink_member("python/lib/libpython3.so", "../bin/python3"),
        file_member("python/bin/setuid-tool", "x", 04755),
        hard_link_member("python/bin/python3-copy", "python/bin/python3.13"),
    });
    ASSERT_TRUE(st.ok()) << st.error().full_text();
    const fs::path py = out_ / "python";
    EXPECT_EQ(fs::read_symlink(py / "bin" / "python3"), "python3.13");
    EXPECT_EQ(test::read_text(py / "bin" / "python3"), "#!/bin/sh\necho runtime\n");
    // Reading follows two links: lib/libpython3.so leads to bin/python3, which leads to python3.13
    // beside it.
    EXPECT_EQ(test::read_text(py / "lib" / "libpython3.so"), "#!/bin/sh\necho runtime\n");
    EXPECT_EQ(test::read_text(py / "lib" / "python3.13" / "encodings" / "__init__.py"),
              "# codecs\n");
    EXPECT_EQ(mode_of(py / "bin" / "python3.13"), 0755u);
    EXPECT_EQ(mode_of(py / "bin" / "setuid-tool"), 0755u); // setuid dropped
    // 0555 | 0700 = 0755.
    EXPECT_EQ(mode_of(py / "lib" / "python3.13"), 0755u);  // the owner keeps rwx
    // Two names for one inode: the copy is a real hard link and not a second file.
    EXPECT_EQ(fs::hard_link_count(py / "bin" / "python3.13"), 2u);
    struct stat st_file {};
    ASSERT_EQ(::stat((py / "bin" / "python3.13").c_str(), &st_file), 0);
    // A fixed time in the past, so a file stamped with the moment of unpacking would not match.
    EXPECT_EQ(st_file.st_mtime, 1'700'000'000);

    // Started through the symlink, so the link, the execute bits and the script's content all have
    // to be right.
    Result<Output> run = run_output_blocking(Command(py / "bin" / "python3"));
    ASSERT_TRUE(run.ok());
    EXPECT_EQ(run->out, "runtime\n");
}

TEST_F(UnpackTarGz, SkipsDotDotMembersAndKeepsAbsoluteOnesInside)
{
    // A member with ".." in its path is dropped without failing the unpack, even when it starts
    // inside, as python/../../escaped2 does. "/abs/file" loses its leading slash and "./python/ok"
    // its dot, and both land below out_.
    Status st = unpack({
        file_member("../escaped", "no"),
        file_member("python/../../escaped2", "no"),
        file_member("/abs/file", "inside"),
        file_member("./python/ok", "yes"),
    });
    ASSERT_TRUE(st.ok()) << st.error().full_text();
    EXPECT_EQ(tree(out_), (std::vector<std::string>{"abs", "abs/file", "python", "python/ok"}));
    EXPECT_FALSE(fs::exists(dir_ / "staging" / "escaped"));
    EXPECT_FALSE(fs::exists(dir_ / "escaped2"));
}

TEST_F(UnpackTarGz, RefusesLinksThatLeadOutside)
{
    struct Case {
        std::string name;
        std::vector<ArchiveMember> members;
    };
    // From out_/python, three steps up reach dir_, so the first link means dir_/outside. In the
    // third case "a/.." looks like out_ itself when read as text, but a is a link to ".", so
    // following it gives the parent of out_. In the last case "../x" is harmless at python/s,
    // where it means out_/x; the same link under the name h, one level higher, would mean
    // staging/x.
    const Case cases[] = {
        {"climbs out", {symlink_member("python/up", "../../../outside")}},
        {"absolute", {symlink_member("python/passwd", "/etc/passwd")}},
        {"through another link", {symlink_member("a", "."), symlink_member("b", "a/..")}},
        {"hard link out", {hard_link_member("python/h", "../../outside")}},
        {"hard link to a link",
         {symlink_member("python/s", "../x"), hard_link_member("h", "python/s")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Links left by one case would otherwise still be in place for the next.
        fs::remove_all(out_);
        Status st = unpack(c.members);
        ASSERT_FALSE(st.ok());
        // Comparing the ending lets one check serve every case, whatever the text puts in front.
        EXPECT_TRUE(st.error().full_text().ends_with("leads outside the destination"))
            << st.error().full_text();
    }
}

TEST_F(UnpackTarGz, NeverWritesThroughALinkThatLeadsOutside)
{
    // A link planted in the destination before the unpack: a member below it must not follow it.
    const fs::path outside = dir_ / "outside";
    fs::create_directories(outside);
    fs::create_directories(out_);
    // As text, python/bin/python3 stays below out_; on disk it would now be outside/bin/python3.
    // Checking the member's path alone can't see that.
    fs::create_directory_symlink(outside, out_ / "python");
    Status st = unpack({file_member("python/bin/python3", "evil")});
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().short_text(), "archive member python/bin/python3 leads outside the "
                                       "destination");
    // Empty also means that no "bin" folder was made there before the refusal.
    EXPECT_TRUE(fs::is_empty(outside));
}

TEST_F(UnpackTarGz, SkipsDevicesAndFifos)
{
    ArchiveMember device;
    device.kind = ArchiveMember::Kind::CharDevice;
    device.path = "python/null";
    ArchiveMember fifo;
    fifo.kind = ArchiveMember::Kind::Fifo;
    fifo.path = "python/pipe";
    // The regular file comes last to show that reading goes on after a skipped member.
    Status st = unpack({device, fifo, file_member("python/ok", "yes")});
    ASSERT_TRUE(st.ok()) << st.error().full_text();
    EXPECT_EQ(tree(out_), (std::vector<std::string>{"python", "python/ok"}));
}

TEST_F(UnpackTarGz, ReplacesFilesAndLinksOfTheSameName)
{
    // A later member wins over an earlier one of the same name. When the plain file python/y
    // arrives, y is still a link to x: writing through it would leave "plain now" in x, and the
    // check for "second" would fail.
    Status st = unpack({
        file_member("python/x", "first"),
        symlink_member("python/y", "x"),
        file_member("python/x", "second"),
        file_member("python/y", "plain now"),
    });
    ASSERT_TRUE(st.ok()) << st.error().full_text();
    EXPECT_EQ(test::read_text(out_ / "python" / "x"), "second");
    EXPECT_FALSE(fs::is_symlink(out_ / "python" / "y"));
    EXPECT_EQ(test::read_text(out_ / "python" / "y"), "plain now");
}

TEST_F(UnpackTarGz, ReportsAMissingOrBrokenArchive)
{
    Status missing = unpack_tar_gz(dir_ / "none.tar.gz", out_);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().os_code(), ENOENT);
    EXPECT_FALSE(fs::exists(out_)); // the open fails before the folder is made

    // This file exists, so the open succeeds and the failure comes from reading it, hence the
    // other message.
    test::write_text(archive_, "this is not gzip data at all, just text");
    Status broken = unpack_tar_gz(archive_, out_);
    ASSERT_FALSE(broken.ok());
    EXPECT_TRUE(broken.error().full_text().starts_with("failed to iterate over archive: "))
        << broken.error().full_text();

    // A truncated archive fails while reading, after the first members.
    std::vector<ArchiveMember> big = {file_member("python/a", "a")};
    big.push_back(file_member("python/b", ""));
    // 4 << 20 is 4 MiB, so python/b makes up nearly the whole archive and the cut at half its size
    // falls inside that member.
    big.back().filler_bytes = 4 << 20;
    ASSERT_TRUE(test::write_archive(archive_, ArchiveFormat::TarGz, big));
    fs::resize_file(archive_, fs::file_size(archive_) / 2);
    Status cut = unpack_tar_gz(archive_, out_);
    ASSERT_FALSE(cut.ok());
    EXPECT_NE(cut.error().full_text().find("failed to iterate over archive"), std::string::npos)
        << cut.error().full_text();
}

TEST(FfmpegArchiveMember, KeepsOnlyTheTwoProgramsBelowABinFolder)
{
    struct Case {
        std::string_view member;
        std::optional<std::string_view> name;
    };
    // A folder must come before "/bin/", and the last part of the path then decides, so the "sub"
    // in between does no harm. ".exe" is dropped from the result, which gives both spellings one
    // name. Case matters, and an empty last part matches nothing.
    const Case cases[] = {
        {"ffmpeg-n9.0-latest-linux64-lgpl-9.0/bin/ffmpeg", "ffmpeg"},
        {"ffmpeg-n9.0-latest-linux64-lgpl-9.0/bin/ffprobe", "ffprobe"},
        {"top/bin/ffmpeg.exe", "ffmpeg"},
        {"top/bin/ffprobe.exe", "ffprobe"},
        {"top/bin/sub/ffmpeg", "ffmpeg"},
        {"bin/ffmpeg", std::nullopt}, // no "/" before bin
        {"top/bin/ffplay", std::nullopt},
        {"top/bin/FFmpeg", std::nullopt},
        {"top/bin/", std::nullopt},
        {"top/doc/ffmpeg", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.member);
        EXPECT_EQ(ffmpeg_archive_member(c.member), c.name);
    }
}

class UnpackFfmpeg : public ::testing::Test {
protected:
    Status unpack(ArchiveFormat format, const std::vector<ArchiveMember>& members,
                  std::uint64_t max_member_bytes = kMaxFfmpegMemberBytes)
    {
        // The name has to agree with the format written, because unpack_ffmpeg_archive goes by the
        // suffix to choose its reader.
        const fs::path archive =
            dir_ / (format == ArchiveFormat::Zip ? "ffmpeg.zip" : "ffmpeg.tar.xz");
        EXPECT_TRUE(test::write_archive(archive, format, members));
        return unpack_ffmpeg_archive(archive, out_, max_member_bytes);
    }

    test::TempDir dir_;
    fs::path out_ = dir_ / "staging" / "ffmpeg";
};

TEST_F(UnpackFfmpeg, TakesTheRealProgramsOutOfAnXzTar)
{
    const std::string top = "ffmpeg-n9.0-latest-linux64-lgpl-9.0/";
    Status st = unpack(ArchiveFormat::TarXz,
                       {
                           folder_member(top + "bin/"),
                           test::copy_member(top + "bin/ffmpeg", "/usr/bin/ffmpeg", 0700),
                           test::copy_member(top + "bin/ffprobe", "/usr/bin/ffprobe", 0700),
                           file_member(top + "bin/ffplay", "player"),
                           file_member(top + "LICENSE.txt", "LGPL"),
                       });
    ASSERT_TRUE(st.ok()) << st.error().full_text();
    // The programs land directly in out_, without the "top" and "bin" folders of the archive.
    EXPECT_EQ(tree(out_), (std::vector<std::string>{"ffmpeg", "ffprobe"}));
    // The archive says 0700, so 0755 is set by the unpack and not copied from the member.
    EXPECT_EQ(mode_of(out_ / "ffmpeg"), 0755u);
    EXPECT_EQ(mode_of(out_ / "ffprobe"), 0755u);
    for (const char* program : {"ffmpeg", "ffprobe"}) {
        Result<Output> run = run_output_blocking(Command(out_ / program, {"-version"}));
        ASSERT_TRUE(run.ok());
        EXPECT_TRUE(run->status.success()) << program;
        EXPECT_TRUE(run->out.starts_with(std::string(program) + " version")) << run->out;
    }
}

TEST_F(UnpackFfmpeg, TakesTheProgramsOutOfAZipWithEitherSeparator)
{
    // The first path holds single backslashes and counts as top/bin/ffmpeg.exe. The last member
    // has no folder before "bin", so it is passed over; were it taken, it would be a second
    // ffprobe.
    Status st = unpack(ArchiveFormat::Zip, {
                                               file_member("top\\bin\\ffmpeg.exe", "mpeg"),
                                               file_member("top/bin/ffprobe", "probe"),
                                               file_member("top/bin/ffplay.exe", "play"),
                                               file_member("top/doc/readme.txt", "doc"),
                                               file_member("bin/ffprobe", "not this"),
                                           });
    ASSERT_TRUE(st.ok()) << st.error().full_text();
    EXPECT_EQ(tree(out_), (std::vector<std::string>{"ffmpeg", "ffprobe"}));
    EXPECT_EQ(test::read_text(out_ / "ffmpeg"), "mpeg");
    EXPECT_EQ(test::read_text(out_ / "ffprobe"), "probe");
    EXPECT_EQ(mode_of(out_ / "ffmpeg"), 0755u);
}

TEST_F(UnpackFfmpeg, NeedsExactlyTwoWrittenMembers)
{
    const std::string text = "ffmpeg archive didn't contain ffmpeg and ffprobe";
    Status one = unpack(ArchiveFormat::TarXz, {file_member("t/bin/ffmpeg", "mpeg")});
    ASSERT_FALSE(one.ok());
    EXPECT_EQ(one.error().full_text(), text);
    EXPECT_FALSE(fs::exists(out_)); // nothing half-unpacked stays

    // t/bin/ffmpeg and t/bin/ffmpeg.exe both come down to the name "ffmpeg". Here a repeated name
    // is an error, unlike in the tar.gz unpack, where the later member replaces the earlier.
    Status three = unpack(ArchiveFormat::Zip,
                          {file_member("t/bin/ffmpeg", "a"), file_member("t/bin/ffmpeg.exe", "b"),
                           file_member("t/bin/ffprobe.exe", "c")});
    ASSERT_FALSE(three.ok());
    EXPECT_EQ(three.error().full_text(), "ffmpeg archive has more than one ffmpeg");
}

TEST_F(UnpackFfmpeg, RefusesMembersThatAreNotRegularFiles)
{
    for (ArchiveFormat format : {ArchiveFormat::TarXz, ArchiveFormat::Zip}) {
        SCOPED_TRACE(static_cast<int>(format));
        // The link is chosen by its path and then refused for its kind. Merely skipping it would
        // end in the "didn't contain" error instead.
        Status link = unpack(format, {symlink_member("t/bin/ffmpeg", "/bin/sh"),
                                      file_member("t/bin/ffprobe", "probe")});
        ASSERT_FALSE(link.ok());
        EXPECT_EQ(link.error().full_text(), "ffmpeg archive member t/bin/ffmpeg isn't a regular "
                                            "file");
        // is_symlink is also false for a path that doesn't exist, so this holds whether or not
        // out_ is still there.
        EXPECT_FALSE(fs::is_symlink(out_ / "ffmpeg"));
    }
    // Refused even though its target is a regular file that comes earlier in the same archive.
    Status hard = unpack(ArchiveFormat::TarXz, {file_member("t/bin/ffprobe", "probe"),
                                                hard_link_member("t/bin/ffmpeg", "t/bin/ffprobe")});
    ASSERT_FALSE(hard.ok());
}

TEST_F(UnpackFfmpeg, RefusesAMemberPastTheSizeCap)
{
    std::vector<ArchiveMember> members = {file_member("t/bin/ffmpeg", ""),
                                          file_member("t/bin/ffprobe", "probe")};
    // 3 MiB against the cap of 2 << 20, which is 2 MiB and appears as such in the message. The cap
    // applies to a single member, and ffprobe is far below it.
    members[0].filler_bytes = 3 << 20;
    for (ArchiveFormat format : {ArchiveFormat::TarXz, ArchiveFormat::Zip}) {
        SCOPED_TRACE(static_cast<int>(format));
        Status st = unpack(format, members, 2 << 20);
        ASSERT_FALSE(st.ok());
        EXPECT_EQ(st.error().full_text(),
                  "ffmpeg archive member t/bin/ffmpeg is larger than 2 MiB");
        EXPECT_FALSE(fs::exists(out_));
    }
}

TEST_F(UnpackFfmpeg, ChoosesTheFormatByALowerCaseZipSuffix)
{
    // Written without the fixture's helper, which would name the file ffmpeg.zip. The archive
    // itself is a valid zip, so the failure below comes from its name alone.
    ASSERT_TRUE(
        test::write_archive(dir_ / "ffmpeg.ZIP", ArchiveFormat::Zip,
                            {file_member("t/bin/ffmpeg", "a"), file_member("t/bin/ffprobe", "b")}));
    Status st = unpack_ffmpeg_archive(dir_ / "ffmpeg.ZIP", out_);
    ASSERT_FALSE(st.ok()); // read as an xz tar
    EXPECT_TRUE(st.error().full_text().starts_with("failed to iterate over archive"))
        << st.error().full_text();

    Status missing = unpack_ffmpeg_archive(dir_ / "none.tar.xz", dir_ / "made");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().os_code(), ENOENT);
    EXPECT_FALSE(fs::exists(dir_ / "made")); // made before the archive is opened, then removed
}

} // namespace
} // namespace kavre
