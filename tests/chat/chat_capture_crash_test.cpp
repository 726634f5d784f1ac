// A capture killed with SIGKILL while it writes: the chat file keeps every whole line and at most
// one cut line, and switching on again continues it on a fresh line without a second header.
// The capture runs in a child: this test program again, with only the child's case selected.
#include "chat/chat_capture.hpp"

#include "chat/chat_control.hpp"
#include "chat/chat_reader.hpp"
#include "support/chat_capture_fixture.hpp"
#include "support/scripted_ws_server.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

namespace kavre {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const fs::path kBenchmark = fs::path(KAVRE_TEST_DATA_DIR) / "chat" / "twitch-irc" / "benchmark.txt";

// Child and parent describe the same recording, so the second switch-on continues the chat of the
// one that was killed.
RecordingInfo recording()
{
    RecordingInfo info;
    info.id = "rec";
    info.platform = "twitch";
    info.channel = "chan";
    return info;
}

// The child: captures into KAVRE_CRASH_CHAT_FILE until it is killed.
TEST(ChatCaptureCrash, Child)
{
    const char* file = std::getenv("KAVRE_CRASH_CHAT_FILE");
    // An ordinary run of the whole program selects this case too and would never leave the endless
    // loop below.
    if (file == nullptr)
        GTEST_SKIP() << "runs only as the child of KilledWhileWritingLeavesWholeLines";
    Runtime runtime(2);
    auto control = std::make_shared<ChatControl>();
    // No options are passed, so the child talks to the server whose address the parent put in
    // KAVRE_TWITCH_CHAT, while the parent later replaces the connection.
    auto started = test::start_task(runtime.executor(),
                                    switch_chat_capture(fs::path(file), control, recording(),
                                                        ChatTarget{ChatTarget::Twitch{}}, true));
    ASSERT_TRUE(started.get());
    // The capture runs on the runtime's threads; this one just has to stay. Returning would end
    // the process normally instead of by the signal the parent checks for.
    for (;;)
        std::this_thread::sleep_for(1s);
}

// Stands in for the network after the crash: it emits one recognisable message, then holds the
// connection open until the capture is switched off.
Task<Result<ConnectionEnd>> one_message(ChatSink sink)
{
    chat::Message m;
    m.id = "after";
    m.text = "after the crash";
    m.ts = m.recv = sink.time_source().now();
    emit_chat_line(sink, std::move(m));
    co_await sink.stop.wait();
    co_return ConnectionEnd::stopped();
}

TEST(ChatCaptureCrash, KilledWhileWritingLeavesWholeLines)
{
    test::NoProxyEnv no_proxy;
    test::TempDir dir;
    // The corpus repeated: many times what the child writes before it is killed, so it is still
    // writing then.
    {
        std::ifstream in(kBenchmark);
        std::stringstream all;
        all << in.rdbuf();
        std::ofstream out(dir / "replay.txt");
        for (int i = 0; i < 40; ++i)
            out << all.str();
    }
    // The script sends the replay three lines to a frame and then goes silent, so the server
    // doesn't end the session by itself.
    test::ScriptedWsServer server{R"({"connections": [[{"op": "expect", "count": 4},
        {"op": "join_echo"}, {"op": "send_lines", "path": ")" +
                                  (dir / "replay.txt").string() +
                                  R"(", "per_frame": 3}, {"op": "silent"}]]})"};
    const fs::path chat = dir / "rec.chat.jsonl";
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    // These strings are made before the fork and kept in named variables because putenv stores the
    // pointer it gets, not a copy; they must last until execl.
    const std::string env_file = "KAVRE_CRASH_CHAT_FILE=" + chat.string();
    const std::string env_address = "KAVRE_TWITCH_CHAT=" + server.url("/");
    const std::string env_data = "KAVRE_DATA_DIR=" + (dir / "data").string();
    // execl starts this program afresh with the child's case alone. It returns only on failure,
    // and _exit then leaves without running exit handlers or flushing buffers copied from the
    // parent. The wait below would then run out and the case fail.
    const pid_t child = ::fork();
    if (child == 0) {
        ::putenv(const_cast<char*>(env_file.c_str()));
        ::putenv(const_cast<char*>(env_address.c_str()));
        ::putenv(const_cast<char*>(env_data.c_str()));
        ::execl(self.c_str(), self.c_str(), "--gtest_filter=ChatCaptureCrash.Child",
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ASSERT_GT(child, 0);
    // The result is kept and asserted only after the kill and waitpid, since a failing assertion
    // returns at once and would leave the child running. Until the child creates the file,
    // file_size reports an error, which counts as not grown yet.
    const bool grew = test::eventually(
        [&] {
            std::error_code ec;
            const auto size = fs::file_size(chat, ec);
            return !ec && size > 512 * 1024;
        },
        180s);
    ::kill(child, SIGKILL);
    // Once waitpid returns, the child is gone and can't write any more, so the file read below is
    // final.
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(grew) << "the child's chat file didn't pass 512 KiB in 3 minutes";
    // True only if a signal ended the child; one that had skipped, failed or exited early would
    // show here.
    EXPECT_TRUE(WIFSIGNALED(status));

    auto before = read_chat_file(chat);
    ASSERT_TRUE(before.ok());
    // Only the line being written at the kill may be cut. The check for more than 100 lines keeps
    // this from passing on a nearly empty file.
    EXPECT_LE(before->bad_lines, 1u);
    ASSERT_GT(before->lines.size(), 100u);

    // On again: one header still, the cut line (if any) stays one bad line, the new one reads.
    Runtime runtime(2);
    // The options hold a bare pointer to this clock, so it has to outlive the capture that uses
    // it.
    ManualClock clock;
    auto options = std::make_shared<ChatCaptureOptions>();
    options->clock = &clock;
    // Any target and string get the same in-process connection, so this half needs no server.
    options->connection = [](const ChatTarget&, const std::string&) -> ChatConnection {
        return [](ChatSink sink) { return one_message(std::move(sink)); };
    };
    auto control = std::make_shared<ChatControl>();
    auto on = test::start_task(
        runtime.executor(), switch_chat_capture(chat, control, recording(),
                                                ChatTarget{ChatTarget::Twitch{}}, true, options));
    ASSERT_TRUE(on.get());
    // The count belongs to this switch-on: the file already holds over 100 lines, yet 1 is
    // expected.
    ASSERT_TRUE(test::eventually([&] { return control->published_status()->messages == 1; }));
    auto off = test::start_task(
        runtime.executor(), switch_chat_capture(chat, control, recording(),
                                                ChatTarget{ChatTarget::Twitch{}}, false, options));
    ASSERT_TRUE(off.get());
    // The switch-off task may finish before the file is closed, so the list of open files must
    // empty before the runtime stops and the file is read.
    ASSERT_TRUE(test::eventually([&] { return control->open_chat_files().empty(); }));
    runtime.stop();

    auto after = read_chat_file(chat);
    ASSERT_TRUE(after.ok());
    // Equal, not merely at most one: with 1 bad line before, there must be 1 after. A message
    // appended straight to the cut line would be lost in it, and the search for its text below
    // would fail.
    EXPECT_EQ(after->bad_lines, before->bad_lines);
    std::size_t headers = 0;
    bool found = false;
    for (const auto& line : after->lines) {
        headers += chat_line_kind(line) == ChatLineKind::Header ? 1 : 0;
        if (const auto* m = std::get_if<chat::Message>(&line))
            found = found || m->text == "after the crash";
    }
    // The one header is the child's; a second would mean that the continued file was treated as
    // new.
    EXPECT_EQ(headers, 1u);
    EXPECT_TRUE(found);
}

} // namespace
} // namespace kavre
