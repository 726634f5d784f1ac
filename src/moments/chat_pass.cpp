// The moment finder over a chat file, without holding the file or its lines: byte ranges of the
// file are read at once on their own threads, each counting the authors of every bin by compact
// ids, and only the lines around the kept peaks are read again for their words.
#include "app/unicode.hpp"
#include "chat/chat_reader.hpp"
#include "moments/finder_core.hpp"
#include "moments/finder_line.hpp"

#include <algorithm>
#include <cerrno>
#include <exception>
#include <fcntl.h>
#include <limits>
#include <memory>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace kavre {

using namespace moments_detail;

namespace {

// Files smaller than this are read on one thread: starting more costs more than it saves.
constexpr std::uint64_t kMinSplitBytes = 8 << 20;
constexpr std::uint64_t kNoOffset = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t kNoBin = std::numeric_limits<std::uint64_t>::max();

// Closes its descriptor.
struct Fd {
    int fd = -1;
    ~Fd()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

// Lines whose "type" prefix names a kind the finder never reads: passed over unread. Any other
// line, whatever its layout, is read in full.
bool passed_over(std::string_view line)
{
    constexpr std::string_view kPrefix = R"({"type":")";
    if (line.size() <= kPrefix.size() || line.compare(0, kPrefix.size(), kPrefix) != 0)
        return false;
    line.remove_prefix(kPrefix.size());
    // The first letter tells which tag it could be; messages and events go by at once.
    std::string_view tag;
    switch (line.front()) {
    case 'h':
        tag = "header";
        break;
    case 'e':
        tag = "emotes";
        break;
    case 'm':
        if (line.size() > 1 && line[1] == 's')
            return false;
        tag = "moderation";
        break;
    case 'c':
        tag = "connected";
        break;
    case 'd':
        tag = "disconnected";
        break;
    default:
        return false;
    }
    return line.size() > tag.size() + 1 && line.starts_with(tag) && line[tag.size()] == '"' &&
           (line[tag.size() + 1] == ',' || line[tag.size() + 1] == '}');
}

// Calls `on_line(offset, text, at)` for every non-blank line that starts in [begin, end), split
// as the chat reader splits: at LF, a CR before the LF removed, a last line without LF kept, a
// line longer than kMaxChatLineBytes passed over. When `at_line_start` is false, a line that
// started before `begin` is left to the range before. Each block read is marked once, and `at`
// places a line that lies whole in its block in those marks; it is null for a line pieced
// together across blocks.
template <class F>
Status scan_range(int fd, std::uint64_t begin, std::uint64_t end, bool at_line_start,
                  std::size_t block_bytes, F&& on_line)
{
    auto block = std::make_unique_for_overwrite<char[]>(block_bytes);
    TextMarks marks;
    std::uint64_t pos = begin;
    bool skipping = !at_line_start && begin > 0;
    if (skipping)
        pos = begin - 1; // a line starts at `begin` when the byte before it is a line feed
    std::uint64_t line_start = begin;
    std::string pending;
    bool too_long = false;

    auto finish = [&](std::string_view piece, bool had_line_feed, const MarkedLine* at) {
        if (too_long || pending.size() + piece.size() > kMaxChatLineBytes + 1)
            return;
        std::string_view line = piece;
        if (!pending.empty()) {
            pending.append(piece);
            line = pending;
            at = nullptr;
        }
        if (had_line_feed && line.ends_with('\r'))
            line.remove_suffix(1);
        if (line.size() <= kMaxChatLineBytes && (line.starts_with('{') || !is_unicode_blank(line)))
            on_line(line_start, line, at);
    };

    for (;;) {
        if (!skipping && line_start >= end)
            return {};
        const ssize_t n = ::pread(fd, block.get(), block_bytes, static_cast<off_t>(pos));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return box_io_error(errno);
        if (n == 0) {
            if (!skipping && (!pending.empty() || too_long))
                finish({}, false, nullptr);
            return {};
        }
        const auto size = static_cast<std::size_t>(n);
        marks.mark(std::string_view(block.get(), size));
        for (std::size_t at = 0; at < size;) {
            const std::size_t nl = marks.next_line_feed(at);
            const std::string_view piece(block.get() + at, nl - at);
            if (nl == size) {
                if (!skipping && !too_long) {
                    if (pending.size() + piece.size() > kMaxChatLineBytes + 1) {
                        too_long = true;
                        std::string().swap(pending);
                    } else {
                        pending.append(piece);
                    }
                }
                break;
            }
            if (!skipping) {
                const MarkedLine here{&marks, at};
                finish(piece, true, &here);
            }
            skipping = false;
            pending.clear();
            too_long = false;
            line_start = pos + nl + 1;
            at = nl + 1;
            if (line_start >= end)
                return {};
        }
        pos += static_cast<std::uint64_t>(n);
    }
}

// The author ids of a bin. Ids are added as they come and sorted and made unique each time the
// list has grown fourfold, so that it holds at most four times the distinct ids: a message costs
// an append, not a hash probe.
class IdBag {
public:
    void insert(std::uint32_t id)
    {
        ids_.push_back(id);
        if (ids_.size() >= limit_) {
            tidy();
            limit_ = std::max<std::size_t>(kFirstLimit, 4 * ids_.size());
        }
    }
    // Each id added, at least once.
    [[nodiscard]] const std::vector<std::uint32_t>& ids() const { return ids_; }

private:
    static constexpr std::size_t kFirstLimit = 1024;
    void tidy()
    {
        std::sort(ids_.begin(), ids_.end());
        ids_.erase(std::unique(ids_.begin(), ids_.end()), ids_.end());
    }

