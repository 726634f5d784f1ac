#pragma once
// The program's code run as an ordinary user, for whom permissions count: tests run as root,
// who may open any file, so what another user's file does to the program shows only in a process
// of a user that isn't root.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <sys/types.h>

namespace kavre::test {

// The user that runs the code (nobody's ids) and the other user whose files it meets.
constexpr uid_t kOrdinaryUser = 65534;
constexpr uid_t kOtherUser = 4242;

// True when this process may switch to another user (it runs as root).
[[nodiscard]] bool can_switch_user();

// Runs `body` in a forked child under the user and group id `user` with no further groups (no
// capabilities left) and gives back the text it returns; nullopt when the switch failed or the
// child ended without an answer (a crash, an exception), with the reason on standard error. The
// child does no GoogleTest checks: the test checks the answer and the files afterwards.
[[nodiscard]] std::optional<std::string> run_as_user(uid_t user,
                                                     const std::function<std::string()>& body);

// Gives `path` to `user` (owner and group) with `mode`; fails the test on error. Without root,
// `user` must be this process's own, and only the mode changes.
void give_to(const std::filesystem::path& path, uid_t user, mode_t mode);

} // namespace kavre::test
