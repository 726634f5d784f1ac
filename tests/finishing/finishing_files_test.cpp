// What finishing finds at the names it uses: a link there is never written through and never
// taken for the video, and a FIFO there never holds it up.
#include "library/finishing_files.hpp"

#include "finishing/finishing_fixture.hpp"
#include "support/log_to_temp.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kavre::finishing_test {
namespace {

enum class Kind { Missing, Regular, Link, Fifo, Other };

Kind kind_of(const fs::path& path)
{
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        return Kind::Missing;
    if (S_ISLNK(st.st_mode))
        return Kind::Link;
    if (S_ISFIFO(st.st_mode))
        return Kind::Fifo;
    return S_ISREG(st.st_mode) ? Kind::Regular : Kind::Other;
}

// The names a finish of two parts writes: its converting output, its list, the clean copies, the
// thumbnail's converting name and the thumbnail.
std::vector<fs::path> written_names(const fs::path& base)
{
    const fs::path work = path_with_suffix(base, ".parts");
    return {path_with_suffix(base, ".converting.mp4"),
            work / "join.txt",
            path_with_suffix(base, ".converting.jpg"),
            work / "part001.ts.clean.mp4",
            work / "part002.ts.clean.mp4",
            path_with_suffix(base, ".jpg")};
}

// A link at any name finishing writes, to a file outside the save folder: the file outside stays
// as it was byte for byte, the link goes, and the finish makes its own files.
TEST_F(Finishing, NothingIsWrittenThroughALinkAtItsNames)
{
    add_part(1, 0);
    add_part(2, 1);
    TempDir outside;
    const std::vector<fs::path> names = written_names(base_);
    for (std::size_t i = 0; i < names.size(); ++i) {
        const fs::path target = outside / ("file" + std::to_string(i));
        test::write_text(target, "outside");
        fs::create_symlink(target, names[i]);
    }

    const FinishOutcome out = finish();
    ASSERT_TRUE(out.status.ok()) << out.status.error().full_text();
    for (std::size_t i = 0; i < names.size(); ++i) {
        SCOPED_TRACE(names[i].string());
        EXPECT_TRUE(test::read_text(outside / ("file" + std::to_string(i))) == "outside");
    }
    EXPECT_EQ(kind_of(video_path_for(base_)), Kind::Regular);
    EXPECT_EQ(count_packets(video_path_for(base_)).pictures, 40u);
    EXPECT_EQ(kind_of(path_with_suffix(base_, ".jpg")), Kind::Regular);
    EXPECT_EQ(out.info.files.thumbnail, "Chan - Rec.jpg");
    for (std::size_t i = 0; i + 1 < names.size(); ++i)
        EXPECT_EQ(kind_of(names[i]), Kind::Missing) << names[i];
}

// Puts a link to `target` over `name` in `folder` as soon as a file of that name appears there,
// as another program watching the folder could, until it is destroyed.
class LinkSwapper {
public:
    LinkSwapper(fs::path folder, std::string name, fs::path target)
        : folder_(std::move(folder)), name_(std::move(name)), target_(std::move(target)),
          watch_(::inotify_init1(IN_CLOEXEC)), stop_(::eventfd(0, EFD_CLOEXEC))
    {
        EXPECT_GE(::inotify_add_watch(watch_, folder_.c_str(), IN_CREATE), 0);
        thread_ = std::thread([this] { run(); });
    }
    ~LinkSwapper()
    {
        const std::uint64_t one = 1;
        EXPECT_EQ(::write(stop_, &one, sizeof one), 8);
        thread_.join();
        ::close(watch_);
        ::close(stop_);
    }
    LinkSwapper(const LinkSwapper&) = delete;
    LinkSwapper& operator=(const LinkSwapper&) = delete;

