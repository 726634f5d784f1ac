/*
 * Runs the file and folder functions against a real file system and checks what is left on disk,
 * in the returned error and in the log. Tests that need chown, a mount or another user's identity
 * skip themselves or those cases unless they run as root. The shared-folder tests come in two
 * parts: the first calls shared_folder_warning in this process, the second through
 * warning_as_other_user, which forks a child, swaps the system's user and group lists there and
 * sends the answer back over a pipe. The child is needed because giving up root can't be undone in
 * the test's own process.
 */
#include "app/files.hpp"
#include "app/folders.hpp"

#include "support/full_disk.hpp"
#include "support/hostile_files.hpp"
#include "support/intruders.hpp"
#include "support/log_to_temp.hpp"
#include "support/temp_dir.hpp"

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <initializer_list>
#include <optional>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <thread>
#include <unistd.h>

namespace kavre {
namespace {

namespace fs = std::filesystem;
using test::read_text;
using test::TempDir;
using test::write_text;

TEST(AtomicWrite, CreatesFoldersAndLeavesNoTemporary)
{
    // Each writer, whatever it flushes.
    for (auto* write : {&write_file_atomically, &write_file_atomically_unflushed_rename,
                        &write_file_atomically_unsynced}) {
        // A new folder for each writer, so each one has to create "a" and "b" itself and none
        // finds a file left by the one before.
        TempDir dir;
        const fs::path target = dir / "a" / "b" / "settings.json";
        ASSERT_TRUE(write(target, "{}"));
        EXPECT_EQ(read_text(target), "{}");
        EXPECT_FALSE(fs::exists(dir / "a" / "b" / "settings.json.tmp"));
        // The second write meets an existing target, so this covers replacing a file as well as
        // creating one.
        ASSERT_TRUE(write(target, "{\"x\": 1}"));
        EXPECT_EQ(read_text(target), "{\"x\": 1}");
    }
}

TEST(AtomicWrite, FailedRenameKeepsTheOldTargetAndTheNextWriteRecovers)
{
    TempDir dir;
    const fs::path target = dir / "info.json";
    // Writing a file below info.json turns that name into a folder that isn't empty, and rename
    // can't put a regular file over a folder. The write therefore fails at its last step, after
    // the temporary is complete.
    write_text(target / "occupied", "a folder stands where the file goes");
    auto st = write_file_atomically(target, "new");
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().os_code().has_value());
    EXPECT_EQ(read_text(dir / "info.json.tmp"), "new"); // left behind for the next write
    // Only the folder goes; the temporary from the failed write stays. The next write has to cope
    // with that leftover and still end with no temporary.
    fs::remove_all(target);
    ASSERT_TRUE(write_file_atomically(target, "newer"));
    EXPECT_EQ(read_text(target), "newer");
    EXPECT_FALSE(fs::exists(dir / "info.json.tmp"));
}

TEST(AtomicWrite, AWriteThatFailsLeavesNoHalfWrittenTemporary)
{
    TempDir dir;
    test::FullDisk disk(dir / "disk");
    const fs::path target = disk.dir() / "list.txt";
    // Made while the disk still has room, because fill is given this file and later writes are cut
    // short.
    write_text(disk.dir() / "empty", "");
    // Every write into the temporary fails past its fourth byte: "no space" or "too large".
    disk.fill(disk.dir() / "empty", 4);
    // The text is 13 bytes and only 4 fit, so the write breaks off partway instead of failing
    // before its first byte.
    auto st = write_file_atomically_unsynced(target, "file 'a.mp4'\n");
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().os_code() == ENOSPC || st.error().os_code() == EFBIG)
        << st.error().full_text();
    // symlink_status doesn't follow links, so even a dangling link left at the temporary's name
    // would count as existing and fail the check.
    EXPECT_FALSE(fs::exists(fs::symlink_status(disk.dir() / "list.txt.tmp")));
    EXPECT_FALSE(fs::exists(target));
    // The same target is saved again once there is room, which shows that the failed attempt left
    // nothing in the way.
    disk.make_room();
    ASSERT_TRUE(write_file_atomically_unsynced(target, "file 'a.mp4'\n"));
    EXPECT_EQ(read_text(target), "file 'a.mp4'\n");
}

