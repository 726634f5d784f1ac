/*
 * Manifests go through write_tools_manifest, read_tools_manifest, parse_manifest and
 * manifest_text, and both the exact JSON text and the values read back are checked. The tests that
 * touch the disk use a TempDir of their own, so they share no files and can run in any order.
 * full_manifest() supplies one value with all five keys set, which serves as the written input and
 * as the expected result. A file that can't be parsed or read has to come back as Manifest{},
 * while parse_manifest reports the same bad text as an error.
 */
#include "tools/manifest.hpp"

#include "app/files.hpp"

#include "support/full_disk.hpp"
#include "support/hostile_files.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace kavre {
namespace {

namespace fs = std::filesystem;
using test::read_text;
using test::TempDir;
using test::write_text;

// Seconds and nanoseconds are added before the conversion, so the fraction stays a whole number of
// nanoseconds and never passes through a floating-point value.
UtcTime at(std::int64_t seconds, std::int64_t nanoseconds = 0)
{
    return UtcTime(std::chrono::seconds(seconds) + std::chrono::nanoseconds(nanoseconds));
}

// A change to a value here has to be repeated in the exact text of the full-manifest test and in
// the "everything" case of the reader test, which spell the same values out as JSON.
Manifest full_manifest()
{
    Manifest m;
    m.python = PinnedFile{"3.13.18", "aa11"};
    m.streamlink = "8.6.3";
    m.ffmpeg = FfmpegEntry{"ffmpeg-n9.0-latest-linux64-lgpl-9.0.tar.xz", "bb22"};
    m.ytdlp = YtdlpEntry{"2026.11.01", "cc33"};
    m.updated_at = at(1741064767, 123456789);
    return m;
}

TEST(Manifest, EmptyManifestWritesEveryKeyAsNull)
{
    TempDir dir;
    // Neither directory level exists yet. The read must therefore treat an absent path as the
    // empty manifest, and the write must create both levels before it can place the file.
    const fs::path tools = dir / "missing" / "tools";
    EXPECT_EQ(read_tools_manifest(tools), Manifest{});
    ASSERT_TRUE(write_tools_manifest(tools, Manifest{}));
    EXPECT_EQ(read_text(tools / "manifest.json"), "{\n"
                                                  "  \"python\": null,\n"
                                                  "  \"streamlink\": null,\n"
                                                  "  \"ffmpeg\": null,\n"
                                                  "  \"ytdlp\": null,\n"
                                                  "  \"updated_at\": null\n"
                                                  "}");
    EXPECT_EQ(read_tools_manifest(tools), Manifest{});
    // The text is written under a temporary name and renamed, so after a successful write no .tmp
    // file may remain.
    EXPECT_FALSE(fs::exists(tools / "manifest.json.tmp"));
}

TEST(Manifest, FullManifestHasItsExactTextAndReadsBackToTheNanosecond)
{
    TempDir dir;
    ASSERT_TRUE(write_tools_manifest(dir.path(), full_manifest()));
    EXPECT_EQ(read_text(dir / "manifest.json"),
              "{\n"
              "  \"python\": {\n"
              "    \"version\": \"3.13.18\",\n"
              "    \"sha256\": \"aa11\"\n"
              "  },\n"
              "  \"streamlink\": \"8.6.3\",\n"
              "  \"ffmpeg\": {\n"
              "    \"asset\": \"ffmpeg-n9.0-latest-linux64-lgpl-9.0.tar.xz\",\n"
              "    \"sha256\": \"bb22\"\n"
              "  },\n"
              "  \"ytdlp\": {\n"
              "    \"version\": \"2026.11.01\",\n"
              "    \"sha256\": \"cc33\"\n"
              "  },\n"
              "  \"updated_at\": \"2025-03-04T05:06:07.123456789Z\"\n"
              "}");
    EXPECT_EQ(read_tools_manifest(dir.path()), full_manifest());

    // The fraction isn't always nine digits long: 250000000 ns is written as .250, while the
    // 123456789 ns above needs all nine. A whole-text comparison isn't needed, as only the time
    // differs.
    Manifest quarter = full_manifest();
    quarter.updated_at = at(1741064767, 250000000);
    EXPECT_NE(manifest_text(quarter).find("\"2025-03-04T05:06:07.250Z\""), std::string::npos);
}

TEST(Manifest, ReaderSkipsUnknownKeysAndTakesAnyOrderNullsAndArrays)
{
    struct Case {
        const char* what;
        const char* text;
        Manifest expected;
    };
    Manifest python_only;
    python_only.python = PinnedFile{"3.13.18", "aa11"};
    Manifest ffmpeg_only;
    ffmpeg_only.ffmpeg = FfmpegEntry{"f.zip", "bb22"};
    Manifest time_only;
    // The offset case gives 07:06:07.5 at +02:00, which is 05:06:07.5 UTC. That is the second used
    // in full_manifest() with 500000000 ns added.
    time_only.updated_at = at(1741064767, 500000000);

    // Objects are matched by key, so order doesn't matter and an absent key equals an explicit
    // null. Arrays are matched by position: five elements for the manifest, and version then
    // sha256 for python.
    const Case cases[] = {
        {"empty object", "{}", Manifest{}},
        {"white space around", " \t\r\n{}\n\n", Manifest{}},
        {"unknown keys",
         R"({"extra": [1, {"a": null}], "ffmpeg": {"sha256": "bb22", "asset": "f.zip", "x": 1}})",
         ffmpeg_only},
        {"keys in another order, explicit nulls",
         R"({"updated_at": null, "ytdlp": null, "python": {"sha256": "aa11", "version": "3.13.18"},
             "streamlink": null})",
         python_only},
        {"offset converted to UTC", R"({"updated_at": "2025-03-04T07:06:07.5+02:00"})", time_only},
        {"array form", R"([["3.13.18", "aa11"], null, null, null, null])", python_only},
        {"everything",
         R"({"python": ["3.13.18", "aa11"], "streamlink": "8.6.3",
             "ffmpeg": {"asset": "ffmpeg-n9.0-latest-linux64-lgpl-9.0.tar.xz", "sha256": "bb22"},
             "ytdlp": {"version": "2026.11.01", "sha256": "cc33"},
             "updated_at": "2025-03-04T05:06:07.123456789Z"})",
         full_manifest()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto m = parse_manifest(c.text);
        ASSERT_TRUE(m) << m.error().full_text();
        EXPECT_EQ(*m, c.expected);
    }
}

