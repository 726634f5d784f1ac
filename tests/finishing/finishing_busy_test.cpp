// Finishing on a busy machine: its children give way to captures (a tenth of a program's weight)
// on a processor two other programs keep full, reading little and computing less for seconds at a
// time, and the finish still ends "done", its bar moving and the waiting told.

#include "app/capture_load.hpp"
#include "finishing/finishing_checks.hpp"
#include "finishing/finishing_fixture.hpp"
#include "finishing/finishing_tally.hpp"
#include "support/busy_core.hpp"
#include "support/scoped_env.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>

namespace kavre::finishing_test {
namespace {

// A stall limit a starved child passes many times over, restored after.
class ShortStallLimit {
public:
    explicit ShortStallLimit(std::chrono::steady_clock::duration limit)
        : before_(finishing_stall_limit())
    {
        set_finishing_stall_limit(limit);
    }
    ~ShortStallLimit() { set_finishing_stall_limit(before_); }
    ShortStallLimit(const ShortStallLimit&) = delete;
    ShortStallLimit& operator=(const ShortStallLimit&) = delete;

private:
    std::chrono::steady_clock::duration before_;
};

TEST_F(Finishing, AFinishBesideCapturesOnABusyProcessorEndsDone)
{
    add_part(1, 0);
    add_part(2, 1);
    add_part(3, 2);
    std::atomic<bool> waited{false};
    request_.waiting = [&waited](bool waiting) { waited = waited || waiting; };
    const ShortStallLimit limit(std::chrono::seconds(1));
    // A capture runs: every child of the finish gives way to it, at a tenth of the weight of the
    // two busy loops that share its one processor.
    const CaptureMark capture;
    test::BusyCore busy;
    busy.pin_program();

    const FinishRequest copy = request_;
    const FinishOutcome out =
        test::run_value(rt_.executor(), finish_recording(copy), std::chrono::seconds(300));
    ASSERT_TRUE(out.status.ok()) << out.status.error().full_text();
    EXPECT_TRUE(fs::exists(video_path_for(base_)));
    EXPECT_FALSE(has_tag(out.info, kTagFinishTimedOut));
    EXPECT_TRUE(waited) << "no child of the finish was seen waiting for its processor";
    // The bar moved while the parts were copied and counted, before the join's share.
    const auto seen = fractions();
    EXPECT_TRUE(std::any_of(seen.begin(), seen.end(),
                            [](double f) { return f > 0.05 && f < kCleanShare; }));
}

// A count that really hangs (a stand-in ffprobe that sleeps) is still ended within its limit, and
// the finish says a time limit ended it, not the parts, and is tagged for another try.
TEST_F(Finishing, AHangingCountIsEndedAndTheCardDoesNotBlameTheParts)
{
    add_part(1, 0);
    add_part(2, 1);
    const fs::path sleeper = dir_ / "ffprobe-that-sleeps";
    test::write_text(sleeper, "#!/bin/sh\nexec sleep 600\n");
    fs::permissions(sleeper, fs::perms::owner_all);
    test::ScopedEnv hanging{"KAVRE_FFPROBE", sleeper.string()};
    const ShortStallLimit limit(std::chrono::seconds(1));

    const auto began = std::chrono::steady_clock::now();
    const FinishOutcome out = finish();
    const auto took = std::chrono::steady_clock::now() - began;
    ASSERT_FALSE(out.status.ok());
    EXPECT_THAT(out.status.error().full_text(),
                ::testing::HasSubstr("ffprobe made no progress for 1 s"));
    EXPECT_EQ(out.info.failure, std::string(kTimedOutPlain));
    EXPECT_THAT(*out.info.failure,
                ::testing::Not(::testing::HasSubstr("couldn't read the recorded parts")));
    EXPECT_TRUE(has_tag(out.info, kTagFinishTimedOut));
    EXPECT_LT(took, std::chrono::seconds(30));
    for (const auto& part : out.info.parts)
        EXPECT_TRUE(fs::exists(dir_ / part.file)) << part.file;
}

} // namespace
} // namespace kavre::finishing_test
