#include "recorder/rewind_buffer.hpp"

#include "app/process.hpp"
#include "chat/chat_line.hpp"
#include "recorder/manager.hpp"
#include "support/intruders.hpp"
#include "support/run.hpp"
#include "support/temp_dir.hpp"
#include "support/tools_fixture.hpp"
#include "support/utc_at.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

namespace kavre {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using test::at;
const UtcTime kNow = at("2026-12-13T12:00:00Z");

// Gives `file` the modified time `age` before kNow.
void set_age(const fs::path& file, std::chrono::nanoseconds age)
{
    const auto ns = (kNow - age).time_since_epoch().count();
    timespec times[2] = {{ns / 1'000'000'000, ns % 1'000'000'000},
                         {ns / 1'000'000'000, ns % 1'000'000'000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
}

// Writes a segment of `bytes` bytes (sparse) whose modified time is `age` before kNow.
void segment(const fs::path& file, std::uintmax_t bytes, std::chrono::nanoseconds age)
{
    test::write_text(file, "");
    fs::resize_file(file, bytes);
    set_age(file, age);
}

std::vector<std::string> names(const fs::path& folder)
{
    std::vector<std::string> out;
    for (const auto& s : list_buffer_segments(folder))
        out.push_back(s.path.filename().string());
    return out;
}

class RewindBufferTest : public ::testing::Test {
protected:
    test::TempDir dir_;
    fs::path base_ = dir_ / "Show";
};

TEST_F(RewindBufferTest, ListsFoldersAndSegmentsByNumberWithTheirSizesAndTimes)
{
    for (int n : {101, 100, 1000, 2})
        fs::create_directories(buffer_folder_path(base_, n));
    fs::create_directories(dir_ / "Show.parts" / "other");
    test::write_text(dir_ / "Show.parts" / "buf003", "a file, not a folder");
    fs::create_directory_symlink(dir_.path(), dir_ / "Show.parts" / "buf004");

    std::vector<std::string> folders;
    for (const auto& f : list_buffer_folders(base_))
        folders.push_back(f.filename().string());
    EXPECT_EQ(folders, (std::vector<std::string>{"buf002", "buf100", "buf101", "buf1000"}));
    EXPECT_EQ(buffer_folder_path(base_, 1000).filename(), "buf1000");

    const fs::path f = buffer_folder_path(base_, 2);
    segment(f / "seg1000000.ts", 7, 5s);
    segment(f / "seg999999.ts", 3, 6s);
    segment(f / "seg000000.ts", 1, 10s);
    test::write_text(f / "seg000001.tmp", "x");
    EXPECT_EQ(names(f),
              (std::vector<std::string>{"seg000000.ts", "seg999999.ts", "seg1000000.ts"}));
    auto listed = list_buffer_segments(f);
    EXPECT_EQ(listed[2].bytes, 7u);
    EXPECT_EQ(listed[2].modified, kNow - 5s);
    EXPECT_TRUE(list_buffer_folders(dir_ / "missing").empty());
    EXPECT_TRUE(list_buffer_segments(dir_ / "missing").empty());
}

TEST_F(RewindBufferTest, TheBufferFolderIsAlwaysOneTheProgramMade)
{
    // Whatever stands at the work folder's or the attempt folder's name, the folder opened is a
    // new one in its place that only the program's user can write in; nothing outside is
    // touched, and a folder found there is kept aside, out of the buffer's listings.
    struct Spot {
        std::string_view what;
        fs::path at;
    };
    const Spot spots[] = {{"the work folder", dir_ / "Show.parts"},
                          {"the attempt's folder", buffer_folder_path(base_, 1)}};
    for (const Spot& spot : spots) {
        for (const auto& c : test::intruders()) {
            SCOPED_TRACE(std::string(spot.what) + ", " + std::string(c.name));
            fs::remove_all(dir_ / "Show.parts");
            fs::remove_all(dir_ / "outside");
            test::IntruderAt intruder(spot.at, c.kind, dir_ / "outside");
            auto made = make_buffer_folder(base_, 1);
            ASSERT_TRUE(made) << made.error().full_text();
            EXPECT_TRUE(intruder.left_alone());
            const fs::path folder = buffer_folder_path(base_, 1);
            struct stat at {};
            struct stat opened {};
            ASSERT_EQ(::lstat(folder.c_str(), &at), 0);
            ASSERT_EQ(::fstat(made->get(), &opened), 0);
            EXPECT_TRUE(S_ISDIR(at.st_mode));
            EXPECT_EQ(at.st_mode & 0777, 0700u);
            EXPECT_EQ(at.st_ino, opened.st_ino);
            EXPECT_TRUE(fs::is_empty(folder));
            EXPECT_EQ(list_buffer_folders(base_), std::vector<fs::path>{folder});
            if (c.kind == test::Intruder::Folder && spot.at == folder) {
                EXPECT_EQ(test::read_text(dir_ / "Show.parts" / ".buf001.old" / "inside"),
                          "a folder's own file\n");
            }
        }
    }
}

TEST_F(RewindBufferTest, UpkeepKeepsTheNewestMinutesUnderTheCap)
{
    // 5 minutes: everything older than 300 s goes, except the newest segment of all.
    const fs::path one = buffer_folder_path(base_, 1);
    fs::create_directories(one);
    segment(one / "seg000000.ts", 10, 400s);
    segment(one / "seg000001.ts", 10, 300s); // exactly the limit: stays
    segment(one / "seg000002.ts", 10, 301s + 1ms);
    LiveRecord record;
    record.info.parts.push_back(
        Part{1, "Show.parts/part001.ts", {}, {}, {}, {}, 0, 999, 0, {}, {}});
    EXPECT_EQ(prune_rewind_buffer(base_, 5, record, kNow), 20u);
    EXPECT_EQ(names(one), (std::vector<std::string>{"seg000001.ts", "seg000002.ts"}));
    EXPECT_EQ(record.buffer_reach_secs, 310.0);
    EXPECT_EQ(record.info.parts[0].bytes, 20u);

    // All old: only the newest stays, in the newest folder, whatever its age.
    const fs::path two = buffer_folder_path(base_, 2);
    fs::create_directories(two);
    segment(two / "seg000000.ts", 10, 900s);
    EXPECT_EQ(prune_rewind_buffer(base_, 5, record, kNow), 20u);
    EXPECT_EQ(names(one), (std::vector<std::string>{"seg000001.ts"}));
    EXPECT_EQ(record.buffer_reach_secs, 310.0);
    EXPECT_EQ(prune_rewind_buffer(base_, 5, record, kNow + 10ms), 10u);
    EXPECT_TRUE(names(one).empty());
    EXPECT_EQ(names(two), (std::vector<std::string>{"seg000000.ts"}));
    EXPECT_EQ(record.buffer_reach_secs, 320.0); // at most 5 min + 20 s
}

TEST_F(RewindBufferTest, UpkeepCapsTheBytesAndCountsEachPartsOwnFolder)
{
    // 10 minutes: 930,000,000 bytes at most; segments of 20,000,000 bytes, all young.
    const fs::path one = buffer_folder_path(base_, 1);
    const fs::path two = buffer_folder_path(base_, 2);
    fs::create_directories(one);
    fs::create_directories(two);
    for (int i = 0; i < 30; ++i) {
        segment(one / fmt::format("seg{:06}.ts", i), 20'000'000, 100s);
        segment(two / fmt::format("seg{:06}.ts", i), 20'000'000, 50s);
    }
    LiveRecord record;
    record.info.parts.push_back(Part{1, "a", {}, {}, {}, {}, 0, 0, 0, {}, {}});
    record.info.parts.push_back(Part{2, "b", {}, {}, {}, {}, 0, 0, 0, {}, {}});
    const std::uint64_t kept = prune_rewind_buffer(base_, 10, record, kNow);
    EXPECT_EQ(kept, 920'000'000u); // 46 segments
    EXPECT_EQ(names(one).size(), 16u);
    EXPECT_EQ(names(two).size(), 30u);
    // The view's bytes equal what is on disk: each part holds its own folder's bytes.
    EXPECT_EQ(record.info.parts[0].bytes, 320'000'000u);
    EXPECT_EQ(record.info.parts[1].bytes, 600'000'000u);
    EXPECT_EQ(record.buffer_reach_secs, 110.0);
}

TEST_F(RewindBufferTest, UpkeepNeverTakesASegmentFromTheFutureOrTheNewest)
{
    const fs::path one = buffer_folder_path(base_, 1);
    fs::create_directories(one);
    segment(one / "seg000000.ts", 5, -60s);
    LiveRecord record;
    EXPECT_EQ(prune_rewind_buffer(base_, 5, record, kNow), 5u);
    EXPECT_EQ(record.buffer_reach_secs, 10.0);
    fs::remove(one / "seg000000.ts");
    EXPECT_EQ(prune_rewind_buffer(base_, 5, record, kNow), 0u);
    EXPECT_EQ(record.buffer_reach_secs, 0.0);
}

TEST_F(RewindBufferTest, JoinFilesCopiesInOrderAndSkipsVanishedInputs)
{
    test::write_text(dir_ / "a", "AAA");
    test::write_text(dir_ / "c", "CC");
    const fs::path out = dir_ / "out.ts";
    std::vector<BufferSegment> inputs{
        {dir_ / "a", 3, {}}, {dir_ / "gone", 9, {}}, {dir_ / "c", 2, {}}};
    auto joined = join_files(inputs, out);
    ASSERT_TRUE(joined);
    EXPECT_TRUE(*joined);
    EXPECT_EQ(test::read_text(out), "AAACC");
    EXPECT_FALSE(fs::exists(dir_ / "out.ts.joining"));

    auto empty = join_files({}, dir_ / "none.ts");
    ASSERT_TRUE(empty);
    EXPECT_FALSE(*empty);
    EXPECT_FALSE(fs::exists(dir_ / "none.ts"));
}

TEST_F(RewindBufferTest, AFailedJoinLeavesNoTemporaryBehind)
{
    // Reading a folder as an input fails; the temporary goes, the inputs stay.
    fs::create_directories(dir_ / "folder");
    test::write_text(dir_ / "a", "AAA");
    const fs::path out = dir_ / "out.ts";
    auto joined = join_files({{dir_ / "a", 3, {}}, {dir_ / "folder", 0, {}}}, out);
    ASSERT_FALSE(joined);
    EXPECT_FALSE(fs::exists(dir_ / "out.ts.joining"));
    EXPECT_FALSE(fs::exists(out));
    EXPECT_TRUE(fs::exists(dir_ / "a"));
    EXPECT_EQ(no_part_error(12.5).full_text(), "no part at 12.5");
}

TEST_F(RewindBufferTest, TheJoinsTemporariesAreFilesOfTheirOwn)
{
    // Whatever stands at the part's or the chat's temporary name is cleared, never written
    // through, and the join goes on.
    for (const auto& c : test::intruders()) {
        SCOPED_TRACE(std::string("part: ") + std::string(c.name));
        test::TempDir dir;
        test::write_text(dir / "seg000001.ts", "SEG");
        const fs::path part = dir / "part001.ts";
        test::IntruderAt joining(dir / "part001.ts.joining", c.kind, dir / "outside");
        auto joined = join_files({{dir / "seg000001.ts", 3, {}}}, part);
        EXPECT_TRUE(joining.left_alone());
        if (const auto own = test::wrote_own_file(joined, part); !own) {
            ADD_FAILURE() << own.message();
            continue;
        }
        EXPECT_EQ(test::read_text(part), "SEG");
    }
    const std::string kept = serialize_chat_line(chat::Connected{at("2026-12-13T08:00:00Z")});
    for (const auto& c : test::intruders()) {
        SCOPED_TRACE(std::string("chat: ") + std::string(c.name));
        test::TempDir dir;
        const fs::path chat = dir / "Show.chat.jsonl";
        test::write_text(chat, kept);
        test::IntruderAt trim(dir / "Show.chat.jsonl.trim", c.kind, dir / "outside");
        EXPECT_EQ(trim_chat_file(chat, RecordingInfo{}, {{0, 1e9}}), 0u);
        EXPECT_TRUE(trim.left_alone());
        if (const auto own = test::is_own_regular_file(chat); !own) {
            ADD_FAILURE() << own.message();
            continue;
        }
        EXPECT_EQ(test::read_text(chat), kept);
    }
}

// Debian's ffmpeg writes `secs` seconds of video as one-second TS segments into `folder`.
void make_segments(const fs::path& folder, int secs)
{
    fs::create_directories(folder);
    Command cmd(test::debian_tool("ffmpeg"),
                std::vector<std::string>{
                    "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                    fmt::format("testsrc=duration={}:size=64x48:rate=10", secs), "-c:v",
                    "mpeg2video", "-f", "segment", "-segment_time", "1", "-segment_format",
                    "mpegts", "-reset_timestamps", "0", (folder / "seg%06d.ts").string()});
    cmd.in = Stdio::Null;
    auto out = run_output_blocking(std::move(cmd), 60s);
    ASSERT_TRUE(out && out->status.success()) << (out ? out->err : out.error().full_text());
}

TEST_F(RewindBufferTest, JoinCutsTheRecordDownToWhatTheBufferHeld)
{
    // Part 1 recorded 600 s but the buffer kept 3; part 2's buffer is unreadable video; part 3
    // left nothing. Sync points every 30 s on a stream clock one hour ahead.
    const UtcTime pdt0 = at("2026-12-13T08:00:00Z");
    RecordingInfo info;
    info.parts.push_back(Part{1, "Show.parts/part001.ts", {}, {}, {}, {}, 600, 0, 0, {}, {}});
    info.parts.push_back(Part{2, "Show.parts/part002.ts", {}, {}, {}, {}, 100, 7, 600, {}, {}});
    info.parts.push_back(Part{3, "Show.parts/part003.ts", {}, {}, {}, {}, 50, 5, 700, {}, {}});
    for (int s = 0; s < 750; s += 30)
        info.sync_points.push_back(
            {double(s), pdt0 + std::chrono::seconds(s), pdt0 + std::chrono::seconds(s + 1)});
    info.gaps.push_back(Gap{596.9995, {}, {}, 5, {}}); // at the kept window's start, within 0.001
    info.gaps.push_back(Gap{100, {}, {}, 5, {}});      // before it: goes
    info.gaps.push_back(Gap{600, {}, {}, 5, {}});      // part 2 starts there, end of window 1
    info.ad_breaks.push_back(AdBreak{650, {}, {}, 10, {}});
    // Marks: one in the time the buffer let go (its moment isn't in the video: it goes), one in
    // the kept window, one in part 2.
    info.marks.push_back(Mark{150, pdt0, std::nullopt});
    info.marks.push_back(Mark{599, pdt0, std::string("here")});
    info.marks.push_back(Mark{620, pdt0, std::nullopt});
    make_segments(buffer_folder_path(base_, 1), 3);
    fs::create_directories(buffer_folder_path(base_, 2));
    test::write_text(buffer_folder_path(base_, 2) / "seg000000.ts", "not video");

    // Chat: one message at 200 s (gone), one at 598.5 s (stays), one at 650 (part 2: stays,
    // its window is the whole recorded length), a line without a time, a broken line and a
    // line in the window that reads by its type and ts but not as a chat line (dropped).
    auto at = [&](double secs) {
        return pdt0 + std::chrono::milliseconds(static_cast<long>(secs * 1000));
    };
    auto line = [&](std::string_view type, double secs) {
        if (type == "msg") {
            chat::Message m;
            m.ts = m.recv = at(secs);
            m.text = "x";
            return serialize_chat_line(m);
        }
        if (type == "event") {
            chat::Event e;
            e.ts = e.recv = at(secs);
            e.kind = "sub";
            return serialize_chat_line(e);
        }
        return serialize_chat_line(chat::Connected{at(secs)});
    };
    chat::Header head;
    head.platform = "twitch";
    head.channel = "show";
    const std::string header = serialize_chat_line(head);
    const std::string half_line =
        fmt::format("{{\"type\":\"msg\",\"ts\":\"{}\",\"text\":\"x\"}}\n", format_rfc3339(at(599)));
    test::write_text(dir_ / "Show.chat.jsonl", header + line("msg", 200) + line("msg", 598.5) +
                                                   line("event", 650) + "{broken\n" +
                                                   "{\"type\":\"msg\",\"text\":\"no ts\"}\n" +
                                                   half_line + line("connected", 5));

    Runtime runtime(2);
    BufferJoin joined = test::run_value(
        runtime.executor(), join_rewind_buffer(test::debian_tool("ffprobe"), base_, info), 60s);
    ASSERT_TRUE(joined.status) << joined.status.error().full_text();
    const RecordingInfo& out = joined.info;

    ASSERT_EQ(out.parts.size(), 2u);
    EXPECT_NEAR(out.parts[0].video_secs, 3.0, 0.2);
    EXPECT_EQ(out.parts[0].video_offset_secs, 0.0);
    EXPECT_EQ(out.parts[0].bytes, fs::file_size(dir_ / "Show.parts/part001.ts"));
    // Unmeasurable: kept with its recorded length and its file.
    EXPECT_EQ(out.parts[1].index, 2u);
    EXPECT_EQ(out.parts[1].video_secs, 100.0);
    EXPECT_EQ(out.parts[1].video_offset_secs, out.parts[0].video_secs);
    EXPECT_TRUE(fs::exists(dir_ / "Show.parts/part002.ts"));
    EXPECT_FALSE(fs::exists(dir_ / "Show.parts/part003.ts"));
    EXPECT_TRUE(list_buffer_folders(base_).empty());

    const double d = out.parts[0].video_secs;
    ASSERT_GE(out.sync_points.size(), 2u);
    // Anchored at 570 s, shifted to the window's start (600 - d), in whole milliseconds.
    const auto shift = std::chrono::milliseconds(static_cast<long>((600 - d - 570) * 1000));
    EXPECT_EQ(out.sync_points[0].video_secs, 0.0);
    EXPECT_EQ(out.sync_points[0].pdt, pdt0 + 570s + shift);
    EXPECT_EQ(out.sync_points[1].video_secs, d); // part 2's anchor at 600 s
    EXPECT_EQ(out.sync_points[1].pdt, pdt0 + 600s);

    ASSERT_EQ(out.gaps.size(), 2u);
    EXPECT_NEAR(out.gaps[0].video_secs, 0.0, 1e-9);
    EXPECT_NEAR(out.gaps[1].video_secs, d, 1e-9);
    ASSERT_EQ(out.ad_breaks.size(), 1u);
    EXPECT_NEAR(out.ad_breaks[0].video_secs, d + 50, 1e-9);
    ASSERT_EQ(out.marks.size(), 2u);
    EXPECT_NEAR(out.marks[0].video_secs, 599 - (600 - d), 1e-9);
    EXPECT_EQ(out.marks[0].note, "here");
    EXPECT_NEAR(out.marks[1].video_secs, d + 20, 1e-9);
    EXPECT_TRUE(has_tag(out, kTagRewind));

    EXPECT_EQ(out.chat_messages, 1u);
    EXPECT_EQ(test::read_text(dir_ / "Show.chat.jsonl"),
              header + line("msg", 598.5) + line("event", 650) + line("connected", 5));
    EXPECT_FALSE(fs::exists(dir_ / "Show.chat.jsonl.trim"));

    // A second join adds no second tag and changes nothing more.
    BufferJoin again =
        test::run_value(runtime.executor(),
                        join_rewind_buffer(test::debian_tool("ffprobe"), base_, joined.info), 60s);
    ASSERT_TRUE(again.status);
    EXPECT_EQ(std::count(again.info.tags.begin(), again.info.tags.end(), "rewind"), 1);
}

TEST_F(RewindBufferTest, ALinkSwappedInAtTheWorkFolderIsNeverFollowed)
{
    // The recording's folder is moved away during the capture and a link to an outside folder
    // that looks like a buffer is put at its name: the upkeep, the join and the clean-up work on
    // in the folder held and leave the outside one as it was.
    auto held = make_work_folder(base_);
    ASSERT_TRUE(held) << held.error().full_text();
    const WorkFolder work = std::make_shared<const os::UniqueFd>(std::move(held).value());
    make_segments(buffer_folder_path(base_, 1), 2);
    segment(buffer_folder_path(base_, 1) / "seg000000.ts", 10, 20min); // past the 5 minutes
    const fs::path outside = dir_ / "outside";
    for (const char* name : {"seg000000.ts", "seg000001.ts", "seg000002.ts"}) {
        test::write_text(outside / "buf001" / name, "outside file, keep\n");
        set_age(outside / "buf001" / name, 20min);
    }
    const fs::path moved = dir_ / "Show.parts.moved";
    fs::rename(dir_ / "Show.parts", moved);
    fs::create_directory_symlink(outside, dir_ / "Show.parts");

    const BufferUpkeep upkeep = prune_buffer_files(work->get(), 5, kNow);
    EXPECT_EQ(names(moved / "buf001"), (std::vector<std::string>{"seg000001.ts"}));
    EXPECT_EQ(upkeep.kept_bytes, fs::file_size(moved / "buf001" / "seg000001.ts"));

    RecordingInfo info;
    info.parts.push_back(Part{1, "Show.parts/part001.ts", {}, {}, {}, {}, 2, 0, 0, {}, {}});
    Runtime runtime(2);
    std::shared_ptr<ChatControl> no_chat;
    BufferJoin joined = test::run_value(
        runtime.executor(),
        join_rewind_buffer(test::debian_tool("ffprobe"), base_, info, no_chat, work), 60s);
    ASSERT_TRUE(joined.status) << joined.status.error().full_text();
    ASSERT_EQ(joined.info.parts.size(), 1u);
    EXPECT_NEAR(joined.info.parts[0].video_secs, 1.0, 0.2);
    EXPECT_EQ(joined.info.parts[0].bytes, fs::file_size(moved / "part001.ts"));
    EXPECT_FALSE(fs::exists(moved / "buf001"));

    remove_work_folder(base_, work.get());
    EXPECT_TRUE(fs::is_empty(moved));
    EXPECT_TRUE(fs::is_symlink(dir_ / "Show.parts"));
    for (const auto& e : fs::directory_iterator(outside))
        EXPECT_EQ(e.path().filename(), "buf001");
    for (const char* name : {"seg000000.ts", "seg000001.ts", "seg000002.ts"})
        EXPECT_EQ(test::read_text(outside / "buf001" / name), "outside file, keep\n") << name;
}

} // namespace
} // namespace kavre
