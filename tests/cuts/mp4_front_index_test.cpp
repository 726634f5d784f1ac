#include "cuts/mp4_front_index.hpp"

#include "app/process.hpp"
#include "support/cut_media.hpp"
#include "support/mp4_bytes.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

namespace kavre {
namespace {

namespace fs = std::filesystem;

std::uint64_t number_at(const std::string& b, std::size_t at, int width)
{
    std::uint64_t v = 0;
    for (int i = 0; i < width; ++i)
        v = (v << 8) | static_cast<unsigned char>(b.at(at + i));
    return v;
}

std::string offset_table(const std::string& type, const std::vector<std::uint64_t>& offsets)
{
    std::string body = test::big_endian_bytes(0, 4) + test::big_endian_bytes(offsets.size(), 4);
    for (std::uint64_t o : offsets)
        body += test::big_endian_bytes(o, type == "co64" ? 8 : 4);
    return test::mp4_box(type, body);
}

// An index of one track whose chunk offsets are `offsets`, in a table of `type`.
std::string index_of_one_track(const std::string& type, const std::vector<std::uint64_t>& offsets)
{
    const std::string stbl = test::mp4_box("stbl", test::mp4_box("stsz", std::string(12, '\0')) +
                                                       offset_table(type, offsets));
    const std::string trak =
        test::mp4_box("trak", test::mp4_box("tkhd", std::string(84, '\1')) +
                                  test::mp4_box("mdia", test::mp4_box("minf", stbl)));
    return test::mp4_box("moov", test::mp4_box("mvhd", std::string(100, '\2')) + trak);
}

// The top-level boxes of a file as "type@offset", in order.
std::vector<std::string> top_level_boxes(const std::string& bytes)
{
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at + 8 <= bytes.size()) {
        std::uint64_t size = number_at(bytes, at, 4);
        if (size == 1)
            size = number_at(bytes, at + 8, 8);
        out.push_back(bytes.substr(at + 4, 4) + "@" + std::to_string(at));
        if (size < 8)
            break;
        at += size;
    }
    return out;
}

// Every packet of a file as ffprobe reads it: stream, times, flags and a hash of its bytes.
std::string packet_digest(const fs::path& file)
{
    Command cmd("/usr/bin/ffprobe", {"-v", "error", "-show_entries",
                                     "packet=stream_index,pts,dts,duration,size,flags,data_hash",
                                     "-show_data_hash", "crc32", "-of", "csv=p=0", file.string()});
    auto out = run_output_blocking(std::move(cmd), std::chrono::seconds{60});
    EXPECT_TRUE(out.ok());
    return out.ok() ? out->out : std::string();
}

TEST(Mp4FrontIndex, ChunkOffsetsMoveWithTheDataAndWidenPastFourGigabytes)
{
    const std::string ftyp = test::mp4_box("ftyp", "isom\0\0\2\0isomiso2avc1mp41");
    struct Case {
        const char* type;
        std::vector<std::uint64_t> offsets;
        const char* expected_type;
    };
    for (const Case& c : std::vector<Case>{
             {"stco", {48, 1000, 70000}, "stco"},
             {"stco", {48, UINT32_MAX - 100}, "co64"}, // the shift carries it past 32 bits
             {"co64", {48, 1ULL << 33}, "co64"},
         }) {
        const std::string moov = index_of_one_track(c.type, c.offsets);
        auto front = front_index(ftyp, moov, 4096);
        ASSERT_TRUE(front.ok()) << front.error().full_text();
        const std::uint64_t shift = front->shift;
        EXPECT_EQ(shift % 4096, 0u);
        ASSERT_EQ(front->header.size(), shift);
        const std::string& h = front->header;
        // "ftyp", the index, then a "free" box that runs over the old "ftyp" (now `shift` in).
        EXPECT_EQ(h.substr(0, ftyp.size()), ftyp);
        const std::size_t index_size = number_at(h, ftyp.size(), 4);
        EXPECT_EQ(h.substr(ftyp.size() + 4, 4), "moov");
        const std::size_t free_at = ftyp.size() + index_size;
        EXPECT_EQ(h.substr(free_at + 4, 4), "free");
        EXPECT_EQ(free_at + number_at(h, free_at, 4), shift + ftyp.size()) << c.type;
        // The index holds the moved offsets in a table of the expected width, and every
        // container's size still adds up to its contents.
        const std::string index = h.substr(ftyp.size(), index_size);
        const std::size_t table = index.find(c.expected_type);
        ASSERT_NE(table, std::string::npos) << c.type;
        const int width = std::string(c.expected_type) == "co64" ? 8 : 4;
        ASSERT_EQ(number_at(index, table + 8, 4), c.offsets.size());
        for (std::size_t i = 0; i < c.offsets.size(); ++i)
            EXPECT_EQ(number_at(index, table + 12 + i * width, width), c.offsets[i] + shift);
        for (const char* container : {"trak", "mdia", "minf", "stbl"}) {
            const std::size_t at = index.find(container) - 4;
            const std::size_t inner = number_at(index, at, 4);
            EXPECT_LE(at + inner, index.size()) << container;
        }
        EXPECT_EQ(number_at(index, index.find("stbl") - 4, 4),
                  8 + 20 + 16 + c.offsets.size() * width);
    }
}

TEST(Mp4FrontIndex, ABrokenIndexIsRefused)
{
    const std::string ftyp = test::mp4_box("ftyp", "isom");
    std::string moov = index_of_one_track("stco", {48, 96});
    // The table claims three offsets and holds two.
    const std::size_t table = moov.find("stco");
    moov[table + 11] = 3;
    EXPECT_FALSE(front_index(ftyp, moov, 4096).ok());
    // A track that claims more bytes than the index holds.
    EXPECT_FALSE(
        front_index(ftyp, test::mp4_box("moov", std::string("\0\0\0\x20trak", 8)), 4096).ok());
    EXPECT_FALSE(front_index(ftyp, test::mp4_box("free", ""), 4096).ok());
}

// An MP4 file as ffmpeg writes one with its index at the end, from a source with B-frames, so
// the index holds composition offsets and each track has its own chunks.
class FrontIndexFile : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        media_ = new test::TempDir;
        ok_ = test::make_broadcast_source(*media_ / "source.mkv", 12) &&
              test::run_ffmpeg({"-i", (*media_ / "source.mkv").string(), "-map", "0", "-c", "copy",
                                "-f", "mp4", (*media_ / "index-last.mp4").string()}) &&
              test::run_ffmpeg({"-i", (*media_ / "source.mkv").string(), "-map", "0", "-c", "copy",
                                "-movflags", "+faststart", "-f", "mp4",
                                (*media_ / "faststart.mp4").string()});
    }
    static void TearDownTestSuite()
    {
        delete media_;
        media_ = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(ok_); }

    static inline test::TempDir* media_ = nullptr;
    static inline bool ok_ = false;
    test::TempDir dir_;
};