TEST(AtomicWrite, TheTemporaryIsAlwaysAFileOfItsOwn)
{
    // Whatever stands at the temporary's name is cleared, never written through; a folder there
    // is moved aside, so neither this save nor the next one fails for it.
    for (const auto& c : test::intruders()) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path target = dir / "save" / "Show.json";
        const fs::path temporary = dir / "save" / "Show.json.tmp";
        // The intruder stands at the temporary's name before the save starts, so the save has to
        // deal with it before writing its first byte.
        test::IntruderAt intruder(temporary, c.kind, dir.path());
        const Status written = write_file_atomically(target, "{\"v\": 1}");
        // Checked before the result of the save, because the branch below may go on to the next
        // kind, and harm to the intruder has to be reported in that case too.
        EXPECT_TRUE(intruder.left_alone());
        // A failure here is added without ending the test, so the remaining kinds of intruder are
        // still tried.
        if (const auto own = test::wrote_own_file(written, target); !own) {
            ADD_FAILURE() << own.message();
            continue;
        }
        EXPECT_EQ(read_text(target), "{\"v\": 1}");
        EXPECT_FALSE(fs::exists(fs::symlink_status(temporary)));
        // A folder can hold someone's files, so it is renamed with ".broken" added and not
        // deleted; the file inside must still have its bytes.
        if (c.kind == test::Intruder::Folder) {
            EXPECT_EQ(read_text(dir / "save" / "Show.json.tmp.broken" / "inside"),
                      "a folder's own file\n");
        }
        // For the folder case the ".broken" name is now taken as well, and this second save has to
        // succeed beside it.
        ASSERT_TRUE(write_file_atomically(target, "{\"v\": 2}"));
        EXPECT_EQ(read_text(target), "{\"v\": 2}");
    }
}

TEST(AtomicWrite, ConcurrentWritersOfOneTargetNeverMix)
{
    TempDir dir;
    const fs::path target = dir / "shared.json";
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        // The thread number is captured by value, since the loop changes t while the threads run;
        // the target is shared by reference and outlives them because of the joins below.
        threads.emplace_back([&, t] {
            // Each thread has its own letter and its own length: thread 0 writes 4096 times 'a',
            // thread 2 writes 4098 times 'c', thread 7 writes 4103 times 'h'. Any surviving file
            // can thus be matched to exactly one writer.
            const std::string body(4096 + t, static_cast<char>('a' + t));
            for (int i = 0; i < 50; ++i)
                ASSERT_TRUE(write_file_atomically_unsynced(target, body));
        });
    }
    for (auto& th : threads)
        th.join();
    const std::string last = read_text(target);
    ASSERT_FALSE(last.empty());
    // The first letter tells the length the file must have: 'c' is 2 after 'a', so 4096 + 2 =
    // 4098. A shorter or longer file would be a cut or overlaid one.
    EXPECT_EQ(last.size(), 4096u + static_cast<unsigned>(last[0] - 'a'));
    // A second letter anywhere would mean that bytes of two writers ended up in one file.
    EXPECT_EQ(last.find_first_not_of(last[0]), std::string::npos);
}

// A user id other than the program's, for files planted by someone else (chown needs root).
constexpr uid_t kOtherUser = 4242;

// The bytes of an open file, read from its start.
std::string bytes_of(int fd)
{
    // Reads at most 4096 bytes, which is plenty for the short texts used here. pread leaves the
    // descriptor's offset alone, and a failed read gives an empty string just as an empty file
    // does.
    std::string out(4096, '\0');
    const ssize_t n = ::pread(fd, out.data(), out.size(), 0);
    out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return out;
}

TEST(AppendFile, AFileThatLostTheNameBeforeTheCheckIsNeverWritten)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "giving the outside file to another user needs root";
    // Over and over a second name of another user's file is put at the name and a new file
    // renamed over it: an open that meets the outside file finds it with one name again by its
    // fstat, yet it is never the program's own.
    TempDir dir;
    const fs::path outside = dir / "outside" / "diary.txt";
    write_text(outside, "outside file, keep\n");
    // The new owner is what tells the outside file from the program's own, since its link count
    // goes back to one during the race below.
    ASSERT_EQ(::chown(outside.c_str(), kOtherUser, kOtherUser), 0) << std::strerror(errno);
    const fs::path chat = dir / "rec" / "Show.chat.jsonl";
    fs::create_directories(chat.parent_path());
    std::atomic<bool> stop{false};
    std::thread intruder([&] {
        // Both helper names are in the same folder as the chat file, so each rename is one atomic
        // step and the name goes straight from one file to the next.
        const fs::path planted = dir / "rec" / "planted";
        const fs::path fresh = dir / "rec" / "fresh";
        while (!stop.load(std::memory_order_relaxed)) {
            // The link gives the outside file two names, and the rename puts the second one at the
            // chat name. Its link count stays at 2 until the next rename over the chat name.
            if (::link(outside.c_str(), planted.c_str()) == 0)
                (void)::rename(planted.c_str(), chat.c_str());
            // This new file belongs to the user running the test. Renaming it over the chat name
            // takes the outside file's second name away, so an open descriptor to that file then
            // shows a link count of 1.
            const int fd = ::open(fresh.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            if (fd >= 0)
                ::close(fd);
            (void)::rename(fresh.c_str(), chat.c_str());
        }
    });
    int opened = 0;
    // Many rounds, because the order in which the two threads reach the name differs each time and
    // one round would rarely meet the narrow moment between open and check.
    for (int i = 0; i < 3000; ++i) {
        auto file = open_own_file_for_append(chat);
        if (!file)
            continue; // the name changed in every round: refused, which is safe
        ++opened;
        // If the open had ever accepted the outside file, this byte would land in it and the
        // comparison at the end would show it.
        ASSERT_TRUE(write_all(file->fd.get(), "x"));
    }
    stop = true;
    intruder.join();
    // Without at least one successful open nothing would have been written, and the check of the
    // outside file would prove nothing.
    EXPECT_GT(opened, 0);
    EXPECT_EQ(read_text(outside), "outside file, keep\n");
}

