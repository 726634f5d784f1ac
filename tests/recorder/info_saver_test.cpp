/*
 * Checks how a recording's record gets to its info file and to the views sent to the app. A save
 * takes the record's text and view under one target: the view goes to the sink, and the text to an
 * InfoFileWriter, which writes one text at a time and lets a newer waiting text replace an older
 * one. Queuing returns a number, and flushing that number waits until the text, or a newer one in
 * its place, has been dealt with. The chat fields of the view come from the chat control, and the
 * last test reaches the same view through the Manager's table of recordings.
 */
#include "recorder/info_saver.hpp"

#include "app/files.hpp"
#include "recorder/manager.hpp"
#include "support/fake_shell.hpp"
#include "support/intruders.hpp"
#include "support/log_to_temp.hpp"
#include "support/run.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <condition_variable>

namespace kavre {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A running capture for the chat control; its type belongs to chat capture, so the test only
// makes a pointer that is not null.
std::shared_ptr<ChatCapture> some_capture()
{
    // The pointer shares ownership of an unrelated int and only points at `marker`, so no
    // ChatCapture is ever destroyed through it. It may be compared with null but never
    // dereferenced.
    static int marker = 0;
    return std::shared_ptr<ChatCapture>(std::make_shared<int>(0),
                                        reinterpret_cast<ChatCapture*>(&marker));
}

// Holds one recording's save target, with a sink that collects the views in `views_`. The runtime
// is declared last and so destroyed first, while the record, target and views its tasks use still
// exist.
class InfoSaverTest : public ::testing::Test {
protected:
    InfoSaverTest()
    {
        record_->info.id = "r1";
        record_->info.chat_messages = 3;
        target_.record = record_;
        target_.chat = chat_;
        target_.base = dir_ / "Show";
        target_.sink = [this](const RecordingView& v) { views_.push_back(v); };
        target_.writer = std::make_shared<InfoFileWriter>();
    }
    // Blocks until the save is over, so the file and the views can be checked right after it. A
    // test whose write is held back can't use it.
    void save() { test::run_until(runtime_.executor(), save_recording_info(target_)); }