    std::vector<std::uint32_t> ids_;
    std::size_t limit_ = kFirstLimit;
};

// What one byte range of the file gave.
struct RangeCounts {
    std::uint64_t messages = 0;
    KeyTable authors;                    // author key → this range's id
    std::vector<IdBag> bins;             // grown to the last bin met
    std::vector<std::uint64_t> last_bin; // per author id: the bin they were last counted in
    // Per bin: the first byte of its first line and the end of its last line.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> spans;
    std::vector<TimedEvent> events;
    Status status;
};

void count_range(int fd, std::uint64_t begin, std::uint64_t end, std::size_t block_bytes,
                 ChatClock clock, std::uint64_t n, RangeCounts& out)
{
    FinderLineReader reader;
    auto on_line = [&](std::uint64_t offset, std::string_view text, const MarkedLine* at) {
        if (passed_over(text))
            return;
        const auto line = reader.read(text, at);
        if (!line)
            return;
        if (!line->is_message) {
            const auto note = note_for_kind(line->key);
            if (!note)
                return;
            if (const auto t = clock.place(line->ts))
                out.events.push_back({*t, *note});
            return;
        }
        const auto t = clock.place(line->ts);
        if (!t)
            return;
        ++out.messages;
        const std::uint64_t b = bin_of(*t, n);
        if (b >= out.bins.size()) {
            out.bins.resize(b + 1);
            out.spans.resize(b + 1, {kNoOffset, 0});
        }
        // An author already counted in this bin, the last one they wrote in, is passed by.
        const std::uint32_t id = out.authors.id_of(line->key);
        if (id == out.last_bin.size())
            out.last_bin.push_back(kNoBin);
        if (out.last_bin[id] != b) {
            out.last_bin[id] = b;
            out.bins[b].insert(id);
        }
        auto& span = out.spans[b];
        span.first = std::min(span.first, offset);
        span.second = std::max(span.second, offset + text.size());
    };
    out.status = scan_range(fd, begin, end, false, block_bytes, on_line);
}

// The distinct authors of each bin over all ranges, and each bin's span of lines.
void merge_ranges(std::vector<RangeCounts>& ranges, std::uint64_t n, BinCounts& counts,
                  std::vector<std::pair<std::uint64_t, std::uint64_t>>& spans)
{
    KeyTable global;
    std::vector<std::vector<std::uint32_t>> to_global(ranges.size());
    for (std::size_t r = 0; r < ranges.size(); ++r) {
        const KeyTable& local = ranges[r].authors;
        to_global[r].resize(local.size());
        for (std::uint32_t id = 0; id < local.size(); ++id)
            to_global[r][id] = global.id_of(local.key(id));
        ranges[r].authors = KeyTable();
    }
    counts.authors.assign(n, 0);
    spans.assign(n, {kNoOffset, 0});
    // An author counts once in a bin: marked with the bin when first met in it.
    std::vector<std::uint64_t> counted_in(global.size(), kNoBin);
    for (std::uint64_t b = 0; b < n; ++b) {
        std::uint32_t count = 0;
        for (std::size_t r = 0; r < ranges.size(); ++r) {
            if (b >= ranges[r].bins.size())
                continue;
            for (std::uint32_t id : ranges[r].bins[b].ids()) {
                const std::uint32_t g = to_global[r][id];
                if (counted_in[g] != b) {
                    counted_in[g] = b;
                    ++count;
                }
            }
            spans[b].first = std::min(spans[b].first, ranges[r].spans[b].first);
            spans[b].second = std::max(spans[b].second, ranges[r].spans[b].second);
        }
        counts.authors[b] = count;
    }
}

// The words and people of the messages with 5·b ≤ t < 5·b + 10, from the lines of bins b and
// b + 1 only.
Result<PeakTalk> reread_peak(int fd, std::size_t block_bytes, const ChatClock& base_clock,
                             std::uint64_t b,
                             const std::vector<std::pair<std::uint64_t, std::uint64_t>>& spans)
{
    std::uint64_t from = kNoOffset;
    std::uint64_t to = 0;
    for (std::uint64_t i = b; i <= b + 1 && i < spans.size(); ++i) {
        from = std::min(from, spans[i].first);
        to = std::max(to, spans[i].second);
    }
    TopWords words;
    if (from == kNoOffset)
        return words.take_talk();
    ChatClock clock = base_clock;
    const double low = kBinSecs * static_cast<double>(b);
    FinderLineReader reader;
    auto add = [&](UtcTime ts, std::string_view author, std::string_view text) {
        const auto t = clock.place(ts);
        if (t && *t >= low && *t < low + 2 * kBinSecs)
            words.add(author, text);
    };
    auto on_line = [&](std::uint64_t, std::string_view text, const MarkedLine* at) {
        if (passed_over(text))
            return;
        // Lines in the writer's layout give their text as it stands, unless it has escapes.
        if (FinderFields fields; reader.read_written(text, fields, at)) {
            if (!fields.is_message)
                return;
            if (fields.text) {
                add(fields.ts, fields.key, *fields.text);
                return;
            }
        }
        const auto line = deserialize_chat_line(text);
        if (!line)
            return;
        if (const auto* m = std::get_if<chat::Message>(&*line))
            add(m->ts, author_key(m->user), m->text);
    };
    Status read = scan_range(fd, from, to, true, block_bytes, on_line);
    if (!read)
        return std::move(read).error();
    return words.take_talk();
}

} // namespace