TEST(AppendFile, AnotherUsersFileAtTheNameIsNeverWritten)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "planting another user's file needs root";
    // Alone, with a second name of its own, and with every numbered name beside taken: it keeps
    // its bytes and its owner beside the name (then under a name with a random part), the log
    // says where, and the appends go into a new file of the program's own.
    struct Case {
        const char* what;
        bool second_name;
        bool names_taken;
    };
    // The cases differ in what surrounds the file: nothing, a hard link outside its folder, or
    // occupied names where it would be moved to. The expected result for the file itself is the
    // same in all three.
    for (const Case c : {Case{"alone", false, false}, Case{"with a second name", true, false},
                         Case{"every numbered name beside taken", false, true}}) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        test::LogToTemp log;
        const fs::path chat = dir / "rec" / "Show.chat.jsonl";
        write_text(chat, "theirs\n");
        ASSERT_EQ(::chown(chat.c_str(), kOtherUser, kOtherUser), 0) << std::strerror(errno);
        if (c.second_name)
            fs::create_hard_link(chat, dir / "theirs.txt");
        const fs::path aside = dir / "rec" / "Show.chat.jsonl.not-mine";
        if (c.names_taken) {
            // Takes the plain ".not-mine" name and then "-2" to "-100", 100 names in all, so that
            // only a name with a random part is left.
            write_text(aside, "taken\n");
            for (int n = 2; n <= 100; ++n)
                write_text(fmt::format("{}-{}", aside.string(), n), "taken\n");
        }
        // Opened before the call, so the descriptor stays with the other user's file wherever it
        // is moved. Reading through it later checks that file itself and not whatever then has the
        // name.
        const os::UniqueFd theirs(::open(chat.c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(theirs.valid());

        auto file = open_own_file_for_append(chat);
        ASSERT_TRUE(file) << file.error().full_text();
        // A size of 0 shows that a new file was opened: the other user's file already holds 7
        // bytes.
        EXPECT_EQ(file->size, 0u);
        ASSERT_TRUE(write_all(file->fd.get(), "mine\n"));
        EXPECT_EQ(bytes_of(theirs.get()), "theirs\n");
        EXPECT_EQ(read_text(chat), "mine\n");
        struct stat at {};
        ASSERT_EQ(::stat(chat.c_str(), &at), 0);
        // The file now at the name must belong to the user running the test, not just be empty.
        EXPECT_EQ(at.st_uid, ::geteuid());
        fs::path moved = aside;
        if (c.names_taken) {
            moved.clear();
            for (const auto& e : fs::directory_iterator(dir / "rec"))
                if (e.path().native().size() == aside.native().size() + 9 &&
                    e.path().native().starts_with(aside.native() + "-"))
                    moved = e.path();
            ASSERT_FALSE(moved.empty()) << log.text();
        }
        EXPECT_EQ(read_text(moved), "theirs\n");
        // The log has to give both the old and the new path, as the new one can't be foretold when
        // it has a random part.
        EXPECT_NE(log.text().find(fmt::format("a file of another user (uid {}) stood at {}; moved "
                                              "it aside as {}",
                                              kOtherUser, chat.string(), moved.string())),
                  std::string::npos)
            << log.text();
    }
}

