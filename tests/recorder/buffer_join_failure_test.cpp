// A rewind buffer that can't be joined: the finish makes no MP4, keeps the work folder with the
// buffer that wasn't joined, and tags the recording "needs_space" when the join ran out of space,
// so a later start's rescue joins and finishes it; a join that failed for another reason is tried
// once more at the next start and then stays failed. The join fails for real: the save folder is
// a small tmpfs that is full by the second part's join (ENOSPC), or a folder stands where the
// second part's file goes (its rename fails).
#include "recorder/supervisor.hpp"

#include "library/listing.hpp"
#include "recorder/rewind_buffer.hpp"
#include "recorder_world.hpp"
#include "support/full_disk.hpp"
#include "support/run.hpp"

#include <gtest/gtest.h>

namespace kavre {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::FakeAttempt;
using test::RecorderWorld;

enum class Trap { FullDisk, Folder };

// The recording's base, found from its information file under the save folder.
std::optional<fs::path> find_base(const fs::path& save)
{
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(save, ec))
        if (e.path().extension() == ".json")
            return fs::path(e.path()).replace_extension();
    return std::nullopt;
}

// Everything in the work folder an hour old, so the rescue doesn't wait for it to go quiet.
void age_work_folder(const fs::path& base)
{
    const fs::path work = path_with_suffix(base, ".parts");
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(work, ec))
        test::set_mtime_ago(e.path(), 3600s);
    test::set_mtime_ago(work, 3600s);
    test::set_mtime_ago(info_path_for(base), 3600s);
}

struct LaterStart {
    std::size_t rescued = 0;
    std::string log;
};

// A later start of the program on the same save folder: a world of its own, since the
// recordings table of the run that failed holds the recording until that run exits.
LaterStart rescue_at_a_later_start(const fs::path& save)
{
    RecorderWorld later;
    later.use_real_finish();
    Settings s = later.settings_->snapshot();
    s.save_folder = save;
    later.settings_->replace_in_memory(s);
    // Every file of this test was written "before" the run that rescues.
    LaterStart out;
    out.rescued = test::run_value(
        later.runtime_.executor(),
        rescue_unfinished_recordings(later.manager(), utc_now() + 1h, real_clock()), 60s);
    out.log = later.log.text();
    return out;
}

