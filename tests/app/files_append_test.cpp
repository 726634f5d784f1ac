#include "app/files.hpp"

#include "support/as_user.hpp"
#include "support/temp_dir.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace kavre {
namespace {

namespace fs = std::filesystem;
using test::give_to;
using test::kOrdinaryUser;
using test::kOtherUser;
using test::read_text;
using test::TempDir;
using test::write_text;

// Opens `chat` for appending and appends `mine`: "" when that went, else the error's text.
std::string append_mine(const fs::path& chat)
{
    auto file = open_own_file_for_append(chat);
    if (!file)
        return file.error().full_text();
    if (auto written = write_all(file->fd.get(), "mine\n"); !written)
        return written.error().full_text();
    return "";
}

struct stat stat_of(const fs::path& path)
{
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path << ": " << std::strerror(errno);
    return st;
}

// The save folder of an ordinary user: theirs, under a folder anyone may pass through.
struct UserFolder {
    TempDir dir;
    fs::path rec = dir / "rec";
    fs::path chat = rec / "Show.chat.jsonl";

    explicit UserFolder(uid_t user)
    {
        fs::create_directories(rec);
        give_to(dir.path(), ::geteuid(), 0755);
        give_to(rec, user, 0755);
    }
};

TEST(AppendFileAsAUser, AnotherUsersFileMovesAsideWhetherTheUserMayOpenItOrNot)
{
    if (!test::can_switch_user())
        GTEST_SKIP() << "switching users needs root";
    // A user who isn't root can't open another user's 0644 or 0600 file for writing: it moves
    // aside all the same, keeping its owner and bytes, and the appends go into a new file of the
    // user's own. A 0666 file, which the user may open, goes the same way.
    for (const mode_t mode : {0644u, 0600u, 0666u}) {
        SCOPED_TRACE(fmt::format("their file's mode {:o}", mode));
        UserFolder folder(kOrdinaryUser);
        write_text(folder.chat, "theirs\n");
        give_to(folder.chat, kOtherUser, mode);

        EXPECT_EQ(test::run_as_user(kOrdinaryUser, [&] { return append_mine(folder.chat); }), "");

        const fs::path aside = folder.rec / "Show.chat.jsonl.not-mine";
        EXPECT_EQ(read_text(aside), "theirs\n");
        EXPECT_EQ(stat_of(aside).st_uid, kOtherUser);
        EXPECT_EQ(read_text(folder.chat), "mine\n");
        const struct stat made = stat_of(folder.chat);
        EXPECT_EQ(made.st_uid, kOrdinaryUser);
        EXPECT_EQ(made.st_mode & 07777, 0644u);
    }
}

TEST(AppendFileAsAUser, AFurtherNameOfTheUsersOwnFileMovesAsideAndIsNeverCopied)
{
    // A private file of the user (0600, or 0400 that the user can't write either) and, at the
    // chat's name, a further name of it, as another user can make one where the kernel's
    // protected hard links are off (root makes it here regardless of the setting). Its bytes
    // must not come into a new chat file that others may read: the name moves aside as
    // "<name>.linked", the private file keeps its bytes and mode, and the chat file is new.
    struct Case {
        std::string_view what;
        bool as_user;
        mode_t mode;
    };
    const Case cases[] = {
        {"this process, 0600", false, 0600},
        {"an ordinary user, 0600", true, 0600},
        {"an ordinary user, 0400", true, 0400},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.as_user && !test::can_switch_user())
            continue;
        const uid_t user = c.as_user ? kOrdinaryUser : ::geteuid();
        UserFolder folder(user);
        const fs::path secret = folder.dir / "private" / "key";
        write_text(secret, "private bytes\n");
        give_to(secret.parent_path(), user, 0700);
        give_to(secret, user, c.mode);
        fs::create_hard_link(secret, folder.chat);

        const auto answer = c.as_user
                                ? test::run_as_user(user, [&] { return append_mine(folder.chat); })
                                : std::optional(append_mine(folder.chat));
        EXPECT_EQ(answer, "");

        EXPECT_EQ(read_text(folder.chat), "mine\n");
        const struct stat made = stat_of(folder.chat);
        EXPECT_EQ(made.st_nlink, 1u);
        EXPECT_EQ(made.st_mode & 07777, 0644u);
        const struct stat kept = stat_of(secret);
        EXPECT_EQ(read_text(secret), "private bytes\n");
        EXPECT_EQ(kept.st_mode & 07777, c.mode);
        const struct stat aside = stat_of(folder.rec / "Show.chat.jsonl.linked");
        EXPECT_EQ(aside.st_ino, kept.st_ino);
    }
}

TEST(AppendFileAsAUser, TheUsersOwnFileItMayNotWriteIsRefusedAndKept)
{
    if (!test::can_switch_user())
        GTEST_SKIP() << "switching users needs root";
    // The user's own chat file made read-only by the user: nothing else stands at the name, so
    // it stays as it is and the open says why.
    UserFolder folder(kOrdinaryUser);
    write_text(folder.chat, "own\n");
    give_to(folder.chat, kOrdinaryUser, 0444);

    EXPECT_EQ(test::run_as_user(kOrdinaryUser, [&] { return append_mine(folder.chat); }),
              os_error_text(EACCES));
    EXPECT_EQ(read_text(folder.chat), "own\n");
    EXPECT_FALSE(fs::exists(folder.rec / "Show.chat.jsonl.not-mine"));
    EXPECT_FALSE(fs::exists(folder.rec / "Show.chat.jsonl.linked"));
}

} // namespace
} // namespace kavre
