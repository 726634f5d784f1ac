#include "finishing/finishing_formats.hpp"

#include "app/files.hpp"
#include "app/log.hpp"
#include "finishing/finishing_ffmpeg.hpp"
#include "finishing/finishing_shared.hpp"
#include "library/names.hpp"
#include "os/spawn.hpp"
#include "tools/ffmpeg_runner.hpp"
#include "tools/mp4_index.hpp"

#include <fcntl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <limits>
#include <string_view>
#include <utility>

namespace kavre::finishing {

namespace fs = std::filesystem;

namespace {

constexpr double kTieSecs = 1.0;
constexpr std::string_view kPieceSuffix = ".piece";

// The carried streams of a kind that hold packets, in the part's order: what a copy of the part
// holds of that kind, the first of them what the check counts.
std::vector<const TalliedStream*> carried_of(const CarriedPart& part, bool pictures)
{
    std::vector<const TalliedStream*> out;
    for (const auto& stream : part.tally.streams)
        if ((pictures ? stream.pictures() : stream.sound()) && stream.packets > 0 &&
            part.carries(stream))
            out.push_back(&stream);
    return out;
}

SoundFormat sound_format(const TalliedStream& stream)
{
    return SoundFormat{stream.codec, stream.sample_rate, stream.channels};
}

// Equal where both know: a field one of them couldn't find matches anything.
bool same_field(std::uint32_t a, std::uint32_t b)
{
    return a == 0 || b == 0 || a == b;
}

bool same_sound(const SoundFormat& a, const SoundFormat& b)
{
    return a.codec == b.codec && same_field(a.sample_rate, b.sample_rate) &&
           same_field(a.channels, b.channels);
}

bool same_stream(const TalliedStream& a, const TalliedStream& b)
{
    if (a.pictures() != b.pictures())
        return false;
    return a.pictures() ? a.codec == b.codec : same_sound(sound_format(a), sound_format(b));
}

std::string sound_text(const SoundFormat& format)
{
    std::string text = format.codec;
    if (format.sample_rate != 0)
        text += fmt::format(" {} Hz", format.sample_rate);
    if (format.channels != 0)
        text += fmt::format(" {} channel{}", format.channels, format.channels == 1 ? "" : "s");
    return text;
}

bool sound_encodable(const std::string& codec)
{
    return sound_encoder_args(codec, 48000, 2).has_value();
}

// Whether every part that carries streams of a kind carries as many of them, each in the format
// of the same stream of the others: then the copies join as they are.
bool uniform(const std::vector<CarriedPart>& parts, bool pictures)
{
    std::optional<std::vector<const TalliedStream*>> first;
    for (const auto& part : parts) {
        auto streams = carried_of(part, pictures);
        if (streams.empty())
            continue;
        if (!first) {
            first = std::move(streams);
            continue;
        }
        if (streams.size() != first->size())
            return false;
        for (std::size_t i = 0; i < streams.size(); ++i)
            if (!same_stream(*streams[i], *(*first)[i]))
                return false;
    }
    return true;
}

// The number of `stream` among the clean copy's streams of its kind (`0:v:N`, `0:a:N`). A copy
// that names its streams holds those; one that doesn't holds every stream of the kind.
std::size_t number_in_copy(const CarriedPart& part, const TalliedStream& stream)
{
    std::size_t number = 0;
    for (const auto& other : part.tally.streams) {
        if (other.index >= stream.index || other.kind != stream.kind)
            continue;
        const bool held = part.streams ? std::find(part.streams->begin(), part.streams->end(),
                                                   other.index) != part.streams->end()
                                       : true;
        if (held)
            ++number;
    }
    return number;
}

std::string stream_text(const TalliedStream& stream)
{
    return fmt::format("{} stream {} ({})", stream.pictures() ? "picture" : "sound", stream.index,
                       stream.codec.empty() ? "unknown" : stream.codec);
}

} // namespace

fs::path piece_path(const fs::path& part, std::size_t number)
{
    return path_with_suffix(part, fmt::format("{}{}", kPieceSuffix, number));
}

std::optional<fs::path> part_of_piece(const fs::path& file)
{
    const std::string name = file.filename().string();
    const std::size_t at = name.rfind(kPieceSuffix);
    if (at == std::string::npos || at == 0 || at + kPieceSuffix.size() == name.size())
        return std::nullopt;
    const std::string_view number = std::string_view(name).substr(at + kPieceSuffix.size());
    if (!std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    return file.parent_path() / name.substr(0, at);
}

RecordingFormats recording_formats(const std::vector<CarriedPart>& parts)
{
    std::vector<std::pair<std::string, double>> pictures;
    std::vector<std::pair<SoundFormat, double>> sound;
    for (const auto& part : parts) {
        const double secs = part.tally.length_secs.value_or(0);
        if (const auto streams = carried_of(part, true); !streams.empty()) {
            const auto at = std::find_if(pictures.begin(), pictures.end(), [&](const auto& p) {
                return p.first == streams[0]->codec;
            });
            if (at == pictures.end())
                pictures.emplace_back(streams[0]->codec, secs);
            else
                at->second += secs;
        }
        if (const auto streams = carried_of(part, false); !streams.empty()) {
            const SoundFormat format = sound_format(*streams[0]);
            const auto at = std::find_if(sound.begin(), sound.end(),
                                         [&](const auto& s) { return s.first == format; });
            if (at == sound.end())
                sound.emplace_back(format, secs);
            else
                at->second += secs;
        }
    }
    // Parts recorded for as long measure a few hundredths of a second apart: lengths within a
    // second of the longest are a tie, which the format met first takes (`held` is in the order
    // the parts first hold each format).
    const auto most = [](const auto& held) {
        double longest = 0;
        for (const auto& [format, secs] : held)
            longest = std::max(longest, secs);
        for (const auto& [format, secs] : held)
            if (secs >= longest - kTieSecs)
                return format;
        return held.front().first;
    };
    RecordingFormats formats;
    if (!pictures.empty()) {
        formats.pictures = most(pictures);
        if (!picture_encoder_args(*formats.pictures))
            formats.pictures = "h264";
    }
    if (!sound.empty()) {
        formats.sound = most(sound);
        if (!sound_encodable(formats.sound->codec))
            formats.sound->codec = "aac";
    }
    return formats;
}

std::vector<std::optional<PartFit>> plan_fits(const std::vector<CarriedPart>& parts,
                                              const RecordingFormats& formats)
{
    std::vector<std::optional<PartFit>> fits(parts.size());
    if (uniform(parts, true) && uniform(parts, false))
        return fits;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const CarriedPart& part = parts[i];
        const auto pictures = carried_of(part, true);
        const auto sound = carried_of(part, false);
        PartFit fit;
        std::vector<std::string> why;
        if (!pictures.empty()) {
            const TalliedStream& first = *pictures[0];
            fit.args.pictures.push_back(number_in_copy(part, first));
            fit.streams.push_back(first.index);
            if (formats.pictures && !first.codec.empty() && first.codec != *formats.pictures) {
                if (auto encoder = picture_encoder_args(*formats.pictures)) {
                    fit.args.picture_encoder = std::move(*encoder);
                    // The converted pictures start where the copy's did, so the part joins as
                    // one that wasn't converted: in the order they are shown (an encoder that
                    // reorders them starts them a few pictures late, which the join lays after
                    // the part as a gap in both tracks), and from H.264's and HEVC's encoders
                    // each at its own time rather than one rounded to the frame rate's grid
                    // (MPEG-2 and MPEG-4 part 2 take only their standard time bases).
                    auto& encoder_args = fit.args.picture_encoder;
                    encoder_args.insert(encoder_args.end(), {"-bf:v:0", "0"});
                    if (*formats.pictures == "h264" || *formats.pictures == "hevc")
                        encoder_args.insert(encoder_args.end(), {"-enc_time_base:v:0", "-1"});
                    fit.pictures_to = first.index;
                    why.push_back(fmt::format("its pictures are {}, the recording's {}",
                                              first.codec, *formats.pictures));
                }
            }
        }
        if (!sound.empty()) {
            const TalliedStream& first = *sound[0];
            fit.args.sound.push_back(number_in_copy(part, first));
            fit.streams.push_back(first.index);
            const SoundFormat own = sound_format(first);
            if (formats.sound && !same_sound(own, *formats.sound)) {
                SoundFormat target = *formats.sound;
                if (target.sample_rate == 0)
                    target.sample_rate = own.sample_rate;
                if (target.channels == 0)
                    target.channels = own.channels;
                if (auto encoder =
                        sound_encoder_args(target.codec, target.sample_rate, target.channels)) {
                    fit.args.sound_encoder = std::move(*encoder);
                    fit.sound_to = first.index;
                    why.push_back(fmt::format("its sound is {}, the recording's {}",
                                              sound_text(own), sound_text(*formats.sound)));
                }
            }
        }
        for (const auto* kind : {&pictures, &sound})
            for (std::size_t k = 1; k < kind->size(); ++k)
                fit.left_out.push_back(stream_text(*(*kind)[k]));
        if (why.empty() && fit.left_out.empty())
            continue;
        if (!why.empty()) {
            std::string text = why.front();
            for (std::size_t k = 1; k < why.size(); ++k)
                text += "; " + why[k];
            fit.converted = std::move(text);
        }
        fits[i] = std::move(fit);
    }
    return fits;
}

namespace {

// What a conversion made of one kind, and what its source held: the first track of the kind in
// each copy's index.
struct MadeTrack {
    std::uint64_t frames = 0;
    double made_secs = 0;
    double source_secs = 0;
};
struct MadeCounts {
    std::optional<MadeTrack> pictures;
    std::optional<MadeTrack> sound;
};

std::optional<Mp4Index> index_of(const fs::path& file)
{
    os::UniqueFd fd{::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK)};
    if (!fd.valid())
        return std::nullopt;
    auto index = read_mp4_index(fd.get());
    if (!index || index->fragmented)
        return std::nullopt;
    return std::move(*index);
}

const Mp4Track* first_track(const Mp4Index& index, bool pictures)
{
    for (const auto& track : index.tracks)
        if (pictures ? track.pictures() : track.sound())
            return &track;
    return nullptr;
}

Result<MadeCounts> made_counts(const fs::path& source, const fs::path& made, bool pictures,
                               bool sound)
{
    const auto from = index_of(source);
    const auto into = index_of(made);
    if (!from || !into)
        return box_formatted_error(fmt::format(
            "couldn't read the index of the conversion of \"{}\"", display_path(source)));
    MadeCounts counts;
    for (const bool kind : {true, false}) {
        if (kind ? !pictures : !sound)
            continue;
        const Mp4Track* was = first_track(*from, kind);
        const Mp4Track* is = first_track(*into, kind);
        if (was == nullptr || is == nullptr || !is->length_secs)
            return box_formatted_error(fmt::format("the conversion of \"{}\" holds no {}",
                                                   display_path(source),
                                                   kind ? "pictures" : "sound"));
        (kind ? counts.pictures : counts.sound) =
            MadeTrack{is->samples, *is->length_secs, was->length_secs.value_or(0)};
    }
    return counts;
}

// How a part's conversion that failed is told: `technical` for the log and the record's error,
// `plain` (what went wrong, in words) in the card's sentence, which names the part's file.
AppError conversion_failure(const CarriedPart& part, const PartFit& fit, std::string_view technical,
                            std::string_view plain)
{
    const auto piece = part_of_piece(part.path);
    const std::string name = file_name_string(piece ? *piece : part.path);
    const std::string subject = piece ? fmt::format("a piece of the recorded part \"{}\"", name)
                                      : fmt::format("the recorded part \"{}\"", name);
    return box_sentence_error(
               fmt::format("Kavre couldn't convert {} to the recording's format: {}.", subject,
                           plain))
        .context(fmt::format("couldn't convert \"{}\" to the recording's format{}: {}",
                             display_path(part.path),
                             fit.converted ? fmt::format(" ({})", *fit.converted) : "", technical));
}

// ffmpeg's words for an encoder it doesn't have ("Unknown encoder 'libx265'").
bool says_no_encoder(std::string_view reason)
{
    return reason.find("Unknown encoder") != std::string_view::npos ||
           reason.find("ncoder not found") != std::string_view::npos;
}

// The encoder a conversion names (`-c:v:0 libx265`): the one ffmpeg's words name, else the first.
std::string encoder_of(const PartFit& fit, std::string_view reason)
{
    std::vector<std::string> named;
    for (const auto* args : {&fit.args.picture_encoder, &fit.args.sound_encoder})
        for (std::size_t i = 0; i + 1 < args->size(); ++i)
            if ((*args)[i].starts_with("-c:"))
                named.push_back((*args)[i + 1]);
    for (const auto& encoder : named)
        if (reason.find(encoder) != std::string_view::npos)
            return encoder;
    return named.empty() ? std::string("its encoder") : named.front();
}

// A conversion run that failed, told as conversion_failure says; a failure of the disk (no
// space, no right to write) keeps its own road, the context added.
AppError failed_run(const CarriedPart& part, const PartFit& fit, AppError error)
{
    // A conversion a time limit ended is no fault of the part's: the error keeps its code, so the
    // finish says so (kTimedOutPlain) and is tried again.
    const std::optional<int> code = error.os_code();
    if (code)
        return std::move(error).context(fmt::format(
            "couldn't convert \"{}\" to the recording's format", display_path(part.path)));
    constexpr std::string_view kRunPrefix = "ffmpeg couldn't join the parts: ";
    std::string_view reason = error.short_text();
    const bool ffmpeg_said = reason.starts_with(kRunPrefix);
    if (ffmpeg_said)
        reason.remove_prefix(kRunPrefix.size());
    const std::string technical =
        ffmpeg_said ? fmt::format("ffmpeg: {}", reason) : std::string(reason);
    if (ffmpeg_said && says_no_encoder(reason))
        return conversion_failure(part, fit, technical,
                                  fmt::format("the encoder it needs ({}) isn't in the ffmpeg "
                                              "Kavre uses",
                                              encoder_of(fit, reason)));
    return conversion_failure(part, fit, technical, "ffmpeg stopped converting it");
}

// A conversion may come out a little shorter than its source (a last picture that couldn't be
// decoded, the sound's last frame), no more.
constexpr double kMadeShare = 0.99;
constexpr double kMadeSlackSecs = 0.5;

TalliedStream* stream_at(PartTally& tally, std::size_t index)
{
    for (auto& stream : tally.streams)
        if (stream.index == index)
            return &stream;
    return nullptr;
}

// The part as its fitted copy carries it: the kept streams, and each converted stream's tally
// what the conversion made. A conversion that falls short of its source is an error.
Status apply_fit(CarriedPart& part, const PartFit& fit, const RecordingFormats& formats,
                 const MadeCounts& made)
{
    for (const bool kind : {true, false}) {
        const std::optional<std::size_t>& to = kind ? fit.pictures_to : fit.sound_to;
        const std::optional<MadeTrack>& track = kind ? made.pictures : made.sound;
        if (!to || !track)
            continue;
        if (falls_short(track->made_secs, track->source_secs, kMadeShare, kMadeSlackSecs))
            return conversion_failure(
                part, fit,
                fmt::format("the conversion made {:.1f} s of its {:.1f} s of {}", track->made_secs,
                            track->source_secs, kind ? "pictures" : "sound"),
                fmt::format("ffmpeg converted only {:.1f} s of its {:.1f} s of {}",
                            track->made_secs, track->source_secs, kind ? "pictures" : "sound"));
        TalliedStream* stream = stream_at(part.tally, *to);
        if (stream == nullptr)
            continue;
        stream->packets = track->frames;
        if (kind) {
            stream->codec = *formats.pictures;
            stream->before_key = 0;
        } else {
            stream->codec = formats.sound->codec;
            if (formats.sound->sample_rate != 0)
                stream->sample_rate = formats.sound->sample_rate;
            if (formats.sound->channels != 0)
                stream->channels = formats.sound->channels;
            // The refused frames were never in the copy the conversion read.
            part.refused_sound = 0;
        }
    }
    part.streams = fit.streams;
    part.converted = fit.converted;
    return {};
}

} // namespace