TEST(AppendFile, TheNameStaysInPlaceWhileTheFileIsOpened)
{
    // A cut of a running recording looks for the chat file by its name while the recording
    // opens it again and again: it always finds it.
    TempDir dir;
    const fs::path chat = dir / "rec" / "Show.chat.jsonl";
    write_text(chat, "header\n");
    std::atomic<bool> looking{false};
    std::atomic<bool> done{false};
    // Plain integers are enough: only the reader changes them, and the test reads them after join,
    // when the reader has ended.
    int looks = 0;
    int missed = 0;
    std::thread reader([&] {
        looking = true;
        while (!done.load()) {
            // Opening by name is the probe: had the name been gone even briefly between two steps
            // of the other thread, this open could fail and be counted.
            const os::UniqueFd fd(::open(chat.c_str(), O_RDONLY | O_CLOEXEC));
            ++looks;
            if (!fd.valid())
                ++missed;
        }
    });
    // Waits until the reader is running; otherwise the 2000 opens might be over before its first
    // look.
    while (!looking.load())
        std::this_thread::yield();
    for (int i = 0; i < 2000; ++i) {
        auto file = open_own_file_for_append(chat);
        ASSERT_TRUE(file) << file.error().full_text();
        ASSERT_TRUE(write_all(file->fd.get(), "x"));
    }
    done = true;
    reader.join();
    EXPECT_GT(looks, 0);
    EXPECT_EQ(missed, 0) << "of " << looks << " looks";
    // The header and one 'x' for each round must be there, 2007 bytes in all, which shows that
    // each open reached the same file and wrote at its end.
    EXPECT_EQ(read_text(chat), "header\n" + std::string(2000, 'x'));
}

TEST(RegularFileRead, RefusesFifosDevicesAndFilesOverTheCap)
{
    TempDir dir;
    constexpr std::uint64_t kCap = 4096;
    const fs::path path = dir / "state.json";
    for (const auto& c : test::hostile_files()) {
        SCOPED_TRACE(c.name);
        // The cap is passed along so that the oversize kind can be made larger than the limit the
        // read uses.
        test::place_hostile_file(path, c.kind, kCap);
        auto read = read_regular_file(path, kCap);
        ASSERT_FALSE(read) << read->size();
        EXPECT_EQ(read.error().head().kind, ErrorKind::Io);
        EXPECT_EQ(read.error().full_text(), c.kind == test::HostileFile::Oversize
                                                ? "larger than 4096 bytes"
                                                : "not a regular file");
    }

    // Exactly 4096 bytes are still accepted: the cap is the largest size allowed, not the first
    // one refused.
    write_text(path, std::string(kCap, 'x'));
    auto exact = read_regular_file(path, kCap);
    ASSERT_TRUE(exact) << exact.error().full_text();
    EXPECT_EQ(exact->size(), kCap);
    // The name has to be free first, because create_symlink fails on an existing one. The link
    // dangles until target.json is written after it.
    fs::remove(path);
    fs::create_symlink(dir / "target.json", path);
    write_text(dir / "target.json", "{}");
    EXPECT_EQ(read_regular_file(path, kCap).value(), "{}"); // a link to a regular file is fine
    EXPECT_EQ(read_regular_file(dir / "missing.json", kCap).error().os_code(), ENOENT);
    fs::create_directory(dir / "folder.json");
    // A folder gives the system's own EISDIR, unlike the kinds above, whose text is "not a regular
    // file".
    EXPECT_EQ(read_regular_file(dir / "folder.json", kCap).error().os_code(), EISDIR);
}

TEST(SharedFolder, AFolderOthersCanChangeFilesInIsToldOnceInTheLog)
{
    test::LogToTemp log;
    struct Case {
        std::string_view what;
        mode_t mode;
        bool another_owner;
        bool another_group;
        bool told;
    };
    // With the sticky bit, others may add files but not rename or delete those of someone else, so
    // 01777 gives no warning. The folder's owner is not bound by that bit, so the last case warns
    // although its mode is the same.
    const Case cases[] = {
        {"only the user writes", 0755, false, false, false},
        {"everyone writes", 0777, false, false, true},
        {"everyone writes, sticky", 01777, false, false, false},
        {"the user's own group writes", 0775, false, false, false},
        {"another group writes", 0775, false, true, true},
        {"another user owns it", 0755, true, false, true},
        {"another user owns it, sticky", 01777, true, false, true},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Passes over this case only, so the cases that need no root still run for an ordinary
        // user.
        if ((c.another_owner || c.another_group) && ::geteuid() != 0)
            continue; // giving a folder away needs root
        const fs::path folder = dir / std::string(c.what);
        fs::create_directory(folder);
        // Set separately, because the umask may take write bits away when the folder is created.
        ASSERT_EQ(::chmod(folder.c_str(), c.mode), 0);
        ASSERT_EQ(::chown(folder.c_str(), c.another_owner ? kOtherUser : ::geteuid(),
                          c.another_group ? kOtherUser : ::getegid()),
                  0);
        const auto told = shared_folder_warning(folder);
        EXPECT_EQ(told.has_value(), c.told);
        EXPECT_EQ(told.value_or(""), c.told ? "Other users can change files in this folder, so "
                                              "they could replace or remove your recordings. "
                                              "Choose a folder only you can write to."
                                            : "");
        (void)shared_folder_warning(folder);
        // One log serves all cases, so the text searched for holds the folder's path. The ";
        // choose" after it keeps "everyone writes" from also matching "everyone writes, sticky".
        const std::string logged =
            "other users can change files in the save folder " + folder.string() + "; choose";
        const std::string text = log.text();
        std::size_t count = 0;
        // Each search starts one character after the last match, so a second line about the same
        // folder would be counted too.
        for (auto at = text.find(logged); at != std::string::npos; at = text.find(logged, at + 1))
            ++count;
        // The warning was asked for twice: both calls may return the text, but the log must hold
        // it only once.
        EXPECT_EQ(count, c.told ? 1u : 0u);
    }
    EXPECT_FALSE(shared_folder_warning(dir / "missing"));
}