TEST_F(FrontIndexFile, TheIndexMovesToTheFrontAndEveryPacketStaysTheSame)
{
    const fs::path original = *media_ / "index-last.mp4";
    const std::string before = packet_digest(original);
    ASSERT_FALSE(before.empty());
    // ffmpeg's own "+faststart" reads the same packets: the check below compares like with like.
    EXPECT_EQ(packet_digest(*media_ / "faststart.mp4"), before);
    std::vector<std::string> results;
    for (IndexMove way : {IndexMove::Blocks, IndexMove::Bytes}) {
        const fs::path file = dir_ / (way == IndexMove::Blocks ? "blocks.mp4" : "bytes.mp4");
        fs::copy_file(original, file);
        auto moved = move_mp4_index_to_front(file, way);
        ASSERT_TRUE(moved.ok()) << moved.error().full_text();
        const std::string bytes = test::read_text(file);
        const std::vector<std::string> boxes = top_level_boxes(bytes);
        ASSERT_GE(boxes.size(), 4u);
        EXPECT_EQ(boxes[0], "ftyp@0");
        EXPECT_EQ(boxes[1].substr(0, 4), "moov");
        EXPECT_EQ(boxes[2].substr(0, 4), "free");
        EXPECT_EQ(boxes.back().substr(0, 4), "mdat");
        EXPECT_EQ(packet_digest(file), before);
        results.push_back(bytes);
        // Moving it again finds the index in front and leaves the file alone.
        ASSERT_TRUE(move_mp4_index_to_front(file, way).ok());
        EXPECT_EQ(test::read_text(file), bytes);
    }
    // The file system's shift and the moved bytes make the same file.
    EXPECT_EQ(results[0], results[1]);
    // Nothing else is left beside them.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_.path()), fs::directory_iterator()), 2);
}

TEST_F(FrontIndexFile, AFileThatIsNoMp4IsRefusedUntouched)
{
    const fs::path file = dir_ / "not.mp4";
    test::write_text(file, "not an MP4 file at all");
    auto moved = move_mp4_index_to_front(file);
    ASSERT_FALSE(moved.ok());
    EXPECT_NE(moved.error().full_text().find("not.mp4"), std::string::npos);
    EXPECT_EQ(test::read_text(file), "not an MP4 file at all");
    EXPECT_FALSE(move_mp4_index_to_front(dir_ / "missing.mp4").ok());
}

} // namespace
} // namespace kavre
