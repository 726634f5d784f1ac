/*
 * Compares a finished MP4 with the recorded parts it was made from, and words what went wrong. One
 * side comes from the video's own index, the other from adding up the parts' tallies; the judge
 * takes both and returns the first failure it meets, or nothing. In the video's side a length or
 * count that couldn't be told stays unset instead of 0, so the judge can tell "unknown" from
 * "none". The remaining functions turn errors of the steps around the check into sentences for the
 * user. Nothing here keeps state between calls.
 */
#include "finishing/finishing_checks.hpp"

#include "finishing/finishing_shared.hpp"
#include "os/spawn.hpp"
#include "tools/mp4_boxes.hpp"
#include "tools/mp4_index.hpp"

#include <fcntl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <limits>

namespace kavre {

namespace {

// Missing permission, a refused operation and a read-only file system all read the same to the
// user: the folder can't be written.
bool forbids_writing(const AppError& error)
{
    const auto code = error.os_code();
    return code && (*code == EACCES || *code == EPERM || *code == EROFS);
}

FinishFailure make_failure(std::string why, std::string plain,
                           FinishFailure::Kind kind = FinishFailure::Partial)
{
    return FinishFailure{std::move(why), std::move(plain), kind};
}

} // namespace

bool falls_short(double length, double reference, double share, double slack)
{
    // The smaller limit wins, so the looser of the two rules applies. With a share of 0.97 and a
    // slack of 10, 100 s allows down to 90 s (not 97), and 1000 s down to 970 s (not 990). A
    // reference under 10 s gives a limit below zero, which no real length falls short of.
    return reference > 0 && length < std::min(reference * share, reference - slack);
}

namespace {

std::string format_text(const PictureFormat& format)
{
    return fmt::format("{} {}x{}", format.codec, format.width, format.height);
}

// Whether the video's pictures may be the parts': the same codec where both name one, and the
// same size where both tell one.
bool same_pictures(const PictureFormat& video, const PictureFormat& parts)
{
    const bool sized =
        video.width != 0 && video.height != 0 && parts.width != 0 && parts.height != 0;
    // A codec or size that one side doesn't tell can't make the two differ; only values known on
    // both sides are compared.
    const bool named = !video.codec.empty() && !parts.codec.empty();
    return (!named || video.codec == parts.codec) &&
           (!sized || (video.width == parts.width && video.height == parts.height));
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b)
{
    // Stops at the largest value, because a sum that wrapped round would be a small count that a
    // video with lost frames could still reach.
    return a > std::numeric_limits<std::uint64_t>::max() - b
               ? std::numeric_limits<std::uint64_t>::max()
               : a + b;
}

} // namespace

bool CarriedPart::carries(const TalliedStream& stream) const
{
    // Other kinds of stream don't count, even when `streams` lists their index. A list that is
    // there but empty carries nothing, while no list at all carries all pictures and sound.
    if (!stream.pictures() && !stream.sound())
        return false;
    if (!streams)
        return true;
    return std::find(streams->begin(), streams->end(), stream.index) != streams->end();
}

bool CarriedPart::carries_pictures() const
{
    return std::any_of(tally.streams.begin(), tally.streams.end(), [this](const TalliedStream& s) {
        // A stream the part declares but that got no packet doesn't count as pictures.
        return s.pictures() && s.packets > 0 && carries(s);
    });
}

bool CarriedPart::carries_sound() const
{
    return std::any_of(tally.streams.begin(), tally.streams.end(), [this](const TalliedStream& s) {
        return s.sound() && s.packets > 0 && carries(s);
    });
}

PartsHold parts_hold(const std::vector<CarriedPart>& parts)
{
    PartsHold hold;
    std::uint64_t refused = 0;
    for (const auto& part : parts) {
        // Refused frames are gathered over all parts and taken off once at the end, since a tally
        // counts what was read, before the conversion dropped any.
        refused = saturating_add(refused, part.refused_sound);
        for (const auto& stream : part.tally.streams) {
            if (!part.carries(stream))
                continue;
            if (stream.sound()) {
                hold.sound = saturating_add(hold.sound, stream.packets);
                continue;
            }
            hold.pictures = saturating_add(hold.pictures, stream.kept());
            // One stream with packets whose pictures before the first keyframe are unknown turns
            // the whole sum into an upper bound. A stream without packets adds nothing, so it
            // leaves the flag alone.
            if (stream.packets > 0 && !stream.before_key)
                hold.heads_read = false;
            // Set once, by the first carried picture stream with packets and a description, so an
            // empty stream can't decide what the video is compared with.
            if (!hold.format && stream.packets > 0 && stream.described())
                hold.format = PictureFormat{stream.codec, stream.width, stream.height};
        }
    }
    // For example, 5000 frames with 3 refused ask for 4997. The counts are unsigned, so more
    // refusals than frames must end at 0; a plain subtraction would wrap to a number no video
    // reaches.
    hold.sound = hold.sound > refused ? hold.sound - refused : 0;
    return hold;
}

VideoCheck check_video_file(const std::filesystem::path& video)
{
    VideoCheck check;
    // Never through a link, and a FIFO is never waited on.
    os::UniqueFd file{::open(video.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK)};
    // The empty check returned here and below has no length, which the judge reports as
    // Unreadable.
    if (!file.valid())
        return check;
    auto index = read_mp4_index(file.get());
    if (!index)
        return check;
    check.length_secs = index->length_secs;
    // In a fragmented MP4 the samples are listed in the fragments, not in the main index, so track
    // counts from there would be too low. They are left unset.
    bool counted = !index->fragmented;
    std::uint64_t pictures = 0;
    std::uint64_t sound = 0;
    for (const auto& track : index->tracks) {
        if (track.sound()) {
            sound = saturating_add(sound, track.samples);
            continue;
        }
        if (!track.pictures())
            continue;
        // Only the first picture track gives the format, while the count below adds up all picture
        // tracks.
        if (!check.has_video)
            check.picture_format = PictureFormat{track.codec, track.width, track.height};
        check.has_video = true;
        pictures = saturating_add(pictures, track.samples);
        if (track.length_secs) {
            // A track that starts at 2 s and runs 58 s ends at 60 s. The latest end among the
            // picture tracks is kept.
            const double end = track.start_secs + *track.length_secs;
            check.video_end_secs = std::max(check.video_end_secs.value_or(end), end);
        }
    }
    if (counted && check.has_video)
        check.picture_count = pictures;
    // Unlike the picture count, this is set to 0 when there is no sound track, so lost sound is
    // reported as missing frames and not as unreadable.
    if (counted)
        check.sound_count = sound;
    // An index in front tells the whole length even when the file stops short of its end.
    check.cut_short = !mp4_boxes_fill_file(video);
    return check;
}

namespace {

// The video's sound frames against the parts': none when it holds every one.
std::optional<FinishFailure> sound_failure(const VideoCheck& check, const PartsHold& parts)
{
    if (parts.sound == 0)
        return std::nullopt;
    if (!check.sound_count)
        return make_failure("couldn't count the joined video's sound frames",
                            "The sound of the joined video can't be read.");
    // More frames than the parts hold is accepted; only a loss fails.
    if (*check.sound_count >= parts.sound)
        return std::nullopt;
    return make_failure(
        fmt::format("the joined video holds {} of the {} sound frames of its parts",
                    *check.sound_count, parts.sound),
        fmt::format("The joined video came out with only {} of the {} sound frames recorded.",
                    *check.sound_count, parts.sound));
}

} // namespace

std::optional<FinishFailure> judge_finished_video(const VideoCheck& check, double recorded_secs,
                                                  const std::optional<PartsHold>& parts)
{
    // The later checks need a length, so this comes first. It is also the only failure marked
    // Unreadable; the others stay Partial.
    if (!check.length_secs)
        return make_failure("couldn't read the length of the joined video",
                            "The joined video came out empty or unreadable.",
                            FinishFailure::Unreadable);
    const double length = *check.length_secs;
    const bool parts_pictured = parts && parts->format;
    // Missing pictures fail here only when the parts are known to hold some. With no parts to
    // compare, a video of sound alone goes on to the length checks.
    if (!check.has_video && parts_pictured)
        return make_failure("the joined video has no video stream",
                            "The joined video came out without its pictures.");
    if (check.cut_short)
        return make_failure("the joined video stops short of its end",
                            "The joined video was cut off before its end.");
    const std::string recorded = finish_length_text(recorded_secs);
    if (falls_short(length, recorded_secs, kRecordedShare, kRecordedSlackSecs))
        return make_failure(
            fmt::format("the joined video is shorter than what was recorded ({} of {})",
                        finish_length_text(length), recorded),
            fmt::format("The joined video is only {} long of the {} recorded.",
                        finish_length_text(length), recorded));
    if (!check.has_video)
        return parts ? sound_failure(check, *parts) : std::nullopt; // sound alone, as recorded
    if (parts) {
        if (!check.picture_count)
            return make_failure("couldn't count the joined video's pictures",
                                "The pictures of the joined video can't be read.");
        if (*check.picture_count < parts->pictures)
            return make_failure(
                fmt::format("the joined video holds {} of the {} pictures of its parts",
                            *check.picture_count, parts->pictures),
                fmt::format("The joined video came out with only {} of the {} pictures recorded.",
                            *check.picture_count, parts->pictures));
        // An equal count and length could still belong to another video, so codec and size are
        // compared too.
        if (parts_pictured && check.picture_format &&
            !same_pictures(*check.picture_format, *parts->format))
            return make_failure(
                fmt::format("the joined video's pictures are {} where the parts' are {}",
                            format_text(*check.picture_format), format_text(*parts->format)),
                "The joined video's pictures aren't the ones recorded.");
        return sound_failure(check, *parts);
    }
    if (!check.video_end_secs)
        return make_failure("couldn't read the length of the joined video's pictures",
                            "The pictures of the joined video can't be read.");
    // The movie's length can come from its sound alone, so the pictures' end is held to the
    // recording separately. With 3600 s recorded the limit is 3492 s, and pictures that end at
    // 1800 s fail even if the sound runs to 3600 s.
    const double pictures = *check.video_end_secs;
    if (falls_short(pictures, recorded_secs, kRecordedShare, kRecordedSlackSecs))
        return make_failure(
            fmt::format("the joined video's pictures are shorter than what was recorded ({} of {})",
                        finish_length_text(pictures), recorded),
            fmt::format("The joined video has pictures for only {} of the {} recorded.",
                        finish_length_text(pictures), recorded));
    return std::nullopt;
}

std::string plain_join_failure(const AppError& error)
{
    if (const ErrorLink* sentence = error.find(ErrorKind::Sentence))
        return sentence->text;
    // This comes before the error codes, because a program that couldn't be started may carry
    // EACCES, which would otherwise be blamed on the recording's folder.
    const ErrorLink* context = error.find(ErrorKind::Context);
    if (context != nullptr && context->text.starts_with("starting "))
        return "Kavre couldn't start the program that joins the parts. Check the recording tools "
               "in Settings.";
    if (error.os_code() == ETIMEDOUT)
        return std::string(kTimedOutPlain);
    if (forbids_writing(error))
        return "Kavre isn't allowed to write in the recording's folder.";
    return "The recorded parts couldn't be joined into one video.";
}

std::string plain_rename_failure(const AppError& error)
{
    // A rename gives ENOENT when its source isn't there, which is read as ffmpeg having left no
    // file.
    if (error.os_code() == ENOENT)
        return "The joining step ended without making the video.";
    if (forbids_writing(error))
        return "Kavre isn't allowed to write in the recording's folder.";
    return "Kavre couldn't put the joined video in place.";
}

std::string plain_count_failure(const AppError& error)
{
    if (error.os_code() == ETIMEDOUT)
        return std::string(kTimedOutPlain);
    // Looks through all the links, so a start failure is found however deeply later steps wrapped
    // it.
    for (const ErrorLink& link : error.links())
        if (link.kind == ErrorKind::Context && link.text.starts_with("starting "))
            return "Kavre couldn't start the program that checks the recorded parts. Check the "
                   "recording tools in Settings.";
    return "Kavre couldn't read the recorded parts to check the joined video against them.";
}

std::string plain_flush_failure(const AppError& error)
{
    // A used-up quota is told as a full disk. Some file systems assign space only when data is
    // written out, so either error may first appear at the flush.
    if (error.os_code() == ENOSPC || error.os_code() == EDQUOT)
        return "The disk filled up while the joined video was being saved.";
    return "Kavre couldn't save the joined video to the disk.";
}

} // namespace kavre
