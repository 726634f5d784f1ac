/*
 * Runs a helper program as a child process with its standard input and output on pipes, and keeps
 * the first line it prints. The constructor waits for that line and leaves the child running.
 * After that, kill() ends it by signal, while let_go() closes its input and waits for it to exit.
 * Both set pid_ to -1, so the destructor can call kill() after either one.
 */
#include "support/lock_holder.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace kavre::test {

LockHolder::LockHolder(const std::string& kind, const std::filesystem::path& path)
{
    int in[2];
    int out[2];
    // O_CLOEXEC keeps the parent's pipe ends out of the child. If the child held a copy of in[1],
    // closing in_ in let_go() would never show it the end of its input.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe: " << errno;
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::string program = KAVRE_LOCK_HOLDER;
    std::string path_text = path.native();
    std::string kind_text = kind;
    std::vector<char*> argv{program.data(), kind_text.data(), path_text.data(), nullptr};
    const int spawned =
        ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
    // posix_spawn returns its error number instead of setting errno.
    if (spawned != 0) {
        pid_ = -1;
        ADD_FAILURE() << "starting " << program << ": " << spawned;
        return;
    }
    // A limit for a holder that hangs, not a wait for something to happen.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    char c = 0;
    while (true) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // The time left is worked out anew for each byte, so the 30 s cover the whole line.
        pollfd p{out_, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
            ADD_FAILURE() << "no line from the lock holder";
            return;
        }
        // End of file also stops the reading, with line_ holding whatever came before it.
        if (::read(out_, &c, 1) != 1 || c == '\n')
            return;
        line_ += c;
    }
}

LockHolder::~LockHolder()
{
    kill();
    if (in_ >= 0)
        ::close(in_);
    if (out_ >= 0)
        ::close(out_);
}

std::string LockHolder::what() const
{
    const auto space = line_.find(' ');
    return space == std::string::npos ? std::string() : line_.substr(space + 1);
}

void LockHolder::kill()
{
    // The check matters beyond saving a call: kill() with 0 or -1 would signal a whole group of
    // processes.
    if (pid_ <= 0)
        return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

void LockHolder::let_go()
{
    if (in_ >= 0)
        ::close(in_);
    // With in_ at -1 the destructor doesn't close the same number twice.
    in_ = -1;
    if (pid_ > 0)
        ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

} // namespace kavre::test
