#include "platforms/kick.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace kavre {
namespace {

LiveInfo kick_live(std::string stream_id, std::string display_name)
{
    LiveInfo info;
    info.record_from = StreamSource::page("https://kick.com/somename");
    info.stream_id = std::move(stream_id);
    info.display_name = std::move(display_name);
    info.channel_key = "somename";
    info.channel_link = "https://kick.com/somename";
    info.channel_id = "0";
    return info;
}

TEST(KickAnswer, LiveChannelFillsEveryField)
{
    auto check = kick_channel_status(
        test::read_text(std::filesystem::path(KAVRE_TEST_DATA_DIR) / "platforms/kick-live.json"),
        "somename");
    ASSERT_TRUE(check) << check.error().full_text();
    LiveInfo expected = kick_live("41237568", "SomeName");
    expected.title = "Late night 🌙 chess";
    expected.channel_id = "668";
    expected.category = "Chess";
    expected.chat_target.value = ChatTarget::Kick{668, 668042};
    expected.started_at = parse_rfc3339("2024-05-01T10:00:00Z");
    EXPECT_EQ(*check, LiveCheck::live(expected)) << describe_live_check(*check);
}

TEST(KickAnswer, ReadsLeniently)
{
    struct Case {
        std::string_view body;
        LiveCheck check;
    };
    auto live = [](auto change) {
        LiveInfo info = kick_live("null", "somename");
        change(info);
        return LiveCheck::live(std::move(info));
    };
    const Case kCases[] = {
        {R"({"slug":null})", LiveCheck::offline("somename")},
        {R"({"slug":"x","user":{"username":"Name"},"livestream":null})",
         LiveCheck::offline("Name")},
        {R"({"slug":"x","user":null})", LiveCheck::offline("somename")},
        {R"({"slug":"x","user":{"username":5}})", LiveCheck::offline("somename")},
        {R"({"slug":"x","livestream":{"is_live":false,"id":1,"session_title":"t"}})",
         LiveCheck::offline("somename")},
        {R"({"slug":"x","livestream":{}})", live([](LiveInfo&) {})},
        {R"({"slug":"x","livestream":{"is_live":"false"}})", live([](LiveInfo&) {})},
        {R"({"slug":"x","livestream":true})", live([](LiveInfo&) {})},
        {R"({"slug":"x","livestream":{"id":"abc"}})",
         live([](LiveInfo& i) { i.stream_id = "\"abc\""; })},
        {R"({"slug":"x","id":"42","chatroom":{"id":77},"livestream":{"id":12345678}})",
         live([](LiveInfo& i) {
             i.stream_id = "12345678";
             i.chat_target.value = ChatTarget::Kick{0, 77};
         })},
        {R"({"slug":"x","id":42.0,"chatroom":{"id":0},"livestream":{}})", live([](LiveInfo&) {})},
        {R"({"slug":"x","id":-1,"livestream":{"categories":[],"start_time":"2024-05-01T12:00:00+02:00"}})",
         live([](LiveInfo& i) { i.started_at = parse_rfc3339("2024-05-01T10:00:00Z"); })},
        {R"({"slug":"x","livestream":{"categories":[{"x":1},{"name":"B"}],"start_time":"2024-05-01 12:00:00.5"}})",
         live([](LiveInfo&) {})},
        {R"({"slug":"x","livestream":{"start_time":"","created_at":"2024-05-01T12:00:00Z"}})",
         live([](LiveInfo&) {})},
        {R"({"slug":"x","livestream":{"start_time":null,"created_at":"2024-05-01T12:00:00.123Z"}})",
         live([](LiveInfo& i) { i.started_at = parse_rfc3339("2024-05-01T12:00:00.123Z"); })},
        {"{\"slug\":\"x\",\"livestream\":{\"start_time\":\"2024-05-01T12:00:00\xE2\x88\x92"
         "01:30\"}}",
         live([](LiveInfo& i) { i.started_at = parse_rfc3339("2024-05-01T13:30:00Z"); })},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.body);
        auto got = kick_channel_status(c.body, "somename");
        ASSERT_TRUE(got) << got.error().full_text();
        EXPECT_EQ(*got, c.check) << describe_live_check(*got);
    }
}

TEST(KickAnswer, WrongShapesFail)
{
    for (std::string_view body : {"{}", "[]", "null", R"({"data":{"slug":"x"}})"}) {
        SCOPED_TRACE(body);
        auto got = kick_channel_status(body, "somename");
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().full_text(), "unexpected answer from Kick");
    }
    auto not_json = kick_channel_status("<html>", "somename");
    ASSERT_FALSE(not_json);
    EXPECT_EQ(not_json.error().head().kind, ErrorKind::Http);
    EXPECT_EQ(not_json.error().short_text(), "error decoding response body");
    EXPECT_EQ(not_json.error().links()[1].kind, ErrorKind::Json);
}

} // namespace
} // namespace kavre
