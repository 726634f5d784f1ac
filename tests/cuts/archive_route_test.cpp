// The archive road through the command router: cut_recording on the stream's clock for a
// running Twitch or Kick recording that started late, filled from the site's archive.

#include "cuts/live_cut_world.hpp"
#include "library/names.hpp"
#include "recorder/manager.hpp"
#include "support/archive_site.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace kavre {
namespace {

namespace fs = std::filesystem;

class ArchiveRoute : public test::LiveCutWorld {};

TEST_F(ArchiveRoute, RangeBeforeTheRecordingComesFromTheArchiveOnBothSites)
{
    const UtcTime start =
        std::chrono::floor<std::chrono::seconds>(utc_now()) - std::chrono::minutes(5);
    test::ArchiveSiteOptions options;
    options.stream_started_at = start;
    test::ArchiveSite site(options);
    ASSERT_TRUE(site.ready());
    test::ScopedEnv ytdlp("KAVRE_YTDLP", std::nullopt);
    test::ScopedEnv twitch("KAVRE_TWITCH_WEB", site.origin());
    test::ScopedEnv kick("KAVRE_KICK_WEB", site.origin());

    for (std::string platform : {"twitch", "kick"}) {
        SCOPED_TRACE(platform);
        test::TestRecording rec;
        ASSERT_TRUE(test::make_part_recording(save_folder() / platform, platform, options.channel,
                                              start, {{30, 20}}, 180, rec));
        rec.info.id = "rec-" + platform;
        rec.info.title = "Archive road";
        RecordingHandle h;
        h.base = rec.base;
        h.record->info = rec.info;
        manager().insert_recording(rec.info.id, h);

        Job j = wait_job(cut(rec.info.id, R"({"start":20,"end":40,"stream_clock":true})"));
        expect_cut(j, 20, 2 * test::kLiveKeySecs);
        EXPECT_EQ(j.kind, "live");
        ASSERT_TRUE(j.note);
        EXPECT_NE(j.note->find("Chat only from 0:00:30"), std::string::npos) << *j.note;
        EXPECT_EQ(j.note->find("The join may be off"), std::string::npos) << *j.note;
        // The recording's own work folder holds its part and nothing else.
        std::vector<fs::path> own;
        for (const auto& e : fs::directory_iterator(path_with_suffix(rec.base, ".parts")))
            own.push_back(e.path().filename());
        EXPECT_EQ(own, std::vector<fs::path>{"part001.ts"});
    }
}

} // namespace
} // namespace kavre