Result<MomentsResult> find_moments_in_file(const RecordingInfo& info,
                                           const std::filesystem::path& path, unsigned threads)
{
    if (threads == 0)
        threads = std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
    return moments_detail::scan_moments_file(info, path, threads, kMinSplitBytes, kScanBlockBytes);
}

Result<MomentsResult> moments_detail::scan_moments_file(const RecordingInfo& info,
                                                        const std::filesystem::path& path,
                                                        unsigned threads,
                                                        std::uint64_t min_split_bytes,
                                                        std::size_t block_bytes)
{
    // Without O_NONBLOCK a FIFO put in the chat file's place would hold the call forever.
    Fd file{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
    if (file.fd < 0)
        return box_io_error(errno);
    struct stat st {};
    if (::fstat(file.fd, &st) != 0)
        return box_io_error(errno);
    // A folder fails at its first read (EISDIR); devices, FIFOs and sockets are refused here.
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))
        return box_io_error(EINVAL);
    const auto size = static_cast<std::uint64_t>(std::max<off_t>(st.st_size, 0));

    const ChatClock clock(info);
    BinCounts counts;
    counts.has_sync_points = clock.has_sync_points();
    counts.length = clock.length();
    const std::uint64_t n = bin_count(counts.length);

    // A folder or an empty file is one range, so that its read error (EISDIR) shows.
    const std::uint64_t k =
        size < min_split_bytes || threads <= 1
            ? 1
            : std::min<std::uint64_t>({threads, 16, std::max<std::uint64_t>(size, 1)});
    std::vector<RangeCounts> ranges(k);
    {
        std::vector<std::exception_ptr> failures(k);
        std::vector<std::thread> workers;
        auto run = [&](std::uint64_t r) {
            try {
                const std::uint64_t begin = size / k * r;
                const std::uint64_t end =
                    r + 1 == k ? std::numeric_limits<std::uint64_t>::max() : size / k * (r + 1);
                count_range(file.fd, begin, end, block_bytes, clock, n, ranges[r]);
            } catch (...) {
                failures[r] = std::current_exception();
            }
        };
        for (std::uint64_t r = 1; r < k; ++r)
            workers.emplace_back(run, r);
        run(0);
        for (auto& w : workers)
            w.join();
        for (auto& f : failures)
            if (f)
                std::rethrow_exception(f);
    }
    for (RangeCounts& r : ranges) {
        if (!r.status)
            return std::move(r.status).error();
        counts.messages += r.messages;
        counts.events.insert(counts.events.end(), r.events.begin(), r.events.end());
    }
    std::vector<std::pair<std::uint64_t, std::uint64_t>> spans;
    merge_ranges(ranges, n, counts, spans);
    ranges.clear();

    std::optional<AppError> reread_error;
    MomentsResult result = finish_moments(counts, [&](std::uint64_t b) {
        auto talk = reread_peak(file.fd, block_bytes, clock, b, spans);
        if (!talk) {
            if (!reread_error)
                reread_error.emplace(std::move(talk).error());
            return PeakTalk{};
        }
        return std::move(talk).value();
    });
    if (reread_error)
        return std::move(*reread_error);
    return result;
}

} // namespace kavre
