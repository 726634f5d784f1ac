#include "cuts/cut_pictures.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <cmath>

namespace kavre {

namespace fs = std::filesystem;

namespace {

// Picture times come printed to the microsecond; this much slack keeps one printed on a bound
// on its side of it.
constexpr double kSlack = 1e-5;

// How far past a range end the packets are read: far enough for every picture the decoder
// reorders ahead of one shown there.
constexpr double kReadPast = 1;

std::optional<double> earliest_from(const std::vector<double>& times, double from)
{
    std::optional<double> found;
    for (double t : times)
        if (t >= from - kSlack && (!found || t < *found))
            found = t;
    return found;
}

std::vector<double> packet_times_of(const std::vector<VideoPacket>& packets)
{
    std::vector<double> out;
    out.reserve(packets.size());
    for (const auto& p : packets)
        out.push_back(p.time);
    return out;
}

// Each read begins on the keyframe at or before its point, so it holds every picture from there
// on; a point before the file's start reads from its beginning.
std::optional<double> read_start_at(double t)
{
    return t > 0 ? std::optional(t) : std::nullopt;
}

} // namespace

std::optional<CutPictures> cut_pictures(const std::vector<double>& near_start,
                                        const std::vector<double>& near_end, double start,
                                        double end, double fps)
{
    const double e = half_frame(fps);
    auto first = earliest_from(near_start, start - e);
    if (!first)
        return std::nullopt;
    auto stop = earliest_from(near_end, end - e);
    if (!stop) {
        // The file ends first: its last picture shows for a frame.
        if (near_end.empty())
            return std::nullopt;
        stop = *std::max_element(near_end.begin(), near_end.end()) + 2 * e;
    }
    if (!(*first < *stop - kSlack))
        return std::nullopt;
    return CutPictures{*first, *stop};
}

Task<Result<std::optional<CutPictures>>> find_cut_pictures(fs::path tools, fs::path path,
                                                           double start, double end, double fps)
{
    using namespace asio::experimental::awaitable_operators;
    const double e = half_frame(fps);
    auto both = co_await (
        probe_packet_window(tools, path, read_start_at(start - e - 0.001), start + kReadPast) &&
        probe_packet_window(tools, path, read_start_at(end - e - 0.001), end + kReadPast));
    auto& at_start = std::get<0>(both);
    auto& at_end = std::get<1>(both);
    if (!at_start)
        co_return std::move(at_start).error();
    if (!at_end)
        co_return std::move(at_end).error();
    co_return cut_pictures(packet_times_of(*at_start), packet_times_of(*at_end), start, end, fps);
}

Task<Result<CutLayout>> find_cut_layout(fs::path tools, fs::path path, double start, double end,
                                        double fps, bool keyframes)
{
    const double e = half_frame(fps);
    // The windows find_cut_pictures reads, then those find_cut_keyframes reads first.
    std::vector<PacketWindow> windows{{read_start_at(start - e - 0.001), start + kReadPast},
                                      {read_start_at(end - e - 0.001), end + kReadPast}};
    if (keyframes)
        for (const auto& w : cut_keyframe_windows(start, end, fps))
            windows.push_back(w);
    auto read = co_await probe_packet_windows(tools, path, windows);
    if (!read)
        co_return std::move(read).error();
    CutLayout layout;
    layout.pictures =
        cut_pictures(packet_times_of((*read)[0]), packet_times_of((*read)[1]), start, end, fps);
    if (!keyframes || !layout.pictures)
        co_return layout;
    std::vector<ReadWindow> ahead;
    for (std::size_t i = 2; i < windows.size(); ++i)
        ahead.push_back(ReadWindow{windows[i], std::move((*read)[i])});
    auto found = co_await find_cut_keyframes(std::move(tools), std::move(path), start, end, fps,
                                             std::move(ahead));
    if (!found)
        co_return std::move(found).error();
    layout.keyframes = *found;
    co_return layout;
}

ExactPlan plan_on_pictures(const CutKeyframes& keyframes, const CutPictures& pictures, double start,
                           double end, double fps)
{
    const double e = half_frame(fps);
    double first = pictures.first;
    double stop = pictures.end;
    if (keyframes.first && std::abs(*keyframes.first - start) <= e + kSlack)
        first = *keyframes.first;
    if (keyframes.last && std::abs(*keyframes.last - end) <= e + kSlack)
        stop = *keyframes.last;
    ExactPlan plan;
    const bool copied = keyframes.first && keyframes.last && *keyframes.first < *keyframes.last &&
                        *keyframes.first >= first - kSlack && *keyframes.last <= stop + kSlack;
    if (!copied) {
        plan.head = PieceRange{first, stop};
        return plan;
    }
    const double k1 = *keyframes.first;
    const double k2 = *keyframes.last;
    if (k1 > first + kSlack)
        plan.head = PieceRange{first, k1};
    plan.middle = PieceRange{k1, k2};
    if (stop > k2 + kSlack)
        plan.tail = PieceRange{k2, stop};
    return plan;
}

} // namespace kavre
