/*
 * Checks how the error text of a failed save becomes the one sentence shown to the user. Keyword
 * rows are tried first and the first match wins; failing that, text that begins with "plain: " is
 * passed on without its prefix, and the rest gets the general sentence. An AppError is judged by
 * the text of its whole chain, so added context can change the outcome.
 */
#include "cuts/save_failure.hpp"

#include "cuts/cut_output.hpp"
#include "cuts/save_cut.hpp"

#include <gtest/gtest.h>

namespace kavre {
namespace {

// Compared whole with the result, so these must match the explainer's wording to the letter.
constexpr std::string_view kGone =
    "That broadcast or clip isn't available any more. It may have been deleted or expired.";
constexpr std::string_view kNetwork =
    "Couldn't reach the site. Check your internet connection and try again.";
constexpr std::string_view kGeneral =
    "Something went wrong while saving. Try again; if it keeps happening, \"Check for updates\" "
    "in Settings may fix it.";

TEST(ExplainSaveFailure, FirstMatchingRowWinsThenPlainTextThenTheGeneralSentence)
{
    struct Case {
        std::string_view in, out;
    };
    // Inputs with two keywords fix the row order: 429 beats "not found", and premium beats
    // private. The prefix must match exactly, so "Plain:" or a leading space falls through to the
    // general sentence, while "plain: " alone gives an empty one. A keyword still wins over the
    // prefix, as "couldn't connect" shows. In 14290 and 1404299 the codes are part of longer
    // numbers and don't count, but the 404 between slashes does. Keywords match in any letter
    // case.
    const Case kCases[] = {
        {"ERROR: Join this channel to get access to members-only content",
         "This video is for channel members only, so Kavre can't save it."},
        {"HTTP Error 429: Too Many Requests (not found)",
         "The site asked Kavre to slow down. Try again in a few minutes."},
        {"HTTP Error 404", kGone},
        {"Premium content; Private video", "This video is for premium subscribers only, so Kavre "
                                           "can't save it."},
        {"Sub-only VOD", "This broadcast is for subscribers only, so Kavre can't save it."},
        {"Sign in to confirm your age", "This video is age-restricted and needs a signed-in "
                                        "account, so Kavre can't save it."},
        {"This video is private", "This video is private."},
        {"error sending request: connection refused", kNetwork},
        {"Read timed out", kNetwork},
        {"write failed: No space left on device", "Your disk is full. Free up some space and try "
                                                  "again."},
        {"plain: This stream is live right now. Record it from the paste box instead.",
         "This stream is live right now. Record it from the paste box instead."},
        {"plain: ", ""},
        {"Plain: something", kGeneral},
        {" plain: something", kGeneral},
        {"plain: couldn't connect", kNetwork},
        {"", kGeneral},
        {"/videos/404/clip.mp4: broken", kGone},
        // A status code counts only as a whole number, never inside a port or an id.
        {"HTTP status client error (404 Not Found) for url (http://127.0.0.1:42969/gone/a.m3u8)",
         kGone},
        {"unexpected end of file at http://127.0.0.1:14290/v/1404299.ts", kGeneral},
        {"ÜBERMÄSSIG: TOO MANY REQUESTS", "The site asked Kavre to slow down. Try again in a "
                                          "few minutes."},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(explain_save_failure(c.in), c.out);
    }
}

// No keyword of another failure hides the cuts' own sentences.
TEST(ExplainSaveFailure, ACutWithoutAPictureIsToldInItsOwnWords)
{
    // Both constants start with "plain: ". If a row's keyword turned up in one of them, that row's
    // sentence would come back instead.
    for (std::string_view text : {kNoPictureInSpanText, kNoPictureSavedText}) {
        SCOPED_TRACE(text);
        // Drops the 7 characters of "plain: ", the space included.
        EXPECT_EQ(explain_save_failure(box_text_error(text)), text.substr(7));
    }
}

TEST(ExplainSaveFailure, ReadsTheWholeChainSoAContextHidesAPlainText)
{
    // With the context added, the full text no longer begins with "plain: ", so the general
    // sentence is given.
    AppError wrapped = box_text_error("plain: Pick a shorter range.").context("cut failed");
    EXPECT_EQ(explain_save_failure(wrapped), kGeneral);
    EXPECT_EQ(explain_save_failure(box_text_error("plain: Pick a shorter range.")),
              "Pick a shorter range.");
    // Keywords are found anywhere in the chain, so context doesn't hide the 404 as it hides a
    // prefix.
    AppError deep = box_text_error("HTTP Error 404").context("fetching the playlist");
    EXPECT_EQ(explain_save_failure(deep), kGone);
}

} // namespace
} // namespace kavre
