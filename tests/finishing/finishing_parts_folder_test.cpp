// How finishing reaches a recording's parts: the work folder taken only when it is the program's
// own and no link, a part read only when it is a regular file of the program's own user with one
// name, listed only when the record or the program's part naming names it, and read through the
// descriptor that opened it, by the program and by its children.
#include "finishing/finishing_parts_folder.hpp"

#include "app/process.hpp"
#include "library/library_files.hpp"
#include "library/names.hpp"
#include "support/temp_dir.hpp"
#include "tools/ffmpeg_runner.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kavre::finishing {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// A uid that isn't the program's: the tests run as root, and another user is what matters.
constexpr uid_t kOtherUser = 65534;

Part part(std::uint32_t index, std::string file)
{
    Part p;
    p.index = index;
    p.file = std::move(file);
    return p;
}

PartsFolder opened(const fs::path& base)
{
    auto folder = open_parts_folder(base);
    EXPECT_TRUE(folder) << folder.error().full_text();
    return std::move(folder).value();
}

TEST(PartsFolder, IsTakenOnlyWhenItIsAFolderOfTheProgramsOwnUser)
{
    TempDir dir;
    fs::create_directories(dir / "Own.parts");
    fs::create_directories(dir / "Theirs.parts");
    ASSERT_EQ(::chown((dir / "Theirs.parts").c_str(), kOtherUser, kOtherUser), 0);
    fs::create_directory_symlink(dir / "Own.parts", dir / "Linked.parts");
    test::write_text(dir / "File.parts", "x");
    struct Case {
        std::string base;
        int code; // 0: taken
        bool other_users;
    };
    const Case cases[] = {
        {"Own", 0, false},        {"Theirs", EPERM, true},    {"Linked", ELOOP, false},
        {"File", ENOTDIR, false}, {"Missing", ENOENT, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.base);
        auto folder = open_parts_folder(dir / c.base);
        ASSERT_EQ(folder.ok(), c.code == 0);
        if (!folder) {
            EXPECT_EQ(folder.error().os_code(), c.code);
            EXPECT_EQ(is_other_users_folder(folder.error()), c.other_users);
        }
    }
}

