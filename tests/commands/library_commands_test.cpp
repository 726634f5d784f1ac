/*
 * Checks the page's commands on its library: choosing and forgetting folders, and trashing,
 * keeping, finishing, playing and revealing recordings. Each test prepares real files under its
 * own folder, sends a command, and compares the answer with the settings, the disk, the page's
 * events and the calls that reached the fake shell or opener. A refusal has to leave all of these
 * as they were, so many tests note the state first and compare it afterwards. For a new save
 * folder the order counts: it must come from the folder dialog before it can be set.
 */
#include "commands/library_commands.hpp"
#include "commands/page_channel.hpp"

#include "commands/page_fixture.hpp"
#include "cuts/pending.hpp"
#include "library/listing.hpp"

#include <gmock/gmock.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kavre {
namespace {

namespace fs = std::filesystem;
using test::js;
using ::testing::HasSubstr;

// Two steps that the tests combine or leave out on purpose. pick() makes the fake dialog return a
// folder and runs the command that records it as picked, and set_folder() asks for a folder to be
// used, whether it was picked or not.
class SaveFolderTest : public test::PageTest {
protected:
    // The folder as the dialog gives it in this run.
    std::string pick(const fs::path& folder)
    {
        shell_.picked = folder;
        return call("pick_folder");
    }
    std::string set_folder(const fs::path& folder)
    {
        // The path goes through js(), so quotes and backslashes in a name can't break the
        // arguments.
        return call("set_save_folder", R"({"path":)" + js(folder.native()) + "}");
    }
};

TEST_F(SaveFolderTest, OnlyAFolderPickedInThisRunOrAlreadyKnownIsAccepted)
{
    const std::string before = test::read_text(settings_path());
    const std::string refused = "err:Can't use that folder: pick it with the folder dialog first";
    EXPECT_EQ(set_folder(dir_ / "elsewhere"), refused);
    EXPECT_EQ(call("set_save_folder", R"({"path":"relative/folder"})"), refused);
    // A refused folder isn't created either, so the check on where it came from precedes any work
    // on the disk.
    EXPECT_FALSE(fs::exists(dir_ / "elsewhere"));
    EXPECT_EQ(test::read_text(settings_path()), before);

    // Picking answers the path and changes no setting. The folder doesn't exist yet; setting it
    // creates it.
    EXPECT_EQ(pick(dir_ / "A"), js((dir_ / "A").native()));
    const std::string answer = set_folder(dir_ / "A");
    const Settings s = core_->app().settings_snapshot();
    EXPECT_EQ(answer, *serialize_settings(s));
    EXPECT_EQ(s.save_folder, dir_ / "A");
    // The old save folder moves to the library folders, so the recordings in it stay listed.
    EXPECT_EQ(s.library_folders, std::vector<fs::path>{dir_ / "videos"});
    // The command tries the folder by writing a small file, which mustn't stay behind.
    EXPECT_FALSE(fs::exists(dir_ / "A" / ".kavre-write-test"));
    // What may be served follows the settings at once: the save folder first, then the library
    // folders.
    EXPECT_EQ(core_->file_scope().roots(), (std::vector<fs::path>{dir_ / "A", dir_ / "videos"}));

    // After a second move the list is A, videos: the folder left last goes to the front.
    ASSERT_EQ(pick(dir_ / "B"), js((dir_ / "B").native()));
    set_folder(dir_ / "B");
    EXPECT_EQ(core_->app().settings_snapshot().library_folders,
              (std::vector<fs::path>{dir_ / "A", dir_ / "videos"}));

    // A library folder needs no dialog: it becomes the save folder and leaves the list.
    set_folder(dir_ / "videos/");
    // "videos/" is recognised as the listed "videos" in spite of its slash, and is saved as it was
    // given. B, the folder just left, joins the list in front of A.
    const Settings back = core_->app().settings_snapshot();
    EXPECT_EQ(back.save_folder, dir_ / "videos/");
    EXPECT_EQ(back.library_folders, (std::vector<fs::path>{dir_ / "B", dir_ / "A"}));

    // The current folder again: the list stays and the file is written again.
    fs::remove(settings_path());
    // The settings file was removed just before, so its return proves a write even though no
    // setting changed.
    set_folder(dir_ / "videos/");
    EXPECT_EQ(core_->app().settings_snapshot(), back);
    EXPECT_TRUE(fs::exists(settings_path()));
}

TEST_F(SaveFolderTest, APickedFolderWhoseNameIsntUtf8IsRefusedNotReplaced)
{
    // The byte e9 on its own isn't valid UTF-8, though Linux allows it in a file name. JSON can't
    // carry it, so the page gets U+FFFD in its place, the bytes ef bf bd.
    const fs::path odd = dir_ / "caf\xe9";
    const std::string text = pick(odd);
    EXPECT_EQ(text, js((dir_ / "caf\xef\xbf\xbd").native()));
    // The text sent back names a different folder from the one picked. Taking it at its word would
    // create a folder that nobody chose, so the command refuses, and neither folder may exist
    // afterwards.
    std::string args = R"({"path":)" + text + "}";
    EXPECT_EQ(call("set_save_folder", args),
              "err:Can't use that folder: its name isn't valid UTF-8");
    EXPECT_FALSE(fs::exists(odd));
    EXPECT_FALSE(fs::exists(dir_ / "caf\xef\xbf\xbd"));
}

TEST_F(SaveFolderTest, TheWriteTestNeverFollowsALinkPlantedInItsPlace)
{
    const fs::path folder = dir_ / "A";
    fs::create_directories(folder);
    test::write_text(dir_ / "precious.txt", "keep me");
    // The name used for the write test already exists as a link to another file. Opened through
    // the link, the test would overwrite that file, so the link has to be removed and not
    // followed.
    fs::create_symlink(dir_ / "precious.txt", folder / ".kavre-write-test");
    pick(folder);
    const std::string answer = set_folder(folder);
    EXPECT_EQ(answer, *serialize_settings(core_->app().settings_snapshot()));
    EXPECT_EQ(test::read_text(dir_ / "precious.txt"), "keep me");
    // symlink_status looks at the link itself. Plain exists() follows it and would miss a link
    // whose target is gone.
    EXPECT_FALSE(fs::exists(fs::symlink_status(folder / ".kavre-write-test")));

    // A folder of that name can't be unlinked: the test fails and nothing changes.
    const fs::path blocked = dir_ / "B";
    // Even a user who may write here can't create the test file under a name that a folder holds.
    // The folder must still be there afterwards.
    fs::create_directories(blocked / ".kavre-write-test");
    pick(blocked);
    const Settings before = core_->app().settings_snapshot();
    EXPECT_EQ(set_folder(blocked), "err:Can't save files in that folder (no permission?)");
    EXPECT_EQ(core_->app().settings_snapshot(), before);
    EXPECT_TRUE(fs::is_directory(blocked / ".kavre-write-test"));
}

TEST_F(SaveFolderTest, AFolderNoOneCanWriteInIsRefusedAndSettingsStay)
{
    // /proc refuses new files even to root.
    const std::string before = test::read_text(settings_path());
    // /proc exists, so the command gets as far as the write test and fails there. /proc/kavre-test
    // would have to be created first, which fails earlier and gives the other message with the
    // system's reason.
    pick("/proc");
    EXPECT_EQ(set_folder("/proc"), "err:Can't save files in that folder (no permission?)");
    pick("/proc/kavre-test");
    EXPECT_THAT(set_folder("/proc/kavre-test"), HasSubstr("err:Can't use that folder: "));
    EXPECT_EQ(test::read_text(settings_path()), before);
    EXPECT_EQ(core_->app().settings_snapshot().save_folder, dir_ / "videos");
}

TEST_F(SaveFolderTest, AFolderWithoutWritePermissionIsRefusedAndSettingsStay)
{
    // Permission bits don't hold root back, so the refusal can't be brought about as root.
    if (::geteuid() == 0)
        GTEST_SKIP() << "root writes everywhere";
    const fs::path locked = dir_ / "locked";
    fs::create_directories(locked);
    // Readable and enterable but not writable: the folder itself is found and just the new file
    // fails.
    fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec);
    pick(locked);
    const std::string before = test::read_text(settings_path());
    EXPECT_EQ(set_folder(locked), "err:Can't save files in that folder (no permission?)");
    EXPECT_EQ(test::read_text(settings_path()), before);
    // A folder inside the locked one can't even be created, so the message is the one for
    // creating, with the system's reason.
    pick(locked / "sub");
    EXPECT_THAT(set_folder(locked / "sub"),
                HasSubstr("err:Can't use that folder: Permission denied"));
    fs::permissions(locked, fs::perms::owner_all);
}

