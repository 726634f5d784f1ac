#pragma once
// The one sentence a user sees when a cut, a clip, a plan or a past-video probe fails.
//
// An error whose whole text begins with "plain: " already carries the user's wording; keyword
// matches win over it, so a plain text holding "connect" still reads as a network failure.

#include "app/error.hpp"

#include <string>
#include <string_view>

namespace kavre {

// The prefix of errors that carry their own wording for the user.
inline constexpr std::string_view kPlainPrefix = "plain: ";

// Chosen by keywords in the lower-cased full chain (subscribers, members, premium, age,
// private, slow down, gone, network, full disk), else the rest of a "plain: " text, else a
// general sentence. Never fails.
[[nodiscard]] std::string explain_save_failure(const AppError& error);
[[nodiscard]] std::string explain_save_failure(std::string_view full_text);

// Whether a job's message (explain_save_failure's) refuses the span the user picked: a span
// without a picture, one out of the broadcast's length or the rewind buffer, one where nothing
// was recorded. The same span is refused again, so the page offers to change it.
[[nodiscard]] bool refuses_span(std::string_view message);

} // namespace kavre
