/*
 * Checks a joined video's probed facts in a fixed order and returns at the first that fails: a
 * readable length, pictures present, no cut end, enough length, then the pictures themselves. That
 * last step splits on whether the parts were counted: with a count, the number and format of
 * pictures are compared; without one, the point where the pictures end is held against the
 * recorded length. The plain_ functions pick a fixed sentence for the user, mostly by the error's
 * system code, with a general sentence when no case matches. Nothing here touches the disk or
 * keeps state between calls.
 */
#include "library/finishing_checks.hpp"

#include "library/finishing.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>

namespace kavre {

namespace {

// An error without a system code gives false, so callers fall through to their general sentence.
// EROFS, a read-only file system, counts as a refusal too.
bool forbids_writing(const AppError& error)
{
    const auto code = error.os_code();
    return code && (*code == EACCES || *code == EPERM || *code == EROFS);
}

FinishFailure make_failure(std::string why, std::string plain)
{
    return FinishFailure{std::move(why), std::move(plain)};
}

} // namespace

// The smaller limit decides, so both allowances must be used up. With share 0.97 and slack 10, a
// reference of 100 s gives min(97, 90), so 90 s passes and 89 s falls short; 3600 s gives
// min(3492, 3590), so the limit is 3492 s. For a reference of 10 s or less the limit is zero or
// below, and no length from 0 up falls short.
bool falls_short(double length, double reference, double share, double slack)
{
    return reference > 0 && length < std::min(reference * share, reference - slack);
}

namespace {

std::string format_text(const PictureFormat& format)
{
    return fmt::format("{} {}x{}", format.codec, format.width, format.height);
}

// Whether the video's pictures may be the parts': the same codec, and the same size where both
// tell one.
bool same_pictures(const PictureFormat& video, const PictureFormat& parts)
{
    // A zero width or height on either side counts as an unknown size, and the codec alone then
    // decides.
    const bool sized =
        video.width != 0 && video.height != 0 && parts.width != 0 && parts.height != 0;
    return video.codec == parts.codec &&
           (!sized || (video.width == parts.width && video.height == parts.height));
}

} // namespace

std::optional<FinishFailure> judge_finished_video(const VideoCheck& check, double recorded_secs,
                                                  const std::optional<PartsPictures>& parts)
{
    if (!check.length_secs)
        return make_failure("couldn't read the length of the joined video",
                            "The joined video came out empty or unreadable.");
    const double length = *check.length_secs;
    // False when the parts weren't counted and also when they were but gave no picture format; a
    // video without pictures is then no failure in itself.
    const bool parts_pictured = parts && parts->format;
    if (!check.has_video && parts_pictured)
        return make_failure("the joined video has no video stream",
                            "The joined video came out without its pictures.");
    if (check.cut_short)
        return make_failure("the joined video stops short of its end",
                            "The joined video was cut off before its end.");
    const std::string recorded = finish_length_text(recorded_secs);
    // Tested before the return for sound alone, so a video without pictures must reach the
    // recorded length as well.
    if (falls_short(length, recorded_secs, kRecordedShare, kRecordedSlackSecs))
        return make_failure(
            fmt::format("the joined video is shorter than what was recorded ({} of {})",
                        finish_length_text(length), recorded),
            fmt::format("The joined video is only {} long of the {} recorded.",
                        finish_length_text(length), recorded));
    if (!check.has_video)
        return std::nullopt; // sound alone, as the parts hold
    if (parts) {
        if (!check.picture_count)
            return make_failure("couldn't count the joined video's pictures",
                                "The pictures of the joined video can't be read.");
        // Counts get no slack, unlike lengths: 8999 pictures of 9000 fail. More pictures than the
        // parts hold pass.
        if (*check.picture_count < parts->pictures)
            return make_failure(
                fmt::format("the joined video holds {} of the {} pictures of its parts",
                            *check.picture_count, parts->pictures),
                fmt::format("The joined video came out with only {} of the {} pictures recorded.",
                            *check.picture_count, parts->pictures));
        if (parts_pictured && check.picture_format &&
            !same_pictures(*check.picture_format, *parts->format))
            return make_failure(
                fmt::format("the joined video's pictures are {} where the parts' are {}",
                            format_text(*check.picture_format), format_text(*parts->format)),
                "The joined video's pictures aren't the ones recorded.");
        return std::nullopt;
    }
    // The length tested above may be carried by the sound. With 600 s recorded the limit is 582 s,
    // so a 600 s video whose pictures end at 300 s passes there and fails here.
    if (!check.video_end_secs)
        return make_failure("couldn't read the length of the joined video's pictures",
                            "The pictures of the joined video can't be read.");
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
    // Looked at before the system code, because a program that can't be started may also report
    // EACCES, which would otherwise be told as a folder that can't be written.
    const ErrorLink* context = error.find(ErrorKind::Context);
    if (context != nullptr && context->text.starts_with("starting "))
        return "Kavre couldn't start the program that joins the parts. Check the recording tools "
               "in Settings.";
    if (error.os_code() == ETIMEDOUT)
        return "Joining the parts stopped making progress.";
    if (forbids_writing(error))
        return "Kavre isn't allowed to write in the recording's folder.";
    return "The recorded parts couldn't be joined into one video.";
}

std::string plain_rename_failure(const AppError& error)
{
    // A rename gives ENOENT when its source isn't there, which is read here as no output having
    // been made.
    if (error.os_code() == ENOENT)
        return "The joining step ended without making the video.";
    if (forbids_writing(error))
        return "Kavre isn't allowed to write in the recording's folder.";
    return "Kavre couldn't put the joined video in place.";
}

std::string plain_count_failure()
{
    return "Kavre couldn't read the recorded parts to check the joined video against them.";
}

std::string plain_flush_failure(const AppError& error)
{
    // EDQUOT is a used-up quota: the volume may still have free space, but the user is told the
    // same.
    if (error.os_code() == ENOSPC || error.os_code() == EDQUOT)
        return "The disk filled up while the joined video was being saved.";
    return "Kavre couldn't save the joined video to the disk.";
}

} // namespace kavre
