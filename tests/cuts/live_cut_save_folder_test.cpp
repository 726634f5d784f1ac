// A running recording's save folder that another user swaps out before a live cut: the cut reads
// the recording's own chat in the folder the recording started in, joins its rewind buffer there,
// and makes nothing in what stands at the folder's name.
#include "cuts/live_cut_world.hpp"
#include "library/names.hpp"
#include "support/as_user.hpp"
#include "support/live_recording.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace kavre {
namespace {

namespace fs = std::filesystem;
using test::LivePartSpec;
using test::LiveRecording;
using test::LiveRecordingSpec;

// A message of another chat, timed inside every cut below.
constexpr std::string_view kForeignLine =
    R"({"type":"msg","id":"x","ts":"2026-03-01T20:00:50.000Z","user":"them","text":"foreign"})"
    "\n";

// What the other user puts at the recording's chat name in their folder.
enum class TheirChat { OwnFile, LinkToUsersFile };

struct SwappedCutCase {
    std::string_view name;
    bool buffer = false; // the recording keeps a rewind buffer
    TheirChat chat = TheirChat::OwnFile;
    std::string_view request;
    double secs = 0;
    double first_stream_secs = 0; // the stream second the cut's first picture shows
    std::string_view own_line;    // a message of the recording's own chat inside the cut
};

// As the other user: the save folder renamed aside and a folder of theirs at its name, holding
// at the chat's name their own chat file or a link to `users_file`. "" when done, else what
// failed.
std::string swap_save_folder_as_other_user(const fs::path& base, const fs::path& aside,
                                           TheirChat chat, const fs::path& users_file)
{
    const fs::path save = base.parent_path();
    const fs::path chat_name = chat_path_for(base);
    auto swapped = test::run_as_user(test::kOrdinaryUser, [&]() -> std::string {
        if (::rename(save.c_str(), aside.c_str()) != 0)
            return fmt::format("rename: {}", std::strerror(errno));
        if (::mkdir(save.c_str(), 0755) != 0)
            return fmt::format("mkdir: {}", std::strerror(errno));
        if (chat == TheirChat::LinkToUsersFile) {
            if (::symlink(users_file.c_str(), chat_name.c_str()) != 0)
                return fmt::format("symlink: {}", std::strerror(errno));
            return "";
        }
        const int fd = ::open(chat_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0)
            return fmt::format("open: {}", std::strerror(errno));
        const bool written = ::write(fd, kForeignLine.data(), kForeignLine.size()) ==
                             static_cast<ssize_t>(kForeignLine.size());
        ::close(fd);
        return written ? "" : "write failed";
    });
    return swapped.value_or("the other user's process gave no answer");
}

// The names made or moved into `folder` from the watch's start on, read once the watch is over.
class MadeInFolder {
public:
    explicit MadeInFolder(const fs::path& folder) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC))
    {
        EXPECT_GE(fd_, 0) << std::strerror(errno);
        EXPECT_GE(::inotify_add_watch(fd_, folder.c_str(), IN_CREATE | IN_MOVED_TO), 0)
            << folder << ": " << std::strerror(errno);
    }
    ~MadeInFolder() { ::close(fd_); }
    MadeInFolder(const MadeInFolder&) = delete;
    MadeInFolder& operator=(const MadeInFolder&) = delete;

    [[nodiscard]] std::vector<std::string> names() const
    {
        std::vector<std::string> out;
        alignas(inotify_event) char buffer[16384];
        for (ssize_t n; (n = ::read(fd_, buffer, sizeof buffer)) > 0;) {
            for (ssize_t at = 0; at < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                if (event->len > 0)
                    out.emplace_back(event->name);
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
        return out;
    }

private:
    int fd_;
};

std::vector<std::string> names_in_folder(const fs::path& folder)
{
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

std::string file_text(const fs::path& path)
{
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class LiveCutSwappedSaveFolder : public test::LiveCutWorld {};

TEST_F(LiveCutSwappedSaveFolder, TheCutReadsAndJoinsOnlyInTheFolderTheRecordingHolds)
{
    if (!test::can_switch_user())
        GTEST_SKIP() << "needs root to act as another user";
    // The recordings' folders lie in a folder others may write in, apart from where cuts go.
    const fs::path recordings = dir_ / "recordings";
    fs::create_directories(recordings);
    for (fs::path up = recordings; up != dir_.path().parent_path(); up = up.parent_path())
        test::give_to(up, 0, up == recordings ? 0777 : 0755);
    // A chat file of the user's own that only the user may read.
    const fs::path users_file = dir_ / "private.chat.jsonl";
    test::write_text(users_file, std::string(kForeignLine));
    fs::permissions(users_file, fs::perms::owner_read | fs::perms::owner_write);

    const std::vector<SwappedCutCase> cases{
        {"a range of the parts, their own chat file at the chat's name", false, TheirChat::OwnFile,
         R"({"start":4,"end":24})", 20, 34, "line at 35 \xC3\xA9"},
        {"the rewind buffer kept, a link to the user's file at the chat's name", true,
         TheirChat::LinkToUsersFile, R"({"keep_buffer":true})", 39.75, 20, "line at 40 \xC3\xA9"},
        {"the last seconds of the rewind buffer, their own chat file at the chat's name", true,
         TheirChat::OwnFile, R"({"last":16})", 16, 44, "line at 45 \xC3\xA9"},
    };
    int n = 0;
    for (const SwappedCutCase& c : cases) {
        SCOPED_TRACE(c.name);
        LiveRecordingSpec spec;
        spec.channel_display = fmt::format("Channel {}", ++n);
        if (c.buffer) {
            spec.parts = {LivePartSpec{0, 60, 0}};
            spec.buffer_minutes = 1;
            spec.buffer_keep_secs = 40;
        } else {
            spec.parts = {LivePartSpec{30, 40, 0}};
        }
        auto rec = LiveRecording::make(recordings, spec);
        ASSERT_TRUE(rec);
        rec->insert(manager());
        const fs::path theirs = rec->base().parent_path();
        const fs::path aside = path_with_suffix(theirs, ".aside");
        ASSERT_EQ(swap_save_folder_as_other_user(rec->base(), aside, c.chat, users_file), "");
        const std::vector<std::string> planted = names_in_folder(theirs);

        Job job;
        std::vector<std::string> made;
        {
            const MadeInFolder watch(theirs);
            job = wait_job(cut(rec->id(), std::string(c.request)));
            made = watch.names();
        }
        EXPECT_TRUE(made.empty()) << "made in the other user's folder: "
                                  << ::testing::PrintToString(made);
        EXPECT_EQ(names_in_folder(theirs), planted);
        ASSERT_NO_FATAL_FAILURE(expect_cut(job, c.secs));
        EXPECT_NEAR(*test::first_frame_grey(*job.video_path),
                    test::live_grey_at(c.first_stream_secs), 8);

        // The cut's chat is the recording's own.
        EXPECT_GT(job.chat_messages.value_or(0), 0u) << "the cut's chat holds no message";
        const std::string chat =
            file_text(chat_path_for(fs::path(*job.video_path).replace_extension()));
        EXPECT_NE(chat.find(c.own_line), std::string::npos) << chat;
        EXPECT_EQ(chat.find("foreign"), std::string::npos) << chat;

        // The joined buffer went from the folder it was made in.
        for (const std::string& name : names_in_folder(aside))
            EXPECT_FALSE(name.starts_with(".kavre-cut-")) << name << " was left";
    }
}

} // namespace
} // namespace kavre
