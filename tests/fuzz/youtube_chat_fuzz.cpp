// YouTube chat input through its readers: the live_chat page scans, the JSON checker (which must
// agree with nlohmann-json), pick_continuation, the actions and whole poll answers. Every chat
// line made serializes and reads back equal. Seeds: tests/fuzz/seeds/youtube_chat/.
#include "chat/chat_line.hpp"
#include "chat/connectors/youtube.hpp"
#include "chat/connectors/youtube_actions.hpp"
#include "chat/connectors/youtube_json.hpp"
#include "chat/connectors/youtube_page.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

const kavre::UtcTime kRecv{std::chrono::seconds{1'700'000'000}};

void check_round_trip(const std::vector<kavre::ChatLine>& lines)
{
    for (const auto& line : lines) {
        std::string text = kavre::serialize_chat_line(line);
        text.pop_back();
        auto back = kavre::deserialize_chat_line(text);
        if (!back || !(*back == line))
            std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)kavre::read_client_version(text);
    for (auto marker : {kavre::kYoutubeDataMarker, kavre::kYoutubeDataMarkerVar})
        if (auto value = kavre::read_json_after_marker(text, marker)) {
            (void)(*value)["contents"]["liveChatRenderer"]["continuations"];
            (void)kavre::pick_continuation((*value)["continuations"]);
        }
    const bool valid = kavre::ytjson::is_valid_document(text);
    // nlohmann-json skips a byte-order mark and stops reading at a NUL byte; the checker takes
    // neither (the sites' answers carry none).
    const bool comparable =
        !text.starts_with("\xEF\xBB\xBF") && text.find('\0') == std::string_view::npos;
    if (comparable && valid != nlohmann::json::accept(text))
        std::abort();
    if (valid) {
        const auto start = kavre::ytjson::detail::skip_ws(text, 0);
        const auto end = *kavre::ytjson::scan_value(text, 0);
        (void)kavre::pick_continuation(kavre::ytjson::Value(text.substr(start, end - start)));
    }
    check_round_trip(kavre::parse_youtube_chat_actions(text, kRecv));
    if (auto answer = kavre::read_youtube_poll_answer(text, kRecv))
        check_round_trip(answer->lines);
    return 0;
}