TEST(Manifest, BrokenFilesReadAsTheEmptyManifest)
{
    // One bad part voids the whole manifest. The valid streamlink "8.6.3" is lost when updated_at
    // lacks its offset, and a complete ffmpeg entry is lost when python has no sha256. Duplicate
    // keys, a byte order mark, text after the closing brace, invalid UTF-8 and arrays of four or
    // six elements instead of five are refused too.
    const char* const cases[] = {
        "",
        "\xEF\xBB\xBF{}",
        "{} x",
        "{}}",
        "null",
        "[]",
        R"({"python": {"version": "3.13.18"}, "ffmpeg": {"asset": "a", "sha256": "b"}})",
        R"({"python": null, "python": null})",
        R"({"python": {"version": "1", "version": "1", "sha256": "x"}})",
        R"({"python": {"version": 3, "sha256": "x"}})",
        R"({"streamlink": 8})",
        R"({"streamlink": "8.6.3", "updated_at": "2025-03-04T05:06:07"})",
        R"({"updated_at": 1741064767})",
        R"([null, null, null, null])",
        R"([null, null, null, null, null, null])",
        R"({"ytdlp": ["2026.11.01"]})",
        "{\"streamlink\": \"\xff\"}",
    };
    TempDir dir;
    for (const char* text : cases) {
        SCOPED_TRACE(text);
        // The parser has to report the error itself. Checking only the file reader would hide it,
        // since that turns a failure into Manifest{}.
        EXPECT_FALSE(parse_manifest(text));
        write_text(dir / "manifest.json", text);
        EXPECT_EQ(read_tools_manifest(dir.path()), Manifest{});
        EXPECT_EQ(read_text(dir / "manifest.json"), text); // left in place
    }
}

TEST(Manifest, FifosDeviceLinksAndOversizeFilesReadAsTheEmptyManifest)
{
    TempDir dir;
    for (const auto& c : test::hostile_files()) {
        SCOPED_TRACE(c.name);
        // The same path is used on each pass, so placing a file has to replace the one from the
        // pass before. kStateFileLimit is the size the oversize case is built around.
        test::place_hostile_file(dir / "manifest.json", c.kind, kStateFileLimit);
        EXPECT_EQ(read_tools_manifest(dir.path()), Manifest{});
        // symlink_status looks at the entry itself. Plain exists would follow a link and answer
        // for the device behind it.
        EXPECT_TRUE(fs::exists(fs::symlink_status(dir / "manifest.json"))); // left in place
    }
    // The last hostile entry is still at this path, so the write must succeed over it and leave an
    // ordinary readable file.
    ASSERT_TRUE(write_tools_manifest(dir.path(), full_manifest()));
    EXPECT_EQ(read_tools_manifest(dir.path()), full_manifest());
}

TEST(Manifest, NextWriteDropsUnknownKeys)
{
    TempDir dir;
    write_text(dir / "manifest.json", R"({"streamlink": "8.6.3", "pinned_by": "hand"})");
    // The unknown key is accepted on reading but has no place in Manifest, so it is gone from
    // memory before the write starts.
    Manifest m = read_tools_manifest(dir.path());
    ASSERT_EQ(m.streamlink, "8.6.3");
    ASSERT_TRUE(write_tools_manifest(dir.path(), m));
    EXPECT_EQ(read_text(dir / "manifest.json").find("pinned_by"), std::string::npos);
}

TEST(Manifest, WriteFailureLeavesTheOldFile)
{
    TempDir dir;
    test::FullDisk disk(dir / "tools");
    // The old file must exist while there is still room. It holds the full manifest and the
    // failing write an empty one, so the last check can tell which of the two survived.
    ASSERT_TRUE(write_tools_manifest(disk.dir(), full_manifest()));
    // A disk that takes no more than four bytes makes the write fail before the rename.
    test::write_text(disk.dir() / "empty", "");
    disk.fill(disk.dir() / "empty", 4);
    auto st = write_tools_manifest(disk.dir(), Manifest{});
    // Room is given back before the assertions, because a failing ASSERT_FALSE returns from the
    // test at once.
    disk.make_room();
    ASSERT_FALSE(st);
    // The error has to carry the system's error code, not just a message.
    EXPECT_TRUE(st.error().os_code().has_value());
    EXPECT_EQ(read_tools_manifest(disk.dir()), full_manifest());
}

} // namespace
} // namespace kavre