// Every kind of thing at a part's name, each opened as a part: only a regular file of the
// program's own user with one name and a byte is read, and a FIFO holds nothing up.
TEST(PartsFolder, OpensAPartOnlyWhenItIsARegularFileOfItsOwnWithOneName)
{
    TempDir dir;
    const fs::path work = dir / "Rec.parts";
    fs::create_directories(work);
    fs::create_directories(dir / "private");
    test::write_text(dir / "private" / "secret.ts", "secret");
    test::write_text(work / "own.ts", "own bytes");
    test::write_text(work / "empty.ts", "");
    fs::create_symlink(dir / "private" / "secret.ts", work / "link.ts");
    fs::create_symlink(dir / "nowhere", work / "dangling.ts");
    test::write_text(work / "theirs.ts", "their bytes");
    ASSERT_EQ(::chown((work / "theirs.ts").c_str(), kOtherUser, kOtherUser), 0);
    ASSERT_EQ(::mkfifo((work / "fifo.ts").c_str(), 0600), 0);
    fs::create_hard_link(dir / "private" / "secret.ts", work / "named-twice.ts");
    fs::create_directories(work / "folder.ts");

    const PartsFolder folder = opened(dir / "Rec");
    struct Case {
        std::string name;
        PartOpening::Kind kind;
        std::string why;
    };
    const Case cases[] = {
        {"own.ts", PartOpening::Opened, ""},
        {"empty.ts", PartOpening::Empty, ""},
        {"missing.ts", PartOpening::Missing, ""},
        {"link.ts", PartOpening::Refused, "it is a link, and a link is never followed"},
        {"dangling.ts", PartOpening::Refused, "it is a link, and a link is never followed"},
        {"theirs.ts", PartOpening::Refused, "it belongs to another user"},
        {"fifo.ts", PartOpening::Refused, "it isn't a regular file"},
        {"named-twice.ts", PartOpening::Refused,
         "it has another name besides this one, so it may be another file"},
        {"folder.ts", PartOpening::Refused, "it is a folder, not a file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const PartOpening opening = open_part(folder, c.name);
        EXPECT_EQ(opening.kind, c.kind);
        EXPECT_EQ(opening.why, c.why);
        EXPECT_EQ(opening.part.has_value(), c.kind == PartOpening::Opened);
    }
    // Nothing refused was changed or removed.
    EXPECT_EQ(test::read_text(dir / "private" / "secret.ts"), "secret");
    EXPECT_TRUE(fs::is_symlink(work / "link.ts"));
    EXPECT_EQ(test::read_text(work / "theirs.ts"), "their bytes");
}

// An opened part is read through its descriptor: what is put at its name, or at the folder's
// name, afterwards is never what the program or its child reads.
TEST(PartsFolder, AnOpenedPartIsReadThroughItsDescriptorWhateverComesToItsName)
{
    TempDir dir;
    const fs::path work = dir / "Rec.parts";
    fs::create_directories(work);
    test::write_text(work / "part001.ts", "recorded");
    const PartsFolder folder = opened(dir / "Rec");
    const PartOpening opening = open_part(folder, "part001.ts");
    ASSERT_EQ(opening.kind, PartOpening::Opened);
    const OpenedPart& part = *opening.part;
    EXPECT_EQ(part.shown, work / "part001.ts");
    EXPECT_EQ(part.bytes, 8u);

    fs::rename(work, dir / "aside");
    fs::create_directories(work);
    test::write_text(work / "part001.ts", "theirs");
    EXPECT_EQ(test::read_text(part.reach), "recorded");
    EXPECT_EQ(test::read_text(folder.reach("part001.ts")), "recorded");

    FfmpegRun run{"/bin/cat", {"file:" + part.reach.string()}};
    ASSERT_TRUE(hand_reach(run).ok());
    EXPECT_EQ(run.in_fd, part.file->get());
    EXPECT_THAT(run.args, ::testing::ElementsAre("file:/proc/self/fd/0"));
}

// A folder or part the program holds as descriptor 3 (or below) is never handed to a child by
// that number, which in the child is its output (kFd3Output): the child reads the part.
TEST(PartsFolder, AFolderHeldAsDescriptorThreeIsReadByTheChildAllTheSame)
{
    TempDir dir;
    const fs::path work = dir / "Rec.parts";
    fs::create_directories(work);
    test::write_text(work / "part001.ts", "recorded");
    // Descriptor 3 is made free for the test and given back after.
    const int saved = ::fcntl(3, F_DUPFD_CLOEXEC, 100);
    ::close(3);
    std::optional<PartsFolder> folder;
    std::optional<PartOpening> opening;
    {
        os::UniqueFd three(::open(work.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        const int number = three.get();
        folder.emplace(std::make_shared<const os::UniqueFd>(std::move(three)), work);
        if (number == 3) // the part comes next at the lowest free number, 3 again
            opening = open_part(*folder, "part001.ts");
        EXPECT_EQ(number, 3);
    }
    if (saved >= 0) {
        ::dup3(saved, 3, O_CLOEXEC);
        ::close(saved);
    }
    ASSERT_TRUE(opening);
    ASSERT_EQ(opening->kind, PartOpening::Opened);
    EXPECT_GT(folder->fd(), 3);
    EXPECT_GT(opening->part->file->get(), 3);

    for (const fs::path& reach : {folder->reach("part001.ts"), opening->part->reach}) {
        SCOPED_TRACE(reach.string());
        FfmpegRun run{"/bin/cat", {reach.string()}};
        ASSERT_TRUE(hand_reach(run).ok());
        auto out = run_output_blocking(ffmpeg_command(std::move(run)), std::chrono::seconds(30));
        ASSERT_TRUE(out);
        EXPECT_EQ(out->out, "recorded") << out->err;
    }
}

TEST(PartsFolder, ListsTheRecordsPartsThenThoseNamedAsPartsAndNothingElse)
{
    TempDir dir;
    const std::string w = "Rec.parts/";
    for (const char* name : {"part001.ts", "part002.ts", "part003.ts", "part100.ts", "part101.ts",
                             "part1000.ts", "part004.ts", "other.ts", "zz999.ts", "PART005.TS",
                             "x.mp4", "part001.ts.clean.mp4", ".ts", "part.ts", "buffer/seg1.ts"})
        test::sparse_file(dir / (w + name), 10);
    test::sparse_file(dir / (w + "part006.ts"), 0); // empty: no part
    fs::create_symlink(dir / (w + "part001.ts"), dir / (w + "part008.ts"));
    fs::create_symlink(dir / (w + "part001.ts"), dir / (w + "part010.ts"));
    // The parts list is out of order and names a missing file.
    const std::vector<Part> parts = {part(3, w + "part003.ts"), part(1, w + "part001.ts"),
                                     part(7, w + "part007.ts"), part(2, w + "part002.ts"),
                                     part(6, w + "part006.ts"), part(8, w + "part008.ts")};

    const PartsListing listing = list_parts(opened(dir / "Rec"), parts);
    std::vector<std::string> names;
    for (const auto& p : listing.parts)
        names.push_back(p.shown.lexically_relative(dir.path()).string());
    EXPECT_THAT(names, ::testing::ElementsAre(w + "part001.ts", w + "part002.ts", w + "part003.ts",
                                              w + "part004.ts", w + "part100.ts", w + "part101.ts",
                                              w + "part1000.ts"));
    EXPECT_EQ(listing.bytes, 70u);
    std::vector<std::string> refused;
    for (const auto& p : listing.refused)
        refused.push_back(p.shown.lexically_relative(dir.path()).string() + ": " + p.why);
    const std::string link = ": it is a link, and a link is never followed";
    EXPECT_THAT(refused, ::testing::ElementsAre(w + "part008.ts" + link, w + "part010.ts" + link));
}

TEST(PartsFolder, AChildIsHandedTheOneDescriptorItsArgumentsReachThrough)
{
    FfmpegRun run{"/usr/bin/ffmpeg",
                  {"-f", "concat", "-i", "file:/proc/self/fd/17/join.txt", "-c", "copy",
                   "file:/proc/self/fd/3"}};
    ASSERT_TRUE(hand_reach(run).ok());
    EXPECT_EQ(run.in_fd, 17);
    EXPECT_THAT(run.args,
                ::testing::ElementsAre("-f", "concat", "-i", "file:/proc/self/fd/0/join.txt", "-c",
                                       "copy", "file:/proc/self/fd/3"));
    EXPECT_EQ(child_reach("/proc/self/fd/17/part001.ts.clean.mp4"),
              fs::path("/proc/self/fd/0/part001.ts.clean.mp4"));
    EXPECT_EQ(child_reach("/r/Rec.parts/part001.ts"), fs::path("/r/Rec.parts/part001.ts"));

    FfmpegRun plain{"/usr/bin/ffprobe", {"file:/r/Rec.parts/part001.ts"}};
    ASSERT_TRUE(hand_reach(plain).ok());
    EXPECT_FALSE(plain.in_fd);

    FfmpegRun two{"/usr/bin/ffmpeg", {"file:/proc/self/fd/17/a", "file:/proc/self/fd/18/b"}};
    EXPECT_FALSE(hand_reach(two).ok());
}

} // namespace
} // namespace kavre::finishing
