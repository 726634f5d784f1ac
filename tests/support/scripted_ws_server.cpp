/*
 * Starts Python peers as child processes and turns the lines they print into what tests ask for. A
 * peer first prints its port, which the constructor waits for, then a line for each event. A
 * coroutine on the child's own run time appends these lines to a list under a mutex and wakes
 * waiters, while the test thread parses the list anew at each query. If a peer doesn't start, the
 * test is marked failed and its port stays 0.
 */
#include "support/scripted_ws_server.hpp"

#include "app/async.hpp"
#include "app/json_reader.hpp"
#include "app/process.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>

namespace kavre::test {

namespace fs = std::filesystem;

namespace {

const fs::path kSupportDir = fs::path(KAVRE_SOURCE_DIR) / "tests" / "support";

// Text that isn't a valid JSON string comes back as it stands, so an odd line still shows up in a
// test's comparison.
std::string decode_json_string(std::string_view text)
{
    json::Reader reader(text);
    std::string out = reader.string();
    return reader.ok() ? out : std::string(text);
}

bool run_quietly(Command cmd)
{
    // Piped so that what the tool prints stays out of the test's output, and its errors can be
    // quoted when it fails.
    cmd.out = Stdio::Pipe;
    cmd.err = Stdio::Pipe;
    auto out = run_output_blocking(std::move(cmd));
    if (!out) {
        ADD_FAILURE() << out.error().full_text();
        return false;
    }
    if (!out->status.success()) {
        ADD_FAILURE() << out->err;
        return false;
    }
    return true;
}

// A child whose standard output is read line by line into a list, on a run time of its own.
struct LineChild {
    Runtime runtime{1};
    std::optional<Child> child;
    // The state below is shared with follow(), which holds its own references and so never touches
    // the LineChild itself.
    std::shared_ptr<std::mutex> mutex = std::make_shared<std::mutex>();
    std::shared_ptr<std::condition_variable> changed = std::make_shared<std::condition_variable>();
    std::shared_ptr<std::vector<std::string>> lines = std::make_shared<std::vector<std::string>>();
    std::shared_ptr<bool> ended = std::make_shared<bool>(false);

    static Task<void> follow(PipeReader out, std::shared_ptr<std::mutex> mutex,
                             std::shared_ptr<std::condition_variable> changed,
                             std::shared_ptr<std::vector<std::string>> lines,
                             std::shared_ptr<bool> ended)
    {
        while (auto line = co_await out.read_line()) {
            // Taken only after the line has come, so the mutex is never held while the coroutine
            // is suspended.
            std::lock_guard lock(*mutex);
            lines->push_back(*line);
            changed->notify_all();
        }
        // Tells wait_port() that no line will follow, so a peer that dies at once fails the test
        // without the full 20 seconds.
        std::lock_guard lock(*mutex);
        *ended = true;
        changed->notify_all();
    }

    bool start(Command cmd)
    {
        cmd.in = Stdio::Null;
        cmd.out = Stdio::Pipe;
        cmd.err = Stdio::Inherit;
        auto started = spawn_on(runtime.executor(), std::move(cmd));
        if (!started) {
            ADD_FAILURE() << started.error().full_text();
            return false;
        }
        child.emplace(std::move(started).value());
        spawn_detached(runtime.executor(), "peer output",
                       follow(std::move(child->stdout_pipe()), mutex, changed, lines, ended));
        return true;
    }

    // The port from the first line "port N"; 0 (with the test failed) when none came.
    std::uint16_t wait_port()
    {
        std::unique_lock lock(*mutex);
        if (!changed->wait_for(lock, std::chrono::seconds(20),
                               [&] { return !lines->empty() || *ended; }) ||
            lines->empty() || lines->front().rfind("port ", 0) != 0) {
            ADD_FAILURE() << "the peer didn't start";
            return 0;
        }
        // "port 41873" gives 41873; the prefix was checked above. The line stays in the list, so
        // later readers have to pass over it.
        return static_cast<std::uint16_t>(std::stoi(lines->front().substr(5)));
    }

    std::vector<std::string> snapshot() const
    {
        std::lock_guard lock(*mutex);
        return *lines;
    }