// What shared_folder_warning says in a child running as kOtherUser (its primary group of the
// same number) with `passwd` and `group` as the system's user and group lists: its text, "" for
// none, or nothing when the child couldn't be set up (no mount namespace here).
std::optional<std::string> warning_as_other_user(const fs::path& folder, const fs::path& passwd,
                                                 const fs::path& group)
{
    // The pipe is made before the fork, so both processes have its ends and the child can hand its
    // answer to the parent.
    int ends[2];
    if (::pipe(ends) != 0)
        return std::nullopt;
    const pid_t child = ::fork();
    // The child leaves through _exit, so it never returns into the test runner and runs none of
    // its exit handlers.
    if (child == 0) {
        ::close(ends[0]);
        // The first byte tells the outcomes apart: "s" alone means the setup failed, "=" means the
        // function ran. An empty warning arrives as "=" and so differs from no answer.
        std::string said = "s";
        // The order matters. The new namespace is made private first, so the mounts stay invisible
        // outside the child. Mounts and group changes need root, so the user id is given up last,
        // and the groups are dropped before it. The first step that fails stops the chain.
        if (::unshare(CLONE_NEWNS) == 0 &&
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
            ::mount(passwd.c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) == 0 &&
            ::mount(group.c_str(), "/etc/group", nullptr, MS_BIND, nullptr) == 0 &&
            ::setgroups(0, nullptr) == 0 && ::setresgid(kOtherUser, kOtherUser, kOtherUser) == 0 &&
            ::setresuid(kOtherUser, kOtherUser, kOtherUser) == 0)
            said = "=" + shared_folder_warning(folder).value_or("");
        (void)!::write(ends[1], said.data(), said.size());
        ::_exit(0);
    }
    ::close(ends[1]);
    // The parent's write end has to be closed by now: while any copy of it is open, read would
    // wait and never report the end of the data.
    std::string said;
    char buf[512];
    // Collects pieces until read returns 0 at the child's exit or fails. When the fork failed,
    // child is -1 and the loop doesn't start.
    for (ssize_t n; child > 0 && (n = ::read(ends[0], buf, sizeof buf)) > 0;)
        said.append(buf, static_cast<std::size_t>(n));
    ::close(ends[0]);
    // Collects the ended child, so that no zombie is left behind by each case.
    if (child > 0)
        ::waitpid(child, nullptr, 0);
    if (!said.starts_with("="))
        return std::nullopt;
    return said.substr(1);
}

// The binary form of a POSIX ACL as "system.posix_acl_access" holds it: version 2, then each
// entry's tag, permissions and id, little-endian.
std::string acl_bytes(std::initializer_list<std::array<std::uint32_t, 3>> entries)
{
    std::string out;
    const auto put = [&out](std::uint32_t v, int bytes) {
        // Sends the lowest byte first whatever the machine's own byte order: 4343 is 0x10F7, so
        // with 4 bytes it becomes F7 10 00 00.
        for (int i = 0; i < bytes; ++i)
            out += static_cast<char>((v >> (8 * i)) & 0xFF);
    };
    put(2, 4);
    // An entry takes 2 + 2 + 4 = 8 bytes after the 4 bytes of the version, so a list of five
    // entries is 44 bytes long.
    for (const auto& [tag, perm, id] : entries) {
        put(tag, 2);
        put(perm, 2);
        put(id, 4);
    }
    return out;
}

