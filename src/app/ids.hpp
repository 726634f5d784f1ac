#pragma once
// Random ids of recordings and jobs: UUID version 4 as 36 lower-case characters.

#include <string>

namespace kavre {

// Any thread.
[[nodiscard]] std::string new_uuid();

} // namespace kavre
