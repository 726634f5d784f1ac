// scripts/pin-streamlink.sh against a package index stand-in on 127.0.0.1.

#include "app/process.hpp"
#include "support/local_http_server.hpp"
#include "support/temp_dir.hpp"
#include "tools/streamlink_pins.hpp"

#include <gtest/gtest.h>

namespace kavre {
namespace {

using test::LocalHttpServer;
using test::ServedRequest;
using test::ServedResponse;

// The files are pasted between the brackets as they are, so a caller with more than one entry has
// to join them with commas.
ServedResponse index_answer(std::string files)
{
    return ServedResponse::text(200, R"({"info": {}, "urls": [)" + files + "]}",
                                "application/json");
}

// Nothing is escaped, so the arguments must not contain quotes or backslashes.
std::string file_entry(std::string_view name, std::string_view type, std::string_view hash)
{
    return R"({"filename": ")" + std::string(name) + R"(", "packagetype": ")" + std::string(type) +
           R"(", "digests": {"sha256": ")" + std::string(hash) + R"("}})";
}

TEST(PinStreamlinkScript, WritesOneHashLinePerWheelKeepingCommentsAndVersions)
{
    LocalHttpServer index;
    // 64 characters is the length of a SHA-256 in hex. One letter per file shows in the output
    // which hash came from where.
    const std::string a(64, 'a'), b(64, 'b'), c(64, 'c'), d(64, 'd');
    // The source archive has a valid hash as well, but only the wheel's may be written: b is
    // expected below and a is not.
    index.route("GET", "/pypi/streamlink/8.6.3/json", [&](const ServedRequest&) {
        return index_answer(file_entry("streamlink-8.6.3.tar.gz", "sdist", a) + ", " +
                            file_entry("streamlink-8.6.3-py3-none-any.whl", "bdist_wheel", b));
    });
    // The wheels are listed with d before c, and the first digest starts with a capital D. The
    // expected text has c first and d in lower case, so the script has to sort the hashes and
    // lower their case.
    index.route("GET", "/pypi/cffi/2.1.1/json", [&](const ServedRequest&) {
        return index_answer(
            file_entry("cffi-2.1.1-cp313-cp313-manylinux_x86_64.whl", "bdist_wheel",
                       "D" + d.substr(1)) +
            ", " + file_entry("cffi-2.1.1-cp313-cp313-macosx_11_0_arm64.whl", "bdist_wheel", c));
    });

    test::TempDir dir;
    const auto file = dir / "streamlink-requirements.txt";
    // The input has a stale hash of zeros under streamlink and none under cffi, and the names
    // aren't in alphabetical order. The zeros must go, while the comments, the blank line and both
    // versions stay.
    test::write_text(file, "# first comment\n"
                           "# second comment\n"
                           "\n"
                           "streamlink==8.6.3 \\\n"
                           "    --hash=sha256:" +
                               std::string(64, '0') +
                               "\n"
                               "cffi==2.1.1\n");
    // The script gets the file's path as its argument and rewrites that file in place, so the
    // result is read from there and not from the output.
    Command run("sh",
                {std::string(KAVRE_SOURCE_DIR) + "/scripts/pin-streamlink.sh", file.string()});
    run.set_env("PIN_INDEX_URL", index.url("/pypi"));
    // A proxy from the surrounding environment could otherwise take the requests meant for the
    // local server. Both spellings are covered because tools differ in which one they read.
    run.env.emplace_back("http_proxy", std::nullopt);
    run.env.emplace_back("HTTP_PROXY", std::nullopt);
    Result<Output> out = run_output_blocking(std::move(run), std::chrono::seconds(60));
    ASSERT_TRUE(out.ok()) << out.error().full_text();
    // The check before this one only tells that the script ran and was waited for; a script that
    // gave up shows here, with its error output.
    ASSERT_TRUE(out->status.success()) << out->err;

    const std::string expected = "# first comment\n"
                                 "# second comment\n"
                                 "\n"
                                 "cffi==2.1.1 \\\n"
                                 "    --hash=sha256:" +
                                 c +
                                 " \\\n"
                                 "    --hash=sha256:" +
                                 d +
                                 "\n"
                                 "streamlink==8.6.3 \\\n"
                                 "    --hash=sha256:" +
                                 b + "\n";
    const std::string written = test::read_text(file);
    EXPECT_EQ(written, expected);
    // The result must also satisfy the program's own check of a requirements file, not just match
    // the text above.
    EXPECT_TRUE(requirements_have_hashes(written));
}

} // namespace
} // namespace kavre
