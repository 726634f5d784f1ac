/*
 * Turns a recording's stored record, plus the few values that exist only while the program runs,
 * into the flat view the page is sent, and writes that view as JSON. Building copies the plain
 * fields, sums lengths, gaps, ads and lacks over the parts, then looks beside the information file
 * for the video, the parts folder, the chat and the thumbnail. All paths derive from one base, the
 * information file's path without its suffix. The overloads end in the one that takes an existence
 * test, so a caller with a folder listing can avoid disk lookups. Writing is a separate pass over
 * the finished view and needs neither the record nor its lock.
 */
#include "recorder/recording_view.hpp"

#include "app/json_writer.hpp"
#include "finishing/finishing_parts_folder.hpp"
#include "library/names.hpp"
#include "recorder/archive_fill_view.hpp"
#include "recorder/manager.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <system_error>

namespace kavre {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kInfoSuffix = ".json";

// Stops at UINT64_MAX where a plain sum would wrap round, so huge counts never show as a small
// total.
std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b)
{
    std::uint64_t sum = 0;
    return __builtin_add_overflow(a, b, &sum) ? UINT64_MAX : sum;
}

// The base path: the information file's path without its final ".json".
fs::path base_of(const fs::path& info_path)
{
    const std::string& text = info_path.native();
    // The length is tested first because the subtraction is unsigned and would wrap for a path
    // shorter than the suffix. "a/b.json" gives "a/b", while "a/b.txt" comes back whole.
    if (text.size() >= kInfoSuffix.size() &&
        std::string_view(text).substr(text.size() - kInfoSuffix.size()) == kInfoSuffix)
        return fs::path(text.substr(0, text.size() - kInfoSuffix.size()));
    return info_path;
}

std::optional<std::string> existing(const fs::path& path, const FileExists& exists)
{
    if (exists(path))
        return path.string();
    return std::nullopt;
}

// (a - b) in whole milliseconds, as seconds; nullopt when the difference overflows.
std::optional<double> millis_between(UtcTime a, UtcTime b)
{
    std::int64_t ns = 0;
    // Overflow of a signed subtraction is undefined in C++, so two times very far apart are caught
    // here and give no value.
    if (__builtin_sub_overflow(a.time_since_epoch().count(), b.time_since_epoch().count(), &ns))
        return std::nullopt;
    // The integer division drops what is below a millisecond before the change to seconds:
    // 1,234,567,890 ns becomes 1234 ms, then 1.234.
    return static_cast<double>(ns / 1'000'000) / 1000.0;
}

// How long after the stream's start the recording's video begins. There is none without a known
// stream start, or for the three triggers tested below.
std::optional<double> start_delay(const RecordingInfo& info)
{
    if (!info.stream_started_at)
        return std::nullopt;
    if (info.trigger == "cut" || info.trigger == "clip" || info.trigger == "kept")
        return std::nullopt;
    // The first video's own stream time is preferred, and the moment the recording was started
    // stands in when that is missing.
    auto delay =
        millis_between(info.first_pdt.value_or(info.record_started_at), *info.stream_started_at);
    if (!delay)
        return std::nullopt;
    // A start stamped before the stream's own, say by 2 s, shows as 0 and not as a negative delay.
    return std::max(*delay, 0.0);
}

// Adds `secs` to what `sum` holds, starting it at 0.
void add_lacking(std::optional<double>& sum, double secs)
{
    // A length that is negative or not finite adds 0 but still sets the sum, so a part that is
    // concerned shows as 0 seconds and never as "no such part".
    sum = sum.value_or(0.0) + (std::isfinite(secs) && secs > 0 ? secs : 0.0);
}

// A part's length in the video: nothing for a length that isn't a positive number.
double length_of(const Part& p)
{
    // One NaN here would spread through the running position in note_lacking and spoil the place
    // of every later part.
    return std::isfinite(p.video_secs) && p.video_secs > 0 ? p.video_secs : 0.0;
}

// Adds a part's span in the video, `from` to `to`, to the places of its kind of lack: a part
// right after one of the same kind (`joins`) lengthens that one's place.
void add_place(std::optional<LackPlaces>& where, double from, double to, bool joins)
{
    // With parts of 10 s and 20 s that both lack their sound, the first call opens a place from 0
    // to 10 and the second, joining, moves its end to 30. The count stays 1.
    if (!where)
        where = LackPlaces{};
    if (joins && where->count > 0) {
        // Only the first place's seconds are kept, so lengthening a second or later place changes
        // nothing.
        if (where->count == 1)
            where->first_to_secs = to;
        return;
    }
    if (++where->count == 1) {
        where->first_from_secs = from;
        where->first_to_secs = to;
    }
}

