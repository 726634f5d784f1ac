// A save folder another user swaps out during a recording, end to end in the test process (the
// real Manager, Debian's streamlink through the wrapper, the fixture's live HLS stream, finishing
// by Debian's ffmpeg): the folder the recording started in is held, and the finished video and its
// thumbnail and its record go into it, never into what stands at its name.
#include "finishing/finishing.hpp"
#include "library/names.hpp"
#include "recording_world.hpp"
#include "support/as_user.hpp"
#include "support/cut_media.hpp"
#include "support/watch_list_entry.hpp"

#include <fmt/format.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kavre {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using test::live_answer;

class SaveFolderSwap : public test::RecordingWorld {};

enum class Swapped { TheirFolder, LinkToTheirFolder };
enum class When { DuringTheCapture, AsTheFinishBegins };

struct SwapCase {
    Swapped shape;
    When when;
};

// As the other user: the save folder renamed aside and, at its name, a folder of theirs or a link
// to one. "" when done, else what failed.
std::string swap_as_other_user(const fs::path& save, const fs::path& aside, const fs::path& theirs,
                               Swapped shape)
{
    auto swapped = test::run_as_user(test::kOrdinaryUser, [&]() -> std::string {
        if (::rename(save.c_str(), aside.c_str()) != 0)
            return fmt::format("rename: {}", std::strerror(errno));
        const int made = shape == Swapped::TheirFolder ? ::mkdir(save.c_str(), 0777)
                                                       : ::symlink(theirs.c_str(), save.c_str());
        return made == 0 ? "" : fmt::format("put at the name: {}", std::strerror(errno));
    });
    return swapped.value_or("the other user's process gave no answer");
}

// The names in a folder, sorted.
std::vector<std::string> names_in(const fs::path& folder)
{
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST_F(SaveFolderSwap, TheVideoGoesIntoTheFolderTheRecordingStartedIn)
{
    if (!test::can_switch_user())
        GTEST_SKIP() << "needs root to act as another user";
    for (const SwapCase& c : {SwapCase{Swapped::LinkToTheirFolder, When::DuringTheCapture},
                              SwapCase{Swapped::TheirFolder, When::AsTheFinishBegins}}) {
        const std::string label = fmt::format(
            "{}, {}",
            c.shape == Swapped::TheirFolder ? "their folder at the name"
                                            : "a link to their folder at the name",
            c.when == When::DuringTheCapture ? "during the capture" : "as the finish begins");
        SCOPED_TRACE(label);
        test::LiveHlsStream stream;
        ASSERT_TRUE(stream.start());
        ytdlp_.answer(live_answer(stream.playlist_url()));
        Result<std::string> id = start(stream.playlist_url());
        ASSERT_TRUE(id) << id.error().full_text();
        auto h = manager_->find_recording(*id);
        ASSERT_TRUE(eventually([&] {
            const RecordingInfo info = record(*id);
            return info.status == RecordingStatus::Recording && !info.parts.empty() &&
                   info.parts.back().video_secs >= 3;
        })) << "waited for 3 s recorded: "
            << note(*id);

        // The save folder's parent is one others may write in; their folder is theirs alone.
        const fs::path save = h->base.parent_path();
        const fs::path aside = path_with_suffix(save, ".aside");
        const fs::path theirs = dir_ / fmt::format("theirs-{}", *id);
        for (fs::path up = save.parent_path(); up != dir_.path().parent_path();
             up = up.parent_path())
            test::give_to(up, 0, up == save.parent_path() ? 0777 : 0755);
        fs::create_directory(theirs);
        test::give_to(theirs, test::kOrdinaryUser, 0777);

        if (c.when == When::DuringTheCapture) {
            ASSERT_EQ(swap_as_other_user(save, aside, theirs, c.shape), "");
        } else {
            seams_->finish = [&](FinishRequest request) {
                EXPECT_EQ(swap_as_other_user(save, aside, theirs, c.shape), "");
                return finish_recording(std::move(request));
            };
        }
        manager_->request_recording_stop(*id);
        ASSERT_TRUE(eventually([&] { return h->finished->load(); }, 120s))
            << "waited for the finish to end";
        const RecordingInfo info = record(*id);
        ASSERT_EQ(info.status, RecordingStatus::Done) << info.error.value_or("");

        const fs::path video = aside / video_path_for(h->base).filename();
        ASSERT_TRUE(fs::is_regular_file(video)) << "nothing at " << video;
        EXPECT_GT(test::packet_times(video, "v:0").size(), 30u);
        EXPECT_TRUE(fs::is_regular_file(aside / path_with_suffix(h->base, ".jpg").filename()));
        const auto kept = read_recording_info(aside / info_path_for(h->base).filename());
        ASSERT_TRUE(kept) << "no record in the folder the recording started in";
        EXPECT_EQ(kept->status, RecordingStatus::Done);
        for (const std::string& name : names_in(theirs)) {
            EXPECT_FALSE(name.ends_with(".mp4") || name.ends_with(".jpg") ||
                         name.ends_with(".json") || name.ends_with(".parts"))
                << name << " was made in the other user's folder";
        }
        seams_->finish = nullptr;
        fs::remove_all(save);
        fs::rename(aside, save);
    }
}

} // namespace
} // namespace kavre