// A group's member list longer than the 64 KB a lookup's first buffer held.
std::string long_member_list()
{
    // Each name has 9 characters, "user00000" to "user11999", with a comma between them: 12000 * 9
    // + 11999 = 119999 bytes, well over 65536.
    std::string members;
    for (int i = 0; i < 12000; ++i)
        members += fmt::format("{}user{:05}", i == 0 ? "" : ",", i);
    return members;
}

// The program's user is "me" (kOtherUser, its primary group "me" of the same number), as
// another user would run it. Others who can rename the save folder's parent can put a folder of
// their own at its name, and the warning names that folder; a folder writable by the user's own
// group is the user's alone only while nobody else is in that group, however long the group's
// line (or one before it); an ACL that gives another user or group write counts as the mode does.
TEST(SharedFolder, AFolderOthersCanReplaceOrReachThroughTheirGroupIsTold)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "running as another user with other user lists needs root";
    constexpr std::uint32_t kRwx = 7;
    constexpr std::uint32_t kRx = 5;
    constexpr std::uint32_t kPat = 4343;
    // Tags: the owner, a named user, the owning group, a named group, the mask, everyone else.
    const std::string acl_pat_writes = acl_bytes(
        {{0x01, kRwx, 0}, {0x02, kRwx, kPat}, {0x04, kRx, 0}, {0x10, kRwx, 0}, {0x20, kRx, 0}});
    // The mask limits named users and groups: pat's 7 and the mask's 5 leave 5, which is reading
    // and entering without writing, so no warning is expected.
    const std::string acl_pat_masked = acl_bytes(
        {{0x01, kRwx, 0}, {0x02, kRwx, kPat}, {0x04, kRx, 0}, {0x10, kRx, 0}, {0x20, kRx, 0}});
    const std::string acl_group_pat_writes = acl_bytes(
        {{0x01, kRwx, 0}, {0x04, kRx, 0}, {0x08, kRwx, kPat}, {0x10, kRwx, 0}, {0x20, kRx, 0}});
    // The mask allows writing but no entry it covers uses that. The folder's mode shows the mask
    // in its group bits, so it looks group-writable, and only the entries themselves show that
    // nobody else can write.
    const std::string acl_own_group_reads = acl_bytes(
        {{0x01, kRwx, 0}, {0x02, kRx, kPat}, {0x04, kRx, 0}, {0x10, kRwx, 0}, {0x20, kRx, 0}});
    const std::string long_members = long_member_list();
    // Which folder the warning is about: none, the save folder, or the one above it, whose path is
    // then part of the text.
    enum class Told { No, Itself, Parent };
    struct Case {
        std::string_view what;
        mode_t parent_mode;
        mode_t mode;
        std::string_view more_users; // lines of the user list beside root and "me"
        std::string group_of_me;     // the members of the group "me"
        std::string before_me;       // a line of the group list before "me"'s
        std::string folder_acl;      // the folder's access ACL, when it has one
        std::string folder_default;  // the folder's default ACL, when it has one
        Told told;
    };
    // A user belongs to a group in two ways: listed in the group's line, or by the fourth field of
    // the user's own line. "pat:x:4343:4242" is in group 4242 without being listed, while
    // "pat:x:4343:4343" isn't. A listed name counts even with no line in the user list.
    const Case cases[] = {
        {"only the user writes", 0755, 0755, "", "", "", "", "", Told::No},
        {"everyone writes in the parent", 0777, 0755, "", "", "", "", "", Told::Parent},
        {"everyone writes in the parent, sticky", 01777, 0755, "", "", "", "", "", Told::No},
        {"the user's own group writes, nobody else in it", 0755, 0775, "", "", "", "", "",
         Told::No},
        {"the user's own group writes, the user listed in it", 0755, 0775, "", "me", "", "", "",
         Told::No},
        {"the user's own group writes, another member listed", 0755, 0775, "", "me,pat", "", "", "",
         Told::Itself},
        {"the user's own group writes, another user's primary group", 0755, 0775,
         "pat:x:4343:4242::/:/bin/sh\n", "", "", "", "", Told::Itself},
        {"the user's own group writes in the parent, another user's primary group", 0775, 0755,
         "pat:x:4343:4242::/:/bin/sh\n", "", "", "", "", Told::Parent},
        {"another user in another group", 0755, 0775, "pat:x:4343:4343::/:/bin/sh\n", "", "", "",
         "", Told::No},
        {"the user's own group writes, its line longer than 64 KB", 0755, 0775, "",
         long_members + ",me", "", "", "", Told::Itself},
        {"the user's own group writes, after a line longer than 64 KB", 0755, 0775, "", "me,pat",
         "big:x:5000:" + long_members + "\n", "", "", Told::Itself},
        {"an ACL gives another user write", 0755, 0755, "", "", "", acl_pat_writes, "",
         Told::Itself},
        {"an ACL gives another user write, its mask takes it away", 0755, 0755, "", "", "",
         acl_pat_masked, "", Told::No},
        {"an ACL gives another group write", 0755, 0755, "", "", "", acl_group_pat_writes, "",
         Told::Itself},
        {"an ACL gives another user only reading", 0755, 0755, "", "", "", acl_own_group_reads, "",
         Told::No},
        {"a default ACL gives another user write to new files", 0755, 0755, "", "", "", "",
         acl_pat_writes, Told::Itself},
    };
    TempDir dir;
    // The child, as "me", looks at the folders on the way.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path parent = dir / std::string(c.what);
        const fs::path folder = parent / "Recordings";
        fs::create_directories(folder);
        // Both folders belong to "me", so ownership is never the reason for a warning here and
        // only modes, lists and ACLs decide.
        for (const auto& [path, mode] : {std::pair{parent, c.parent_mode}, {folder, c.mode}}) {
            ASSERT_EQ(::chown(path.c_str(), kOtherUser, kOtherUser), 0);
            ASSERT_EQ(::chmod(path.c_str(), mode), 0);
        }
        // The ACLs are set after chmod, since chmod on a folder with an ACL would rewrite its
        // mask. The pairs hold pointers, so the strings aren't copied.
        for (const auto& [name, acl] : {std::pair{"system.posix_acl_access", &c.folder_acl},
                                        {"system.posix_acl_default", &c.folder_default}}) {
            if (acl->empty())
                continue;
            if (::setxattr(folder.c_str(), name, acl->data(), acl->size(), 0) != 0)
                GTEST_SKIP() << "no ACLs on this file system: " << std::strerror(errno);
        }
        // Both lists are written anew for each case, so nobody added by an earlier case is still
        // in them.
        write_text(dir / "passwd", "root:x:0:0::/root:/bin/sh\nme:x:4242:4242::/:/bin/sh\n" +
                                       std::string(c.more_users));
        // before_me brings its own line end, so when it is empty no blank line appears. Its place
        // ahead of "me" makes the lookup get past the long line first.
        write_text(dir / "group",
                   "root:x:0:\n" + c.before_me + "me:x:4242:" + c.group_of_me + "\npat:x:4343:\n");
        const auto told = warning_as_other_user(folder, dir / "passwd", dir / "group");
        if (!told)
            GTEST_SKIP() << "no mount namespace for other user lists here";
        switch (c.told) {
        case Told::No:
            EXPECT_EQ(*told, "");
            break;
        case Told::Itself:
            EXPECT_EQ(*told, kSharedFolderText);
            break;
        case Told::Parent:
            EXPECT_EQ(*told, "Other users can change files in \"" + parent.string() +
                                 "\", a folder this one is in, so they could replace this folder "
                                 "and remove your recordings. Choose a folder only you can write "
                                 "to.");
            break;
        }
    }
}