    ~LineChild()
    {
        // The child was spawned on this run time, so it is let go while the run time still works,
        // and only then does that stop.
        child.reset();
        runtime.stop();
    }
};

// Parses "<word> <connection> <rest>", where the word decides how the rest is read. `closed 0 1000
// "bye"` gives Closed, connection 0, code 1000 and the text bye. Lines with fewer than two spaces,
// such as the port line, and unknown words give nullopt, which callers skip.
std::optional<WsRecord> read_record(const std::string& line)
{
    WsRecord r;
    auto space1 = line.find(' ');
    if (space1 == std::string::npos)
        return std::nullopt;
    const std::string word = line.substr(0, space1);
    auto space2 = line.find(' ', space1 + 1);
    if (space2 == std::string::npos)
        return std::nullopt;
    r.connection = std::stoi(line.substr(space1 + 1, space2 - space1 - 1));
    std::string rest = line.substr(space2 + 1);
    if (word == "open") {
        r.kind = WsRecord::Kind::Open;
        // The path ends at the first space; what follows is kept as raw JSON, spaces included.
        auto space = rest.find(' ');
        r.text = rest.substr(0, space);
        r.headers = space == std::string::npos ? "" : rest.substr(space + 1);
    } else if (word == "recv") {
        r.kind = WsRecord::Kind::Recv;
        r.text = decode_json_string(rest);
    } else if (word == "pong") {
        r.kind = WsRecord::Kind::Pong;
        r.text = decode_json_string(rest);
    } else if (word == "closed") {
        r.kind = WsRecord::Kind::Closed;
        auto space = rest.find(' ');
        const std::string code = rest.substr(0, space);
        // "None" is how Python prints a missing value.
        r.close_code = code == "None" ? 0 : std::stoi(code);
        r.text = space == std::string::npos ? "" : decode_json_string(rest.substr(space + 1));
    } else {
        return std::nullopt;
    }
    return r;
}

} // namespace

std::uint16_t free_local_port()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port is left at 0, which makes bind pick a free one; getsockname then reads it back into
    // addr. Nothing holds the port after the close, so a caller can bind it itself or use it as
    // one where nobody listens.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

std::unique_ptr<TestCertificates> make_test_certificates()
{
    auto certs = std::make_unique<TestCertificates>();
    const fs::path dir = certs->dir.path();
    certs->ca = dir / "ca.pem";
    certs->cert = dir / "server.pem";
    certs->key = dir / "server.key";
    const fs::path ca_key = dir / "ca.key";
    const fs::path csr = dir / "server.csr";
    const fs::path ext = dir / "server.ext";
    // The names must cover both hosts that url() can give a client. They go in through a file at
    // signing time because `openssl x509 -req` doesn't take them over from the request by default.
    write_text(ext, "subjectAltName=DNS:localhost,IP:127.0.0.1\n"
                    "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyEncipherment\n"
                    "extendedKeyUsage=serverAuth\n");
    // The order matters: the last command signs with the CA's key from the first and the request
    // from the second. The first failure skips the rest.
    const bool ok =
        run_quietly(Command("openssl", {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                                        ca_key.string(), "-out", certs->ca.string(), "-days", "2",
                                        "-subj", "/CN=Kavre Test CA"})) &&
        run_quietly(Command("openssl",
                            {"req", "-newkey", "rsa:2048", "-nodes", "-keyout", certs->key.string(),
                             "-out", csr.string(), "-subj", "/CN=localhost"})) &&
        run_quietly(
            Command("openssl", {"x509", "-req", "-in", csr.string(), "-CA", certs->ca.string(),
                                "-CAkey", ca_key.string(), "-CAcreateserial", "-out",
                                certs->cert.string(), "-days", "2", "-extfile", ext.string()}));
    if (!ok)
        return nullptr;
    return certs;
}

struct ScriptedWsServer::Impl {
    // Declared before the peer so that it is destroyed after it: the running script is given this
    // folder.
    TempDir dir;
    LineChild peer;
    std::uint16_t port = 0;
    bool tls = false;
};

ScriptedWsServer::ScriptedWsServer(std::string script, const TestCertificates* tls)
    : impl_(std::make_unique<Impl>())
{
    // Written before the start, since the script's path is one of the peer's arguments. The folder
    // follows it as the place where signal() puts its files.
    const fs::path file = impl_->dir / "script.json";
    write_text(file, script);
    Command cmd("/usr/bin/python3", {(kSupportDir / "ws_script_server.py").string(), file.string(),
                                     impl_->dir.path().string()});
    if (tls) {
        impl_->tls = true;
        cmd.arg("--cert").arg(tls->cert.string()).arg("--key").arg(tls->key.string());
    }
    if (impl_->peer.start(std::move(cmd)))
        impl_->port = impl_->peer.wait_port();
}

ScriptedWsServer::~ScriptedWsServer() = default;

std::uint16_t ScriptedWsServer::port() const
{
    return impl_->port;
}

std::string ScriptedWsServer::url(std::string_view path) const
{
    // Both hosts are names in the test certificate, but TLS clients get localhost, so their host
    // name check has a DNS name to compare.
    return (impl_->tls ? "wss://localhost:" : "ws://127.0.0.1:") + std::to_string(impl_->port) +
           std::string(path);
}

std::vector<WsRecord> ScriptedWsServer::records() const
{
    // Rebuilt from a copy of the lines at each call, so a later call may return more records but
    // never fewer.
    std::vector<WsRecord> out;
    for (const auto& line : impl_->peer.snapshot())
        if (auto r = read_record(line))
            out.push_back(std::move(*r));
    return out;
}

std::vector<std::string> ScriptedWsServer::received(int connection) const
{
    std::vector<std::string> out;
    for (auto& r : records())
        if (r.kind == WsRecord::Kind::Recv && r.connection == connection)
            out.push_back(std::move(r.text));
    return out;
}

bool ScriptedWsServer::wait_for(WsRecord::Kind kind, int connection,
                                std::chrono::milliseconds limit) const
{
    auto& p = impl_->peer;
    std::unique_lock lock(*p.mutex);
    // Reads the list directly because the lock is already held here: snapshot() would lock the
    // same mutex a second time. The condition is tested before the first wait, so a record that
    // came earlier returns true at once.
    return p.changed->wait_for(lock, limit, [&] {
        for (const auto& line : *p.lines)
            if (auto r = read_record(line); r && r->kind == kind && r->connection == connection)
                return true;
        return false;
    });
}

void ScriptedWsServer::signal(std::string_view name) const
{
    // The file's name carries the signal, in the folder the server was given at its start.
    write_text(impl_->dir / name, "");
}

bool ScriptedWsServer::wait_for_frames(std::size_t count, int connection,
                                       std::chrono::milliseconds limit) const
{
    auto& p = impl_->peer;
    std::unique_lock lock(*p.mutex);
    return p.changed->wait_for(lock, limit, [&] {
        // Counts from the connection's beginning, not from this call: after two frames, waiting
        // for 3 needs just one more, and a count of 0 returns at once.
        std::size_t n = 0;
        for (const auto& line : *p.lines)
            if (auto r = read_record(line);
                r && r->kind == WsRecord::Kind::Recv && r->connection == connection)
                ++n;
        return n >= count;
    });
}

struct ConnectProxy::Impl {
    LineChild peer;
    std::uint16_t port = 0;
};

ConnectProxy::ConnectProxy(std::vector<std::uint16_t> allowed_ports)
    : impl_(std::make_unique<Impl>())
{
    // Ports are joined by commas into one argument: 8080 and 8443 become "8080,8443".
    std::string ports;
    for (const auto port : allowed_ports)
        ports += (ports.empty() ? "" : ",") + std::to_string(port);
    Command cmd("/usr/bin/python3", {(kSupportDir / "connect_proxy.py").string(), ports});
    if (impl_->peer.start(std::move(cmd)))
        impl_->port = impl_->peer.wait_port();
}

ConnectProxy::~ConnectProxy() = default;

std::uint16_t ConnectProxy::port() const
{
    return impl_->port;
}

std::vector<std::string> ConnectProxy::connects() const
{
    std::vector<std::string> out;
    for (const auto& line : impl_->peer.snapshot())
        if (line.rfind("connect ", 0) == 0)
            out.push_back(line.substr(8));
    return out;
}

struct RawProxy::Impl {
    LineChild peer;
    std::uint16_t port = 0;
};

RawProxy::RawProxy(Mode mode, std::uint16_t target_port) : impl_(std::make_unique<Impl>())
{
    // The script takes its mode as a word, so a new Mode needs a case here; without one it would
    // run as "silent".
    const char* word = "silent";
    switch (mode) {
    case Mode::LongHead:
        word = "long_head";
        break;
    case Mode::MaxHead:
        word = "max_head";
        break;
    case Mode::BytesAfterHead:
        word = "bytes_after_head";
        break;
    case Mode::Silent:
        word = "silent";
        break;
    case Mode::Refuse:
        word = "refuse";
        break;
    }
    Command cmd("/usr/bin/python3",
                {(kSupportDir / "raw_proxy.py").string(), word, std::to_string(target_port)});
    if (impl_->peer.start(std::move(cmd)))
        impl_->port = impl_->peer.wait_port();
}

RawProxy::~RawProxy() = default;

std::uint16_t RawProxy::port() const
{
    return impl_->port;
}

std::vector<std::string> RawProxy::requests() const
{
    std::vector<std::string> out;
    for (const auto& line : impl_->peer.snapshot())
        if (line.rfind("request ", 0) == 0)
            out.push_back(decode_json_string(line.substr(8)));
    return out;
}

} // namespace kavre::test
