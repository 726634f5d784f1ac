/*
 * Turns the record of installed tools into JSON text and back, and keeps it as one file in the
 * tools folder. Writing builds the whole text in memory first; reading applies a size cap, then
 * parses by the field tables, and any failure on the way ends as an empty Manifest. The keys
 * written by manifest_text and the tables used by parse_manifest must be changed together.
 */
#include "tools/manifest.hpp"

#include "app/files.hpp"
#include "app/json_reader.hpp"
#include "app/json_writer.hpp"

namespace kavre {

namespace fs = std::filesystem;

namespace {

// The position in this table is the index that parse_manifest switches on, so a field moved or
// inserted here needs its case moved too.
constexpr json::Field kManifestFields[] = {
    {"python"}, {"streamlink"}, {"ffmpeg"}, {"ytdlp"}, {"updated_at"},
};
// In this table and the two below, the hash must stay second: read_entry stores by position, not
// by name.
constexpr json::Field kPinnedFields[] = {{"version", true}, {"sha256", true}};
constexpr json::Field kFfmpegFields[] = {{"asset", true}, {"sha256", true}};
constexpr json::Field kYtdlpFields[] = {{"version", true}, {"sha256", true}};

// Each entry is two required strings; `a` and `b` are its fields in order.
template <class Entry>
std::optional<Entry> read_entry(json::Reader& r, std::span<const json::Field> fields,
                                std::string Entry::*a, std::string Entry::*b)
{
    // The counterpart of the null that manifest_text writes for a tool without an entry.
    if (r.null())
        return std::nullopt;
    Entry entry;
    // Index 0 fills `a` and index 1 fills `b`: with kFfmpegFields, "asset" goes to
    // FfmpegEntry::asset and "sha256" to FfmpegEntry::sha256.
    r.record(fields, fields.size(), [&](std::size_t i) { entry.*(i == 0 ? a : b) = r.string(); });
    return entry;
}

void write_entry(json::Writer& w, std::string_view key, std::string_view first_key,
                 const std::string& first, const std::string& sha256)
{
    w.key(key);
    w.begin_object();
    w.key(first_key);
    w.string(first);
    w.key("sha256");
    w.string(sha256);
    w.end_object();
}

} // namespace

fs::path manifest_path(const fs::path& tools)
{
    return tools / "manifest.json";
}

// Every key is written even when its value is absent, so a tool that isn't installed shows as null
// instead of missing.
std::string manifest_text(const Manifest& m)
{
    std::string out;
    json::Writer w(out, json::Writer::Style::Pretty);
    w.begin_object();
    if (m.python) {
        write_entry(w, "python", "version", m.python->version, m.python->sha256);
    } else {
        w.key("python");
        w.null();
    }
    w.key("streamlink");
    w.optional_string(m.streamlink);
    if (m.ffmpeg) {
        write_entry(w, "ffmpeg", "asset", m.ffmpeg->asset, m.ffmpeg->sha256);
    } else {
        w.key("ffmpeg");
        w.null();
    }
    if (m.ytdlp) {
        write_entry(w, "ytdlp", "version", m.ytdlp->version, m.ytdlp->sha256);
    } else {
        w.key("ytdlp");
        w.null();
    }
    w.key("updated_at");
    w.optional_time(m.updated_at);
    w.end_object();
    return out;
}

Result<Manifest> parse_manifest(std::string_view text)
{
    return json::read_document<Manifest>(text, [](json::Reader& r) {
        Manifest m;
        r.record(kManifestFields, std::size(kManifestFields), [&](std::size_t i) {
            switch (i) {
            case 0:
                m.python = read_entry(r, kPinnedFields, &PinnedFile::version, &PinnedFile::sha256);
                break;
            case 1:
                m.streamlink = r.optional_string();
                break;
            case 2:
                m.ffmpeg = read_entry(r, kFfmpegFields, &FfmpegEntry::asset, &FfmpegEntry::sha256);
                break;
            case 3:
                m.ytdlp = read_entry(r, kYtdlpFields, &YtdlpEntry::version, &YtdlpEntry::sha256);
                break;
            // Index 4, "updated_at", lands here, and so would a field added to the table without a
            // case of its own.
            default:
                m.updated_at = r.optional_time();
                break;
            }
        });
        return m;
    });
}

Status write_tools_manifest(const fs::path& tools, const Manifest& manifest)
{
    return write_file_atomically(manifest_path(tools), manifest_text(manifest));
}

// Has no error to report: a missing, refused or malformed file gives an empty Manifest. The
// installer then fetches Python again, while an ordinary run still keeps an ffmpeg or yt-dlp that
// it finds on disk.
Manifest read_tools_manifest(const fs::path& tools)
{
    // Refused files (not regular, over the cap) read as empty, like unreadable ones.
    auto text = read_regular_file(manifest_path(tools), kStateFileLimit);
    if (!text)
        return {};
    auto manifest = parse_manifest(*text);
    if (!manifest)
        return {};
    return std::move(manifest).value();
}

} // namespace kavre
