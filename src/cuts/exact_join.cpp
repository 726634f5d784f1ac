#include "cuts/exact_join.hpp"

#include "tools/ffmpeg_runs.hpp"

#include <fmt/format.h>

#include <vector>

namespace kavre {

namespace {

// The first entry seeks this far past any file's end and stops at its first packet, so that
// nothing of it plays. A packet of the work file without a decoding time can't be checked
// against the stop and comes through anyway: it lands near −1e9 s on the cut's clock, where the
// picture filter drops it.
constexpr double kBeyondAnyFile = 1e9;
constexpr double kStopAtOnce = -1000;
constexpr double kDroppedBelow = -1e6;

// One state of the picture filter: whether it drops its packets, and the test that moves on to
// the next state (judged on the packet that passes it, by the next state's rule).
struct Stage {
    bool drop = false;
    std::string leave;
};

std::string clock_text(double s)
{
    return fmt::format("{:.6f}", s);
}

} // namespace

Result<std::string> exact_copy_list(const std::filesystem::path& work,
                                    const std::optional<std::filesystem::path>& head,
                                    const std::optional<std::filesystem::path>& tail,
                                    const CopyJoinTimes& times)
{
    std::vector<ConcatEntry> entries;
    // Each entry starts where the one before it says its duration ends; an entry's packets are
    // laid from its start by their distance from its inpoint, or from the file's first packet.
    double read_from = times.origin;
    if (head) {
        const double first = *times.head_first;
        entries.push_back({work, kBeyondAnyFile, kStopAtOnce, first - times.origin});
        entries.push_back({*head, std::nullopt, std::nullopt, 0.0});
        read_from = first;
    }
    ConcatEntry middle{work, read_from, times.end, std::nullopt};
    if (tail)
        middle.duration = times.k2 - read_from;
    entries.push_back(std::move(middle));
    if (tail)
        entries.push_back({*tail, std::nullopt, std::nullopt, std::nullopt});
    return write_ffconcat_entries(entries);
}

std::string exact_copy_picture_filter(const CopyJoinTimes& times)
{
    // Times on the cut's clock. The edges' pictures keep the work file's times, so a quarter of a
    // frame tells a picture from its neighbour on either side.
    const double q = times.frame / 4;
    auto at = [&](double t) { return clock_text(t - times.origin); };
    const std::string t = "pts*tb";
    std::vector<Stage> stages;
    // The head's pictures all lie at or after its first; the work file's entry starts on the
    // keyframe before it.
    if (times.head_first)
        stages.push_back({false, fmt::format("lt({},{})", t, at(*times.head_first - q))});
    stages.push_back({true, fmt::format("key*gte({},{})", t, at(times.k1 - q))});
    stages.push_back({false, fmt::format("gte({},{})", t, at(times.k2 - q))});
    // The tail's first picture is a keyframe at K2; any keyframe the work file's entry reads
    // after K2 lies past the range's end.
    stages.push_back(
        {true, times.tail ? fmt::format("key*lt({},{})", t, at(times.k2 + 2 * q)) : ""});
    if (times.tail)
        stages.push_back({false, ""});

    // The state lives in the expression's variable 0 from packet to packet.
    std::string chain = stages.back().drop ? "1" : "0";
    for (std::size_t i = stages.size() - 1; i-- > 0;) {
        const Stage& s = stages[i];
        const Stage& next = stages[i + 1];
        chain = fmt::format("if(eq(ld(0),{0}),if({1},st(0,{2})*0+{3},{4}),{5})", i, s.leave, i + 1,
                            next.drop ? 1 : 0, s.drop ? 1 : 0, chain);
    }
    const std::string expr = fmt::format("if(lt({},{}),1,{})", t, clock_text(kDroppedBelow), chain);
    // pts × tb is seconds as long as the join writes its pictures in the time base it reads
    // them in; the commas are escaped for the filter list.
    std::string out = "noise=drop=";
    for (char c : expr) {
        if (c == ',')
            out += "\\,";
        else
            out += c;
    }
    return out;
}

} // namespace kavre
