// The chat file of a stitched cut.
#include "cuts/stitch_chat.hpp"

#include "support/intruders.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace kavre {
namespace {

namespace fs = std::filesystem;

TEST(RangeChat, ItsTemporaryIsAFileOfItsOwn)
{
    // Whatever stands at "<out>.part" is cleared, never written through or renamed into place.
    chat::Header header;
    header.platform = "twitch";
    header.channel = "chan";
    for (const auto& c : test::intruders()) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        const fs::path source = dir / "Show.chat.jsonl";
        test::write_text(source, serialize_chat_line(header));
        const fs::path out = dir / "Show stitched.chat.jsonl";
        test::IntruderAt intruder(dir / "Show stitched.chat.jsonl.part", c.kind, dir / "outside");
        auto written = write_range_chat(source, RecordingInfo{}, {{0, 0, 10}}, out, header);
        EXPECT_TRUE(intruder.left_alone());
        if (const auto own = test::wrote_own_file(written, out); !own) {
            ADD_FAILURE() << own.message();
            continue;
        }
        EXPECT_TRUE(test::read_text(out).starts_with(serialize_chat_line(header)));
    }
}

} // namespace
} // namespace kavre
