#pragma once
// A real second process holding a lock (tests/helpers/lock_holder.cpp): another copy of the
// program, a running cut or recording of it, as far as a lock can tell.

#include <filesystem>
#include <string>
#include <sys/types.h>

namespace kavre::test {

class LockHolder {
public:
    // Starts `kavre_lock_holder <kind> <path>` and reads its first line; fails the test when
    // none comes within 30 s.
    LockHolder(const std::string& kind, const std::filesystem::path& path);
    ~LockHolder(); // kills it when it still runs
    LockHolder(const LockHolder&) = delete;
    LockHolder& operator=(const LockHolder&) = delete;

    // "held <path or stem>" or "refused <why>".
    [[nodiscard]] const std::string& line() const { return line_; }
    [[nodiscard]] bool holds() const { return line_.starts_with("held "); }
    // What follows "held " or "refused ".
    [[nodiscard]] std::string what() const;
    // SIGKILL and reap: the lock goes as in a crash.
    void kill();
    // Closes its input and reaps it: the lock goes as the holder ends on its own.
    void let_go();

private:
    pid_t pid_ = -1;
    int in_ = -1;  // its standard input
    int out_ = -1; // its standard output
    std::string line_;
};

} // namespace kavre::test
