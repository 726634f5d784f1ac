#include "platforms/health.hpp"

#include "app/files.hpp"
#include "platforms/polite.hpp"
#include "platforms/site_fixtures.hpp"
#include "support/hostile_files.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <thread>

namespace kavre {
namespace {

using namespace std::chrono_literals;

class SiteHealthTest : public ::testing::Test {
protected:
    std::string file_text()
    {
        book.wait_for_writes();
        return test::read_text(file);
    }

    test::TestDataDir data; // for the gate's warning lines
    test::TempDir dir;
    std::filesystem::path file = dir / "site-status.json";
    ManualClock clock; // starts at 2027-01-15T08:00:00Z
    SiteHealthBook book{file, clock};
};

TEST_F(SiteHealthTest, WithoutAFileAnswersFiveEmptyRows)
{
    ManualClock gate_clock;
    PacingGate gate(gate_clock);
    const std::string empty = R"({"ok_at":null,"fail_at":null,"fail_reason":null})";
    auto row = [&](std::string_view key, std::string_view name, bool other) {
        return fmt::format(R"({{"platform":"{}","name":"{}","experimental":{},"has_chat":{},)"
                           R"("live_check":{},"video":{},"chat":{},"paused":null}})",
                           key, name, other, !other, empty, empty, empty);
    };
    const std::string expected =
        "[" + row("twitch", "Twitch", false) + "," + row("kick", "Kick", false) + "," +
        row("youtube", "YouTube", false) + "," + row("rumble", "Rumble", false) + "," +
        row("other", "Other sites", true) + "]";
    EXPECT_EQ(site_status_json(site_status_rows(book, gate)), expected);
    EXPECT_FALSE(std::filesystem::exists(file));
}

TEST_F(SiteHealthTest, WritesTheWholeTableInKeyOrder)
{
    book.record_ok(Platform::Twitch, CheckKind::live_check);
    clock.advance(1500ms);
    book.record_failure(Platform::Kick, CheckKind::chat, "connection reset");
    EXPECT_EQ(file_text(), R"({
  "kick": {
    "live_check": {
      "ok_at": null,
      "fail_at": null,
      "fail_reason": null
    },
    "video": {
      "ok_at": null,
      "fail_at": null,
      "fail_reason": null
    },
    "chat": {
      "ok_at": null,
      "fail_at": "2027-01-15T08:00:01.500Z",
      "fail_reason": "connection reset"
    }
  },
  "twitch": {
    "live_check": {
      "ok_at": "2027-01-15T08:00:00Z",
      "fail_at": null,
      "fail_reason": null
    },
    "video": {
      "ok_at": null,
      "fail_at": null,
      "fail_reason": null
    },
    "chat": {
      "ok_at": null,
      "fail_at": null,
      "fail_reason": null
    }
  }
})");
    EXPECT_EQ(book.writes_started(), 2u);
}

TEST_F(SiteHealthTest, UnforcedSuccessReachesTheFileAtMostEveryThirtySeconds)
{
    book.record_ok(Platform::Youtube, CheckKind::video); // first success: written at once
    EXPECT_EQ(book.writes_started(), 1u);
    EXPECT_NE(file_text().find("\"ok_at\": \"2027-01-15T08:00:00Z\""), std::string::npos);
    clock.advance(5s);
    book.record_ok(Platform::Youtube, CheckKind::video);
    EXPECT_EQ(book.writes_started(), 1u);
    EXPECT_NE(file_text().find("\"ok_at\": \"2027-01-15T08:00:00Z\""), std::string::npos);
    EXPECT_EQ(book.snapshot().at("youtube").video.ok_at, clock.now());

    clock.advance(24999ms);
    book.record_ok(Platform::Youtube, CheckKind::video);
    EXPECT_EQ(book.writes_started(), 1u);
    clock.advance(1ms); // 30 s since the last write
    book.record_ok(Platform::Youtube, CheckKind::video);
    EXPECT_EQ(book.writes_started(), 2u);
    EXPECT_NE(file_text().find("\"ok_at\": \"2027-01-15T08:00:30Z\""), std::string::npos);
}

TEST_F(SiteHealthTest, FailuresAndSuccessesThatEndThemWriteAtOnce)
{
    book.record_ok(Platform::Rumble, CheckKind::live_check);
    clock.advance(1s);
    book.record_failure(Platform::Rumble, CheckKind::live_check, "HTTP Error 503");
    clock.advance(1s);
    book.record_ok(Platform::Rumble, CheckKind::live_check); // ends the failing spell
    clock.advance(1s);
    book.record_ok(Platform::Rumble, CheckKind::chat); // the record's first success
    EXPECT_EQ(book.writes_started(), 4u);
    clock.advance(1s);
    book.record_ok(Platform::Rumble, CheckKind::live_check); // held back
    EXPECT_EQ(book.writes_started(), 4u);

    const Check check = book.snapshot().at("rumble").live_check;
    EXPECT_EQ(check.fail_reason, "HTTP Error 503"); // a success keeps the last failure
    EXPECT_GT(*check.ok_at, *check.fail_at);
}

TEST_F(SiteHealthTest, FailureTextIsRedactedAndCutTo200Characters)
{
    std::string long_text;
    for (int i = 0; i < 250; ++i)
        long_text += "é";
    book.record_failure(Platform::Other, CheckKind::live_check, long_text);
    book.record_failure(Platform::Kick, CheckKind::live_check,
                        "error sending request for url (https://u:p@kick.com/x?sig=1): refused");
    auto table = book.snapshot();
    const std::string& cut = *table.at("other").live_check.fail_reason;
    EXPECT_EQ(cut.size(), 400u);
    EXPECT_EQ(cut, long_text.substr(0, 400));
    EXPECT_EQ(table.at("kick").live_check.fail_reason,
              "error sending request for url (https://***@kick.com/x?***): refused");
}

TEST_F(SiteHealthTest, KeepsUnknownSitesAndRoundTrips)
{
    test::write_text(file, R"({"zzz": {"chat": {"ok_at": "2020-01-01T00:00:00Z"},
        "video": {"other": 1}, "live_check": {"fail_reason": "x", "fail_at": null}}})");
    book.record_ok(Platform::Twitch, CheckKind::chat);
    const std::string text = file_text();
    EXPECT_LT(text.find("\"twitch\""), text.find("\"zzz\""));
    auto table = read_site_status_file(text);
    ASSERT_TRUE(table);
    EXPECT_EQ(table->at("zzz").chat.ok_at, parse_rfc3339("2020-01-01T00:00:00Z"));
    EXPECT_EQ(table->at("zzz").live_check.fail_reason, "x");
    EXPECT_EQ(*table, book.snapshot());
}