Task<Fitted> fit_copies(fs::path ffmpeg, std::vector<fs::path> cleans,
                        std::vector<CarriedPart> parts, std::shared_ptr<ProgressHub> hub,
                        std::shared_ptr<std::vector<fs::path>> made)
{
    const RecordingFormats formats = recording_formats(parts);
    const auto fits = plan_fits(parts, formats);
    Fitted fitted{Status{}, cleans, std::move(parts)};
    constexpr double kLeastSecs = 0.001;
    double total = 0;
    for (std::size_t i = 0; i < fits.size(); ++i)
        if (fits[i])
            total += std::max(fitted.parts[i].tally.length_secs.value_or(0), kLeastSecs);
    double done = 0;
    for (std::size_t i = 0; i < fits.size() && i < cleans.size(); ++i) {
        if (!fits[i])
            continue;
        const PartFit& fit = *fits[i];
        CarriedPart& part = fitted.parts[i];
        if (!fit.left_out.empty()) {
            std::string list = fit.left_out.front();
            for (std::size_t k = 1; k < fit.left_out.size(); ++k)
                list += ", " + fit.left_out[k];
            log_warn("left out of the video: {} of \"{}\": the parts don't all hold the same "
                     "streams, so the first picture and sound stream of each are joined",
                     list, display_path(part.path));
        }
        fitted.made_over = true;
        if (fit.converted) {
            log_info("converting \"{}\" to the recording's format: {}", display_path(part.path),
                     *fit.converted);
        }
        const double secs = std::max(part.tally.length_secs.value_or(0), kLeastSecs);
        const fs::path output = path_with_suffix(cleans[i], ".fit.mp4");
        made->push_back(output);
        auto report = [hub, done, secs, total](double p) {
            hub->report(kCleanShare +
                        (1 - kCleanShare) * kConvertShare * (done + p * secs) / total);
        };
        auto args = finishing_convert_args(cleans[i], fs::path(kFd3Output), fit.args);
        auto running = run_finishing_ffmpeg(ffmpeg, output, std::move(args), secs, report,
                                            [hub](bool starved) { hub->child_looked(starved); });
        Status ran = co_await std::move(running);
        if (!ran) {
            log_warn("the copy of \"{}\" couldn't be made over: {}", display_path(part.path),
                     ran.error().full_text());
            if (fit.converted)
                fitted.status = failed_run(part, fit, std::move(ran).error());
            else
                fitted.status = std::move(ran);
            co_return fitted;
        }
        done += secs;
        MadeCounts counts;
        if (fit.pictures_to || fit.sound_to) {
            auto count = [source = cleans[i], output, pictures = fit.pictures_to.has_value(),
                          sound = fit.sound_to.has_value()] {
                return made_counts(source, output, pictures, sound);
            };
            auto counted = co_await blocking(std::move(count));
            if (!counted) {
                fitted.status = conversion_failure(part, fit, counted.error().full_text(),
                                                   "what ffmpeg made of it can't be read");
                co_return fitted;
            }
            counts = *counted;
        }
        if (Status applied = apply_fit(part, fit, formats, counts); !applied) {
            fitted.status = std::move(applied);
            co_return fitted;
        }
        fitted.files[i] = output;
    }
    co_return fitted;
}

