#pragma once
// Stand-ins for the sites in the page test host: one local server behind every site address the
// program reads from the environment (the watcher tests' KAVRE_* variables, the chat addresses
// too), the answers the tests set through the control route, and a live HLS stream made by
// Debian's ffmpeg for the channels the tests put live.

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>

namespace kavre::test {

class HostSites {
public:
    // Starts the server and points the addresses at it; with `live`, starts the stream too.
    // Call before the core is built: the addresses are read from the environment.
    explicit HostSites(bool live);
    ~HostSites();
    HostSites(const HostSites&) = delete;
    HostSites& operator=(const HostSites&) = delete;

    // False when the stream was asked for and didn't start.
    [[nodiscard]] bool ok() const;

    // The control calls of the sites, answered as JSON; nullopt for an op that isn't theirs.
    //   "site": {method, path, status, body, type}: a fixed answer at that path.
    //   "kick": {slug, live}: the channel's API answer, live or offline.
    //   "rumble": {name, id, live}: the livestreams page of rumble.com/c/{name}, its live entry
    //     playing the stream.
    //   "live_stream": {"playlist": address} of the stream.
    //   "site_requests": every request the sites got, [{method, path}].
    [[nodiscard]] std::optional<std::string> control(const std::string& op,
                                                     const nlohmann::json& call);

    // Ends the stream's ffmpeg (the host leaves through _Exit, which runs no destructor).
    void stop();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace kavre::test
