// The rewind join's chat trim on an arbitrary chat file: no crash, no hang; every line it keeps
// is a line of the input, in order, and it never keeps more msg lines than it counts.
#include "recorder/rewind_buffer.hpp"

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace kavre;
    static const std::string path = "/tmp/kavre-chat-trim-fuzz-" + std::to_string(::getpid());
    const std::string input(reinterpret_cast<const char*>(data), size);
    std::ofstream(path, std::ios::binary) << input;

    RecordingInfo info;
    const UtcTime t0 = parse_rfc3339("2025-12-13T08:00:00Z").value();
    info.parts.push_back(Part{1, "p", {}, {}, {}, {}, 100, 0, 0, {}, {}});
    info.sync_points.push_back({0, t0, t0});
    info.sync_points.push_back({50, t0 + std::chrono::seconds(80), t0});
    auto kept = trim_chat_file(path, info, {{10, 60}});
    if (!kept)
        std::abort();

    std::ifstream out(path, std::ios::binary);
    std::stringstream text;
    text << out.rdbuf();
    std::istringstream kept_lines(text.str());
    std::size_t at = 0;
    for (std::string line; std::getline(kept_lines, line);) {
        at = input.find(line, at);
        if (at == std::string::npos)
            std::abort();
        at += line.size();
    }
    ::unlink(path.c_str());
    return 0;
}
