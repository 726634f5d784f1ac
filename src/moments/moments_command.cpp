// The recording_moments command: the recording from the library, its chat file beside it, the
// finder over that file, all on the blocking pool.
#include "app/utf8.hpp"
#include "library/listing.hpp"
#include "library/names.hpp"
#include "moments/finder_core.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

namespace kavre {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kInfoSuffix = ".json";

// The chat file of the recording whose information file is `info_path`, found by name alone.
std::optional<fs::path> chat_path_beside(const fs::path& info_path)
{
    const std::string& text = info_path.native();
    if (text.size() <= kInfoSuffix.size() || !text.ends_with(kInfoSuffix) || !is_valid_utf8(text))
        return std::nullopt;
    return chat_path_for(fs::path(text.substr(0, text.size() - kInfoSuffix.size())));
}

} // namespace

Result<MomentsResult> moments_task(const RecordingInfo& info, const fs::path& info_path)
{
    const auto chat = chat_path_beside(info_path);
    struct stat st {};
    if (!chat || ::stat(chat->c_str(), &st) != 0) {
        MomentsResult none;
        none.duration = moments_detail::recording_length(info);
        none.empty_reason =
            "No chat was saved for this recording, so there's nothing to find moments from.";
        return none;
    }
    auto found = find_moments_in_file(info, *chat);
    if (!found)
        return box_formatted_error("Couldn't read the chat file: " + found.error().full_text());
    return found;
}

Task<Result<std::string>> recording_moments(Settings settings, std::string id)
{
    auto work = [settings = std::move(settings), id = std::move(id)]() -> Result<std::string> {
        auto entry = find_library_recording(settings, id);
        if (!entry)
            return box_text_error("Couldn't find that recording");
        auto found = moments_task(*entry->info, entry->info_path);
        if (!found)
            return std::move(found).error();
        return serialize_moments_result(*found);
    };
    try {
        co_return co_await blocking(std::move(work));
    } catch (const std::exception& e) {
        co_return box_formatted_error(
            fmt::format("The search for moments stopped before it finished: {}", e.what()));
    }
}

} // namespace kavre
