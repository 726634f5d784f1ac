// The page test host: the real Core as a test copy (its folders from KAVRE_CONFIG_DIR and
// KAVRE_DATA_DIR), the program's compiled page served on 127.0.0.1, and the page's bridge
// carried over one WebSocket: the same router, the same events, one ordered stream. The browser
// tests start it, read "kavre-page-host {address} {token}" from its first line, and drive it
// through POST /control: emit an event, hold a command's answer until released, script a
// command the core lacks, set the folder the chooser answers, read every call.
#include "host_live.hpp"
#include "host_media.hpp"
#include "host_server.hpp"
#include "host_sites.hpp"

#include "app/autostart.hpp"
#include "app/desktop.hpp"
#include "app/file_scope.hpp"
#include "app/folders.hpp"
#include "app/json_writer.hpp"
#include "app/log.hpp"
#include "app/shell_port.hpp"
#include "app/time.hpp"
#include "commands/core.hpp"
#include "commands/page_channel.hpp"
#include "library/recording_info.hpp"
#include "os/opener.hpp"
#include "support/installer_fixture.hpp"
#include "support/local_http_server.hpp"
#include "support/temp_dir.hpp"
#include "support/tools_fixture.hpp"

#include <gio/gio.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <thread>

namespace kavre::test {
namespace {

using Json = nlohmann::json;

// The shell's content policy, with the host's WebSocket as the one connection and its file
// route (same origin) in place of kavre-file:.
constexpr const char* kPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data:; font-src 'self' data:; connect-src ws://127.0.0.1:{port}; "
    "frame-src 'none'; object-src 'none'; base-uri 'none'; form-action 'none'";

// The first matching ending wins and case counts: "a.png" is image/png, while "a.PNG" falls
// through to application/octet-stream.
std::string content_type_for(std::string_view path)
{
    const std::pair<std::string_view, const char*> types[] = {
        {".html", "text/html"}, {".js", "text/javascript"}, {".css", "text/css"},
        {".png", "image/png"},  {".svg", "image/svg+xml"},  {".woff2", "font/woff2"},
        {".jpg", "image/jpeg"}, {".txt", "text/plain"}};
    for (const auto& [end, type] : types)
        if (path.ends_with(end))
            return type;
    return "application/octet-stream";
}

// Makes 32 hex digits, each from one draw of the device: a draw of 29 gives 29 % 16 = 13, which is
// "d".
std::string random_token()
{
    std::random_device device;
    std::string out;
    for (int i = 0; i < 32; ++i)
        out += "0123456789abcdef"[device() % 16];
    return out;
}

// Everything the page receives goes through here, in order. Events that come before the page
// has connected are held (as the shell holds them while the page loads).
class Outbox {
public:
    // Takes no lock and doesn't own the server. push() and connected() use server_ once the page
    // is connected, so it must be attached before that; run() does it before printing the address.
    void attach(HostServer* server) { server_ = server; }
    // Until the page connects, the first 1000 texts are kept and later ones dropped, which bounds
    // the memory. Sending under the lock keeps texts from different threads in the order they got
    // in.
    void push(std::string text)
    {
        std::lock_guard lock(mutex_);
        if (!connected_) {
            if (held_.size() < 1000)
                held_.push_back(std::move(text));
            return;
        }
        server_->send(std::move(text));
    }
    // The flag and the flush share one lock, so a push from another thread waits and lands behind
    // the held texts. A second call finds nothing held and sends nothing.
    void connected()
    {
        std::lock_guard lock(mutex_);
        connected_ = true;
        for (auto& text : held_)
            server_->send(std::move(text));
        held_.clear();
    }

private:
    std::mutex mutex_;
    HostServer* server_ = nullptr;
    bool connected_ = false;
    std::vector<std::string> held_;
};

// Calls the page and the core made, for the tests to read back.
class Record {
public:
    // The first entry of a list finds a null value, which push_back turns into an array, so lists
    // need no setting up.
    void add(const std::string& list, Json entry)
    {
        std::lock_guard lock(mutex_);
        lists_[list].push_back(std::move(entry));
    }
    // Answers a copy made under the lock, so the caller can add to it or dump it while other
    // threads go on recording.
    Json all() const
    {
        std::lock_guard lock(mutex_);
        Json out = Json::object();
        for (const auto& [name, entries] : lists_)
            out[name] = entries;
        return out;
    }

private:
    mutable std::mutex mutex_;
    std::map<std::string, Json> lists_;
};

// Stands in for the desktop: events go to the page through the Outbox, notifications only into the
// Record.
class HostDesktop final : public Desktop {
public:
    HostDesktop(Outbox& out, Record& record) : out_(out), record_(record) {}
    // The payload is spliced in as it stands, so it must already be valid JSON; the name is plain
    // text and gets quoted. An event "x" with an empty payload becomes
    // {"t":"event","name":"x","payload":null}.
    void emit(std::string_view name, std::string payload_json) override
    {
        std::string text = "{\"t\":\"event\",\"name\":";
        json::append_quoted(text, name);
        text += ",\"payload\":" + (payload_json.empty() ? std::string("null") : payload_json) + "}";
        out_.push(std::move(text));
    }
    Status show_notification(const std::string& title, const std::string& body) override
    {
        record_.add("notifications", Json{{"title", title}, {"body", body}});
        return {};
    }

private:
    Outbox& out_;
    Record& record_;
};

// Stands in for the window and tray: requests are written to the "shell" list and nothing is
// shown, and even exit only leaves a line there. It reports a visible tray, and tray updates are
// dropped without a record.
class HostShell final : public ShellPort {
public:
    explicit HostShell(Record& record) : record_(record) {}
    void show_window() override { record_.add("shell", "show"); }
    void hide_window() override { record_.add("shell", "hide"); }
    bool has_tray() const override { return true; }
    bool tray_shown() const override { return true; }
    void set_tray(TrayView) override {}
    void exit(int code) override { record_.add("shell", "exit " + std::to_string(code)); }
    void inhibit_logout(std::string reason) override { record_.add("shell", "inhibit " + reason); }
    // Answers at once, on the calling thread, with the folder set beforehand. The answer is copied
    // and the lock let go before done runs, so the callback may come back to this object without
    // deadlock.
    void pick_folder(std::string title,
                     std::function<void(std::optional<std::filesystem::path>)> done) override
    {
        record_.add("shell", "pick " + title);
        std::optional<std::filesystem::path> answer;
        {
            std::lock_guard lock(mutex_);
            answer = picked_;
        }
        done(answer);
    }
    // Stays in force for every later pick until it's set again; nullopt makes the chooser answer
    // without a folder.
    void set_picked(std::optional<std::filesystem::path> folder)
    {
        std::lock_guard lock(mutex_);
        picked_ = std::move(folder);
    }

private:
    Record& record_;
    std::mutex mutex_;
    std::optional<std::filesystem::path> picked_;
};

// Writes down what would be played or revealed and starts no program; both calls answer nullopt
// whatever the path.
class HostOpener final : public os::Opener {
public:
    explicit HostOpener(Record& record) : record_(record) {}
    std::optional<std::string> play_video(const std::filesystem::path& file) override
    {
        record_.add("opener", "play " + file.string());
        return std::nullopt;
    }
    std::optional<std::string> reveal(const std::filesystem::path& path) override
    {
        record_.add("opener", "reveal " + path.string());
        return std::nullopt;
    }

private:
    Record& record_;
};

// Accepts enable and disable without keeping anything, so is_enabled stays false even after enable
// and the host's machine isn't touched.
class NoAutostart final : public AutostartService {
public:
    Status enable(const std::filesystem::path&) override { return {}; }
    Status disable() override { return {}; }
    Result<bool> is_enabled() override { return false; }
};

// Gives nullopt when the file can't be opened; an empty file gives empty text, so the two can be
// told apart. Binary mode keeps the bytes as they are.
std::optional<std::string> read_whole(const std::filesystem::path& file)
{
    std::ifstream in(file, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Commands' answers the tests hold back or script.
struct Controls {
    // Held by page messages, replies, control calls and the thread that watches the input whenever
    // they touch the holding, held, scripted or quit fields.
    std::mutex mutex;
    // Command names whose answers are parked in held instead of sent, until "release" names them.
    std::set<std::string> holding;
    std::vector<std::pair<std::string, std::string>> held;        // command, reply text
    std::map<std::string, std::pair<bool, std::string>> scripted; // command: ok, value JSON
    std::optional<std::string> reveal_failure;
    bool quit = false;
    std::condition_variable quit_signal;
};

// A recording's information file written by the core's own writer, from the test's fields
// (the file names are bare names in `folder`). Answers the problem, empty when written.
std::string write_recording(const Json& call)
{
    // Missing fields fall back to defaults, so a test names only what it cares about; without
    // "fields" the whole file is defaults.
    const Json f = call.value("fields", Json::object());
    RecordingInfo info = new_recording_info(utc_now());
    info.id = f.value("id", info.id);
    // A missing status means "done", while a text the parser doesn't know keeps the status
    // new_recording_info gave.
    if (auto status = parse_recording_status(f.value("status", std::string("done"))))
        info.status = *status;
    // The channel is read before the display name and the address, since both fall back on it.
    info.platform = f.value("platform", std::string("twitch"));
    info.channel = f.value("channel", std::string("someone"));
    info.channel_display = f.value("channel_display", info.channel);
    info.url = f.value("url", "https://www.twitch.tv/" + info.channel);
    info.title = f.value("title", std::string());
    // For the optional texts here and below, null counts the same as a missing key and leaves the
    // field as it was.
    if (f.contains("category") && f["category"].is_string())
        info.category = f["category"].get<std::string>();
    info.quality = f.value("quality", std::string("best"));
    if (f.contains("quality_actual") && f["quality_actual"].is_string())
        info.quality_actual = f["quality_actual"].get<std::string>();
    // Marks: {"video_secs", "at", "note"}.
    for (const Json& m : f.value("marks", Json::array())) {
        Mark mark;
        mark.video_secs = m.value("video_secs", 0.0);
        mark.at = parse_rfc3339(m.value("at", std::string())).value_or(info.record_started_at);
        if (m.contains("note") && m["note"].is_string())
            mark.note = m["note"].get<std::string>();
        info.marks.push_back(std::move(mark));
    }
    // Settled before the parts are built, because each part takes it as its own start. A missing
    // or unreadable time keeps the moment of this call.
    if (auto at = parse_rfc3339(f.value("record_started_at", std::string())))
        info.record_started_at = *at;
    if (auto at = parse_rfc3339(f.value("record_ended_at", std::string())))
        info.record_ended_at = *at;
    if (f.contains("duration_secs"))
        info.duration_secs = f["duration_secs"].get<double>();
    if (f.contains("size_bytes"))
        info.size_bytes = f["size_bytes"].get<std::uint64_t>();
    info.save_chat = f.value("save_chat", false);
    info.chat_messages = f.value("chat_messages", std::uint64_t{0});
    info.keep = f.value("keep", false);
    if (f.contains("error") && f["error"].is_string())
        info.error = f["error"].get<std::string>();
    if (f.contains("failure") && f["failure"].is_string())
        info.failure = f["failure"].get<std::string>();
    if (f.contains("tags"))
        info.tags = f["tags"].get<std::vector<std::string>>();
    info.trigger = f.value("trigger", info.trigger);
    info.files.video = f.value("video", std::string());
    if (f.contains("chat") && f["chat"].is_string())
        info.files.chat = f["chat"].get<std::string>();
    if (f.contains("thumbnail") && f["thumbnail"].is_string())
        info.files.thumbnail = f["thumbnail"].get<std::string>();
    // Parts: {"video_secs", "left_out", "sound_left_out", "sound_refused": {"frames", "secs"},
    // "quality"}.
    double offset = 0;
    // The running offset places each part after the ones before it: parts of 10 and 5 seconds get
    // offsets 0 and 10, and offset ends at 15.
    for (const Json& p : f.value("parts", Json::array())) {
        Part part;
        // Counted from 1: the size is read before this part is added, so the first part gets 0 +
        // 1.
        part.index = static_cast<std::uint32_t>(info.parts.size() + 1);
        part.file = part_file_for(call.value("base", std::string()), part.index);
        part.started_at = info.record_started_at;
        part.video_secs = p.value("video_secs", 0.0);
        part.video_offset_secs = offset;
        offset += part.video_secs;
        if (p.contains("left_out"))
            part.left_out = p["left_out"].get<std::string>();
        if (p.contains("sound_left_out"))
            part.sound_left_out = p["sound_left_out"].get<std::string>();
        // Either number may be left out and then counts as 0; the key's presence alone marks the
        // part as having refused sound.
        if (p.contains("sound_refused"))
            part.sound_refused = SoundRefused{p["sound_refused"].value("frames", std::uint64_t{0}),
                                              p["sound_refused"].value("secs", 0.0)};
        if (p.contains("quality") && p["quality"].is_string())
            part.quality = p["quality"].get<std::string>();
        info.parts.push_back(std::move(part));
    }
    // The same base names the part files above, so the information file and its parts belong
    // together: folder "/r" and base "x" give "/r/x.json".
    const std::filesystem::path path = std::filesystem::path(call.value("folder", std::string())) /
                                       (call.value("base", std::string()) + ".json");
    auto written = write_recording_info(path, info);
    return written ? std::string() : written.error().full_text();
}

// Builds the host in an order that matters: helpers that set environment variables first, then the
// core, the handlers, the server, and last the core's start and the line the tests wait for. A
// helper that can't be made ends it with 1; after that it waits for quit and leaves through _Exit.
int run()
{
    // A ready tools folder from Debian's programs, for the tests that need the tools ready.
    if (const char* tools = std::getenv("KAVRE_PAGE_HOST_TOOLS"); tools != nullptr && *tools != 0) {
        if (!make_tools_folder(tools_dir())) {
            std::cerr << "kavre-page-host: couldn't make the tools folder\n";
            return 1;
        }
    }
    // A local release tree for the real installer (the tools cards' progress end to end).
    std::unique_ptr<TempDir> release_dir;
    // Declared after the folder and before the server, so a return on a later failure takes the
    // server down first and the folder last.
    std::unique_ptr<ReleaseTree> releases;
    std::unique_ptr<LocalHttpServer> release_server;
    if (const char* r = std::getenv("KAVRE_PAGE_HOST_RELEASES"); r != nullptr && *r != 0) {
        release_dir = std::make_unique<TempDir>();
        releases = std::make_unique<ReleaseTree>(release_dir->path());
        if (!releases->ok()) {
            std::cerr << "kavre-page-host: couldn't make the release tree\n";
            return 1;
        }
        release_server = std::make_unique<LocalHttpServer>();
        release_server->serve_folder("/", release_dir->path());
        ::setenv("KAVRE_TOOLS_BASE", release_server->url("").c_str(), 1);
    }
    // Media for real cuts and moments; it sets KAVRE_YTDLP, so it comes before the core.
    HostMedia media;
    if (!media.ok())
        return 1;
    // Running recordings and a site archive for real live cuts; it sets the archive's addresses
    // (and leaves the archive listing to Debian's yt-dlp), so it comes before the core.
    HostLive live_cuts;
    if (!live_cuts.ok())
        return 1;
    // The desktop, shell and opener keep references to record and out, and the core uses them in
    // turn, so all of these are declared before the core.
    Record record;
    Outbox out;
    Controls controls;
    HostDesktop desktop(out, record);
    HostShell shell(record);
    HostOpener opener(record);
    NoAutostart autostart;
    // Stand-ins for the sites (and a live stream) behind the site addresses, for the watch loop
    // and the recordings the tests make for real; it sets their addresses, so it comes before the
    // core.
    std::unique_ptr<HostSites> sites;
    if (const char* s = std::getenv("KAVRE_PAGE_HOST_SITES"); s != nullptr && *s != 0) {
        // Only matters when the sites are asked for: it chooses whether they also run a live
        // stream.
        const char* live = std::getenv("KAVRE_PAGE_HOST_LIVE");
        sites = std::make_unique<HostSites>(live != nullptr && *live != 0);
        if (!sites->ok()) {
            std::cerr << "kavre-page-host: the live stream didn't start\n";
            return 1;
        }
    }
    Runtime runtime(2);
    Runtime commands(1);
    Core core(CorePorts{desktop, shell, autostart}, runtime.executor(), commands.executor());
    // Set before core.start, so that play and reveal requests land in the record from the
    // beginning.
    core.seams().opener = &opener;
    // One token per run: it's printed for the test, given to the server and compared with the one
    // in each page message.
    const std::string token = random_token();

    // A good answer is already JSON and is spliced in as it stands, while an error is plain text
    // and must be quoted. Id 7 with the value [] gives {"t":"reply","id":7,"ok":true,"value":[]}.
    auto reply_text = [](std::uint64_t id, Answer answer) {
        std::string text = "{\"t\":\"reply\",\"id\":" + std::to_string(id);
        if (answer) {
            text += ",\"ok\":true,\"value\":" + std::move(answer).value() + "}";
        } else {
            text += ",\"ok\":false,\"value\":";
            json::append_quoted(text, answer.error().full_text());
            text += "}";
        }
        return text;
    };

    // The handlers hold references to locals of run(). It ends the process with _Exit instead of
    // returning, so those locals last as long as any thread that may use them.
    HostHandlers handlers;
    // Serves the page from the resources compiled into the program; an empty path means
    // index.html.
    handlers.app_file = [](const std::string& path) -> std::optional<ServedFile> {
        const std::string name = path.empty() ? "index.html" : path;
        // Two dots anywhere refuse the name, so "a..b.js" isn't served either.
        if (name.find("..") != std::string::npos)
            return std::nullopt;
        const std::string resource = "/app/kavre/ui/" + name;
        GBytes* bytes =
            g_resources_lookup_data(resource.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
        if (bytes == nullptr)
            return std::nullopt;
        // The data pointer belongs to bytes, so the content is copied into the ServedFile before
        // the reference is given up.
        gsize size = 0;
        const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
        ServedFile file{std::string(data, size), content_type_for(name)};
        g_bytes_unref(bytes);
        return file;
    };
    // Puts the kavre-file: scheme back in front, so the core's own address parser and file scope
    // decide what may be read. A failure at any step gives nullopt.
    handlers.local_file = [&core](const std::string& encoded) -> std::optional<ServedFile> {
        auto path = file_address_path("kavre-file://" + encoded);
        if (!path)
            return std::nullopt;
        auto real = core.file_scope().resolve(*path);
        if (!real)
            return std::nullopt;
        // Reads the path the scope resolved, not the one asked for, so the file served is the one
        // that was checked.
        auto body = read_whole(*real);
        if (!body)
            return std::nullopt;
        return ServedFile{std::move(*body), content_type_for(real->string())};
    };
    handlers.page_connected = [&out] { out.connected(); };
    // Takes one message through four stages: token check, record, scripted answer, and the core's
    // router. The last answers through a callback that may run later.
    handlers.page_message = [&](std::string text) {
        auto message = parse_page_message(text);
        // An unreadable message and a wrong token are treated alike: the first 200 bytes are
        // recorded and the page gets no reply.
        if (!message || message->token != token) {
            record.add("refused", text.substr(0, 200));
            return;
        }
        // Needs no bookkeeping, since the Outbox sends every event to the page whether or not it
        // listens for it.
        if (message->kind == PageMessage::Kind::Listen)
            return;
        // Copied because the message's own strings are moved into the router below, while the
        // reply still needs the id and the name.
        const std::uint64_t id = message->id;
        const std::string name = message->name;
        const bool bridge = message->kind == PageMessage::Kind::Bridge;
        // Recorded before any scripted answer is looked up, so scripted and held calls show in
        // "calls" too. Arguments that don't parse give a discarded value instead of throwing.
        record.add(bridge ? "bridge" : "page",
                   Json{{"cmd", name}, {"args", Json::parse(message->args_json, nullptr, false)}});
        {
            // This block ends before the dispatch below: the reply takes the same mutex, and a
            // router that answered at once on this thread would otherwise deadlock.
            std::lock_guard lock(controls.mutex);
            // Only page commands can be scripted; a bridge call with the same name still goes to
            // the core.
            if (!bridge) {
                if (auto it = controls.scripted.find(name); it != controls.scripted.end()) {
                    std::string value = it->second.second;
                    const bool ok = it->second.first;
                    std::string reply = "{\"t\":\"reply\",\"id\":" + std::to_string(id) +
                                        ",\"ok\":" + (ok ? "true" : "false") +
                                        ",\"value\":" + value + "}";
                    // A scripted answer obeys "hold" as well, so a test can fix both what a
                    // command answers and when.
                    if (controls.holding.contains(name))
                        controls.held.emplace_back(name, std::move(reply));
                    else
                        out.push(std::move(reply));
                    return;
                }
            }
        }
        // The id and name are captured by value because the reply may run after this handler has
        // returned; what it takes by reference lives in run().
        auto reply = [&, id, name](Answer answer) {
            std::string reply_json = reply_text(id, std::move(answer));
            std::lock_guard lock(controls.mutex);
            // Looked up when the answer arrives, not when the call is made, so a "hold" set while
            // a command is running still catches its answer.
            if (controls.holding.contains(name))
                controls.held.emplace_back(name, std::move(reply_json));
            else
                out.push(std::move(reply_json));
        };
        if (bridge)
            core.router().dispatch_bridge(std::move(message->name), std::move(message->args_json),
                                          std::move(reply));
        else
            core.router().dispatch(std::move(message->name), std::move(message->args_json),
                                   std::move(reply));
    };
    // The server takes the handlers when it's built, so the control handler can't refer to it
    // directly. The pointer is filled in right after the server exists, before the address is
    // printed.
    HostServer* server_ptr = nullptr;
    // Runs one control call and answers JSON text: "{}" when there's nothing to tell, an object
    // with "error" when it failed. A body that doesn't parse gives a discarded value, which isn't
    // an object and so is refused.
    handlers.control = [&](const std::string& body) -> std::string {
        const Json call = Json::parse(body, nullptr, false);
        if (!call.is_object() || !call.contains("op"))
            return R"({"error":"not a control call"})";
        const std::string op = call["op"].get<std::string>();
        // The sites are asked first, so an op they answer never reaches the branches below. media
        // and then live_cuts are asked only after the host's own ops, and "unknown op" means that
        // nobody took it.
        if (sites)
            if (auto answer = sites->control(op, call))
                return *answer;
        if (op == "emit") {
            // Goes the same way as the core's own events, so one emitted before the page connects
            // is held with the rest.
            desktop.emit(call.value("name", ""),
                         call.contains("payload") ? call["payload"].dump() : "null");
        } else if (op == "hold") {
            // Touches only answers still to come; what has already been pushed can't be called
            // back.
            std::lock_guard lock(controls.mutex);
            controls.holding.insert(call.value("cmd", ""));
        } else if (op == "release") {
            std::vector<std::string> go;
            {
                // Ending the hold and taking out the parked answers happen under one lock, so no
                // answer can be parked after its command was released and be left there.
                std::lock_guard lock(controls.mutex);
                const std::string cmd = call.value("cmd", "");
                controls.holding.erase(cmd);
                // Picks out this command's answers in the order they came and leaves those of
                // other commands parked. erase gives the next position, so the iterator only
                // advances when nothing was removed.
                for (auto it = controls.held.begin(); it != controls.held.end();) {
                    if (it->first == cmd) {
                        go.push_back(std::move(it->second));
                        it = controls.held.erase(it);
                    } else {
                        ++it;
                    }
                }
            }
            // "reverse": the newest answer first, so an older one arrives late.
            if (call.value("reverse", false))
                std::reverse(go.begin(), go.end());
            // Pushed after the lock is let go. With answers 1, 2, 3 held, the page gets 1, 2, 3,
            // or 3, 2, 1 with "reverse".
            for (auto& text : go)
                out.push(std::move(text));
        } else if (op == "script") {
            // Scripting a command again replaces its earlier answer. Without "ok" and "value" the
            // command succeeds with null.
            std::lock_guard lock(controls.mutex);
            controls.scripted[call.value("cmd", "")] = {
                call.value("ok", true), call.contains("value") ? call["value"].dump() : "null"};
        } else if (op == "unscript") {
            std::lock_guard lock(controls.mutex);
            controls.scripted.erase(call.value("cmd", ""));
        } else if (op == "write_recording") {
            if (auto problem = write_recording(call); !problem.empty())
                return Json{{"error", problem}}.dump();
        } else if (op == "pick") {
            // A null or missing folder clears the choice, which lets a test play a chooser closed
            // without picking.
            if (call.contains("folder") && call["folder"].is_string())
                shell.set_picked(std::filesystem::path(call["folder"].get<std::string>()));
            else
                shell.set_picked(std::nullopt);
        } else if (op == "calls") {
            // Works on the copy all() made, so the server's request list is joined to this answer
            // without being stored in the record.
            Json all = record.all();
            all["requests"] = Json::parse(server_ptr->requests_json());
            return all.dump();
        } else if (op == "quit") {
            // Sets the same flag as the end of the input does, and either one is enough to end the
            // wait in run().
            std::lock_guard lock(controls.mutex);
            controls.quit = true;
            controls.quit_signal.notify_all();
        } else if (auto answer = media.control(op, call)) {
            return *answer;
        } else if (auto live_answer = live_cuts.control(op, call, core.manager())) {
            return *live_answer;
        } else {
            return R"({"error":"unknown op"})";
        }
        return "{}";
    };

    HostServer server(std::move(handlers), token, kPolicy);
    server_ptr = &server;
    out.attach(&server);
    // Started once the Outbox has its server; events the core sends from here on are held until
    // the page connects.
    core.start({"kavre-page-host"});
    // Printed last, when the server and core are up, since the tests take this line as the sign to
    // begin. endl flushes it, as a pipe would otherwise keep it buffered.
    std::cout << "kavre-page-host http://127.0.0.1:" << server.port() << " " << token << std::endl;

    // Ends on the control call or when the test closes the host's input.
    std::thread([&controls] {
        // The lines themselves are thrown away; only the end of the input counts, which also comes
        // when the test process dies. The thread is detached because a blocked getline can't be
        // joined when quit comes by a control call.
        std::string line;
        while (std::getline(std::cin, line)) {
        }
        std::lock_guard lock(controls.mutex);
        controls.quit = true;
        controls.quit_signal.notify_all();
    }).detach();
    std::unique_lock lock(controls.mutex);
    // The condition is checked before sleeping and after each wake, so a quit that came before
    // this line isn't missed and a stray wake doesn't end the host.
    controls.quit_signal.wait(lock, [&] { return controls.quit; });
    // Let go before the sites are stopped, so handlers still at work can take the mutex and
    // finish.
    lock.unlock();
    log_info("page host: done");
    if (sites)
        sites->stop();
    // The test throws the copy's folders away; the core's own orderly quit is tested elsewhere.
    std::fflush(nullptr);
    // Runs no destructors and no exit handlers, so threads still running don't see the locals torn
    // down. It need not flush the C streams either, which is why fflush comes first.
    std::_Exit(0);
}

} // namespace
} // namespace kavre::test

// The session is made before run(), so the threads and child processes started there belong to it.
// setsid fails when the process already leads a group; the result is ignored and the host runs on
// in the session it has.
int main()
{
    // A session of its own, as the program has on a desktop: its background children (a cut's
    // encoder) give way to its own work, not to the browser the test drives (see test_main.cpp).
    (void)::setsid();
    return kavre::test::run();
}