TEST_F(SiteHealthTest, BrokenFileGivesAnEmptyTableAndIsReplaced)
{
    const std::string_view kBroken[] = {
        R"({"kick": {"live_check": {}, "video": {}}})", // no "chat"
        "{not json",
        R"([1, 2])",
    };
    for (auto broken : kBroken) {
        SCOPED_TRACE(broken);
        EXPECT_FALSE(read_site_status_file(broken));
    }
    test::write_text(file, kBroken[0]);
    EXPECT_TRUE(book.snapshot().empty());
    book.record_failure(Platform::Twitch, CheckKind::video, "x");
    auto table = read_site_status_file(file_text());
    ASSERT_TRUE(table);
    EXPECT_EQ(table->size(), 1u);
    EXPECT_TRUE(table->count("twitch"));
}

TEST(SiteHealthFile, FifosDeviceLinksAndOversizeFilesReadAsEmptyAndAreReplaced)
{
    for (const auto& c : test::hostile_files()) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        const std::filesystem::path file = dir / "site-status.json";
        test::place_hostile_file(file, c.kind, kStateFileLimit);
        ManualClock clock;
        SiteHealthBook book{file, clock};
        EXPECT_TRUE(book.snapshot().empty());
        book.record_failure(Platform::Kick, CheckKind::video, "x");
        book.wait_for_writes();
        ASSERT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(file)));
        auto table = read_site_status_file(test::read_text(file));
        ASSERT_TRUE(table);
        EXPECT_TRUE(table->count("kick"));
    }
}

TEST_F(SiteHealthTest, RowsShowThePauseOfTheGate)
{
    PacingGate gate(clock);
    for (int i = 0; i < 3; ++i)
        gate.note_outcome(Platform::Kick, RequestOutcome::Blocked, "HTTP Error 429");
    clock.advance(150s);
    auto rows = site_status_rows(book, gate);
    ASSERT_EQ(rows.size(), 5u);
    EXPECT_EQ(rows[1].platform, "kick");
    EXPECT_EQ(rows[1].paused, "Paused checking Kick for 3 min (Kick asked us to slow down).");
    EXPECT_EQ(rows[0].paused, std::nullopt);
}

TEST_F(SiteHealthTest, ManyThreadsRecordingTogetherWriteOnce)
{
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 2000; ++i)
                book.record_ok(Platform::Kick, CheckKind::chat);
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(book.writes_started(), 1u);
    EXPECT_NE(file_text().find("\"kick\""), std::string::npos);
}

} // namespace
} // namespace kavre
