/*
 * Checks the life of a channel that carries lines from several senders to one handler. Lines sent
 * before the handler is set are kept and handed over in order, later ones go straight through. The
 * closing callback depends on the last sender's end, so the tests hold senders in optionals and
 * drop them at a chosen moment.
 */
#include "recorder/line_channel.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace kavre {
namespace {

TEST(LineChannel, KeepsLinesUntilTheHandlerComesThenHandsEachOverAsItIsSent)
{
    LineChannel channel;
    std::optional<LineChannel::Sender> out(channel.sender());
    std::optional<LineChannel::Sender> err(channel.sender());
    EXPECT_TRUE(out->send("one"));
    EXPECT_TRUE(err->send("two"));

    std::vector<std::string> handled;
    channel.deliver_to([&](std::string_view line) {
        handled.emplace_back(line);
        // A line sent while the kept ones are handed over follows them.
        if (line == "one") {
            EXPECT_TRUE(out->send("three"));
        }
    });
    EXPECT_EQ(handled, (std::vector<std::string>{"one", "two", "three"}));
    EXPECT_TRUE(err->send("four"));
    EXPECT_EQ(handled.back(), "four");
}

TEST(LineChannel, ClosesOnceWhenTheLastSenderIsGone)
{
    LineChannel channel;
    std::optional<LineChannel::Sender> first(channel.sender());
    // A copy counts as a sender of its own, so dropping the first alone must not close the
    // channel.
    std::optional<LineChannel::Sender> second(*first);
    int closings = 0;
    channel.on_closed([&] { ++closings; });
    first.reset();
    EXPECT_FALSE(channel.closed());
    EXPECT_EQ(closings, 0);
    second.reset();
    EXPECT_TRUE(channel.closed());
    EXPECT_EQ(closings, 1);

    // A callback given after the end runs at once.
    channel.on_closed([&] { ++closings; });
    EXPECT_EQ(closings, 2);
}

TEST(LineChannel, SendsFailAndNothingIsCalledOnceTheReceiverIsGone)
{
    int handled = 0;
    int closings = 0;
    std::optional<LineChannel::Sender> sender;
    {
        // The channel goes before its sender here, so neither callback may run afterwards, not
        // even when the sender itself ends.
        LineChannel channel;
        sender.emplace(channel.sender());
        channel.deliver_to([&](std::string_view) { ++handled; });
        channel.on_closed([&] { ++closings; });
    }
    EXPECT_FALSE(sender->send("late"));
    sender.reset();
    EXPECT_EQ(handled, 0);
    EXPECT_EQ(closings, 0);
}

} // namespace
} // namespace kavre
