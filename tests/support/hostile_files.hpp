#pragma once
// Files that a reader of the program's own files must refuse: a FIFO (opening it would wait for
// a writer), a link to /dev/zero (endless) and a file over a size cap (sparse, so it costs no
// disk).

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

namespace kavre::test {

enum class HostileFile { Fifo, LinkToDevZero, Oversize };

struct HostileCase {
    HostileFile kind;
    std::string_view name;
};

// The three kinds with their names, for tables of cases.
[[nodiscard]] std::vector<HostileCase> hostile_files();

// Puts that kind of file at `path` (replacing what is there, creating folders); an oversize file
// holds `cap_bytes` + 1 bytes. Fails the test on error.
void place_hostile_file(const std::filesystem::path& path, HostileFile kind,
                        std::uint64_t cap_bytes);

} // namespace kavre::test
