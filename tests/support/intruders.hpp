#pragma once
// Entries put at a name where the program makes a file of its own, to show that it writes
// nothing through them: a link to a file outside, a second name of a file outside (a hard link),
// a FIFO with a reader waiting (a writer that opened it would hand its bytes to the reader, not
// the file, and would not wait) and a folder; and a link renamed over a file the program made.

#include "os/spawn.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace kavre::test {

enum class Intruder { Link, HardLink, Fifo, Folder };

struct IntruderCase {
    Intruder kind;
    std::string_view name;
};

// Every kind with its name, for tables of cases.
[[nodiscard]] std::vector<IntruderCase> intruders();

// One intruder, placed at `at` (folders made, anything there replaced) by the constructor. The
// outside file lies in `outside_folder`, which must be on the file system of `at` for a hard
// link. Fails the test on error.
class IntruderAt {
public:
    IntruderAt(const std::filesystem::path& at, Intruder kind,
               const std::filesystem::path& outside_folder);

    // The outside file still holds its bytes, and the FIFO's reader got nothing.
    [[nodiscard]] ::testing::AssertionResult left_alone() const;

    [[nodiscard]] const std::filesystem::path& outside() const { return outside_; }
    [[nodiscard]] static std::string_view outside_text() { return "outside file, keep\n"; }

private:
    std::filesystem::path outside_;
    os::UniqueFd reader_;
};

// An intruder who lets the program make its file and then takes the name from under it: a thread
// watches `folder` and its sub-folders until a regular file whose name ends with `suffix`
// appears, and renames a link to an outside file (in `outside_folder`, which must exist) over it,
// once. Stops with the object.
class LinkRenamedOver {
public:
    LinkRenamedOver(std::filesystem::path folder, std::string suffix,
                    const std::filesystem::path& outside_folder);
    ~LinkRenamedOver();
    LinkRenamedOver(const LinkRenamedOver&) = delete;
    LinkRenamedOver& operator=(const LinkRenamedOver&) = delete;

    // Where the link went; empty until it did.
    [[nodiscard]] std::filesystem::path renamed_over() const;
    // The outside file still holds its bytes.
    [[nodiscard]] ::testing::AssertionResult left_alone() const;
    [[nodiscard]] const std::filesystem::path& outside() const { return outside_; }

private:
    void watch();

    std::filesystem::path folder_;
    std::string suffix_;
    std::filesystem::path outside_;
    std::filesystem::path link_;
    mutable std::mutex mutex_;
    std::filesystem::path renamed_over_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// True when `path` is a regular file with one name (no link of any kind).
[[nodiscard]] ::testing::AssertionResult is_own_regular_file(const std::filesystem::path& path);

// A write that met an intruder succeeded (`written` is a Result or a Status) and left `made` a
// regular file with one name; otherwise says why not.
template <class Written>
[[nodiscard]] ::testing::AssertionResult wrote_own_file(const Written& written,
                                                        const std::filesystem::path& made)
{
    if (!written)
        return ::testing::AssertionFailure() << written.error().full_text();
    return is_own_regular_file(made);
}

} // namespace kavre::test