// What the video lacks, part by part, and where: a part left out lacks everything (one that
// couldn't be read, or one where something else stood at its name), a part without its sound
// lacks its sound, and the other parts lack the sound frames the copy refused. The place of a part
// in the video is the length of the parts before it that the video holds.
void note_lacking(const std::vector<Part>& parts, RecordingView& v)
{
    enum class Lack { None, LeftOut, Taken, SoundLeftOut, SoundRefused };
    double at = 0;
    Lack left_out_before = Lack::None; // how the part before was left out
    Lack held_before = Lack::None;     // what the last part the video holds lacks
    for (const Part& p : parts) {
        const double length = length_of(p);
        if (p.left_out) {
            // The two kinds of left-out part have separate sums and places. Neighbours of
            // different kinds therefore don't join, though both lie at the same second of the
            // video.
            const bool taken = finishing::left_out_for_what_stood_there(*p.left_out);
            const Lack lack = taken ? Lack::Taken : Lack::LeftOut;
            add_lacking(taken ? v.left_out_taken_secs : v.left_out_secs, p.video_secs);
            add_place(taken ? v.left_out_taken_where : v.left_out_where, at, at,
                      left_out_before == lack);
            left_out_before = lack;
            // Skips the lines that move `at` and `held_before`, because this part takes up no time
            // in the video. Soundless parts of 10 s and 20 s with a left-out part between them
            // thus still touch: they make one soundless place from 0 to 30, and the left-out place
            // is at 10.
            continue;
        }
        left_out_before = Lack::None;
        Lack lack = Lack::None;
        // Tested before the refused frames, so a part that has both goes into one sum only. A
        // refusal record with 0 frames counts as no lack at all.
        if (p.sound_left_out) {
            lack = Lack::SoundLeftOut;
            add_lacking(v.sound_left_out_secs, p.video_secs);
            add_place(v.sound_left_out_where, at, at + length, held_before == lack);
        } else if (p.sound_refused && p.sound_refused->frames > 0) {
            lack = Lack::SoundRefused;
            add_lacking(v.sound_refused_secs, p.sound_refused->secs);
            add_place(v.sound_refused_where, at, at + length, false);
            v.sound_refused_frames =
                add_saturating(v.sound_refused_frames.value_or(0), p.sound_refused->frames);
        }
        held_before = lack;
        // Moved on only after the part's places are noted, since they are measured from the part's
        // start.
        at += length;
    }
}

// Whether what stands at `path` is known to be something other than a folder of the program's
// own user: a link, a file, another user's folder. Nothing there, or nothing to be learned, is
// not. Blocks (one lstat).
bool other_than_own_folder(const fs::path& path)
{
    struct stat st {};
    // lstat reports on a link itself; stat would follow it and describe the folder it leads to.
    return ::lstat(path.c_str(), &st) == 0 && (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid());
}

} // namespace

RecordingView build_recording_view(const RecordingInfo& info, const fs::path& info_path,
                                   bool active, const RecordingLiveFields& live)
{
    // The form of fs::exists that takes an error code returns false on a failed lookup instead of
    // throwing, so an unreadable folder reads as "not there" and the view is still built.
    return build_recording_view(info, info_path, active, live, [](const fs::path& path) {
        std::error_code ec;
        return fs::exists(path, ec);
    });
}