TEST(FreeSpace, AnswersForTheNearestExistingFolder)
{
    TempDir dir;
    auto here = free_disk_space(dir.path());
    ASSERT_TRUE(here);
    EXPECT_GT(*here, 0u);
    // None of the three folders exists, so the answer has to come from the temporary folder above
    // them.
    EXPECT_TRUE(free_disk_space(dir / "not" / "yet" / "made"));
    write_text(dir / "file", "x");
    // A regular file on the way is an error: the search doesn't climb past it, although the folder
    // above the file would have an answer.
    EXPECT_FALSE(free_disk_space(dir / "file" / "below"));
}

TEST(SaveFolderText, ClassifiesTheFailure)
{
    struct Case {
        int code;
        std::string_view reason;
    };
    // Codes with the same remedy share a reason, such as ENOSPC and EDQUOT. EIO stands for codes
    // without a reason of their own, which show the system's text and number.
    const Case cases[] = {
        {ENOENT, "that folder can't be reached (is the drive plugged in?)"},
        {ENODEV, "that folder can't be reached (is the drive plugged in?)"},
        {EACCES, "Kavre doesn't have permission to save files there"},
        {EPERM, "Kavre doesn't have permission to save files there"},
        {EROFS, "that drive is read-only"},
        {ENOSPC, "the disk is full"},
        {EDQUOT, "the disk is full"},
        {EIO, "Input/output error (os error 5)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(save_folder_error_text("/media/card/Kavre", box_io_error(c.code)),
                  "Can't save recordings in \"/media/card/Kavre\": " + std::string(c.reason) +
                      ". Choose another folder in Settings.");
    }
}

