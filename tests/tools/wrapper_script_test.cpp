/*
 * Checks the text of the streamlink wrapper script and the function that writes it into a tools
 * folder. The text must be plain ASCII; the write must make missing folders, leave an identical
 * file untouched and replace any other content. Whether a file was left alone is judged by inode
 * and time, since its bytes would be the same either way.
 */
#include "tools/wrapper_script.hpp"

#include "app/utf8.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace kavre {
namespace {

namespace fs = std::filesystem;
using test::read_text;
using test::TempDir;
using test::write_text;

TEST(WrapperScript, IsPlainAsciiWithLineFeeds)
{
    std::string_view script = streamlink_wrapper_script();
    ASSERT_FALSE(script.empty());
    EXPECT_TRUE(script.starts_with("# Kavre's streamlink wrapper."));
    EXPECT_TRUE(script.ends_with("\n"));
    EXPECT_FALSE(script.ends_with("\n\n"));
    // Tabs, carriage returns and bytes of 0x80 and up all fail; ASSERT stops at the first one.
    for (char c : script) {
        ASSERT_TRUE(c == '\n' || (c >= ' ' && c <= '~')) << "byte " << int(c);
    }
}

// The file's identity and modification time: a rewrite changes the first (a new file is renamed
// over the old), whatever the clock does.
std::pair<ino_t, fs::file_time_type> identity(const fs::path& path)
{
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return {st.st_ino, fs::last_write_time(path)};
}

TEST(WrapperScript, IsWrittenIntoANewFolderAndLeftAloneWhenUnchanged)
{
    TempDir dir;
    const fs::path tools = dir / "data" / "tools";
    ASSERT_TRUE(write_streamlink_wrapper(tools));
    const fs::path file = tools / "kavre_streamlink.py";
    EXPECT_EQ(streamlink_wrapper_path(tools), file);
    EXPECT_EQ(read_text(file), streamlink_wrapper_script());

    // With the time a day back, even a rewrite in place would show, however coarse the clock.
    fs::last_write_time(file, fs::last_write_time(file) - std::chrono::hours(24));
    const auto before = identity(file);
    ASSERT_TRUE(write_streamlink_wrapper(tools));
    EXPECT_EQ(identity(file), before);
}

TEST(WrapperScript, AnyOtherContentIsReplaced)
{
    const std::string script(streamlink_wrapper_script());
    std::string one_byte = script;
    // Flipping one bit keeps the length, so comparing sizes alone would miss it.
    one_byte[one_byte.size() / 2] ^= 0x01;
    const std::string cases[] = {
        one_byte, script.substr(0, script.size() - 1), script + "\n", script + "\xff", "",
    };
    TempDir dir;
    for (const auto& text : cases) {
        SCOPED_TRACE(text.size());
        write_text(dir / "kavre_streamlink.py", text);
        ASSERT_TRUE(write_streamlink_wrapper(dir.path()));
        EXPECT_EQ(read_text(dir / "kavre_streamlink.py"), script);
    }
}

TEST(WrapperScript, FolderThatCantBeMadeIsAnIoError)
{
    TempDir dir;
    // A plain file already has the folder's name, so the folder can't be made.
    write_text(dir / "tools", "a file where the folder goes");
    auto st = write_streamlink_wrapper(dir / "tools");
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().os_code().has_value());
}

} // namespace
} // namespace kavre
