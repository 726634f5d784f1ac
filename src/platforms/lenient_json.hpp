#pragma once
// Lenient reading of the sites' JSON answers on top of nlohmann-json: a missing member, null,
// or a value of another type reads as absent. Included only by the readers' .cpp files.

#include "app/error.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kavre::lenient {

using Json = nlohmann::json;

// The whole text as one JSON value; the parser's message (with its place) otherwise, as a JSON
// error. Nesting depth costs no stack: the parser and the value's destructor are iterative.
[[nodiscard]] Result<Json> parse(std::string_view text);

// The member `key` of an object; null when `value` is null, not an object, lacks the key or
// holds null there.
[[nodiscard]] const Json* member(const Json* value, std::string_view key);
// The first element of a non-empty array, else null (a null element reads as null too).
[[nodiscard]] const Json* first(const Json* value);

[[nodiscard]] const std::string* string(const Json* value);
[[nodiscard]] std::optional<bool> boolean(const Json* value);
// A whole number written without fraction or exponent, 0 to 2^64-1.
[[nodiscard]] std::optional<std::uint64_t> unsigned_integer(const Json* value);
// A whole number in the signed 64-bit range; a number written with a zero fraction
// ("1797145135.0", as yt-dlp writes time stamps) counts as whole.
[[nodiscard]] std::optional<std::int64_t> whole_number(const Json* value);

} // namespace kavre::lenient
