/*
 * Compares two ways to the same moments: reading a whole chat file and passing its lines to
 * find_moments, and scanning the file in ranges and blocks with scan_moments_file.
 * generated_file() writes the input from a seed, mixing good lines with broken and oddly laid out
 * ones. The results must be equal for each split and read size tried. A second test checks the
 * error texts for paths that can't be read as a chat file.
 */
#include "moments/finder_core.hpp"
#include "moments/moments.hpp"

#include "chat/chat_file.hpp"
#include "chat/chat_reader.hpp"
#include "moments/moments_fixture.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sys/stat.h>

namespace kavre {
namespace {

using namespace moments_detail;

chat::Header header()
{
    chat::Header h;
    h.platform = "twitch";
    h.channel = "someone";
    h.recording_id = "rec-1";
    h.created_at = test::kStart;
    return h;
}

// Binary mode keeps the CRLF and the invalid bytes exactly as given.
void append(const std::filesystem::path& path, std::string_view bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::app);
    out << bytes;
}

// A chat file with steady chat, bursts with words, events, the other kinds of line, lines that
// don't read, and lines laid out differently from the writer's.
std::filesystem::path generated_file(const test::TempDir& dir, std::uint64_t seed)
{
    std::mt19937_64 rng(seed);
    std::vector<ChatLine> lines;
    // The range reaches 30 s past both ends of the 1800 s recording that the test uses.
    test::steady_chat(lines, -30, 1830, 3);
    for (int i = 0; i < 6; ++i) {
        // Bursts start at 100 to 139 s, 380 to 419 s and so on, at least 241 s apart, so they stay
        // separate whatever the seed.
        const double at = 100 + 280.0 * i + static_cast<double>(rng() % 40);
        test::burst(lines, at, 12 + static_cast<int>(rng() % 20),
                    i % 2 ? "GG wp @streamer what a play!!" : "lol ΟΔΟΣ pog pog");
        lines.push_back(
            test::event(at - static_cast<double>(rng() % 80), i % 3 ? "subgift" : "raid"));
    }
    chat::Moderation mod;
    mod.ts = test::after(50);
    mod.recv = mod.ts;
    mod.action = "ban";
    lines.push_back(mod);
    lines.push_back(chat::Connected{test::after(0)});
    // Chat times are not strictly ordered.
    for (std::size_t i = 0; i + 1 < lines.size(); i += 7)
        if (rng() % 3 == 0)
            std::swap(lines[i], lines[i + 1]);
    const auto path = dir / ("chat-" + std::to_string(seed) + ".chat.jsonl");
    EXPECT_TRUE(write_chat_lines_file(path, header(), lines));
    // An empty line, a line of spaces, a message without its required fields and then one with a
    // byte that is not valid UTF-8.
    append(path, "\n   \n{\"type\":\"msg\",\"id\":\"x\"}\n");
    append(path, "{\"type\":\"msg\",\"id\":\"bad\xff\",\"ts\":\"2024-03-05T08:05:00Z\"}\n");
    // "type" last, a CRLF ending, and an author without an id: read like any other message.
    for (int a = 0; a < 8; ++a)
        append(path, R"({"id":"late","ts":"2024-03-05T08:20:01Z","recv":"2024-03-05T08:20:01Z",)"
                     R"("user":{"id":null,"login":"late)" +
                         std::to_string(a) +
                         R"(","name":"L","color":null},"text":"late one","type":"msg"})"
                         "\r\n");
    // It has no line end, like a write that was cut short, and must stay the last append or the
    // next text would join this line.
    append(path, R"({"type":"msg","id":"torn","ts":"2024-03-05T08:1)");
    return path;
}

TEST(MomentsFile, GivesWhatTheFinderGivesForTheLinesThatRead)
{
    test::TempDir dir;
    const RecordingInfo info = test::moments_recording(1800, {{0, 0}, {900, 960}});
    for (std::uint64_t seed : {1u, 2u, 3u}) {
        SCOPED_TRACE(seed);
        const auto path = generated_file(dir, seed);
        auto lines = read_chat_file(path);
        ASSERT_TRUE(lines);
        EXPECT_GE(lines->bad_lines, 3u);
        const MomentsResult expected = find_moments(info, lines->lines);
        // Without these checks two empty results would count as equal, and front() needs a moment
        // to exist.
        ASSERT_FALSE(expected.moments.empty());
        ASSERT_FALSE(expected.moments.front().top.empty());
        bool noted = false;
        for (const Moment& m : expected.moments)
            noted = noted || m.note;
        EXPECT_TRUE(noted);
        // Every split of the file gives the same answer, down to a byte range per line, and so
        // does every size of read: lines across reads, longer than a read, ending at its end.
        for (unsigned ranges : {1u, 2u, 3u, 7u, 64u}) {
            SCOPED_TRACE(ranges);
            auto found = scan_moments_file(info, path, ranges, 0);
            ASSERT_TRUE(found) << found.error().full_text();
            EXPECT_EQ(*found, expected);
        }
        // Seven bytes are shorter than any JSON line here, so each of those is put together from
        // several reads.
        for (std::size_t block : {7u, 63u, 64u, 200u, 4096u}) {
            SCOPED_TRACE(block);
            auto found = scan_moments_file(info, path, 3, 0, block);
            ASSERT_TRUE(found) << found.error().full_text();
            EXPECT_EQ(*found, expected);
        }
    }
}

TEST(MomentsFile, ReadErrorsAreTheSystemsOwn)
{
    test::TempDir dir;
    const RecordingInfo info = test::moments_recording(600);
    std::filesystem::create_directories(dir / "folder.chat.jsonl");
    auto folder = find_moments_in_file(info, dir / "folder.chat.jsonl");
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error().full_text(), "Is a directory (os error 21)");
    // Opening a FIFO for reading normally waits for a writer. None ever comes here, so a plain
    // blocking open would hang the test.
    ASSERT_EQ(::mkfifo((dir / "fifo.chat.jsonl").c_str(), 0600), 0);
    auto fifo = find_moments_in_file(info, dir / "fifo.chat.jsonl");
    ASSERT_FALSE(fifo);
    EXPECT_EQ(fifo.error().full_text(), "Invalid argument (os error 22)");
    auto missing = find_moments_in_file(info, dir / "none.chat.jsonl");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().full_text(), "No such file or directory (os error 2)");
}

} // namespace
} // namespace kavre