namespace {

// One track of a copy as a join takes it: its kind ('v', 's' or 'o'), codec, and for sound its
// rate. (The channels are the part's count's to hold: an MP4's sound entry says 2 for any AAC.)
struct JoinedTrack {
    char kind = 'o';
    std::string codec;
    std::uint32_t sample_rate = 0;
};

// The tracks of a copy in order; none when its index can't be read.
std::vector<JoinedTrack> joined_tracks(const fs::path& file)
{
    std::vector<JoinedTrack> tracks;
    const auto index = index_of(file);
    if (!index)
        return tracks;
    for (const auto& track : index->tracks)
        tracks.push_back(JoinedTrack{track.pictures() ? 'v'
                                     : track.sound()  ? 's'
                                                      : 'o',
                                     track.codec, track.sample_rate});
    return tracks;
}

std::string track_text(const JoinedTrack& track)
{
    if (track.kind == 's')
        return sound_text(SoundFormat{track.codec, track.sample_rate, 0}) + " sound";
    return (track.codec.empty() ? std::string("unknown") : track.codec) +
           (track.kind == 'v' ? " pictures" : " data");
}

bool same_track(const JoinedTrack& a, const JoinedTrack& b)
{
    return a.kind == b.kind && a.codec == b.codec && same_field(a.sample_rate, b.sample_rate);
}

// The tracks of the copy a list joins: every one, or the first of a kind.
std::vector<JoinedTrack> joined(std::vector<JoinedTrack> tracks, JoinedTracks which)
{
    if (which == JoinedTracks::All)
        return tracks;
    const char kind = which == JoinedTracks::Pictures ? 'v' : 's';
    for (auto& track : tracks)
        if (track.kind == kind)
            return {std::move(track)};
    return {};
}

} // namespace

