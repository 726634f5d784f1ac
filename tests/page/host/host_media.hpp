#pragma once
// Media the page host makes for the browser tests that run real cuts and real moments:
//  - a past broadcast (with KAVRE_PAGE_HOST_PAST set to a folder): a 20-s HLS VOD made by
//    Debian's ffmpeg and served on 127.0.0.1, a picture server, and a stand-in yt-dlp put in
//    place through KAVRE_YTDLP whose answer names them (sites' own servers can't be reached);
//  - a finished recording with a real video and a chat file written by the core's own writers.
// Everything lives in folders the test throws away.

#include <nlohmann/json.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace kavre::test {

class LocalHttpServer;

class HostMedia {
public:
    // Reads KAVRE_PAGE_HOST_PAST; call before any thread of the core starts (it sets the
    // environment). Fails (ok() false) when the media can't be made.
    HostMedia();
    ~HostMedia();
    HostMedia(const HostMedia&) = delete;
    HostMedia& operator=(const HostMedia&) = delete;

    [[nodiscard]] bool ok() const { return ok_; }

    // The control calls answered here ("past", "write_chat_recording"), or nullopt for any
    // other op. The answer is "{}" or {"error": ...}.
    [[nodiscard]] std::optional<std::string> control(const std::string& op,
                                                     const nlohmann::json& call);

private:
    std::string past_answer(const nlohmann::json& call);

    bool ok_ = true;
    std::filesystem::path folder_;
    std::unique_ptr<LocalHttpServer> vod_;
    std::unique_ptr<LocalHttpServer> pictures_;
};

} // namespace kavre::test
