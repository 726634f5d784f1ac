#include "chat/chat_capture.hpp"

#include "recorder/chat_control.hpp"

namespace kavre {

struct ChatCapture {};

std::string chat_connection_label(const ChatTarget&, const std::string&)
{
    return {};
}

Task<Status> switch_chat_capture(std::filesystem::path chat_file,
                                 std::shared_ptr<ChatControl> control, RecordingInfo info,
                                 ChatTarget target, bool on)
{
    auto options = std::make_shared<const ChatCaptureOptions>();
    co_return co_await switch_chat_capture(std::move(chat_file), std::move(control),
                                           std::move(info), std::move(target), on,
                                           std::move(options));
}

Task<Status> switch_chat_capture(std::filesystem::path, std::shared_ptr<ChatControl>, RecordingInfo,
                                 ChatTarget, bool on, std::shared_ptr<const ChatCaptureOptions>)
{
    if (on)
        co_return box_text_error("chat capture isn't available yet");
    co_return Status{};
}

Task<void> wait_for_chat_files_closed(std::shared_ptr<ChatControl>, const Clock&,
                                      std::chrono::steady_clock::duration)
{
    co_return;
}

} // namespace kavre
