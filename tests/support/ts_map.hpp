#pragma once
// MPEG-TS program map packets made by hand, with their check sums, for tests that rewrite a
// part's map.

#include <string>
#include <utility>
#include <vector>

namespace kavre::test {

// A program map packet of program 1 on 0x1000, its clock on 0x100, listing `streams` (stream
// type, program id).
[[nodiscard]] std::string map_packet(const std::vector<std::pair<unsigned, unsigned>>& streams);

} // namespace kavre::test