std::vector<std::optional<double>> joined_lengths(const std::vector<fs::path>& files)
{
    std::vector<std::optional<double>> lengths;
    for (const auto& file : files) {
        const auto index = index_of(file);
        std::optional<double> length;
        if (index && index->length_secs && !index->tracks.empty()) {
            double first = *index->length_secs;
            for (const auto& track : index->tracks)
                first = std::min(first, track.start_secs);
            length = *index->length_secs - first;
        }
        lengths.push_back(length);
    }
    return lengths;
}

std::vector<std::optional<double>> clock_lengths(const std::vector<CarriedPart>& parts,
                                                 const std::vector<fs::path>& files,
                                                 std::vector<std::optional<double>> lengths)
{
    // Each track's start and end in its copy, from the copy's first time on, as a join reads it.
    struct Span {
        double start = 0;
        double end = 0;
    };
    const auto spans_of = [](const fs::path& file) {
        std::vector<Span> spans;
        const auto index = index_of(file);
        if (!index || index->tracks.empty())
            return spans;
        double first = std::numeric_limits<double>::max();
        for (const auto& track : index->tracks)
            first = std::min(first, track.start_secs);
        for (const auto& track : index->tracks) {
            if (!track.length_secs)
                return std::vector<Span>{};
            spans.push_back(
                Span{track.start_secs - first, track.start_secs - first + *track.length_secs});
        }
        return spans;
    };
    // A track may end this much past where the next copy's begins: the rounding of the copies'
    // time scales, far less than a picture or a sound frame.
    constexpr double kOverlapSecs = 0.002;
    std::vector<Span> spans = files.empty() ? std::vector<Span>{} : spans_of(files.front());
    for (std::size_t i = 0; i + 1 < parts.size() && i + 1 < files.size() && i < lengths.size();
         ++i) {
        std::vector<Span> next_spans = spans_of(files[i + 1]);
        const std::vector<Span> these = std::exchange(spans, next_spans);
        // A converted copy's tracks start where its encoders put them, not where the part's
        // clock had them: it lies as long as it holds.
        if (parts[i].converted || parts[i + 1].converted)
            continue;
        const PartTally& part = parts[i].tally;
        const PartTally& next = parts[i + 1].tally;
        if (!part.start_secs || !part.length_secs || !next.start_secs)
            continue;
        const double end = *part.start_secs + *part.length_secs;
        const double laid = *next.start_secs - *part.start_secs;
        if (laid <= 0 || std::abs(*next.start_secs - end) > kOneClockSlackSecs)
            continue;
        // Parts whose clocks only seem one (each encoded on its own from a time that follows on)
        // would lay a track over the next copy's: each track must end where the next copy's
        // begins, or before.
        if (these.empty() || these.size() != next_spans.size())
            continue;
        bool fits = true;
        for (std::size_t t = 0; t < these.size(); ++t)
            fits = fits && these[t].end <= laid + next_spans[t].start + kOverlapSecs;
        if (fits)
            lengths[i] = laid;
    }
    return lengths;
}

Status tracks_line_up(const std::vector<fs::path>& files, JoinedTracks which)
{
    if (files.empty())
        return {};
    const auto first = joined(joined_tracks(files.front()), which);
    for (const auto& file : files) {
        const auto tracks = joined(joined_tracks(file), which);
        const bool same_kinds =
            tracks.size() == first.size() &&
            std::equal(tracks.begin(), tracks.end(), first.begin(),
                       [](const JoinedTrack& a, const JoinedTrack& b) { return a.kind == b.kind; });
        if (!same_kinds)
            return box_formatted_error(fmt::format(
                "ffmpeg couldn't join the parts: the copy of \"{}\" holds its tracks in another "
                "order than the first part's",
                display_path(file)));
        for (std::size_t i = 0; i < tracks.size(); ++i)
            if (!same_track(tracks[i], first[i]))
                return box_formatted_error(fmt::format(
                    "ffmpeg couldn't join the parts: the copy of \"{}\" holds {} where the first "
                    "part's holds {}",
                    display_path(file), track_text(tracks[i]), track_text(first[i])));
    }
    return {};
}

} // namespace kavre::finishing
