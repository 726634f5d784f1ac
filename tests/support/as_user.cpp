/*
 * Runs a function in a forked child that has given up root, and carries its text back through a
 * pipe. The parent reads to the end of the pipe and then reaps the child, whose exit status
 * decides whether the text counts. Files for the child to meet are handed over from the root
 * parent.
 */
#include "support/as_user.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kavre::test {

bool can_switch_user()
{
    return ::geteuid() == 0;
}

std::optional<std::string> run_as_user(uid_t user, const std::function<std::string()>& body)
{
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0)
        return std::nullopt;
    const pid_t child = ::fork();
    if (child < 0) {
        ::close(pipe_fds[0]);
        ::close(pipe_fds[1]);
        return std::nullopt;
    }
    if (child == 0) {
        ::close(pipe_fds[0]);
        // The user id changes last: once it isn't 0, the process has lost the right to change its
        // groups. Setting the real, effective and saved ids together leaves no way back to root.
        if (::setgroups(0, nullptr) != 0 || ::setresgid(user, user, user) != 0 ||
            ::setresuid(user, user, user) != 0) {
            std::fprintf(stderr, "run_as_user: can't become %u: %s\n", user, std::strerror(errno));
            ::_exit(2);
        }
        std::string answer;
        try {
            answer = body();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "run_as_user: %s\n", e.what());
            ::_exit(3);
        }
        std::string_view rest = answer;
        // A pipe may take only part of a long answer, so each round drops what was written and
        // sends the rest.
        while (!rest.empty()) {
            const ssize_t n = ::write(pipe_fds[1], rest.data(), rest.size());
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                ::_exit(4);
            rest.remove_prefix(static_cast<std::size_t>(n));
        }
        ::_exit(0);
    }
    ::close(pipe_fds[1]);
    std::string answer;
    char buf[4096];
    // Reading comes before waitpid: a child whose answer overfills the pipe blocks until it is
    // drained, so waiting first would hang both.
    for (;;) {
        const ssize_t n = ::read(pipe_fds[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        answer.append(buf, static_cast<std::size_t>(n));
    }
    ::close(pipe_fds[0]);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    // Text from a child that failed halfway is dropped, while an empty answer with exit status 0
    // is still an answer.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return std::nullopt;
    return answer;
}

void give_to(const std::filesystem::path& path, uid_t user, mode_t mode)
{
    // Only root gives files away; a user's own files stay theirs as they are.
    if (::geteuid() != 0)
        ASSERT_EQ(user, ::geteuid()) << path << ": only root gives files to another user";
    else
        ASSERT_EQ(::lchown(path.c_str(), user, user), 0) << path << ": " << std::strerror(errno);
    ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path << ": " << std::strerror(errno);
}

} // namespace kavre::test