    test::LogToTemp log_;
    test::TempDir dir_;
    std::shared_ptr<LiveRecord> record_ = std::make_shared<LiveRecord>();
    std::shared_ptr<ChatControl> chat_ = std::make_shared<ChatControl>();
    RecordingSaveTarget target_;
    std::vector<RecordingView> views_;
    Runtime runtime_{2};
};

TEST_F(InfoSaverTest, WritesTheRecordAndEmitsItsView)
{
    record_->note = "Connecting…";
    save();
    EXPECT_EQ(test::read_text(dir_ / "Show.json"), recording_info_text(record_->info));
    ASSERT_EQ(views_.size(), 1u);
    EXPECT_TRUE(views_[0].active);
    EXPECT_EQ(views_[0].note, "Connecting…");
    EXPECT_EQ(views_[0].sidecar_path, (dir_ / "Show.json").string());
    EXPECT_EQ(views_[0].chat_messages, 3u); // no chat status: the count stays
    EXPECT_FALSE(views_[0].chat_connected);
}

TEST_F(InfoSaverTest, ChatFieldsFollowTheCapture)
{
    auto status = std::make_shared<ChatStatus>(10);
    status->connected = true;
    status->set_notice("Chat keeps failing");
    // Published before any capture is set: the saves below read this same status object, so later
    // changes to it show without publishing again.
    chat_->publish_status(status);

    chat_->current = some_capture(); // running
    save();
    EXPECT_EQ(views_.back().chat_messages, 10u);
    EXPECT_EQ(views_.back().chat_connected, true);
    EXPECT_EQ(views_.back().chat_problem, "Chat keeps failing");

    chat_->current.reset(); // being switched off: the switch lock is busy
    // No capture with the lock held means the switching off is still under way, so the status is
    // still followed, up to 12 messages here. No capture with the lock free means chat is off,
    // which is why the unlock must come before the last save.
    ASSERT_TRUE(chat_->switch_lock.try_lock());
    status->messages = 12;
    save();
    EXPECT_EQ(views_.back().chat_messages, 12u);
    EXPECT_EQ(views_.back().chat_connected, true);
    EXPECT_EQ(views_.back().chat_problem, "Chat keeps failing");
    chat_->switch_lock.unlock();

    save(); // switched off: the count stays, the rest goes
    EXPECT_EQ(views_.back().chat_messages, 12u);
    EXPECT_FALSE(views_.back().chat_connected);
    EXPECT_FALSE(views_.back().chat_problem);
    // The count was 3 at first; the saves have put the status's 12 into the record itself, so it
    // remains once the status is no longer followed.
    EXPECT_EQ(record_->info.chat_messages, 12u);
}

TEST_F(InfoSaverTest, ASlowDiskWritesTheNewestTextInOrderOutsideTheLock)
{
    // Writes wait at a gate the test opens; a write waiting there holds no lock of the record.
    std::mutex gate_mutex;
    std::condition_variable gate_cv;
    // Both flags are guarded by gate_mutex and share one condition variable: `entered` tells the
    // test that a write has begun, `open` lets the writes go on.
    bool open = false;
    bool entered = false;
    std::vector<std::string> written;
    std::vector<SaveKind> kinds;
    target_.writer = std::make_shared<InfoFileWriter>(
        [&](const fs::path& path, const std::string& text, SaveKind kind) -> Status {
            std::unique_lock lock(gate_mutex);
            entered = true;
            gate_cv.notify_all();
            gate_cv.wait(lock, [&] { return open; });
            written.push_back(text);
            kinds.push_back(kind);
            return write_file_atomically_unsynced(path, text);
        });
    auto set_title = [&](std::string title) {
        record_->with_record([&title](LiveRecord& r) { r.info.title = std::move(title); });
    };

    set_title("take 1");
    // Started detached, because waiting here would never end: the write waits for the gate, and
    // this thread opens it only further down.
    spawn_detached(runtime_.executor(), "save", save_recording_info(target_));
    {
        std::unique_lock lock(gate_mutex);
        // Without this wait the first save might not have taken its text yet, or that text might
        // still be queued and give way to a later one, and "take 1" would never be written.
        gate_cv.wait(lock, [&] { return entered; });
    }
    set_title("take 2"); // the record's lock is free while the write waits
    const std::uint64_t second = queue_recording_save(target_);
    set_title("take 3");
    // Queued while the first write is still at the gate, so it finds "take 2" waiting and replaces
    // it. The lasting kind asked for by that save must not be lost with its text.
    const std::uint64_t third = queue_recording_save(target_, SaveKind::Progress);
    {
        std::lock_guard lock(gate_mutex);
        open = true;
    }
    gate_cv.notify_all();
    // The text with this number is never written itself; the wait ends all the same, because the
    // newer text written in its place covers it.
    test::run_until(runtime_.executor(), target_.writer->flush(second));
    test::run_until(runtime_.executor(), target_.writer->flush(third));

    ASSERT_EQ(written.size(), 2u); // the second text gave way to the third
    EXPECT_NE(written[0].find("take 1"), std::string::npos);
    EXPECT_NE(written[1].find("take 3"), std::string::npos);
    // The third, a progress save, took the place of a lasting one and is written as lasting.
    EXPECT_EQ(kinds, (std::vector<SaveKind>{SaveKind::Lasting, SaveKind::Lasting}));
    EXPECT_EQ(test::read_text(dir_ / "Show.json"), written[1]);
    // Each of the three saves sends its view, including the one whose text was replaced before it
    // reached the disk.
    EXPECT_EQ(views_.size(), 3u);
}

TEST_F(InfoSaverTest, AFailedWriteIsLoggedAndTheViewStillGoesOut)
{
    // The info file would have to lie beneath a regular file, so no folder can be made there and
    // the write fails whatever rights the test runs with, even as root.
    target_.base = dir_ / "missing" / "file" / "Show";
    test::write_text(dir_ / "missing" / "file", "a file where the folder should be");
    save();
    EXPECT_NE(log_.text().find("[error] couldn't write info file: "), std::string::npos);
    EXPECT_EQ(views_.size(), 1u);
}

TEST_F(InfoSaverTest, NothingAtTheTemporaryNameIsWrittenThroughAndEverySaveLands)
{
    // Both kinds of save: a change of state, and the running figures every few seconds.
    for (const SaveKind kind : {SaveKind::Lasting, SaveKind::Progress}) {
        for (const auto& c : test::intruders()) {
            SCOPED_TRACE(std::string(c.name) + (kind == SaveKind::Lasting ? ", lasting" : ""));
            // Placed at the name a save writes to before the finished file takes the name
            // Show.json, and set up anew for each case and kind of save.
            test::IntruderAt intruder(dir_ / "Show.json.tmp", c.kind, dir_ / "outside");
            // A title of its own for each case, so a file left by the case before can't pass for
            // this one's.
            record_->with_record([&](LiveRecord& r) { r.info.title = std::string(c.name); });
            const std::uint64_t n = queue_recording_save(target_, kind);
            test::run_until(runtime_.executor(), target_.writer->flush(n));
            EXPECT_TRUE(intruder.left_alone());
            // A failure is recorded without ending the test, so the remaining cases still run; the
            // text is compared only once the file is known to be a regular one.
            if (const auto own = test::is_own_regular_file(dir_ / "Show.json"); !own) {
                ADD_FAILURE() << own.message();
                continue;
            }
            EXPECT_EQ(test::read_text(dir_ / "Show.json"), recording_info_text(record_->info));
        }
    }
    EXPECT_EQ(log_.text().find("couldn't write info file"), std::string::npos) << log_.text();
}

TEST(PublishRecording, EmitsTheViewOfARecordingOfTheTable)
{
    test::TempDir dir;
    test::FakeDesktop desktop;
    Manager mgr(AppContext(dir / "tools",
                           std::make_shared<SettingsStore>(settings_default(), dir / "s.json"),
                           desktop));
    RecordingHandle h;
    h.info_path = dir / "Show.json";
    h.record->info.id = "r1";
    h.record->note = "Connecting…";
    mgr.insert_recording("r1", h);
    mgr.publish_recording("nope");
    // Neither adding the recording nor publishing an id the table doesn't hold sends an event, so
    // the single event counted below comes from publishing "r1".
    EXPECT_TRUE(desktop.events().empty());
    mgr.publish_recording("r1");
    ASSERT_EQ(desktop.events().size(), 1u);
    EXPECT_EQ(desktop.events()[0].name, "recording");
    EXPECT_EQ(desktop.events()[0].payload,
              recording_view_json(build_recording_view(*h.record, h.info_path, true)));
}

} // namespace
} // namespace kavre
