#include "finishing/finishing_runs.hpp"

#include "app/files.hpp"
#include "app/log.hpp"
#include "app/process.hpp"
#include "app/timeout.hpp"
#include "finishing/finishing_formats.hpp"
#include "finishing/ts_sound_tracks.hpp"
#include "library/finishing_files.hpp"
#include "library/names.hpp"
#include "os/spawn.hpp"
#include "tools/ffmpeg_runner.hpp"
#include "tools/ffmpeg_runs.hpp"
#include "tools/mp4_index.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <fmt/format.h>
#include <system_error>

#include <fcntl.h>

namespace kavre::finishing {

namespace fs = std::filesystem;
using namespace asio::experimental::awaitable_operators;

namespace {

// Clean runs side by side: each is a short remux whose cost is mostly ffmpeg's own work, so a
// few at once bring the cleaning close to the time of one pass over the bytes.
constexpr int kCleanRunners = 4;

// A picture stream's keyframe this far into the part is within the reach of a copy's probe
// (ffmpeg finds a size in the first few pictures); sound without a sample rate is looked for
// this far.
constexpr std::uint64_t kProbePastKeyBytes = 16ull << 20;
constexpr std::uint64_t kSoundProbeBytes = 64ull << 20;
constexpr double kProbePastKeySecs = 10;

// A part's copy into an MP4 as `copy` says.
Task<RunEnd> copy_part(fs::path ffmpeg, Run run, PartCopyArgs copy)
{
    auto args = part_copy_args(run.input, fs::path(kFd3Output), copy);
    co_return co_await run_ffmpeg_retrying(std::move(ffmpeg), std::move(run), std::move(args));
}

// Where a copy's probe must reach to find what it needs of `stream`: none when the opening probe
// found it.
struct ProbeReach {
    std::uint64_t bytes = 0;
    double secs = 0;
};
std::optional<ProbeReach> probe_reach(const PartTally& tally, const TalliedStream& stream)
{
    if (stream.described())
        return std::nullopt;
    const double length = tally.length_secs.value_or(0);
    if (stream.pictures() && stream.key_byte && stream.key_secs) {
        const double from = tally.start_secs.value_or(0);
        return ProbeReach{*stream.key_byte + kProbePastKeyBytes,
                          std::max(0.0, *stream.key_secs - from) + kProbePastKeySecs};
    }
    return ProbeReach{kSoundProbeBytes, length + kProbePastKeySecs};
}

// What a part's copy and its count came to.
struct PartCopy {
    Status status;
    std::optional<CarriedPart> carried = std::nullopt;
    std::optional<LeftOut> left_out = std::nullopt;
    bool uncounted = false; // the failure is the count's
};

PartCopy left_out_part(const Run& run, std::string why)
{
    log_warn("left out of the video: \"{}\": {}", display_path(run.named()), why);
    return PartCopy{Status{}, std::nullopt, LeftOut{run.named(), std::move(why)}};
}

// The count of `part` beside its copy, ended when the copy failed in a way the count can't
// mend (the count tells only another way to carry a part ffmpeg refused).
// Its progress goes to `run`'s count_report and waiting.
Task<std::optional<Result<PartTally>>> count_beside(fs::path ffprobe, Run run, Signal stop)
{
    TallyLimits limits;
    limits.on_look = [report = run.count_report, waiting = run.waiting](std::optional<double> share,
                                                                        bool starved) {
        if (report && share)
            report(*share);
        if (waiting)
            waiting(starved);
    };
    co_return co_await unless_stopped(
        tally_part(std::move(ffprobe), run.input, std::move(limits), run.shown), stop);
}

Task<RunEnd> copy_beside(fs::path ffmpeg, Run run, PartCopyArgs copy, Signal stop)
{
    RunEnd end = co_await copy_part(std::move(ffmpeg), std::move(run), std::move(copy));
    if (!end.status && !end.refused)
        stop.set();
    co_return end;
}

const TalliedStream* stream_of(const PartTally& tally, std::size_t index)
{
    const auto found =
        std::find_if(tally.streams.begin(), tally.streams.end(),
                     [index](const TalliedStream& stream) { return stream.index == index; });
    return found == tally.streams.end() ? nullptr : &*found;
}

// The AAC conversion named for the copy's sound tracks that the count calls AAC, numbered
// among its sound tracks.
void name_aac_tracks(PartCopyArgs& copy, const PartTally& tally)
{
    copy.aac_tracks.clear();
    std::size_t sound_tracks = 0;
    for (const std::size_t index : *copy.streams) {
        const TalliedStream* stream = stream_of(tally, index);
        if (stream == nullptr || !stream->sound())
            continue;
        if (stream->codec == "aac")
            copy.aac_tracks.push_back(sound_tracks);
        ++sound_tracks;
    }
}

// The copy's opening probe long enough for what the opening probe of the count didn't find of
// its streams; ffmpeg's own limits when it found everything.
void reach_probe(PartCopyArgs& copy, const PartTally& tally)
{
    copy.probe_bytes.reset();
    copy.probe_micros.reset();
    std::optional<ProbeReach> reach;
    for (const std::size_t index : *copy.streams) {
        const TalliedStream* stream = stream_of(tally, index);
        if (stream == nullptr)
            continue;
        if (auto more = probe_reach(tally, *stream))
            reach = ProbeReach{std::max(reach ? reach->bytes : 0, more->bytes),
                               std::max(reach ? reach->secs : 0.0, more->secs)};
    }
    if (reach) {
        copy.probe_bytes = reach->bytes;
        copy.probe_micros = static_cast<std::int64_t>(std::ceil(reach->secs * 1e6));
    }
}

// Leaves out of `copy` the sound streams whose sample rate neither the count nor a copy's probe
// found, when the run ended for want of one: not a frame of them could be read, so none can be
// carried. False, and `copy` unchanged, when the run ended otherwise or no such stream is in it.
bool leave_out_sound(PartCopyArgs& copy, const PartTally& tally, const RunEnd& end,
                     std::optional<std::string>& why)
{
    if (!end.sound_unset || !copy.streams)
        return false;
    auto& streams = *copy.streams;
    const auto unreadable = [&tally](std::size_t index) {
        const TalliedStream* stream = stream_of(tally, index);
        return stream != nullptr && stream->sound() && !stream->described();
    };
    const auto gone = std::remove_if(streams.begin(), streams.end(), unreadable);
    if (gone == streams.end())
        return false;
    streams.erase(gone, streams.end());
    name_aac_tracks(copy, tally);
    reach_probe(copy, tally);
    why = "none of its sound frames could be read";
    return true;
}

// Whether the MP4 at `copy` holds a sound track; none when its index can't be read. Blocks.
std::optional<bool> holds_sound_track(const fs::path& copy)
{
    os::UniqueFd file{::open(copy.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK)};
    if (!file.valid())
        return std::nullopt;
    auto index = read_mp4_index(file.get());
    if (!index)
        return std::nullopt;
    return std::any_of(index->tracks.begin(), index->tracks.end(),
                       [](const Mp4Track& track) { return track.sound(); });
}

// `carried` as its copy holds it, which `holds_sound` says (none: its index couldn't be read). A
// copy whose AAC conversion refused every sound frame holds no sound track, since the MP4 writer
// leaves out a track without samples; its run goes on when its opening probe found a sample rate
// all the same (a frame's first block can be read while the conversion refuses the frame). Such
// a part carries its pictures alone, its sound left out, so a join lays its pictures in their
// place with no sound beside them and the sound of the parts after it stays with their pictures;
// the frames refused were its sound's, none another part's. A part of sound alone carries nothing
// then.
void as_copied(CarriedPart& carried, std::optional<bool> holds_sound)
{
    if (!carried.carries_sound() || !holds_sound || *holds_sound)
        return;
    std::vector<std::size_t> pictures;
    for (const auto& stream : carried.tally.streams)
        if (stream.pictures() && carried.carries(stream))
            pictures.push_back(stream.index);
    carried.streams = std::move(pictures);
    carried.refused_sound = 0;
    carried.sound_left_out = "none of its sound frames could be read";
    if (carried.carries_pictures())
        log_warn("the sound of \"{}\" is left out of the video: {}", display_path(carried.path),
                 *carried.sound_left_out);
}

// The part `run` copied, as its copy carried it.
CarriedPart carried_part(const Run& run, PartTally tally,
                         std::optional<std::vector<std::size_t>> streams)
{
    CarriedPart carried;
    carried.path = run.named();
    carried.tally = std::move(tally);
    carried.streams = std::move(streams);
    carried.reach = run.input;
    carried.file = run.file;
    return carried;
}

// A part copied by `run` and counted beside the copy, the two reading it at once. The first copy
// takes every picture and sound stream, AAC's conversion named for the tracks the part's program
// map calls AAC. When ffmpeg refuses it, the count tells how the part can be carried: without a
// sound stream that never got a packet or pictures that never reach a keyframe, with a probe
// that reaches pictures which start late, the AAC conversion on the tracks ffmpeg itself found;
// the copy is made again so. A part that holds nothing to carry is left out.
Task<PartCopy> copy_and_count(fs::path ffmpeg, fs::path ffprobe, Run run)
{
    auto read_map = [part = run.input] { return read_ts_sound_tracks(part); };
    const auto mapped = co_await blocking(std::move(read_map));
    PartCopyArgs first;
    first.aac_tracks = mapped ? aac_track_numbers(*mapped) : std::vector<std::size_t>{};
    first.index_first = run.index_first;
    Signal stop;
    auto copying = copy_beside(ffmpeg, run, first, stop);
    auto counting = count_beside(ffprobe, run, stop);
    auto [end, counted] = co_await (std::move(copying) && std::move(counting));
    if (end.status) {
        if (!counted || !*counted)
            co_return PartCopy{counted ? std::move(*counted).error() : std::move(end.status),
                               std::nullopt, std::nullopt, true};
        // What ffmpeg copied holds media, whatever ffprobe made of it: the count failed.
        if ((*counted)->no_media)
            co_return PartCopy{
                box_formatted_error(fmt::format(
                    "couldn't count the pictures of \"{}\": ffprobe found no media in a part "
                    "ffmpeg copied",
                    display_path(run.named()))),
                std::nullopt, std::nullopt, true};
        CarriedPart carried = carried_part(run, std::move(**counted), std::nullopt);
        carried.refused_sound = end.refused_sound;
        auto look = [copy = run.output] { return holds_sound_track(copy); };
        const std::optional<bool> holds_sound = co_await blocking(std::move(look));
        as_copied(carried, holds_sound);
        if (!carried.carries_pictures() && carried.sound_left_out)
            co_return left_out_part(run, *carried.sound_left_out);
        co_return PartCopy{Status{}, std::move(carried)};
    }
    if (!end.refused || !counted || !*counted)
        co_return PartCopy{std::move(end.status)};

    PartTally tally = std::move(**counted);
    // A part is no media only where nothing read media in it: ffmpeg read streams in this one.
    if (tally.no_media && !end.no_media)
        co_return PartCopy{box_formatted_error(fmt::format(
                               "couldn't count the pictures of \"{}\": ffprobe found no media in "
                               "a part ffmpeg read streams in",
                               display_path(run.named()))),
                           std::nullopt, std::nullopt, true};
    const bool unsized =
        std::any_of(tally.streams.begin(), tally.streams.end(), [](const TalliedStream& t) {
            return t.pictures() && t.packets > 0 && !t.described();
        });
    if (!tally.nothing_to_carry() && unsized) {
        auto heads = co_await read_part_heads(ffprobe, run.input, tally, {}, run.shown);
        if (!heads) {
            log_warn("{}", heads.error().full_text());
            co_return PartCopy{std::move(end.status)};
        }
        tally = std::move(*heads);
    }
    if (auto nothing = tally.nothing_to_carry())
        co_return left_out_part(run, std::move(*nothing));
    auto plan = plan_part_copy(tally, run.index_first);
    if (!plan)
        co_return left_out_part(run, "it holds nothing a copy can carry");
    // The same command line again is refused again: the first copy mapped every picture
    // stream, then every sound stream. Only sound that can't be read at all tells another.
    std::vector<std::size_t> every;
    for (const bool pictures : {true, false})
        for (const auto& stream : tally.streams)
            if (pictures ? stream.pictures() : stream.sound())
                every.push_back(stream.index);
    std::optional<std::string> sound_left_out;
    if (plan->streams == every && plan->aac_tracks == first.aac_tracks && !plan->probe_bytes) {
        if (!leave_out_sound(*plan, tally, end, sound_left_out))
            co_return PartCopy{std::move(end.status)};
        if (plan->streams->empty())
            co_return left_out_part(run, *sound_left_out);
    }
    log_warn("ffmpeg refused \"{}\" ({}); copying it once more as its count says it can be "
             "carried",
             display_path(run.named()), end.status.error().full_text());
    // Each sound stream the conversion can't carry a frame of is left out in turn.
    for (;;) {
        RunEnd again = co_await copy_part(ffmpeg, run, *plan);
        if (again.status) {
            if (sound_left_out)
                log_warn("the sound of \"{}\" is left out of the video: {}",
                         display_path(run.named()), *sound_left_out);
            CarriedPart carried = carried_part(run, std::move(tally), plan->streams);
            carried.refused_sound = again.refused_sound;
            carried.sound_left_out = std::move(sound_left_out);
            auto look = [copy = run.output] { return holds_sound_track(copy); };
            const std::optional<bool> holds_sound = co_await blocking(std::move(look));
            as_copied(carried, holds_sound);
            if (!carried.carries_pictures() && carried.sound_left_out)
                co_return left_out_part(run, *carried.sound_left_out);
            co_return PartCopy{Status{}, std::move(carried)};
        }
        if (!leave_out_sound(*plan, tally, again, sound_left_out))
            co_return PartCopy{std::move(again.status)};
        if (plan->streams->empty())
            co_return left_out_part(run, *sound_left_out);
    }
}

// The clean runs of one join, shared by the runners that take them in turn.
struct CleanJobs {
    std::mutex mutex; // guards everything below
    std::vector<OpenedPart> parts;
    std::size_t next = 0;
    std::vector<std::optional<PartCopy>> copies;
    bool stop = false;
};

Task<void> clean_runner(fs::path ffmpeg, fs::path ffprobe, std::shared_ptr<CleanJobs> jobs,
                        double expected_secs, std::shared_ptr<ProgressHub> hub)
{
    for (;;) {
        std::size_t index = 0;
        Run run;
        {
            std::lock_guard lock(jobs->mutex);
            if (jobs->stop || jobs->next == jobs->parts.size())
                co_return;
            index = jobs->next++;
            const OpenedPart& part = jobs->parts[index];
            run.input = part.reach;
            run.shown = part.shown;
            run.file = part.file;
            run.output = path_with_suffix(part.beside, ".clean.mp4");
        }
        const std::size_t count = jobs->copies.size();
        run.expected_secs = expected_secs;
        run.report = [hub, index, count](double p) { hub->report_clean(index, count, p); };
        run.count_report = [hub, index, count](double p) { hub->report_count(index, count, p); };
        run.waiting = [hub](bool starved) { hub->child_looked(starved); };
        run.index_first = false;
        PartCopy copied = co_await copy_and_count(ffmpeg, ffprobe, std::move(run));
        std::lock_guard lock(jobs->mutex);
        if (!copied.status)
            jobs->stop = true;
        jobs->copies[index] = std::move(copied);
    }
}

} // namespace

namespace {

Made nothing_carried(std::vector<LeftOut> left_out)
{
    Made made{box_text_error("no recorded part holds a picture or a sound that can be played")};
    made.left_out = std::move(left_out);
    made.nothing = true;
    return made;
}

} // namespace

Task<Made> remux_part(fs::path ffmpeg, fs::path ffprobe, OpenedPart part, fs::path converting,
                      double recorded_secs, std::shared_ptr<ProgressHub> hub)
{
    Run single{part.reach, std::move(converting), recorded_secs,
               [hub](double p) { hub->report_clean(0, 1, p, 1.0); }};
    single.count_report = [hub](double p) { hub->report_count(0, 1, p, 1.0); };
    single.waiting = [hub](bool starved) { hub->child_looked(starved); };
    single.shown = part.shown;
    single.file = part.file;
    PartCopy copied = co_await copy_and_count(std::move(ffmpeg), std::move(ffprobe), single);
    if (copied.left_out)
        co_return nothing_carried({std::move(*copied.left_out)});
    if (!copied.status) {
        if (copied.uncounted) {
            // The copy can't be judged without its count: it goes, as a failed run's output
            // does.
            std::vector<fs::path> output{single.output};
            co_await remove_quietly(std::move(output));
        }
        Made made{std::move(copied.status)};
        made.uncounted = copied.uncounted;
        co_return made;
    }
    Made made;
    made.carried.push_back(std::move(*copied.carried));
    co_return made;
}

std::optional<PartCopyArgs> plan_part_copy(const PartTally& tally, bool index_first)
{
    PartCopyArgs copy;
    copy.index_first = index_first;
    copy.streams.emplace();
    // Every copy holds its pictures first, then its sound, whatever order the part's demux met
    // them in: a join pairs the copies' tracks by their number.
    for (const bool pictures : {true, false}) {
        for (const auto& stream : tally.streams) {
            if (stream.packets == 0 || !(pictures ? stream.pictures() : stream.sound()))
                continue;
            // Pictures that never reach a keyframe are nothing a copy keeps, and without a size
            // (their parameters come with the keyframe) they would stop it.
            if (stream.pictures() && stream.before_key && stream.kept() == 0)
                continue;
            copy.streams->push_back(stream.index);
        }
    }
    if (copy.streams->empty())
        return std::nullopt;
    name_aac_tracks(copy, tally);
    reach_probe(copy, tally);
    return copy;
}

Result<KindLists> plan_kind_lists(const std::vector<fs::path>& pictures,
                                  const std::vector<fs::path>& sound,
                                  const std::vector<CarriedPart>& parts)
{
    KindLists lists;
    double at = 0;
    // A kind's list: its entries, where it starts, where its last entry began.
    struct Open {
        std::vector<ConcatEntry>& entries;
        double& from;
        double began = 0;
    };
    Open open_pictures{lists.pictures, lists.pictures_from};
    Open open_sound{lists.sound, lists.sound_from};
    const auto add = [&at](Open& list, const fs::path& file) {
        if (list.entries.empty())
            list.from = at;
        else
            list.entries.back().duration = at - list.began;
        list.entries.push_back(ConcatEntry{file, 0.0, std::nullopt, std::nullopt});
        list.began = at;
    };
    std::optional<double> last_pictures;
    std::optional<double> last_sound;
    for (std::size_t i = 0; i < parts.size() && i < pictures.size() && i < sound.size(); ++i) {
        const CarriedPart& part = parts[i];
        if (!part.tally.length_secs)
            return box_formatted_error(
                fmt::format("couldn't read the length of \"{}\"", display_path(pictures[i])));
        const double length = *part.tally.length_secs;
        if (part.carries_pictures()) {
            add(open_pictures, pictures[i]);
            last_pictures = length;
        }
        if (part.carries_sound()) {
            add(open_sound, sound[i]);
            last_sound = length;
        }
        at += length;
    }
    if (last_pictures)
        lists.pictures.back().duration = *last_pictures;
    if (last_sound)
        lists.sound.back().duration = *last_sound;
    return lists;
}

namespace {

bool same_kinds(const std::vector<CarriedPart>& parts)
{
    return std::all_of(parts.begin(), parts.end(), [&](const CarriedPart& p) {
        return p.carries_pictures() == parts.front().carries_pictures() &&
               p.carries_sound() == parts.front().carries_sound();
    });
}

// The ffconcat lists of the clean copies, written, and the join's command line.
struct JoinPlan {
    std::vector<std::pair<fs::path, std::string>> lists;
    std::vector<std::string> args;
};

void reach_entries(std::vector<ConcatEntry>& entries)
{
    for (auto& entry : entries)
        entry.file = child_reach(entry.file);
}

// The lists are made in the held folder (`folder`), beside the copies they name.
Result<JoinPlan> plan_join(const std::vector<fs::path>& cleans, const std::vector<fs::path>& sound,
                           const std::vector<CarriedPart>& parts, const fs::path& folder,
                           const std::vector<std::optional<double>>& lengths)
{
    JoinPlan plan;
    if (same_kinds(parts)) {
        const fs::path list = folder / "join.txt";
        // Each copy lasts until the next one's place on the parts' clock, or as long as it
        // holds (clock_lengths).
        std::vector<ConcatEntry> entries;
        for (std::size_t i = 0; i < cleans.size(); ++i)
            entries.push_back(ConcatEntry{child_reach(cleans[i]), std::nullopt, std::nullopt,
                                          i < lengths.size() ? lengths[i] : std::nullopt});
        auto text = write_ffconcat_entries(entries);
        if (!text)
            return std::move(text).error();
        plan.lists.emplace_back(list, std::move(*text));
        plan.args = finishing_remux_args(list, fs::path(kFd3Output), true, true);
        return plan;
    }
    auto planned = plan_kind_lists(cleans, sound, parts);
    if (!planned)
        return std::move(planned).error();
    reach_entries(planned->pictures);
    reach_entries(planned->sound);
    KindJoin join;
    const auto add = [&](const std::vector<ConcatEntry>& entries,
                         std::string_view suffix) -> Result<fs::path> {
        const fs::path list = folder / fmt::format("join{}", suffix);
        auto text = write_ffconcat_entries(entries);
        if (!text)
            return std::move(text).error();
        plan.lists.emplace_back(list, std::move(*text));
        return list;
    };
    if (!planned->pictures.empty()) {
        auto list = add(planned->pictures, ".pictures.txt");
        if (!list)
            return std::move(list).error();
        join.pictures = *list;
        join.pictures_from = planned->pictures_from;
    }
    if (!planned->sound.empty()) {
        auto list = add(planned->sound, ".sound.txt");
        if (!list)
            return std::move(list).error();
        join.sound = *list;
        join.sound_from = planned->sound_from;
    }
    plan.args = finishing_kind_join_args(join, fs::path(kFd3Output), true);
    return plan;
}

// Where the parts don't all hold pictures and sound (a stream that began with its sound alone),
// one list can't carry both: the concat demuxer takes each file's streams by their number, from
// the first file's. The pictures' list takes the clean copies, whose picture streams come first;
// the sound's list takes each part's sound alone, copied out of its clean copy when that holds
// pictures too. The sound-only copies made here are added to `made`, for removal.
Task<Result<std::vector<fs::path>>> sound_files(fs::path ffmpeg, std::vector<fs::path> cleans,
                                                std::vector<CarriedPart> parts,
                                                std::shared_ptr<std::vector<fs::path>> made)
{
    std::vector<fs::path> files = cleans;
    if (same_kinds(parts))
        co_return files;
    for (std::size_t i = 0; i < cleans.size() && i < parts.size(); ++i) {
        if (!parts[i].carries_pictures() || !parts[i].carries_sound())
            continue;
        Run split{cleans[i], path_with_suffix(cleans[i], ".sound.mp4")};
        made->push_back(split.output);
        auto args = finishing_sound_copy_args(split.input, fs::path(kFd3Output));
        RunEnd end = co_await run_ffmpeg_retrying(ffmpeg, split, std::move(args));
        if (!end.status)
            co_return std::move(end.status).error();
        files[i] = split.output;
    }
    co_return files;
}

// The join of the clean copies into `converting`, each made over first where the parts' formats
// or streams differ (fit_copies). What it writes beside them (made-over copies, lists, sound-only
// copies) is added to `made`, for removal. The parts as the copies carry them go to `carried`.
Task<Status> join_into(fs::path ffmpeg, std::vector<fs::path> cleans,
                       std::shared_ptr<std::vector<CarriedPart>> carried, fs::path folder,
                       fs::path converting, double recorded_secs, std::shared_ptr<ProgressHub> hub,
                       std::shared_ptr<std::vector<fs::path>> made)
{
    auto fitting = fit_copies(ffmpeg, std::move(cleans), *carried, hub, made);
    Fitted fitted = co_await std::move(fitting);
    *carried = fitted.parts;
    if (!fitted.status)
        co_return std::move(fitted.status);
    const std::vector<CarriedPart>& parts = fitted.parts;
    const std::vector<fs::path>& files = fitted.files;
    auto splitting = sound_files(ffmpeg, files, parts, made);
    auto sound = co_await std::move(splitting);
    if (!sound)
        co_return std::move(sound).error();
    // Every track of a list holds one format from every file joined into it.
    auto check = [files, sound = *sound, parts]() -> Status {
        if (same_kinds(parts))
            return tracks_line_up(files, JoinedTracks::All);
        std::vector<fs::path> pictures;
        std::vector<fs::path> sounds;
        for (std::size_t i = 0; i < parts.size() && i < files.size() && i < sound.size(); ++i) {
            if (parts[i].carries_pictures())
                pictures.push_back(files[i]);
            if (parts[i].carries_sound())
                sounds.push_back(sound[i]);
        }
        if (Status lined_up = tracks_line_up(pictures, JoinedTracks::Pictures); !lined_up)
            return lined_up;
        return tracks_line_up(sounds, JoinedTracks::Sound);
    };
    if (Status lined_up = co_await blocking(std::move(check)); !lined_up)
        co_return lined_up;
    auto measure = [files, parts] { return clock_lengths(parts, files, joined_lengths(files)); };
    const auto lengths = co_await blocking(std::move(measure));
    auto planned = plan_join(files, *sound, parts, folder, lengths);
    if (!planned)
        co_return std::move(planned).error();
    for (const auto& list : planned->lists)
        made->push_back(list.first);
    auto write_lists = [texts = planned->lists]() -> Status {
        for (const auto& [list, text] : texts)
            if (Status written = write_own_file(list, text); !written)
                return written;
        return {};
    };
    if (Status written = co_await blocking(std::move(write_lists)); !written)
        co_return written;
    // The join's share of the progress begins after the copies made over, where there were any.
    const double from = kCleanShare + (fitted.made_over ? (1 - kCleanShare) * kConvertShare : 0.0);
    Run join{{}, std::move(converting), recorded_secs, [hub, from](double p) {
                 hub->report(from + (1 - from) * p);
             }};
    join.waiting = [hub](bool starved) { hub->child_looked(starved); };
    RunEnd end = co_await run_ffmpeg_retrying(std::move(ffmpeg), std::move(join), planned->args);
    co_return std::move(end.status);
}

Task<Status> join_cleans(fs::path ffmpeg, std::vector<fs::path> cleans,
                         std::shared_ptr<std::vector<CarriedPart>> carried, fs::path folder,
                         fs::path converting, double recorded_secs,
                         std::shared_ptr<ProgressHub> hub)
{
    auto made = std::make_shared<std::vector<fs::path>>();
    auto joining = join_into(std::move(ffmpeg), std::move(cleans), carried, std::move(folder),
                             std::move(converting), recorded_secs, std::move(hub), made);
    Status joined = co_await std::move(joining);
    co_await remove_quietly(*made);
    co_return joined;
}

} // namespace

Task<Made> clean_and_join(fs::path ffmpeg, fs::path ffprobe, std::vector<OpenedPart> parts,
                          fs::path folder, fs::path converting, double recorded_secs,
                          std::shared_ptr<ProgressHub> hub)
{
    const std::size_t n = parts.size();
    auto jobs = std::make_shared<CleanJobs>();
    jobs->parts = parts;
    jobs->copies.resize(n);
    const double expected = recorded_secs > 0 ? recorded_secs / static_cast<double>(n) : 0;
    co_await (clean_runner(ffmpeg, ffprobe, jobs, expected, hub) &&
              clean_runner(ffmpeg, ffprobe, jobs, expected, hub) &&
              clean_runner(ffmpeg, ffprobe, jobs, expected, hub) &&
              clean_runner(ffmpeg, ffprobe, jobs, expected, hub));
    static_assert(kCleanRunners == 4, "the runners above");

    std::vector<fs::path> every_clean;
    for (const auto& part : parts)
        every_clean.push_back(path_with_suffix(part.beside, ".clean.mp4"));
    // The first failure in part order is the one told; every clean copy goes.
    for (auto& copy : jobs->copies) {
        if (copy && !copy->status) {
            co_await remove_quietly(every_clean);
            Made made{std::move(copy->status)};
            made.uncounted = copy->uncounted;
            co_return made;
        }
    }
    Made made;
    std::vector<fs::path> cleans;
    for (std::size_t i = 0; i < n; ++i) {
        PartCopy& copy = *jobs->copies[i];
        if (copy.left_out) {
            made.left_out.push_back(std::move(*copy.left_out));
            continue;
        }
        cleans.push_back(every_clean[i]);
        made.carried.push_back(std::move(*copy.carried));
    }
    if (made.carried.empty()) {
        co_await remove_quietly(every_clean);
        co_return nothing_carried(std::move(made.left_out));
    }

    auto carried = std::make_shared<std::vector<CarriedPart>>(std::move(made.carried));
    Status joined = co_await join_cleans(std::move(ffmpeg), cleans, carried, std::move(folder),
                                         converting, recorded_secs, hub);
    made.carried = std::move(*carried);
    // Clean copies are as large as the parts: none stays behind to crowd a full disk.
    co_await remove_quietly(std::move(every_clean));
    if (!joined) {
        Made failed{std::move(joined)};
        failed.carried = std::move(made.carried);
        failed.left_out = std::move(made.left_out);
        co_return failed;
    }
    co_return made;
}

} // namespace kavre::finishing