    [[nodiscard]] int swaps() const { return swaps_; }

private:
    void run()
    {
        for (;;) {
            pollfd fds[2] = {{watch_, POLLIN, 0}, {stop_, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0 || (fds[1].revents & POLLIN))
                return;
            alignas(inotify_event) char events[4096];
            const ssize_t n = ::read(watch_, events, sizeof events);
            for (ssize_t at = 0; at < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(events + at);
                if (event->len > 0 && name_ == event->name) {
                    const fs::path link = folder_ / (".swap-" + name_);
                    if (::symlink(target_.c_str(), link.c_str()) == 0 &&
                        ::rename(link.c_str(), (folder_ / name_).c_str()) == 0)
                        ++swaps_;
                }
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
    }

    fs::path folder_;
    std::string name_;
    fs::path target_;
    int watch_;
    int stop_;
    std::atomic<int> swaps_{0};
    std::thread thread_;
};

// A link put at the converting video's or thumbnail's name right after finishing made the file
// there, before ffmpeg writes it: ffmpeg writes the file finishing made, through its descriptor,
// so the file outside stays as it was. A video whose name was taken over isn't taken for the
// recording's; a thumbnail whose was is only missing.
TEST_F(Finishing, NothingIsWrittenThroughALinkPutAtItsNameAfterItWasMade)
{
    TempDir outside;
    for (const std::string suffix : {".converting.mp4", ".converting.jpg"}) {
        SCOPED_TRACE(suffix);
        fs::remove_all(dir_ / "Chan - Rec.parts");
        fs::remove(video_path_for(base_));
        fs::remove(path_with_suffix(base_, suffix));
        request_.info.parts.clear();
        add_part(1, 0);
        const fs::path target = outside / ("file" + suffix);
        test::write_text(target, "outside");
        std::optional<FinishOutcome> out;
        int swaps = 0;
        {
            LinkSwapper swapper(dir_.path(), "Chan - Rec" + suffix, target);
            out = finish();
            swaps = swapper.swaps();
        }
        EXPECT_EQ(swaps, 1);
        EXPECT_TRUE(test::read_text(target) == "outside");
        if (suffix == ".converting.mp4") {
            EXPECT_FALSE(out->status.ok());
            EXPECT_FALSE(fs::exists(video_path_for(base_)));
        } else {
            EXPECT_TRUE(out->status.ok()) << out->status.error().full_text();
            EXPECT_FALSE(out->info.files.thumbnail);
        }
    }
}

// A FIFO at any name finishing writes, and at the chat file's: the finish never opens one to
// write or read, so it is never held up waiting for the other end.
TEST_F(Finishing, AFifoAtAnyOfItsNamesHoldsNothingUp)
{
    add_part(1, 0);
    add_part(2, 1);
    std::vector<fs::path> names = written_names(base_);
    names.push_back(chat_path_for(base_));
    for (const auto& name : names)
        ASSERT_EQ(::mkfifo(name.c_str(), 0600), 0) << name;

    const FinishOutcome out = finish(); // within the run loop's deadline
    ASSERT_TRUE(out.status.ok()) << out.status.error().full_text();
    EXPECT_EQ(kind_of(video_path_for(base_)), Kind::Regular);
    EXPECT_EQ(kind_of(path_with_suffix(base_, ".jpg")), Kind::Regular);
    EXPECT_EQ(out.info.chat_messages, 0u);
    EXPECT_EQ(kind_of(chat_path_for(base_)), Kind::Fifo); // not finishing's to remove
}

// A link at the video's name, to a whole video or to nothing, is never taken for the recording's
// video, nor is a FIFO opened as one: each stays as it is, the parts stay, and the card says why.
TEST_F(Finishing, ALinkOrAFifoAtTheVideosNameIsNeverTakenForTheVideo)
{
    TempDir outside;
    const fs::path whole = outside / "whole.mp4";
    make_media(whole, {"-i", (media_->path() / "part0.ts").string(), "-c", "copy", "-f", "mp4"});
    const std::string whole_bytes = test::read_text(whole);
    const std::string link =
        "A link named \"Chan - Rec.mp4\" is already where the video goes, so Kavre left it as it "
        "is. Move or rename that link, then try again.";
    const std::string unreadable =
        "A file named \"Chan - Rec.mp4\" is already where the video goes, and it can't be read as "
        "a video, so Kavre left it as it is. Move or rename that file, then try again.";
    struct Case {
        std::string name;
        Kind kind;
        fs::path target; // of a link
        bool parts;
        std::string refusal;
    };
    const Case cases[] = {
        {"a link to the whole video outside the folder", Kind::Link, whole, true, link},
        {"the same link with no parts left", Kind::Link, whole, false, link},
        {"a link to nothing", Kind::Link, outside / "absent.mp4", true, link},
        {"a FIFO", Kind::Fifo, {}, true, unreadable},
        {"a FIFO with no parts left", Kind::Fifo, {}, false, unreadable},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir_ / "Chan - Rec.parts");
        fs::remove(video_path_for(base_));
        request_.info.parts.clear();
        if (c.parts)
            add_part(1, 0);
        if (c.kind == Kind::Link)
            fs::create_symlink(c.target, video_path_for(base_));
        else
            ASSERT_EQ(::mkfifo(video_path_for(base_).c_str(), 0600), 0);

        const FinishOutcome out = finish(); // within the run loop's deadline
        ASSERT_FALSE(out.status.ok());
        EXPECT_EQ(out.info.failure, c.refusal);
        EXPECT_EQ(out.info.files.video, "");
        EXPECT_EQ(kind_of(video_path_for(base_)), c.kind);
        if (c.kind == Kind::Link) {
            EXPECT_EQ(fs::read_symlink(video_path_for(base_)), c.target);
        }
        EXPECT_TRUE(test::read_text(whole) == whole_bytes); // byte for byte
        EXPECT_EQ(fs::exists(dir_ / "Chan - Rec.parts/part001.ts"), c.parts);
    }
}

// The own-file helper: whatever stood at the name goes (a link itself, a FIFO unopened, a folder
// moved aside), and the log says what went (a file the user put at a piece's name too); the file
// made is told apart from one put in its place.
TEST(FinishingFiles, MakesItsOwnFileWhateverStoodAtTheName)
{
    TempDir dir;
    test::LogToTemp log;
    test::write_text(dir / "target", "outside");
    fs::create_symlink(dir / "target", dir / "link");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    test::write_text(dir / "old", "old bytes");
    fs::create_directories(dir / "folder");
    struct Case {
        const char* name;
        const char* told; // what the log says went, if anything
    };
    for (const Case c : {Case{"link", "a link"}, Case{"fifo", "a FIFO"}, Case{"old", "a file"},
                         Case{"new", nullptr}}) {
        SCOPED_TRACE(c.name);
        auto own = finishing::create_own_file(dir / c.name);
        ASSERT_TRUE(own) << own.error().full_text();
        EXPECT_EQ(kind_of(dir / c.name), Kind::Regular);
        EXPECT_EQ(fs::file_size(dir / c.name), 0u);
        EXPECT_TRUE(finishing::is_own_file(dir / c.name, *own));
        const std::string line = "that stood at " + (dir / c.name).string() + "\n";
        if (c.told)
            EXPECT_NE(log.text().find(std::string("removed ") + c.told + " " + line),
                      std::string::npos)
                << log.text();
        else
            EXPECT_EQ(log.text().find(line), std::string::npos) << log.text();
    }
    EXPECT_EQ(test::read_text(dir / "target"), "outside");
    // A folder at a work name is moved aside whole, as every file the program makes does.
    test::write_text(dir / "folder" / "inside", "kept");
    const auto folder = finishing::create_own_file(dir / "folder");
    ASSERT_TRUE(folder) << folder.error().full_text();
    EXPECT_EQ(kind_of(dir / "folder"), Kind::Regular);
    EXPECT_EQ(test::read_text(dir / "folder.broken" / "inside"), "kept");

    auto own = finishing::create_own_file(dir / "replaced");
    ASSERT_TRUE(own);
    fs::remove(dir / "replaced");
    fs::create_symlink(dir / "target", dir / "replaced");
    EXPECT_FALSE(finishing::is_own_file(dir / "replaced", *own));

    EXPECT_EQ(finishing::entry_kind(dir / "link"), finishing::EntryKind::Regular); // made anew
    fs::create_symlink(dir / "target", dir / "link2");
    EXPECT_EQ(finishing::entry_kind(dir / "link2"), finishing::EntryKind::Link);
    EXPECT_EQ(finishing::entry_kind(dir / "folder.broken"), finishing::EntryKind::Other);
    EXPECT_EQ(finishing::entry_kind(dir / "absent"), finishing::EntryKind::None);
    EXPECT_FALSE(finishing::flush_file(dir / "link2")); // never through a link
    EXPECT_TRUE(finishing::flush_file(dir / "old"));
}

} // namespace
} // namespace kavre::finishing_test