TEST(SaveFolderText, ReadOnlyMountGivesTheReadOnlyReason)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "mounting a read-only file system needs root";
    TempDir dir;
    // Mounted over the temporary folder itself, so every path below it is read-only, for root too,
    // whom mode bits wouldn't stop.
    if (::mount("tmpfs", dir.path().c_str(), "tmpfs", MS_RDONLY, "size=1m") != 0)
        GTEST_SKIP() << "mount not permitted here: " << std::strerror(errno);
    // "Kavre" doesn't exist on the empty mount, so the failure already comes when the folder is to
    // be created.
    auto st = write_file_atomically(dir / "Kavre" / "x.json", "{}");
    ::umount(dir.path().c_str());
    // Checked only after the unmount, because a failed ASSERT leaves the test at once and would
    // leave the mount in place.
    ASSERT_FALSE(st);
    EXPECT_EQ(save_folder_error_text(dir / "Kavre", st.error()),
              "Can't save recordings in \"" + (dir / "Kavre").string() +
                  "\": that drive is read-only. Choose another folder in Settings.");
}

TEST(Folders, OverridesAndXdgFolders)
{
    const char* saved_data = std::getenv("KAVRE_DATA_DIR");
    const char* saved_config = std::getenv("KAVRE_CONFIG_DIR");
    // Copied right away, since the pointers from getenv may no longer be valid once the
    // environment is changed below.
    const std::string data = saved_data ? saved_data : "";
    const std::string config = saved_config ? saved_config : "";

    ::unsetenv("KAVRE_DATA_DIR");
    ::unsetenv("KAVRE_CONFIG_DIR");
    ::setenv("HOME", "/home/u", 1);
    ::unsetenv("XDG_CONFIG_HOME");
    ::setenv("XDG_DATA_HOME", "/x/data", 1);
    // With no XDG_CONFIG_HOME the config folder comes from HOME, while the data folder follows the
    // absolute XDG_DATA_HOME.
    EXPECT_EQ(config_dir(), "/home/u/.config/kavre");
    EXPECT_EQ(data_dir(), "/x/data/kavre");
    EXPECT_EQ(logs_dir(), "/x/data/kavre/logs");
    EXPECT_EQ(settings_path(), "/home/u/.config/kavre/settings.json");
    EXPECT_FALSE(is_test_copy());
    ::setenv("XDG_DATA_HOME", "relative/ignored", 1);
    // A relative XDG_DATA_HOME counts as not set, so the data folder falls back to the one below
    // HOME.
    EXPECT_EQ(data_dir(), "/home/u/.local/share/kavre");

    ::setenv("KAVRE_CONFIG_DIR", "/cfg", 1);
    // An override is taken as it is, with no "kavre" added, and setting just one of the two
    // already makes this a test copy.
    EXPECT_EQ(config_dir(), "/cfg");
    EXPECT_TRUE(is_test_copy());
    ::setenv("KAVRE_CONFIG_DIR", "", 1);
    // Set but empty is still an override: the result is an empty path, not the default folder.
    EXPECT_EQ(config_dir(), "");
    ::setenv("KAVRE_CONFIG_DIR", "/bad\xff", 1);
    // The byte 0xFF never occurs in UTF-8. Such a value isn't used as a path and the default
    // returns, yet the program still counts as a test copy because the variable is set.
    EXPECT_EQ(config_dir(), "/home/u/.config/kavre");
    EXPECT_TRUE(is_test_copy());

    ::unsetenv("XDG_DATA_HOME");
    if (data.empty()) {
        ::unsetenv("KAVRE_DATA_DIR");
    } else {
        ::setenv("KAVRE_DATA_DIR", data.c_str(), 1);
    }
    if (config.empty()) {
        ::unsetenv("KAVRE_CONFIG_DIR");
    } else {
        ::setenv("KAVRE_CONFIG_DIR", config.c_str(), 1);
    }
}

TEST(Folders, SamePathIgnoresSeparatorsButNotCase)
{
    // Doubled separators, "." parts and a separator at the end make no difference; a different
    // case or a missing leading "/" does.
    EXPECT_TRUE(same_path("/d/Rec", "/d//Rec/./"));
    EXPECT_TRUE(same_path("rec/a", "./rec/a/"));
    EXPECT_FALSE(same_path("/d/Rec", "/d/rec"));
    EXPECT_FALSE(same_path("/d/Rec", "d/Rec"));
    // "/d/Rec/.." names the parent "/d", so it must not pass for "/d/Rec" itself.
    EXPECT_FALSE(same_path("/d/Rec", "/d/Rec/.."));
}

} // namespace
} // namespace kavre
