#pragma once
// A watch list whose one channel is the channel of a link (the whole link, as for any site
// without a reader of its own) with a rewind buffer, as a user who set one up leaves it.

#include "platforms/links.hpp"
#include "support/temp_dir.hpp"
#include "watcher/watchlist.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>

namespace kavre::test {

inline void write_buffered_watch_list(const std::filesystem::path& file, const std::string& link,
                                      std::uint32_t buffer_minutes)
{
    const auto channel = parse_channel_link(link);
    ASSERT_TRUE(channel) << link;
    WatchList list;
    Channel c = default_channel(utc_now());
    c.platform = "other";
    c.login = channel->login;
    c.display_name = "Local";
    c.buffer_minutes = buffer_minutes;
    list.channels.push_back(c);
    write_text(file, watch_list_file_text(list));
}

} // namespace kavre::test