RecordingView build_recording_view(const RecordingInfo& info, const fs::path& info_path,
                                   bool active, const RecordingLiveFields& live,
                                   const FileExists& exists)
{
    RecordingView v;
    v.id = info.id;
    v.status = info.status;
    v.active = active;
    v.platform = info.platform;
    v.channel = info.channel;
    v.channel_display = info.channel_display;
    v.title = info.title;
    v.category = info.category;
    v.quality = info.quality;
    v.quality_actual = info.quality_actual;
    v.record_started_at = info.record_started_at;

    // Kept apart from the shown length: the stream span further down is worked out from the parts'
    // sum even when a measured duration exists.
    const double parts_secs = total_video_secs(info.parts);
    v.video_secs = info.duration_secs.value_or(parts_secs);
    std::uint64_t parts_bytes = 0;
    for (const Part& p : info.parts)
        parts_bytes = add_saturating(parts_bytes, p.bytes);
    v.bytes = info.size_bytes.value_or(parts_bytes);
    v.parts = info.parts.size();
    for (const Gap& g : info.gaps) {
        const double secs = g.stream_secs.value_or(g.wall_secs);
        // Gaps of 0.4, 0.5 and 3 seconds count as two, with 3.5 seconds in all.
        if (secs < kNoticeableGapSecs)
            continue;
        ++v.gaps;
        v.gap_secs += secs;
    }
    v.ads_skipped = info.ad_breaks.size();
    for (const AdBreak& a : info.ad_breaks)
        v.ads_secs += a.announced_secs.value_or(a.secs);
    v.start_delay_secs = start_delay(info);
    note_lacking(info.parts, v);
    v.tags = info.tags;
    v.error = info.error;
    v.note = live.note;
    v.convert_progress = live.convert_progress;
    v.convert_wait = live.convert_wait;

    const fs::path base = base_of(info_path);
    // Suffixes are appended to the text of the base. Replacing an extension would cut a name such
    // as "show 1.5" at its last dot.
    const fs::path parts(base.native() + ".parts");
    v.parts_path = existing(parts, exists);
    // Goes by the plain existence test, before the check below can clear parts_path. For a failed
    // recording, anything found at the parts name, its own folder or not, therefore holds the
    // video back.
    if (info.status != RecordingStatus::Failed || !v.parts_path)
        v.video_path = existing(fs::path(base.native() + ".mp4"), exists);
    // The page shows the parts folder and says the recording is kept there: never of a folder
    // that isn't the recording's own.
    if (v.parts_path && other_than_own_folder(parts)) {
        v.parts_path.reset();
        v.parts_taken = true;
    }
    v.failure = info.failure;
    v.failed_at = info.failed_at;
    v.sidecar_path = info_path.string();
    if (info.files.thumbnail) {
        fs::path folder = base.parent_path();
        // An information file given as a bare "x.json" has no parent path, so the thumbnail is
        // looked for as "./" and its name.
        if (folder.empty())
            folder = ".";
        v.thumbnail = existing(folder / *info.files.thumbnail, exists);
    }
    v.keep = info.keep;
    v.save_chat = info.save_chat;
    v.chat_messages = info.chat_messages;
    v.chat_connected = live.chat_connected;
    v.chat_problem = live.chat_problem;
    v.chat_path = existing(chat_path_for(base), exists);
    // Subtitles are made from the chat, so an .ass file without a chat file beside it isn't shown.
    if (v.chat_path)
        v.subtitles_path = existing(path_with_suffix(base, ".ass"), exists);
    v.buffer_minutes = info.buffer_minutes;
    if (info.buffer_minutes)
        v.buffer_cap_bytes = buffer_cap_bytes(*info.buffer_minutes);
    v.buffer_reach_secs = live.buffer_reach_secs;

    // The stream span: from the oldest video still held to the newest, on the stream's clock.
    v.stream_latest_secs = video_to_stream_secs(info, parts_secs);
    double earliest = 0.0;
    // Only a running recording with a rewind buffer loses its oldest video. With 3600 s recorded
    // and a reach of 600 s the span starts at 3000; a reach longer than the video gives 0. In
    // other cases it starts at the video's beginning.
    if (active && info.buffer_minutes && live.buffer_reach_secs)
        earliest = std::max(parts_secs - *live.buffer_reach_secs, 0.0);
    v.stream_earliest_secs = video_to_stream_secs(info, earliest);
    for (const Part& p : info.parts)
        if (p.quality && (v.qualities.empty() || v.qualities.back() != *p.quality))
            v.qualities.push_back(*p.quality);
    v.marks = info.marks;
    add_archive_fill_view(info, v);
    return v;
}

RecordingView build_recording_view(const LiveRecord& record, const fs::path& info_path, bool active)
{
    // Filled by position, so this order must match the declaration of RecordingLiveFields. Several
    // neighbours share a type or convert to one another, and a swapped pair could compile
    // unnoticed.
    RecordingLiveFields live{record.note,         record.convert_progress, record.buffer_reach_secs,
                             record.chat_problem, record.chat_connected,   record.convert_wait};
    return build_recording_view(record.info, info_path, active, live);
}

