/*
 * Places unexpected entries at names the program will write to, and checks afterwards that nothing
 * came through them. Each intruder is tied to an outside file with known text, and the checks
 * compare that file with the same text. IntruderAt does its work before the program runs, while
 * LinkRenamedOver acts during the run from its own thread. That thread shares a stop flag and a
 * mutex-guarded path with the test's thread.
 */
#include "support/intruders.hpp"

#include "support/temp_dir.hpp"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kavre::test {

namespace fs = std::filesystem;

std::vector<IntruderCase> intruders()
{
    return {{Intruder::Link, "a link"},
            {Intruder::HardLink, "a second name of an outside file"},
            {Intruder::Fifo, "a FIFO with a reader"},
            {Intruder::Folder, "a folder"}};
}

IntruderAt::IntruderAt(const fs::path& at, Intruder kind, const fs::path& outside_folder)
    : outside_(outside_folder / ("outside-of-" + at.filename().string()))
{
    std::error_code ec;
    fs::create_directories(at.parent_path(), ec);
    fs::remove_all(at, ec);
    // The outside file is written before the switch because a hard link can only be made to an
    // existing file.
    write_text(outside_, std::string(outside_text()));
    switch (kind) {
    case Intruder::Link:
        fs::create_symlink(outside_, at, ec);
        break;
    case Intruder::HardLink:
        fs::create_hard_link(outside_, at, ec);
        break;
    case Intruder::Fifo:
        if (::mkfifo(at.c_str(), 0600) != 0)
            ec.assign(errno, std::generic_category());
        else
            reader_.reset(::open(at.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        if (!ec && !reader_.valid())
            ec.assign(errno, std::generic_category());
        break;
    case Intruder::Folder:
        write_text(at / "inside", "a folder's own file\n");
        break;
    }
    EXPECT_FALSE(ec) << "placing the intruder at " << at << ": " << ec.message();
}

::testing::AssertionResult IntruderAt::left_alone() const
{
    const std::string now = read_text(outside_);
    if (now != outside_text())
        return ::testing::AssertionFailure()
               << "the outside file now holds " << now.size() << " bytes: \"" << now << "\"";
    if (reader_.valid()) {
        char buf[256];
        // The read does not block: it gives 0 with no writer and -1 when a writer has sent
        // nothing, and both mean no bytes came. Bytes read are consumed, so a second call won't
        // report them again.
        const ssize_t n = ::read(reader_.get(), buf, sizeof buf);
        if (n > 0)
            return ::testing::AssertionFailure()
                   << "the FIFO's reader got \"" << std::string(buf, static_cast<std::size_t>(n))
                   << "\"";
    }
    return ::testing::AssertionSuccess();
}

LinkRenamedOver::LinkRenamedOver(fs::path folder, std::string suffix,
                                 const fs::path& outside_folder)
    : folder_(std::move(folder)), suffix_(std::move(suffix)),
      outside_(outside_folder / "outside-renamed-over"), link_(outside_folder / "link-to-rename")
{
    write_text(outside_, std::string(IntruderAt::outside_text()));
    std::error_code ec;
    fs::create_symlink(outside_, link_, ec);
    EXPECT_FALSE(ec) << "making the link: " << ec.message();
    // The thread starts last, once the outside file and the link it will rename exist.
    thread_ = std::thread([this] { watch(); });
}

LinkRenamedOver::~LinkRenamedOver()
{
    // The flag must be set before the join, or a watch that found no match would keep it waiting.
    stop_ = true;
    thread_.join();
}

fs::path LinkRenamedOver::renamed_over() const
{
    // The watching thread may be storing the path right now, so it is copied under the lock.
    std::lock_guard lock(mutex_);
    return renamed_over_;
}

::testing::AssertionResult LinkRenamedOver::left_alone() const
{
    const std::string now = read_text(outside_);
    if (now != IntruderAt::outside_text())
        return ::testing::AssertionFailure()
               << "the outside file now holds " << now.size() << " bytes: \"" << now << "\"";
    return ::testing::AssertionSuccess();
}

void LinkRenamedOver::watch()
{
    while (!stop_) {
        std::error_code ec;
        // Each pass walks the tree afresh to catch new files. A walk error, such as a folder
        // vanishing midway, just ends the pass, and the next one begins after the pause.
        for (fs::recursive_directory_iterator it(folder_, ec), end; !ec && it != end;
             it.increment(ec)) {
            const std::string name = it->path().filename().string();
            struct stat st {};
            // lstat does not follow links, so a link with a matching name is passed over.
            if (!name.ends_with(suffix_) || ::lstat(it->path().c_str(), &st) != 0 ||
                !S_ISREG(st.st_mode))
                continue;
            // rename swaps the entry in one step, so the name is never absent. It also uses up the
            // link, and the thread ends; a failed rename moves on to the next entry.
            if (::rename(link_.c_str(), it->path().c_str()) == 0) {
                std::lock_guard lock(mutex_);
                renamed_over_ = it->path();
                return;
            }
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

::testing::AssertionResult is_own_regular_file(const fs::path& path)
{
    // lstat judges the entry itself, so a link to a regular file fails the type test. A second
    // hard link would raise the name count to 2.
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        return ::testing::AssertionFailure() << path << ": " << std::strerror(errno);
    if (!S_ISREG(st.st_mode))
        return ::testing::AssertionFailure() << path << " is not a regular file";
    if (st.st_nlink != 1)
        return ::testing::AssertionFailure() << path << " has " << st.st_nlink << " names";
    return ::testing::AssertionSuccess();
}

} // namespace kavre::test