TEST_F(SaveFolderTest, ForgetFolderMatchesTheTextExactlyAndStopsServingTheFolder)
{
    // Moving to A puts videos into the list of library folders, which gives the test an entry to
    // forget.
    pick(dir_ / "A");
    set_folder(dir_ / "A");
    const std::string unchanged = *serialize_settings(core_->app().settings_snapshot());
    // A slash more or a capital letter is a different text, and nothing is forgotten. The answer
    // is the unchanged settings and not an error. set_save_folder is looser and takes "videos/"
    // for "videos".
    for (const fs::path& near : {dir_ / "videos/", dir_ / "Videos"})
        EXPECT_EQ(call("forget_folder", R"({"path":)" + js(near.native()) + "}"), unchanged);
    const std::string answer =
        call("forget_folder", R"({"path":)" + js((dir_ / "videos").native()) + "}");
    EXPECT_TRUE(core_->app().settings_snapshot().library_folders.empty());
    EXPECT_EQ(answer, *serialize_settings(core_->app().settings_snapshot()));
    // A forgotten folder must leave the served roots too, or the page could still load files from
    // it.
    EXPECT_EQ(core_->file_scope().roots(), std::vector<fs::path>{dir_ / "A"});
}

TEST_F(SaveFolderTest, SaveFolderAndPreviewName)
{
    EXPECT_EQ(call("save_folder"), js((dir_ / "videos").native()));
    EXPECT_TRUE(fs::is_directory(dir_ / "videos"));
    // An empty pattern still gives a usable name, "recording". The preview is a full path with its
    // ending.
    EXPECT_EQ(call("preview_name", R"({"pattern":""})"),
              js((dir_ / "videos/recording.mp4").native()));
    // The slash in the pattern makes a subfolder and the braces are filled in: a sample channel
    // name, and today's date in local time.
    const std::string date = local_date(utc_now());
    EXPECT_EQ(call("preview_name", R"({"pattern":"{channel}/{date}"})"),
              js((dir_ / "videos/SomeStreamer" / (date + ".mp4")).native()));
}

