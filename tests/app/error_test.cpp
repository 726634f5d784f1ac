/*
 * Checks how an error chain renders and what can be read from it, and that Result and Status tell
 * success from failure. Contexts wrap a cause from the outside: the short text is the outermost
 * link alone, the full text joins them all down to the cause.
 */
#include "app/error.hpp"

#include <cerrno>
#include <gtest/gtest.h>

namespace kavre {
namespace {

TEST(AppError, ContextAroundOsFailureRendersShortAndFull)
{
    AppError e = box_io_error_with_context("couldn't save the cut", EACCES);
    EXPECT_EQ(e.short_text(), "couldn't save the cut");
    EXPECT_EQ(e.full_text(), "couldn't save the cut: Permission denied (os error 13)");
    EXPECT_EQ(e.os_code(), EACCES);
}

TEST(AppError, MessageRendersTheSameInBothForms)
{
    AppError e = box_text_error("The recording tools aren't installed yet");
    EXPECT_EQ(e.short_text(), e.full_text());
}

TEST(AppError, HttpStatusIsFoundUnderContexts)
{
    AppError e = box_http_error("HTTP status client error (429 Too Many Requests) for url (x)", 429)
                     .context("probing")
                     .context("checking Twitch");
    // The status sits in the innermost link, under two contexts, and must be found from the
    // outside; the cause and its two contexts make three links.
    EXPECT_EQ(e.http_status(), 429);
    EXPECT_EQ(e.links().size(), 3u);
    EXPECT_EQ(e.full_text(), "checking Twitch: probing: HTTP status client error (429 Too Many "
                             "Requests) for url (x)");
    AppError copy = e.clone();
    EXPECT_EQ(copy.full_text(), e.full_text());
}

TEST(Result, CarriesValueOrError)
{
    Result<int> ok = 5;
    ASSERT_TRUE(ok);
    EXPECT_EQ(*ok, 5);
    Result<std::string> bad = box_text_error("nope");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().short_text(), "nope");
    // A Status made without an error stands for success.
    Status st;
    EXPECT_TRUE(st.ok());
}

} // namespace
} // namespace kavre
