// The broadcast picture for the cut dialog: fetched alone, within its deadline and size, kept
// only as JPEG, PNG or WebP by its first bytes, and handed on as a data: address.
#include "commands/thumbnail_fetch.hpp"

#include "app/async.hpp"
#include "support/local_http_server.hpp"
#include "support/run.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kavre {
namespace {

using namespace std::chrono_literals;

const std::string kJpeg = std::string("\xFF\xD8\xFF\xE0", 4) + "JFIF-ish body";
const std::string kPng = std::string("\x89PNG\r\n\x1A\n", 8) + "IHDR";
// The length is needed because of the zero bytes: without it the string would end after five
// bytes, before the WEBP mark at offset 8.
const std::string kWebp = std::string("RIFF\x10\0\0\0WEBPVP8 ", 16);

TEST(ThumbnailFetch, OnlyHttpsOrATestCopysLoopback)
{
    struct Case {
        const char* url;
        bool loopback;
        bool allowed;
    };
    const Case cases[] = {
        {"https://static.example/a.jpg", false, true},
        {"http://static.example/a.jpg", false, false},
        {"http://static.example/a.jpg", true, false},
        {"http://127.0.0.1:8080/a.jpg", false, false},
        {"http://127.0.0.1:8080/a.jpg", true, true},
        {"http://127.0.0.1.evil.example/a.jpg", true, false},
        {"file:///etc/passwd", true, false},
        {"data:image/png;base64,AAAA", true, false},
        {"https://", false, false},
        {"", true, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(thumbnail_address_allowed(c.url, c.loopback), c.allowed) << c.url;
}

TEST(ThumbnailFetch, TypeByFirstBytesAndBase64)
{
    EXPECT_EQ(sniff_image_type(kJpeg), "image/jpeg");
    EXPECT_EQ(sniff_image_type(kPng), "image/png");
    EXPECT_EQ(sniff_image_type(kWebp), "image/webp");
    EXPECT_EQ(sniff_image_type("<svg xmlns='http://www.w3.org/2000/svg'/>"), std::nullopt);
    EXPECT_EQ(sniff_image_type("GIF89a"), std::nullopt);
    // Too short to reach the WEBP mark at offset 8, so RIFF alone doesn't count as a picture.
    EXPECT_EQ(sniff_image_type("RIFF"), std::nullopt);
    EXPECT_EQ(sniff_image_type(""), std::nullopt);
    EXPECT_EQ(image_data_address("image/png", ""), "data:image/png;base64,");
    // One byte left over gives two characters and "==", two bytes give three and "=", and a full
    // group of three needs no padding.
    EXPECT_EQ(image_data_address("image/png", "M"), "data:image/png;base64,TQ==");
    EXPECT_EQ(image_data_address("image/png", "Ma"), "data:image/png;base64,TWE=");
    EXPECT_EQ(image_data_address("image/png", "Man"), "data:image/png;base64,TWFu");
    // Bytes above 7F must be taken as unsigned. FF D8 FF splits into the six-bit values 63, 61, 35
    // and 63, which are "/9j/" in the standard alphabet.
    EXPECT_EQ(image_data_address("image/jpeg", "\xFF\xD8\xFF"), "data:image/jpeg;base64,/9j/");
}

class ThumbnailServer : public ::testing::Test {
protected:
    // Runs the fetch to its end on the runtime and blocks for the result. The 10 s bound the
    // test's wait, apart from the deadline in the limits.
    std::optional<std::string> fetch(const std::string& path,
                                     ThumbnailFetchLimits limits = loopback())
    {
        return test::run_value(rt_.executor(), fetch_thumbnail_data(server_.url(path), limits),
                               10s);
    }
    // Static because fetch() uses it as a default argument, where no object is at hand.
    static ThumbnailFetchLimits loopback()
    {
        ThumbnailFetchLimits limits;
        limits.allow_loopback_http = true;
        return limits;
    }
    test::LocalHttpServer server_;
    // Declared after the server, so it is destroyed first, while the server still exists.
    Runtime rt_{1};
};

TEST_F(ThumbnailServer, APictureBecomesADataAddressAskedWithoutReferrerOrCookies)
{
    // The type is wrong on purpose: the picture must be known by its bytes, not its header. The
    // cookie gives the second fetch something to send back if cookies were kept.
    server_.route("GET", "/a.jpg", [](const test::ServedRequest&) {
        return test::ServedResponse::text(200, kJpeg, "text/plain")
            .header("Set-Cookie", "session=1");
    });
    EXPECT_EQ(fetch("/a.jpg"), image_data_address("image/jpeg", kJpeg));
    EXPECT_EQ(fetch("/a.jpg"), image_data_address("image/jpeg", kJpeg));
    const auto requests = server_.requests();
    // Two requests for two fetches also show that the second was not answered from a cache.
    ASSERT_EQ(requests.size(), 2u);
    for (const auto& r : requests) {
        EXPECT_FALSE(r.header("Referer"));
        EXPECT_FALSE(r.header("Cookie"));
    }
}

TEST_F(ThumbnailServer, AnythingElseGivesNothing)
{
    // The reverse of the case above: the header claims a JPEG, the bytes don't.
    server_.route("GET", "/text", [](const test::ServedRequest&) {
        return test::ServedResponse::text(200, "<html>not a picture</html>", "image/jpeg");
    });
    // Starts as a valid JPEG, so only its length, just over 2.1 million bytes, can be the reason
    // for refusing it.
    server_.route("GET", "/big", [](const test::ServedRequest&) {
        return test::ServedResponse::text(200, kJpeg + std::string(2'100'000, 'x'), "image/jpeg");
    });
    server_.route("GET", "/slow", [](const test::ServedRequest&) {
        auto r = test::ServedResponse::text(200, kJpeg, "image/jpeg");
        // The body is a good picture, so the 2 s wait against the 300 ms deadline is what makes
        // this one fail.
        r.head_delay = 2s;
        return r;
    });
    ThumbnailFetchLimits quick = loopback();
    quick.deadline = 300ms;
    EXPECT_EQ(fetch("/missing"), std::nullopt);
    EXPECT_EQ(fetch("/text"), std::nullopt);
    EXPECT_EQ(fetch("/big"), std::nullopt);
    EXPECT_EQ(fetch("/slow", quick), std::nullopt);
    // Outside a test copy, plain http is never asked.
    const auto before = server_.requests().size();
    // /text gives nothing even when it is asked, so the result alone proves little; the unchanged
    // request count shows that the address was refused before any connection.
    EXPECT_EQ(fetch("/text", ThumbnailFetchLimits{}), std::nullopt);
    EXPECT_EQ(server_.requests().size(), before);
}

} // namespace
} // namespace kavre