// Fills the library under the save folder with recordings made on the disk, which the commands
// then find by id.
class LibraryCommandsTest : public test::PageTest {
protected:
    // Without a list of files a recording gets an .mp4 of 1000 bytes; an empty list gives one
    // whose video is missing. Returns the path of the information file, which the tests read or
    // rewrite.
    fs::path put(const std::string& sub, RecordingInfo info,
                 const std::vector<std::pair<std::string, std::uint64_t>>& files = {{".mp4", 1000}})
    {
        return test::put_recording(dir_ / "videos" / sub, info, files);
    }
    std::string id_args(std::string_view id) { return R"({"id":)" + js(id) + "}"; }
};

TEST_F(LibraryCommandsTest, TrashMovesTheFilesPrunesTheFolderAndTellsThePage)
{
    // The test trash starts empty, so the file found in it below was put there by this test.
    const fs::path trash = test::empty_test_trash();
    put("Chan/2024/Rec", test::recording("r1"), {{".mp4", 10}, {".jpg", 1}});
    EXPECT_EQ(call("trash_recording", id_args("r1")), "null");
    // Trashing empties "Chan/2024" and then "Chan", and both are removed. The pruning stops at the
    // save folder, which stays even when it's empty.
    EXPECT_FALSE(fs::exists(dir_ / "videos/Chan"));
    EXPECT_TRUE(fs::is_directory(dir_ / "videos"));
    EXPECT_TRUE(fs::exists(trash / "files/Rec.mp4"));
    EXPECT_EQ(event_names(), std::vector<std::string>{"library-changed"});
    EXPECT_EQ(call("trash_recording", id_args("r1")), "err:Couldn't find that recording");

    RecordingHandle running;
    // An entry in the manager's table counts as running and gets the advice to stop it. The "conv"
    // recording below isn't in the table and is refused for the status in its file, with the other
    // sentence.
    core_->manager().insert_recording("live", running);
    put("Live", test::recording("live", RecordingStatus::Recording));
    EXPECT_EQ(call("trash_recording", id_args("live")), "err:Stop the recording first");
    EXPECT_TRUE(fs::exists(dir_ / "videos/Live.json"));
    put("Saving", test::recording("conv", RecordingStatus::Converting));
    EXPECT_EQ(call("trash_recording", id_args("conv")),
              "err:That recording is still running or being saved");
    // Still the one event of the first, successful call: refusals don't make the page reload its
    // list.
    EXPECT_EQ(event_names().size(), 1u);
}