TEST(BufferJoinFailure, NoVideoTheWorkFolderKeptAndASpaceFailureFinishedLater)
{
    struct Case {
        Trap trap;
        bool needs_space;
    };
    for (const Case c : {Case{Trap::Folder, false}, Case{Trap::FullDisk, true}}) {
        SCOPED_TRACE(c.needs_space ? "full disk" : "folder in the way");
        RecorderWorld w;
        std::optional<test::FullDisk> disk;
        if (c.trap == Trap::FullDisk) {
            disk.emplace(w.dir_ / "Recordings", "8m");
            if (!disk->is_tmpfs())
                GTEST_SKIP() << "mounting a tmpfs needs root";
        }
        w.use_real_finish();
        // Two attempts, each leaving a real segment in its buffer folder (the second two); the
        // second's join finds the trap where it writes part002.ts. The first part joins before
        // that: a full disk leaves room for its one segment, not for the second part's two.
        auto attempt = [&w, &disk](std::uint32_t index, std::optional<Trap> trap) {
            FakeAttempt a;
            a.video_secs = 2;
            a.during = [&w, &disk, index, trap] {
                const auto base = find_base(w.dir_ / "Recordings");
                ASSERT_TRUE(base);
                const fs::path segment = buffer_folder_path(*base, index) / "seg000001.ts";
                test::make_ts_part(segment);
                if (!trap)
                    return;
                test::make_ts_part(buffer_folder_path(*base, index) / "seg000002.ts");
                if (*trap == Trap::FullDisk)
                    disk->fill_leaving(fs::file_size(segment) + 64 * 1024);
                else
                    test::write_text(path_with_suffix(*base, ".parts/part002.ts/inside"), "x");
            };
            return a;
        };
        w.script({attempt(1, std::nullopt), attempt(2, c.trap)});
        w.answer_checks({LiveCheck::live(RecorderWorld::live_info())});
        auto id = w.begin_foo(5);
        ASSERT_TRUE(id) << id.error().full_text();
        ASSERT_TRUE(w.run_to_end(*id));
        const auto h = w.manager().find_recording(*id);
        const fs::path base = h->base;
        const fs::path temp = path_with_suffix(base, ".parts/part002.ts.joining");
        const fs::path part = path_with_suffix(base, ".parts/part002.ts");
        const fs::path unjoined = buffer_folder_path(base, 2) / "seg000001.ts";

        const RecordingInfo info = w.record(*id);
        EXPECT_EQ(info.status, RecordingStatus::Failed);
        ASSERT_TRUE(info.error);
        EXPECT_TRUE(info.error->starts_with("couldn't join the rewind buffer: ")) << *info.error;
        EXPECT_EQ(has_tag(info, kTagNeedsSpace), c.needs_space);
        EXPECT_FALSE(has_tag(info, kTagRewind));
        EXPECT_FALSE(fs::exists(video_path_for(base)));
        EXPECT_TRUE(fs::exists(unjoined));
        // The part before it stays joined.
        EXPECT_TRUE(fs::exists(path_with_suffix(base, ".parts/part001.ts")));
        EXPECT_FALSE(fs::exists(buffer_folder_path(base, 1)));
        EXPECT_EQ(info.parts.size(), 2u);
        const auto on_disk = read_recording_info(h->info_path);
        ASSERT_TRUE(on_disk);
        EXPECT_EQ(on_disk->status, RecordingStatus::Failed);
        EXPECT_EQ(on_disk->error, info.error);
        EXPECT_EQ(has_tag(*on_disk, kTagNeedsSpace), c.needs_space);
        EXPECT_NE(w.log.text().find("foo: couldn't join the rewind buffer: "), std::string::npos);

        // A failed join takes its temporary away.
        EXPECT_FALSE(fs::exists(fs::symlink_status(temp)));

        // The next start, while the join still fails, tries it once more and leaves it as it is.
        age_work_folder(base);
        const LaterStart second = rescue_at_a_later_start(w.dir_ / "Recordings");
        EXPECT_EQ(second.rescued, 0u);
        auto again = read_recording_info(h->info_path);
        ASSERT_TRUE(again);
        EXPECT_EQ(again->status, RecordingStatus::Failed);
        EXPECT_EQ(has_tag(*again, kTagNeedsSpace), c.needs_space);
        EXPECT_TRUE(fs::exists(unjoined));
        EXPECT_FALSE(fs::exists(video_path_for(base)));
        EXPECT_NE(second.log.find("couldn't join the rewind buffer of "), std::string::npos);
        EXPECT_TRUE(has_tag(*again, kTagFinishRetried));

        // Space again: a space failure is joined and finished; any other failure, tried once
        // already, stays.
        if (disk)
            disk->make_room();
        else
            fs::remove_all(part);
        age_work_folder(base);
        EXPECT_EQ(rescue_at_a_later_start(w.dir_ / "Recordings").rescued, c.needs_space ? 1u : 0u);
        auto last = read_recording_info(h->info_path);
        ASSERT_TRUE(last);
        if (c.needs_space) {
            EXPECT_EQ(last->status, RecordingStatus::Done);
            EXPECT_FALSE(last->error);
            EXPECT_FALSE(has_tag(*last, kTagNeedsSpace));
            EXPECT_TRUE(has_tag(*last, kTagRewind));
            ASSERT_EQ(last->parts.size(), 2u);
            EXPECT_GT(last->parts[1].bytes, 0u);
            EXPECT_TRUE(fs::exists(video_path_for(base)));
            EXPECT_FALSE(fs::exists(path_with_suffix(base, ".parts")));
        } else {
            EXPECT_EQ(last->status, RecordingStatus::Failed);
            EXPECT_EQ(last->error, info.error);
            EXPECT_TRUE(fs::exists(unjoined));
            EXPECT_FALSE(fs::exists(video_path_for(base)));
        }
    }
}

} // namespace
} // namespace kavre
