// The moment finder's shared steps: chat times on the video, the peak's words, and the search
// from the per-bin author counts to the answer.
#include "moments/finder_core.hpp"

#include "app/unicode.hpp"
#include "library/timeline.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <unicode/uchar.h>

namespace kavre::moments_detail {

namespace {

// Finds the peaks in a recording's chat and turns them into moments. ChatClock places each
// message's time on the video by the sync points, and bin_count says how many five-second bins
// there are. finish_moments checks the gates, sums neighbouring bins into ten-second windows,
// picks those far above the median around them, merges close ones and keeps the strongest. For
// each it calls back for the peak's talk, which TopWords can gather: add for every message, then
// take_talk, which empties it for the next peak.
constexpr std::array<std::string_view, 44> kStopWords = {
    "the",  "a",    "an",   "to",  "you",  "it",   "its",  "i",    "and",  "is",  "in",
    "of",   "that", "this", "he",  "she",  "we",   "they", "me",   "my",   "so",  "on",
    "for",  "be",   "was",  "are", "what", "just", "at",   "with", "do",   "his", "her",
    "your", "im",   "dont", "can", "have", "if",   "but",  "or",   "like", "all", "get"};

constexpr std::size_t kMaxMoments = 12;
constexpr std::size_t kMaxTimeline = 120;

// The White_Space property, without decoding for ASCII.
bool space_at(std::string_view text, std::size_t p, std::size_t& len)
{
    const auto c = static_cast<unsigned char>(text[p]);
    if (c < 0x80) {
        len = 1;
        return c == ' ' || (c >= '\t' && c <= '\r');
    }
    return is_unicode_white_space(decode_utf8_at(text, p, len));
}

constexpr std::size_t kLongestStopWord = 4;
static_assert(std::all_of(kStopWords.begin(), kStopWords.end(),
                          [](std::string_view w) { return w.size() <= kLongestStopWord; }));

// A word of at most kLongestStopWord bytes as one number: its size above its bytes.
constexpr std::uint64_t packed_word(std::string_view word)
{
    // "an" packs to 0x200006E61: size 2 from bit 32 up, then 'n' (0x6E) and 'a' (0x61). The size
    // keeps "a" apart from "a" followed by a zero byte.
    std::uint64_t v = std::uint64_t{word.size()} << 32;
    for (std::size_t i = 0; i < word.size(); ++i)
        v |= std::uint64_t{static_cast<unsigned char>(word[i])} << (8 * i);
    return v;
}

constexpr auto kPackedStopWords = [] {
    std::array<std::uint64_t, kStopWords.size()> packed{};
    for (std::size_t i = 0; i < kStopWords.size(); ++i)
        packed[i] = packed_word(kStopWords[i]);
    return packed;
}();

bool is_stop_word(std::string_view word)
{
    // Tested before packing: a fifth byte would land in the size's bits, and a ninth would shift
    // by 64, which is undefined.
    if (word.size() > kLongestStopWord)
        return false;
    const std::uint64_t packed = packed_word(word);
    return std::find(kPackedStopWords.begin(), kPackedStopWords.end(), packed) !=
           kPackedStopWords.end();
}

bool is_alphanumeric(char32_t c)
{
    if (c < 0x80) // ASCII: the letters and digits are all that is Alphabetic or Numeric
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    const auto cp = static_cast<UChar32>(c);
    return u_hasBinaryProperty(cp, UCHAR_ALPHABETIC) ||
           u_getIntPropertyValue(cp, UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

bool is_ascii_alphanumeric(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Whether the character at `p` is a letter or number, with `len` set to its size in bytes.
bool alphanumeric_at(std::string_view text, std::size_t p, std::size_t& len)
{
    if (static_cast<unsigned char>(text[p]) < 0x80) {
        len = 1;
        return is_ascii_alphanumeric(text[p]);
    }
    return is_alphanumeric(decode_utf8_at(text, p, len));
}

// `token` without the characters at both ends that are neither letters nor numbers.
std::string_view trim_to_alphanumeric(std::string_view token)
{
    std::size_t begin = 0;
    while (begin < token.size()) {
        std::size_t len = 0;
        if (alphanumeric_at(token, begin, len))
            break;
        begin += len;
    }
    // The token is decoded forwards only, so its last letter or number is found by moving `end`
    // past each one met. Marks inside stay: (it's!) gives it's. With nothing to keep, the view is
    // empty.
    std::size_t end = begin;
    for (std::size_t p = begin; p < token.size();) {
        std::size_t len = 0;
        const bool keep = alphanumeric_at(token, p, len);
        p += len;
        if (keep)
            end = p;
    }
    return token.substr(begin, end - begin);
}

// Bins whose two-bin sum in `s` stands out from the sums around it, in rising bin order, which
// merge_candidates relies on. The last bin has no second bin to add and is left out.
std::vector<Candidate> candidates(const std::vector<std::uint64_t>& s)
{
    std::vector<Candidate> out;
    const std::uint64_t n = s.size();
    std::vector<std::uint64_t> baseline;
    baseline.reserve(121);
    for (std::uint64_t i = 0; i + 1 < n; ++i) {
        // A floor of its own, not a shortcut: 5 over a median of 0 would pass both tests below,
        // with a ratio of 5 and a z of 5.
        if (s[i] <= 5)
            continue; // never a candidate, whatever its baseline
        baseline.clear();
        const std::uint64_t from = i >= 60 ? i - 60 : 0;
        const std::uint64_t to = std::min(i + 60, n - 1);
        for (std::uint64_t j = from; j <= to; ++j) {
            // Leaves out bins i - 6 to i + 7, so the peak doesn't raise its own baseline; adding 6
            // to j avoids a wrap for small i. For i = 100 in a long recording, 40 to 93 and 108 to
            // 160 remain.
            if (j + 6 >= i && j <= i + 7)
                continue;
            baseline.push_back(s[j]);
        }
        if (baseline.size() < 12)
            continue;
        const auto mid = baseline.begin() + static_cast<std::ptrdiff_t>(baseline.size() / 2);
        std::nth_element(baseline.begin(), mid, baseline.end());
        const auto median = static_cast<double>(*mid);
        const auto si = static_cast<double>(s[i]);
        // The floor of 1 keeps a silent baseline from dividing by zero. Over a median of 4, a sum
        // of 12 has ratio 3 but z 3.58 and fails; 13 gives 3.25 and 4.02 and passes.
        const double ratio = si / std::max(median, 1.0);
        const double z = (si - median) / std::sqrt(median + 1.0);
        if (ratio >= 3.0 && z >= 4.0)
            out.push_back({i, ratio, z});
    }
    return out;
}

} // namespace

std::vector<Candidate> merge_candidates(const std::vector<Candidate>& found)
{
    std::vector<Candidate> out;
    for (const Candidate& c : found) {
        if (out.empty()) {
            out.push_back(c);
            continue;
        }
        // A stronger candidate moves the standing moment to its own bin, and later distances count
        // from there: with bins 10, 20 and 30 at z 5, 6 and 4.5, 20 replaces 10 and then absorbs
        // 30.
        Candidate& last = out.back();
        // Needs `found` in rising bin order, or the unsigned difference wraps. With five-second
        // bins the 60-second test decides: 12 bins apart starts a new moment, 11 does not.
        const std::uint64_t apart = c.bin - last.bin;
        if (apart > 3 && static_cast<double>(apart) * kBinSecs >= 60.0)
            out.push_back(c);
        else if (c.z > last.z)
            last = c;
    }
    return out;
}

double heat_of(double ratio)
{
    return std::round(ratio * 10.0) / 10.0;
}

namespace {

std::vector<float> timeline(const std::vector<std::uint32_t>& c)
{
    const std::uint64_t n = c.size();
    // Rounded up to stay within kMaxTimeline points: an hour has 721 bins, giving chunks of (721 +
    // 119) / 120 = 7 and 103 points.
    const std::uint64_t chunk = std::max<std::uint64_t>((n + kMaxTimeline - 1) / kMaxTimeline, 1);
    std::vector<float> sums;
    for (std::uint64_t i = 0; i < n; i += chunk) {
        std::uint64_t sum = 0;
        for (std::uint64_t j = i; j < std::min(i + chunk, n); ++j)
            sum += c[j];
        sums.push_back(static_cast<float>(sum));
    }
    float largest = 0;
    for (float v : sums)
        largest = std::max(largest, v);
    const float divisor = std::max(largest, 1.0f);
    for (float& v : sums)
        v = std::round(v / divisor * 100.0f) / 100.0f;
    return sums;
}

} // namespace

double recording_length(const RecordingInfo& info)
{
    return info.duration_secs ? *info.duration_secs : total_video_secs(info.parts);
}

std::string_view author_key(const chat::User& user)
{
    return user.id ? std::string_view(*user.id) : std::string_view(user.login);
}

// Keeps a pointer into `info`, which must outlive the clock. A duration that is not finite is
// replaced by the parts' sum for end_ but not for length_, so with NaN there place turns every
// time away.
ChatClock::ChatClock(const RecordingInfo& info)
    : points_(&info.sync_points),
      end_(info.duration_secs && std::isfinite(*info.duration_secs) ? *info.duration_secs
                                                                    : total_video_secs(info.parts)),
      length_(recording_length(info)),
      ordered_(std::is_sorted(info.sync_points.begin(), info.sync_points.end(),
                              [](const SyncPoint& a, const SyncPoint& b) { return a.pdt < b.pdt; }))
{
}

std::size_t ChatClock::point_for(UtcTime t)
{
    const auto& p = *points_;
    if (!ordered_) {
        for (std::size_t i = p.size(); i-- > 0;)
            if (p[i].pdt <= t)
                return i;
        return p.size();
    }
    // Expects at least one point, which place checks first. Past this test p[0] is not after `t`,
    // so the walk back ends on a usable point and the walk forward takes the last of equal times.
    if (p.front().pdt > t)
        return p.size();
    std::size_t i = cursor_ < p.size() ? cursor_ : 0;
    while (i > 0 && p[i].pdt > t)
        --i;
    while (i + 1 < p.size() && p[i + 1].pdt <= t)
        ++i;
    cursor_ = i;
    return i;
}

std::optional<double> ChatClock::place(UtcTime t)
{
    const auto& p = *points_;
    if (p.empty())
        return std::nullopt;
    const std::size_t i = point_for(t);
    // A time before every point is measured back from the first: with that point at 1 s, chat 2.5
    // s earlier gives -1.5, within the slack, and lands on 0; 3.5 s earlier is dropped.
    const SyncPoint& point = i == p.size() ? p.front() : p[i];
    // The difference in whole milliseconds, as wall_to_video takes it.
    std::int64_t ns = 0;
    // A time too far from the point to subtract without overflow gets no place.
    if (__builtin_sub_overflow(t.time_since_epoch().count(), point.pdt.time_since_epoch().count(),
                               &ns))
        return std::nullopt;
    const double raw = point.video_secs + static_cast<double>(ns / 1'000'000) / 1000.0;
    double v = raw;
    if (i != p.size()) {
        // The next point's video time bounds this one's stretch. With points at 100 s and 110 s on
        // the video, chat that works out at 111 is capped to 110, while 113 is past the 112
        // allowed and is dropped.
        const double cap = i + 1 < p.size() ? p[i + 1].video_secs : end_;
        if (raw > cap + kCapSlackSecs)
            return std::nullopt;
        v = std::min(v, cap);
    }
    if (raw < -kCapSlackSecs)
        return std::nullopt;
    v = std::max(v, 0.0);
    if (!(v >= 0.0 && v <= length_))
        return std::nullopt;
    return v;
}

std::optional<std::string_view> note_for_kind(std::string_view kind)
{
    if (kind == "subgift" || kind == "submysterygift")
        return std::string_view("gifted subs");
    if (kind == "raid")
        return std::string_view("a raid");
    return std::nullopt;
}

std::uint64_t bin_count(double length)
{
    const double bins = std::ceil(length / kBinSecs);
    // NaN and negative lengths end up with one bin, never none, so the n - 1 in bin_of can't wrap.
    if (!(bins >= 0.0))
        return 1;
    if (bins >= static_cast<double>(kMaxBins - 1))
        return kMaxBins;
    return static_cast<std::uint64_t>(bins) + 1;
}

void TopWords::add(std::string_view author, std::string_view text)
{
    // Relies on ids given in order from 0: an id equal to the number of spans means a text not met
    // before. split_words does the same for words.
    const std::uint32_t t = texts_.id_of(text);
    if (t == text_spans_.size()) {
        const std::size_t begin = text_words_.size();
        split_words(text);
        text_spans_.emplace_back(begin, text_words_.size() - begin);
    }
    // Every author counts as one of the people, words or not.
    const std::uint32_t who = authors_.id_of(author);
    const auto [begin, count] = text_spans_[t];
    for (std::size_t i = begin; i < begin + count; ++i) {
        // Say authors 0, 0, 1 and 1 write word 5: the first sets people_ to 1, the second matches
        // first_author_, the third adds the pair (5, 1) and makes it 2, the fourth finds that
        // pair.
        const std::uint32_t id = text_words_[i];
        // A word's first author needs no pair: most words have no other. A word an author
        // wrote more than once counts once.
        if (people_[id] == 0) {
            people_[id] = 1;
            first_author_[id] = who;
        } else if (who != first_author_[id] && insert_pair(std::uint64_t{id} << 32 | who)) {
            ++people_[id];
        }
    }
}

void TopWords::split_words(std::string_view text)
{
    std::size_t p = 0;
    while (p < text.size()) {
        std::size_t len = 0;
        while (p < text.size() && space_at(text, p, len))
            p += len;
        const std::size_t start = p;
        bool ascii = true;
        while (p < text.size() && !space_at(text, p, len)) {
            ascii = ascii && len == 1 && static_cast<unsigned char>(text[p]) < 0x80;
            p += len;
        }
        std::string_view core = text.substr(start, p - start);
        // Tested before trimming, which would strip the @ and let the mentioned name count as a
        // word.
        if (core.empty() || core.front() == '@')
            continue;
        std::string_view word;
        char small[64];
        if (ascii) {
            // ASCII trims and lower-cases alone, mostly in place.
            while (!core.empty() && !is_ascii_alphanumeric(core.front()))
                core.remove_prefix(1);
            while (!core.empty() && !is_ascii_alphanumeric(core.back()))
                core.remove_suffix(1);
            char* out = small;
            if (core.size() > sizeof small) {
                lower_.assign(core);
                out = lower_.data();
            }
            for (std::size_t i = 0; i < core.size(); ++i)
                out[i] =
                    core[i] >= 'A' && core[i] <= 'Z' ? static_cast<char>(core[i] + 32) : core[i];
            word = std::string_view(out, core.size());
        } else {
            // The full mapping (ICU) for the rest.
            core = trim_to_alphanumeric(core);
            lower_ = unicode_lower(core);
            word = lower_;
        }
        if (word.empty() || is_stop_word(word))
            continue;
        const std::uint32_t id = words_.id_of(word);
        if (id == people_.size()) {
            people_.push_back(0);
            // A placeholder that could equal a real author id; add doesn't look at it until
            // people_ is 1.
            first_author_.push_back(0);
        }
        text_words_.push_back(id);
    }
}

bool TopWords::insert_pair(std::uint64_t pair)
{
    // At least a quarter of the slots stay free, so the probe below ends. 256 slots take 192 pairs
    // and grow for the next; an empty table grows here before the mask is taken from its size.
    if ((pair_count_ + 1) * 4 > pairs_.size() * 3)
        grow_pairs();
    const std::size_t mask = pairs_.size() - 1;
    // The size is a power of two (256, then doubled), so the mask wraps the index. The product's
    // upper half is used because the word id, in the pair's high bits, can't affect the lower one.
    for (std::size_t i = (pair * 0x9E3779B97F4A7C15ull) >> 32 & mask;; i = (i + 1) & mask) {
        if (pairs_[i] == pair)
            return false;
        if (pairs_[i] == kNoPair) {
            pairs_[i] = pair;
            ++pair_count_;
            return true;
        }
    }
}

void TopWords::grow_pairs()
{
    std::vector<std::uint64_t> old(pairs_.empty() ? 256 : pairs_.size() * 2, kNoPair);
    old.swap(pairs_);
    // insert_pair counts every pair again, so the count starts from zero; at twice the size it
    // can't grow during this loop.
    pair_count_ = 0;
    for (std::uint64_t pair : old)
        if (pair != kNoPair)
            insert_pair(pair);
}

std::vector<std::pair<std::string, std::uint64_t>> TopWords::take()
{
    std::vector<std::uint32_t> kept;
    for (std::uint32_t word = 0; word < people_.size(); ++word)
        if (people_[word] >= 3)
            kept.push_back(word);
    // Most people first, then by word.
    const auto top =
        kept.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(kept.size(), 3));
    std::partial_sort(kept.begin(), top, kept.end(), [&](std::uint32_t a, std::uint32_t b) {
        return people_[a] != people_[b] ? people_[a] > people_[b] : words_.key(a) < words_.key(b);
    });
    std::vector<std::pair<std::string, std::uint64_t>> out;
    for (auto it = kept.begin(); it != top; ++it)
        out.emplace_back(words_.key(*it), people_[*it]);
    // Ids index the vectors, so all of this is emptied together, and only after the words are in
    // `out`.
    words_.clear();
    authors_.clear();
    people_.clear();
    first_author_.clear();
    texts_.clear();
    text_spans_.clear();
    text_words_.clear();
    pairs_.clear();
    pair_count_ = 0;
    return out;
}

PeakTalk TopWords::take_talk()
{
    PeakTalk talk;
    // Read before take, which clears authors_.
    talk.people = authors_.size();
    talk.top = take();
    return talk;
}

std::optional<std::string_view> gate_reason(const BinCounts& counts)
{
    if (!counts.has_sync_points)
        return "This recording has no timing information, so chat can't be lined up with the "
               "video.";
    // Written so that a length that is not a number is too short as well.
    if (!(counts.length >= 120.0))
        return "Too short to tell what's normal for this channel. Moments need a few minutes of "
               "chat.";
    if (counts.messages < 50)
        return "Not enough chat to find moments.";
    return std::nullopt;
}

MomentsResult finish_moments(const BinCounts& counts,
                             const std::function<PeakTalk(std::uint64_t)>& peak_talk)
{
    MomentsResult r;
    r.duration = counts.length;
    r.messages = counts.messages;
    if (const auto reason = gate_reason(counts)) {
        r.empty_reason = std::string(*reason);
        return r;
    }
    const auto& c = counts.authors;
    const std::uint64_t n = c.size();
    std::vector<std::uint64_t> s(n);
    for (std::uint64_t i = 0; i < n; ++i)
        s[i] = std::uint64_t{c[i]} + (i + 1 < n ? c[i + 1] : 0);

    std::vector<Candidate> kept = merge_candidates(candidates(s));
    // Strongest first, the earlier bin winning a tie; the cut comes before peak_talk, so dropped
    // peaks cost no gathering.
    std::stable_sort(kept.begin(), kept.end(),
                     [](const Candidate& a, const Candidate& b) { return a.z > b.z; });
    if (kept.size() > kMaxMoments)
        kept.resize(kMaxMoments);

    for (const Candidate& k : kept) {
        Moment m;
        // The middle of the two-bin window: bin 20 covers 100 to 110 s, giving `at` 105, `start`
        // 75 and `end` 120 unless the recording ends sooner.
        m.at = kBinSecs * static_cast<double>(k.bin) + kBinSecs;
        m.start = std::max(m.at - 30.0, 0.0);
        m.end = std::min(m.at + 15.0, counts.length);
        m.heat = heat_of(k.ratio);
        // Takes the first match in file order, not the nearest one.
        for (const TimedEvent& e : counts.events) {
            if (e.t >= m.at - 60.0 && e.t <= m.at + 10.0) {
                m.note = std::string(e.note);
                break;
            }
        }
        PeakTalk talk = peak_talk(k.bin);
        m.people = talk.people;
        m.top = std::move(talk.top);
        r.moments.push_back(std::move(m));
    }
    std::stable_sort(r.moments.begin(), r.moments.end(),
                     [](const Moment& a, const Moment& b) { return a.at < b.at; });
    r.timeline = timeline(c);
    if (r.moments.empty())
        r.empty_reason = "Chat stayed close to normal the whole time, so nothing stood out.";
    return r;
}

} // namespace kavre::moments_detail
