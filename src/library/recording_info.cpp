/*
 * Turns a recording's information record into JSON text and back, and keeps the file names read
 * from disk inside the recording. Writing builds the whole text in recording_info_text, and
 * write_recording_info hands it to the atomic file writer. Reading starts in read_recording_info,
 * which loads the text, has parse_recording_info fill a record through read_field, then passes
 * that record to confine_file_names with the path. Key, kFields, read_field and
 * recording_info_text describe the same set of keys and have to change together. Reading errors
 * stay in the json::Reader until the document is through, and the partly filled record is then
 * dropped in favour of the error.
 */
#include "library/recording_info.hpp"

#include "app/files.hpp"
#include "app/ids.hpp"
#include "app/json_reader.hpp"
#include "app/json_writer.hpp"
#include "app/log.hpp"
#include "app/utf8.hpp"
#include "library/names.hpp"

#include <algorithm>
#include <array>
#include <cmath>

namespace kavre {

namespace {

namespace fs = std::filesystem;

// Indexed by the numeric value of RecordingStatus in both directions, so the order must match the
// enum: "done" is at 4, as RecordingStatus::Done is. The texts are what stands in the files, so
// changing one makes existing files unreadable.
constexpr std::array<std::string_view, 6> kStatusTexts = {
    "starting", "recording", "reconnecting", "converting", "done", "failed",
};

// The keys in writer order. The array form must hold the first 32, through `error`; the keys
// after it are optional, so files written before one of them existed still read.
enum Key : std::size_t {
    kFormat,
    kFormatVersion,
    kApp,
    kId,
    kStatus,
    kPlatform,
    kChannel,
    kChannelDisplay,
    kUrl,
    kTitle,
    kCategory,
    kStreamId,
    kQuality,
    kQualityActual,
    kStreamStartedAt,
    kRecordStartedAt,
    kRecordEndedAt,
    kFirstPdt,
    kDurationSecs,
    kSizeBytes,
    kParts,
    kGaps,
    kAdBreaks,
    kSyncPoints,
    kSaveChat,
    kSyncClock,
    kChannelId,
    kChatMessages,
    kTrigger,
    kFiles,
    kTags,
    kError,
    kKeep,
    kBufferMinutes,
    kFailure,
    kFailedAt,
    kMade,
    kMarks,
    kArchiveFill,
    kKeyCount,
};

// Counts from kFormat at 0 to kError at 31, which gives 32. A new key belongs after kError: put
// before it, it would raise this minimum and shift the later positions, and shorter array-form
// files would no longer read.
constexpr std::size_t kArrayMinimum = kError + 1;

// Each entry's position must equal its Key value, because the reader reports a key by its position
// here and read_field casts that number back to Key. `true` marks a key the object form must hold.
// An entry forgotten at the end still compiles, since the array fills up with empty entries.
constexpr std::array<json::Field, kKeyCount> kFields = {{
    {"format", true},
    {"format_version", true},
    {"app", true},
    {"id", true},
    {"status", true},
    {"platform", true},
    {"channel", true},
    {"channel_display", true},
    {"url", true},
    {"title", true},
    {"category"},
    {"stream_id"},
    {"quality", true},
    {"quality_actual"},
    {"stream_started_at"},
    {"record_started_at", true},
    {"record_ended_at"},
    {"first_pdt"},
    {"duration_secs"},
    {"size_bytes"},
    {"parts", true},
    {"gaps", true},
    {"ad_breaks", true},
    {"sync_points", true},
    {"save_chat", true},
    {"sync_clock"},
    {"channel_id"},
    {"chat_messages"},
    {"trigger"},
    {"files", true},
    {"tags", true},
    {"error"},
    {"keep"},
    {"buffer_minutes"},
    {"failure"},
    {"failed_at"},
    {"made"},
    {"marks"},
    {"archive_fill"},
}};

constexpr json::Field kAppFields[] = {{"name", true}, {"version", true}};
constexpr json::Field kFilesFields[] = {{"video", true}, {"chat"}, {"thumbnail"}};
constexpr json::Field kMadeFields[] = {{"size_bytes", true}, {"index_sha256", true}};

// write_record is picked by the item's type, so a new kind of list needs its own overload and a
// matching read_record. An empty list is still written, as an empty array, because the keys of the
// main lists are required on reading.
template <class T>
void write_list(json::Writer& w, std::string_view key, const std::vector<T>& items)
{
    w.key(key);
    w.begin_array();
    for (const auto& item : items)
        write_record(w, item);
    w.end_array();
}

template <class T> void read_list(json::Reader& r, std::vector<T>& items)
{
    items.clear();
    // Each item is made with its defaults in the vector and then filled in place. A failure can
    // leave a half-read item behind, which does no harm because parse_recording_info gives up the
    // whole record.
    r.array([&](std::size_t) { read_record(r, items.emplace_back()); });
}

RecordingStatus read_status(json::Reader& r)
{
    std::string_view text = r.string_view();
    // Without this check a value that is not a string would go on to be looked up as a status
    // text. The status returned on failure is only a filler, since the failed reader makes the
    // parse return an error.
    if (!r.ok())
        return RecordingStatus::Starting;
    auto status = parse_recording_status(text);
    if (!status) {
        r.fail(fmt::format("unknown variant `{}`, expected one of `starting`, `recording`, "
                           "`reconnecting`, `converting`, `done`, `failed`",
                           text));
        return RecordingStatus::Starting;
    }
    return *status;
}

void read_app(json::Reader& r, AppStamp& app)
{
    r.record(kAppFields, 2, [&](std::size_t i) { (i == 0 ? app.name : app.version) = r.string(); });
}

void read_files(json::Reader& r, Files& files)
{
    // The 3 makes the array form hold all three values, while the object form may leave out `chat`
    // and `thumbnail`.
    r.record(kFilesFields, 3, [&](std::size_t i) {
        if (i == 0)
            files.video = r.string();
        else
            (i == 1 ? files.chat : files.thumbnail) = r.optional_string();
    });
}

// `made`: null reads as absent.
void read_made(json::Reader& r, std::optional<MadeVideo>& made)
{
    if (r.null()) {
        made.reset();
        return;
    }
    // Filled apart from `made`, which may be empty and then has no value to read into.
    MadeVideo read;
    r.record(kMadeFields, 2, [&](std::size_t i) {
        if (i == 0)
            read.size_bytes = r.uint();
        else
            read.index_sha256 = r.string();
    });
    made = std::move(read);
}

// Reads the value of one key into its field. Each case has to take exactly one value from the
// reader, because reading goes on from where the case stops. There is no default case, so a
// compiler that checks switches over enums can point out a Key without one; kKeyCount is listed
// for the same reason and is not a real key.
void read_field(json::Reader& r, RecordingInfo& info, std::size_t key)
{
    switch (static_cast<Key>(key)) {
    case kFormat:
        info.format = r.string();
        break;
    case kFormatVersion:
        info.format_version = r.uint32();
        break;
    case kApp:
        read_app(r, info.app);
        break;
    case kId:
        info.id = r.string();
        break;
    case kStatus:
        info.status = read_status(r);
        break;
    case kPlatform:
        info.platform = r.string();
        break;
    case kChannel:
        info.channel = r.string();
        break;
    case kChannelDisplay:
        info.channel_display = r.string();
        break;
    case kUrl:
        info.url = r.string();
        break;
    case kTitle:
        info.title = r.string();
        break;
    case kCategory:
        info.category = r.optional_string();
        break;
    case kStreamId:
        info.stream_id = r.optional_string();
        break;
    case kQuality:
        info.quality = r.string();
        break;
    case kQualityActual:
        info.quality_actual = r.optional_string();
        break;
    case kStreamStartedAt:
        info.stream_started_at = r.optional_time();
        break;
    case kRecordStartedAt:
        info.record_started_at = r.time();
        break;
    case kRecordEndedAt:
        info.record_ended_at = r.optional_time();
        break;
    case kFirstPdt:
        info.first_pdt = r.optional_time();
        break;
    case kDurationSecs:
        if (r.null())
            info.duration_secs.reset();
        else
            info.duration_secs = read_length_secs(r);
        break;
    case kSizeBytes:
        info.size_bytes = r.optional_uint();
        break;
    case kParts:
        read_list(r, info.parts);
        break;
    case kGaps:
        read_list(r, info.gaps);
        break;
    case kAdBreaks:
        read_list(r, info.ad_breaks);
        break;
    case kSyncPoints:
        read_list(r, info.sync_points);
        break;
    case kSaveChat:
        info.save_chat = r.boolean();
        break;
    case kSyncClock:
        info.sync_clock = r.optional_string();
        break;
    case kChannelId:
        info.channel_id = r.optional_string();
        break;
    case kChatMessages:
        info.chat_messages = r.uint();
        break;
    case kTrigger:
        info.trigger = r.string();
        break;
    case kFiles:
        read_files(r, info.files);
        break;
    case kTags:
        // Tags are stored as they stand, unknown and repeated ones included; the check for an
        // equal tag is in add_tag, not here.
        info.tags.clear();
        r.array([&](std::size_t) { info.tags.push_back(r.string()); });
        break;
    case kError:
        info.error = r.optional_string();
        break;
    case kKeep:
        info.keep = r.boolean();
        break;
    case kBufferMinutes:
        // The limit given to the reader is what makes the narrowing cast below lossless.
        if (auto v = r.optional_uint(UINT32_MAX, "u32"))
            info.buffer_minutes = static_cast<std::uint32_t>(*v);
        else
            info.buffer_minutes.reset();
        break;
    case kFailure:
        info.failure = r.optional_string();
        break;
    case kFailedAt:
        info.failed_at = r.optional_time();
        break;
    case kMade:
        read_made(r, info.made);
        break;
    case kMarks:
        read_list(r, info.marks);
        break;
    case kArchiveFill:
        // `archive_fill` is not an optional, so null gives a default record in place of "absent".
        if (r.null())
            info.archive_fill = ArchiveFill{};
        else
            read_archive_fill(r, info.archive_fill);
        break;
    case kKeyCount:
        break;
    }
}

// A name the file may give for one of the recording's files: one plain component.
bool is_plain_name(std::string_view name)
{
    // The length 3 is needed because the set holds a zero byte: taken as a plain C string it would
    // end before it. Both separators are refused on every system. "a/b.mp4" and ".." fail, while
    // "..mp4" passes, as dots are refused only when they are the whole name.
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

// The recording's base name as bytes, and as the writer shows it (lossy UTF-8). A name the
// file gives that equals the shown form is taken back to the exact bytes.
struct BaseName {
    // The bytes of the name on disk, used to build names that will be opened.
    std::string exact;
    // The same name as the information file can hold it; equal to `exact` when the name is valid
    // UTF-8.
    std::string shown;

    // The length test makes sure the base and the suffix neither overlap nor have anything between
    // them. With the base "x.mp4" and the suffix ".mp4", the name "x.mp4" starts and ends rightly
    // but has 5 bytes, not 9, so it is returned unchanged; without the test it would become
    // "x.mp4.mp4". Any other name also comes back as given.
    std::string exact_form(std::string_view name, std::string_view suffix) const
    {
        if (name.size() == shown.size() + suffix.size() && name.starts_with(shown) &&
            name.ends_with(suffix))
            return exact + std::string(suffix);
        return std::string(name);
    }
};

BaseName base_name_of(const fs::path& info_path)
{
    std::string name = info_path.filename().native();
    // "show.json" has 9 bytes and is cut to "show". A file named just ".json" keeps its whole
    // name, so the base doesn't become empty.
    if (name.size() > 5 && name.ends_with(".json"))
        name.resize(name.size() - 5);
    // Has to be made before `name` is moved out in the return.
    std::string shown = utf8_lossy(name);
    return {std::move(name), std::move(shown)};
}

// "<shown base>.parts/part<digits>.ts"; gives the text after the base, or nothing.
std::optional<std::string_view> part_file_tail(std::string_view file, std::string_view shown)
{
    constexpr std::string_view kFolder = ".parts/part";
    constexpr std::string_view kExtension = ".ts";
    if (!file.starts_with(shown))
        return std::nullopt;
    std::string_view tail = file.substr(shown.size());
    if (!tail.starts_with(kFolder) || !tail.ends_with(kExtension))
        return std::nullopt;
    std::string_view digits = tail.substr(kFolder.size());
    // Refuses ".parts/part.ts", where only the 3 bytes of ".ts" are left. all_of is true for an
    // empty range, so the digit test below would let a part without a number through.
    if (digits.size() < kExtension.size() + 1)
        return std::nullopt;
    digits.remove_suffix(kExtension.size());
    // With digits alone between the fixed texts there is no room for a separator or "..", so an
    // accepted name stays in the work folder. For the base "show", "show.parts/part0001.ts" leaves
    // "0001" here and the result is ".parts/part0001.ts".
    if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    // A view into `file`, valid only while the caller leaves that string unchanged.
    return tail;
}

// Keeps every name read from the file inside the recording, so finishing and rescue never
// touch a file outside its folder and work folder.
void confine_file_names(RecordingInfo& info, const fs::path& info_path)
{
    const BaseName base = base_name_of(info_path);
    const std::string shown_path = display_path(info_path);

    Files& files = info.files;
    // A plain name that doesn't follow the base, such as "other.mp4", is kept: it still lies in
    // the information file's folder.
    if (is_plain_name(files.video)) {
        files.video = base.exact_form(files.video, ".mp4");
    } else {
        // The video name is not optional, so it gets a replacement where the chat and thumbnail
        // are dropped. The derived name uses the exact bytes, and only the log shows the lossy
        // form.
        std::string derived = base.exact + ".mp4";
        log_warn("{}: video name \"{}\" is not a plain file name; using \"{}\"", shown_path,
                 files.video, utf8_lossy(derived));
        files.video = std::move(derived);
    }
    // Absent names stay absent; nothing is derived for them.
    auto confine_optional = [&](std::optional<std::string>& name, std::string_view what,
                                std::string_view suffix) {
        if (!name)
            return;
        if (is_plain_name(*name)) {
            *name = base.exact_form(*name, suffix);
            return;
        }
        log_warn("{}: {} name \"{}\" is not a plain file name; ignored", shown_path, what, *name);
        name.reset();
    };
    confine_optional(files.chat, "chat", kChatSuffix);
    confine_optional(files.thumbnail, "thumbnail", ".jpg");

    for (Part& part : info.parts) {
        // Compared with the shown base, because that is the form the writer could put into the
        // file. The digits are not compared with part.index.
        if (auto tail = part_file_tail(part.file, base.shown)) {
            // The right side is built in full before the assignment, which matters because `tail`
            // points into part.file. When both forms are equal the name is already exact.
            if (base.exact != base.shown)
                part.file = base.exact + std::string(*tail);
            continue;
        }
        std::string derived = part_file_for(base.exact, part.index);
        log_warn("{}: part {} names \"{}\" outside its work folder; using \"{}\"", shown_path,
                 part.index, part.file, utf8_lossy(derived));
        part.file = std::move(derived);
    }
}

} // namespace

std::string_view recording_status_text(RecordingStatus status)
{
    // A value outside the enum gives "starting" instead of reading past the table.
    auto i = static_cast<std::size_t>(status);
    return i < kStatusTexts.size() ? kStatusTexts[i] : kStatusTexts[0];
}

std::optional<RecordingStatus> parse_recording_status(std::string_view text)
{
    // Compares exact bytes, so "Done" is not a status. The position found is the enum value.
    for (std::size_t i = 0; i < kStatusTexts.size(); ++i) {
        if (kStatusTexts[i] == text)
            return static_cast<RecordingStatus>(i);
    }
    return std::nullopt;
}

RecordingInfo new_recording_info(UtcTime now)
{
    RecordingInfo info;
    info.id = new_uuid();
    info.record_started_at = now;
    return info;
}

bool has_tag(const RecordingInfo& info, std::string_view tag)
{
    return std::find(info.tags.begin(), info.tags.end(), tag) != info.tags.end();
}

void add_tag(RecordingInfo& info, std::string_view tag)
{
    if (!has_tag(info, tag))
        info.tags.emplace_back(tag);
}

void remove_tag(RecordingInfo& info, std::string_view tag)
{
    // Removes every equal tag, so repeated ones from a file go together; does nothing when there
    // is none.
    std::erase(info.tags, tag);
}

// Writes the keys in Key order. Those through `error` are written even without a value, except
// `sync_clock`; the later ones appear only when they hold something. A key that can be left out
// must not be marked required in kFields, or the file would not read back. `in_ad_break` is not
// written.
std::string recording_info_text(const RecordingInfo& info)
{
    std::string out;
    // An estimate to save reallocations, not a limit: 10 parts and 2 gaps with no breaks or sync
    // points reserve 2048 + 4800 + 400 = 7248 bytes.
    out.reserve(2048 + info.parts.size() * 480 + info.gaps.size() * 200 +
                info.ad_breaks.size() * 200 + info.sync_points.size() * 140);
    json::Writer w(out, json::Writer::Style::Pretty);
    w.begin_object();
    w.key("format");
    w.string(info.format);
    w.key("format_version");
    w.uint(info.format_version);
    w.key("app");
    w.begin_object();
    w.key("name");
    w.string(info.app.name);
    w.key("version");
    w.string(info.app.version);
    w.end_object();
    w.key("id");
    w.string(info.id);
    w.key("status");
    w.string(recording_status_text(info.status));
    w.key("platform");
    w.string(info.platform);
    w.key("channel");
    w.string(info.channel);
    w.key("channel_display");
    w.string(info.channel_display);
    w.key("url");
    w.string(info.url);
    w.key("title");
    w.string(info.title);
    w.key("category");
    w.optional_string(info.category);
    w.key("stream_id");
    w.optional_string(info.stream_id);
    w.key("quality");
    w.string(info.quality);
    w.key("quality_actual");
    w.optional_string(info.quality_actual);
    w.key("stream_started_at");
    w.optional_time(info.stream_started_at);
    w.key("record_started_at");
    w.time(info.record_started_at);
    w.key("record_ended_at");
    w.optional_time(info.record_ended_at);
    w.key("first_pdt");
    w.optional_time(info.first_pdt);
    w.key("duration_secs");
    w.optional_number(info.duration_secs);
    w.key("size_bytes");
    w.optional_uint(info.size_bytes);
    write_list(w, "parts", info.parts);
    write_list(w, "gaps", info.gaps);
    write_list(w, "ad_breaks", info.ad_breaks);
    write_list(w, "sync_points", info.sync_points);
    w.key("save_chat");
    w.boolean(info.save_chat);
    if (info.sync_clock) {
        w.key("sync_clock");
        w.string(*info.sync_clock);
    }
    w.key("channel_id");
    w.optional_string(info.channel_id);
    w.key("chat_messages");
    w.uint(info.chat_messages);
    w.key("trigger");
    w.string(info.trigger);
    w.key("files");
    w.begin_object();
    w.key("video");
    w.string(info.files.video);
    w.key("chat");
    w.optional_string(info.files.chat);
    w.key("thumbnail");
    w.optional_string(info.files.thumbnail);
    w.end_object();
    w.key("tags");
    w.begin_array();
    for (const auto& tag : info.tags)
        w.string(tag);
    w.end_array();
    w.key("error");
    w.optional_string(info.error);
    // Leaving it out loses nothing, because a missing `keep` reads back as the default, false.
    if (info.keep) {
        w.key("keep");
        w.boolean(true);
    }
    if (info.buffer_minutes) {
        w.key("buffer_minutes");
        w.uint(*info.buffer_minutes);
    }
    if (info.failure) {
        w.key("failure");
        w.string(*info.failure);
    }
    if (info.failed_at) {
        w.key("failed_at");
        w.time(*info.failed_at);
    }
    if (info.made) {
        w.key("made");
        w.begin_object();
        w.key("size_bytes");
        w.uint(info.made->size_bytes);
        w.key("index_sha256");
        w.string(info.made->index_sha256);
        w.end_object();
    }
    if (!info.marks.empty())
        write_list(w, "marks", info.marks);
    if (!info.archive_fill.empty()) {
        w.key("archive_fill");
        write_archive_fill(w, info.archive_fill);
    }
    w.end_object();
    return out;
}

Status write_recording_info(const fs::path& path, const RecordingInfo& info)
{
    return write_file_atomically(path, recording_info_text(info));
}

Result<RecordingInfo> parse_recording_info(std::string_view text)
{
    RecordingInfo info;
    json::Reader r(text);
    // Keys missing from the text leave their fields at the defaults of RecordingInfo, which is how
    // files without the later keys still give a full record.
    r.record(kFields, kArrayMinimum, [&](std::size_t key) { read_field(r, info, key); });
    // Must come before the ok() check, so that text after the document counts as an error too.
    r.end();
    if (!r.ok())
        return r.error();
    // Checked after the reader's state, so broken JSON reports its own error and this one means a
    // well-formed record of another format.
    if (info.format != kRecordingFormat)
        return box_text_error("not one of our files");
    return info;
}

Result<RecordingInfo> read_recording_info(const fs::path& path)
{
    auto text = read_regular_file(path, kRecordingInfoLimit);
    if (!text)
        return std::move(text).error();
    auto info = parse_recording_info(*text);
    // Done here and not in the parse because the base name comes from the path. A caller that
    // parses text directly gets the names unchecked.
    if (info)
        confine_file_names(*info, path);
    return info;
}

} // namespace kavre