// "Try again" on a failed card reaches the finish by the recording's id; what can't be finished
// again is refused with the sentence the page shows.
TEST_F(LibraryCommandsTest, FinishAgainRefusesWhatItCantFinish)
{
    // This recording's file says Failed, but the manager has it as running, and that comes first.
    RecordingHandle running;
    core_->manager().insert_recording("live", running);
    put("Live", test::recording("live", RecordingStatus::Failed));
    // It failed, which would allow another try, but it has a video and no parts to join.
    put("Gone", test::recording("gone", RecordingStatus::Failed));
    put("Done", test::recording("done", RecordingStatus::Done));
    struct Case {
        std::string_view id;
        std::string answer;
    };
    const Case cases[] = {
        {"nobody", "err:That recording is no longer in the library."},
        {"live", "err:It's still recording. It's finished when it stops."},
        {"gone", "err:There's nothing left to finish: its recorded parts are no longer there."},
        {"done", "err:There's nothing to finish: it isn't a recording that failed to finish."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(call("finish_again", id_args(c.id)), c.answer);
    }
}

TEST_F(LibraryCommandsTest, SetKeepDecidesOnTheFileAsItIsNow)
{
    // A failed recording can be marked too; a finished save isn't needed for that.
    const fs::path failed = put("Failed", test::recording("f", RecordingStatus::Failed));
    EXPECT_EQ(call("set_keep", R"({"id":"f","keep":true})"), "null");
    EXPECT_TRUE(read_recording_info(failed)->keep);
    EXPECT_EQ(event_names(), std::vector<std::string>{"library-changed"});

    const fs::path conv = put("Conv", test::recording("c", RecordingStatus::Done));
    // Listed as done, then rewritten behind the listing's back.
    EXPECT_EQ(call("set_keep", R"({"id":"c","keep":true})"), "null");
    // The first call has seen this recording as Done. The file now says Converting, and the
    // command must go by the file: writing the mark on the strength of the old listing could
    // collide with the save.
    RecordingInfo now = *read_recording_info(conv);
    now.status = RecordingStatus::Converting;
    ASSERT_TRUE(write_recording_info(conv, now));
    EXPECT_EQ(call("set_keep", R"({"id":"c","keep":false})"),
              "err:You can mark it once it has finished saving");
    EXPECT_EQ(call("set_keep", R"({"id":"nope","keep":false})"),
              "err:Couldn't find that recording");
    EXPECT_EQ(call("set_keep", R"({"id":"c"})"),
              "err:invalid args `keep` for command `set_keep`: command set_keep missing required "
              "key keep");
}

TEST_F(LibraryCommandsTest, PlayOpensOnlyTheRealVideoInsideTheLibrary)
{
    put("Rec", test::recording("r"));
    EXPECT_EQ(call("play_recording", id_args("r")), "null");
    EXPECT_EQ(opener_.played, std::vector<fs::path>{dir_ / "videos/Rec.mp4"});

    // The opener's own text follows the command's sentence. The fake counts this attempt as well,
    // which is why two plays are expected at the end.
    opener_.failure = "No application is registered as handling this file";
    EXPECT_EQ(call("play_recording", id_args("r")),
              "err:Couldn't open a video player: No application is registered as handling this "
              "file");
    opener_.failure.reset();

    // Information without a video: the recording is listed, and the missing file is noticed before
    // a player is asked for.
    put("Gone", test::recording("g"), {});
    EXPECT_EQ(call("play_recording", id_args("g")), "err:The video file is missing");

    test::write_text(dir_ / "outside.mp4", "x");
    put("Linked", test::recording("l"), {});
    // The link lies inside the library, but its target doesn't. The place of the real file
    // decides, not the place of the name.
    fs::create_symlink(dir_ / "outside.mp4", dir_ / "videos/Linked.mp4");
    EXPECT_EQ(call("play_recording", id_args("l")),
              "err:Couldn't open a video player: that file is outside your recordings folders");
    // The first play and the one that failed in the opener. The missing and the linked video
    // didn't get that far.
    EXPECT_EQ(opener_.played.size(), 2u);
    EXPECT_EQ(call("play_recording", id_args("x")), "err:Couldn't find that recording");
}

TEST_F(LibraryCommandsTest, CancelPendingRewritesTheFileAndReportsOnlyTheHeadOfAFailure)
{
    Pending p;
    p.id = "p1";
    p.platform = "youtube";
    ASSERT_TRUE(save_pending_cuts(pending_cuts_path(), {p}));
    // An id that isn't waiting is no error, and the page is told to reload all the same. That
    // makes two events by the check below.
    EXPECT_EQ(call("cancel_pending", id_args("nobody")), "null");
    EXPECT_EQ(load_pending_cuts(pending_cuts_path()).size(), 1u);
    EXPECT_EQ(call("cancel_pending", id_args("p1")), "null");
    EXPECT_TRUE(load_pending_cuts(pending_cuts_path()).empty());
    EXPECT_EQ(event_names(), (std::vector<std::string>{"library-changed", "library-changed"}));

    fs::remove(pending_cuts_path());
    // A folder in the file's place makes reading fail for any user, root included.
    fs::create_directories(pending_cuts_path());
    const std::string refused = call("cancel_pending", id_args("p1"));
    EXPECT_THAT(refused, HasSubstr("err:Couldn't read"));
    // The page gets the first part of the error. The cause further down the chain is left out of
    // its sentence.
    EXPECT_THAT(refused, ::testing::Not(HasSubstr("not a regular file")));
    EXPECT_EQ(event_names().size(), 2u);
    // The folder is taken away again, so that a later use of this path doesn't fail on it.
    fs::remove(pending_cuts_path());
}

TEST_F(LibraryCommandsTest, RevealIsABridgeCallLimitedToTheLibrary)
{
    const fs::path info = put("Chan/Rec", test::recording("r"));
    // The true at the end sends the call over the bridge. Without it the same name isn't found
    // among the ordinary commands, as checked below.
    EXPECT_EQ(call("reveal", R"({"path":)" + js(info.native()) + "}", true), "null");
    // The save folder itself may be shown, not just what lies in it.
    EXPECT_EQ(call("reveal", R"({"path":)" + js((dir_ / "videos").native()) + "}", true), "null");
    EXPECT_EQ(opener_.revealed, (std::vector<fs::path>{info, dir_ / "videos"}));

    fs::create_symlink(dir_.path(), dir_ / "videos/escape");
    // Three ways to name something outside: directly, through a link in the library, and by
    // climbing out with "..". The last two begin with the library's path, so comparing the text of
    // the start isn't enough.
    for (const fs::path& p : {dir_ / "config", dir_ / "videos/escape", dir_ / "videos/../config"}) {
        // The folder exists, so the refusal is about where it lies and not about a missing file.
        fs::create_directories(dir_ / "config");
        EXPECT_EQ(call("reveal", R"({"path":)" + js(p.native()) + "}", true),
                  "err:Can't show that: it isn't in your recordings folders")
            << p;
    }
    EXPECT_EQ(opener_.revealed.size(), 2u);
    EXPECT_EQ(call("reveal", R"({"path":"/"})"), "err:Command reveal not found");

    // The page's message has to keep its kind, because the kind decides which set of commands a
    // name is looked up in. The arguments stay JSON text here and aren't taken apart yet.
    auto message = parse_page_message(
        R"({"token":"t","kind":"bridge","id":8,"cmd":"reveal","args":{"path":"/x"}})");
    ASSERT_TRUE(message);
    EXPECT_EQ(message->kind, PageMessage::Kind::Bridge);
    EXPECT_EQ(message->name, "reveal");
    EXPECT_EQ(message->args_json, R"({"path":"/x"})");
}

} // namespace
} // namespace kavre