// Each key must be followed by exactly one value, so an absent value is written as null. The keys
// inside an `if` are the exception: there the key and its value are left out together.
void write_recording_view(json::Writer& w, const RecordingView& v)
{
    auto optional_bool = [&w](const std::optional<bool>& b) {
        if (b)
            w.boolean(*b);
        else
            w.null();
    };
    w.begin_object();
    w.key("id");
    w.string(v.id);
    w.key("status");
    w.string(recording_status_text(v.status));
    w.key("active");
    w.boolean(v.active);
    w.key("platform");
    w.string(v.platform);
    w.key("channel");
    w.string(v.channel);
    w.key("channel_display");
    w.string(v.channel_display);
    w.key("title");
    w.string(v.title);
    w.key("category");
    w.optional_string(v.category);
    w.key("quality");
    w.string(v.quality);
    w.key("quality_actual");
    w.optional_string(v.quality_actual);
    w.key("record_started_at");
    w.time(v.record_started_at);
    w.key("video_secs");
    w.number(v.video_secs);
    w.key("bytes");
    w.uint(v.bytes);
    w.key("parts");
    w.uint(v.parts);
    w.key("gaps");
    w.uint(v.gaps);
    w.key("gap_secs");
    w.number(v.gap_secs);
    w.key("ads_skipped");
    w.uint(v.ads_skipped);
    w.key("ads_secs");
    w.number(v.ads_secs);
    w.key("start_delay_secs");
    w.optional_number(v.start_delay_secs);
    w.key("left_out_secs");
    w.optional_number(v.left_out_secs);
    w.key("sound_left_out_secs");
    w.optional_number(v.sound_left_out_secs);
    w.key("sound_refused_secs");
    w.optional_number(v.sound_refused_secs);
    // A kind of lack that no part has gives null here, not 0, in step with its seconds.
    const auto places = [&w](const std::optional<LackPlaces>& where) {
        if (where)
            w.uint(where->count);
        else
            w.null();
    };
    // `end` picks the first place's end instead of its start. The left-out kinds ask for the start
    // alone, as their places have no length.
    const auto first = [&w](const std::optional<LackPlaces>& where, bool end) {
        if (where)
            w.number(end ? where->first_to_secs : where->first_from_secs);
        else
            w.null();
    };
    w.key("left_out_places");
    places(v.left_out_where);
    w.key("left_out_at_secs");
    first(v.left_out_where, false);
    w.key("left_out_taken_secs");
    w.optional_number(v.left_out_taken_secs);
    w.key("left_out_taken_places");
    places(v.left_out_taken_where);
    w.key("left_out_taken_at_secs");
    first(v.left_out_taken_where, false);
    w.key("sound_left_out_places");
    places(v.sound_left_out_where);
    w.key("sound_left_out_from_secs");
    first(v.sound_left_out_where, false);
    w.key("sound_left_out_to_secs");
    first(v.sound_left_out_where, true);
    w.key("sound_refused_places");
    places(v.sound_refused_where);
    w.key("sound_refused_frames");
    w.optional_uint(v.sound_refused_frames);
    w.key("sound_refused_from_secs");
    first(v.sound_refused_where, false);
    w.key("sound_refused_to_secs");
    first(v.sound_refused_where, true);
    w.key("tags");
    w.begin_array();
    for (const auto& tag : v.tags)
        w.string(tag);
    w.end_array();
    w.key("error");
    w.optional_string(v.error);
    w.key("note");
    w.optional_string(v.note);
    w.key("convert_progress");
    w.optional_number(v.convert_progress);
    if (v.convert_wait) {
        w.key("convert_wait");
        w.string(*v.convert_wait);
    }
    w.key("video_path");
    w.optional_string(v.video_path);
    w.key("sidecar_path");
    w.string(v.sidecar_path);
    w.key("thumbnail");
    w.optional_string(v.thumbnail);
    w.key("keep");
    w.boolean(v.keep);
    w.key("save_chat");
    w.boolean(v.save_chat);
    w.key("chat_messages");
    w.uint(v.chat_messages);
    w.key("chat_connected");
    optional_bool(v.chat_connected);
    w.key("chat_problem");
    w.optional_string(v.chat_problem);
    w.key("chat_path");
    w.optional_string(v.chat_path);
    if (v.subtitles_path) {
        w.key("subtitles_path");
        w.string(*v.subtitles_path);
    }
    w.key("buffer_minutes");
    if (v.buffer_minutes)
        w.uint(*v.buffer_minutes);
    else
        w.null();
    w.key("buffer_cap_bytes");
    w.optional_uint(v.buffer_cap_bytes);
    w.key("buffer_reach_secs");
    w.optional_number(v.buffer_reach_secs);
    w.key("stream_earliest_secs");
    w.optional_number(v.stream_earliest_secs);
    w.key("stream_latest_secs");
    w.optional_number(v.stream_latest_secs);
    w.key("failure");
    w.optional_string(v.failure);
    w.key("parts_path");
    w.optional_string(v.parts_path);
    w.key("parts_taken");
    w.boolean(v.parts_taken);
    w.key("failed_at");
    w.optional_time(v.failed_at);
    if (!v.qualities.empty()) {
        w.key("qualities");
        w.begin_array();
        for (const auto& quality : v.qualities)
            w.string(quality);
        w.end_array();
    }
    if (!v.marks.empty()) {
        w.key("marks");
        w.begin_array();
        for (const auto& mark : v.marks)
            write_record(w, mark);
        w.end_array();
    }
    // Has to come before the object is closed, so that what it writes lands in the same object as
    // the keys above.
    write_archive_fill_view(w, v);
    w.end_object();
}

std::string recording_view_json(const RecordingView& view)
{
    std::string out;
    json::Writer w(out, json::Writer::Style::Compact);
    write_recording_view(w, view);
    return out;
}

} // namespace kavre
