#include "cuts/save_failure.hpp"

#include "cuts/cut_names.hpp"
#include "cuts/cut_output.hpp"
#include "platforms/polite.hpp"
#include "platforms/site_text.hpp"

#include <array>
#include <span>

namespace kavre {

namespace {

struct Row {
    std::array<std::string_view, 5> words; // unused places stay empty
    std::string_view message;
};

bool holds_any(std::string_view words, std::span<const std::string_view> list)
{
    for (std::string_view w : list)
        if (!w.empty() && site_text::has_failure_word(words, w))
            return true;
    return false;
}

// The rows before the network test, in order; the first match wins.
constexpr std::array<Row, 7> kRows = {{
    {{"subscriber", "sub-only", "subs only"},
     "This broadcast is for subscribers only, so Kavre can't save it."},
    {{"members-only", "members only", "join this channel"},
     "This video is for channel members only, so Kavre can't save it."},
    {{"premium"}, "This video is for premium subscribers only, so Kavre can't save it."},
    {{"sign in to confirm your age", "age-restricted", "age restricted"},
     "This video is age-restricted and needs a signed-in account, so Kavre can't save it."},
    {{"private video", "is private"}, "This video is private."},
    {{"429", "too many requests"},
     "The site asked Kavre to slow down. Try again in a few minutes."},
    {{"404", "not found", "does not exist", "no longer available", "has been removed"},
     "That broadcast or clip isn't available any more. It may have been deleted or expired."},
}};
constexpr std::array<std::string_view, 2> kNetworkWords = {"timed out", "connect"};
constexpr std::array<std::string_view, 2> kDiskWords = {"no space", "disk full"};

constexpr std::string_view kNetwork =
    "Couldn't reach the site. Check your internet connection and try again.";
constexpr std::string_view kGeneral =
    "Something went wrong while saving. Try again; if it keeps happening, \"Check for updates\" "
    "in Settings may fix it.";

// The sentences, or their fixed beginnings, of the refusals of a span: check_cut_range's, the
// span without a picture, the video without one, the rewind buffer's and the parts'.
constexpr std::array<std::string_view, 8> kSpanRefusals = {{
    "Pick a start and an end time.",
    "The end has to be after the start.",
    "A cut has to be at least a second long.",
    "The broadcast is only ",
    kNoPictureInSpanHead.substr(kPlainPrefix.size()),
    kNoPictureSavedText.substr(kPlainPrefix.size()),
    "That part isn't in the rewind buffer any more.",
    "Nothing has been recorded in that part yet.",
}};

} // namespace

bool refuses_span(std::string_view message)
{
    for (std::string_view refusal : kSpanRefusals)
        if (message.starts_with(refusal))
            return true;
    return false;
}

std::string explain_save_failure(const AppError& error)
{
    return explain_save_failure(error.full_text());
}

std::string explain_save_failure(std::string_view text)
{
    // Addresses are left out and a status code counts only as a whole number, so that a port or
    // an id ("127.0.0.1:42969") never reads as one.
    const std::string lowered = site_text::failure_words(text);
    for (const Row& row : kRows)
        if (holds_any(lowered, row.words))
            return std::string(row.message);
    if (classify_network_error(text) || holds_any(lowered, kNetworkWords))
        return std::string(kNetwork);
    if (holds_any(lowered, kDiskWords))
        return "Your disk is full. Free up some space and try again.";
    if (text.starts_with(kPlainPrefix))
        return std::string(text.substr(kPlainPrefix.size()));
    return std::string(kGeneral);
}

} // namespace kavre
