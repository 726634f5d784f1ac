#pragma once
// The parts of the moment finder that the in-memory finder and the file pass share: placing chat
// times on the video, the words of a peak, and everything after the per-bin author counts.

#include "app/time.hpp"
#include "library/recording_info.hpp"
#include "moments/key_table.hpp"
#include "moments/moments.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavre::moments_detail {

// Chat further than this outside the video was capped by the mapping, not placed.
inline constexpr double kCapSlackSecs = 2.0;
inline constexpr double kBinSecs = 5.0;

// The recording's length: duration_secs, else the parts' seconds summed.
[[nodiscard]] double recording_length(const RecordingInfo& info);

// Whose message it is, for counting people: the user's id, else the login.
[[nodiscard]] std::string_view author_key(const chat::User& user);

// Places chat times on the video: wall_to_video, less the times it had to cap by more than
// kCapSlackSecs, less those outside [0, length]. A cursor over the sync points follows the
// times back and forth, so nearly ordered chat costs O(1) a line. Not thread-safe; copy it.
class ChatClock {
public:
    explicit ChatClock(const RecordingInfo& info);

    [[nodiscard]] std::optional<double> place(UtcTime t);
    // The recording's length: duration_secs, else the parts' seconds summed.
    [[nodiscard]] double length() const { return length_; }
    [[nodiscard]] bool has_sync_points() const { return !points_->empty(); }

private:
    // The last sync point at or before `t`; points_->size() when `t` is before them all.
    [[nodiscard]] std::size_t point_for(UtcTime t);

    const std::vector<SyncPoint>* points_;
    double end_;    // where wall_to_video caps after the last point
    double length_; // L
    bool ordered_;  // pdt never decreases: the cursor may be used
    std::size_t cursor_ = 0;
};

// The note an event gives, or nullopt for kinds that give none.
[[nodiscard]] std::optional<std::string_view> note_for_kind(std::string_view kind);

struct TimedEvent {
    double t = 0;
    std::string_view note; // one of the two note texts
};

// Number of 5-second bins over a recording of `length` seconds: ⌈length / 5⌉ + 1, at most
// kMaxBins (31 days): a bogus length in an information file must not take all memory. Chat past
// the last bin counts in it, and the last bin is never a moment.
inline constexpr std::uint64_t kMaxBins = 31ull * 24 * 3600 / 5 + 1;
[[nodiscard]] std::uint64_t bin_count(double length);
[[nodiscard]] inline std::uint64_t bin_of(double t, std::uint64_t n)
{
    // n − 1 is whole, so the quotient reaches it exactly when its floor does; below it, a
    // quotient from 0 up truncates to its floor.
    const double b = t / kBinSecs;
    if (!(b < static_cast<double>(n - 1)))
        return n - 1;
    return b > 0 ? static_cast<std::uint64_t>(b) : 0;
}

// What the messages of a peak give: its top words, at most 3, and the people who wrote them.
struct PeakTalk {
    std::vector<std::pair<std::string, std::uint64_t>> top;
    std::uint64_t people = 0; // distinct authors, each once however many bins they wrote in
};

// The words and people of a peak from its messages' (author key, text).
class TopWords {
public:
    void add(std::string_view author, std::string_view text);
    // The words, and forgets the messages.
    [[nodiscard]] std::vector<std::pair<std::string, std::uint64_t>> take();
    // The words and the people, and forgets the messages.
    [[nodiscard]] PeakTalk take_talk();

private:
    // Appends the ids of the words of `text` to text_words_.
    void split_words(std::string_view text);
    // Counts the pair once: true when it is new.
    bool insert_pair(std::uint64_t pair);
    void grow_pairs();

    // A text met again (a copied message, an emote spammed) is not split again.
    KeyTable texts_;
    std::vector<std::pair<std::size_t, std::size_t>> text_spans_; // by text id, in text_words_
    std::vector<std::uint32_t> text_words_;
    KeyTable words_;
    KeyTable authors_;
    std::vector<std::uint32_t> people_;       // by word id: the distinct authors who wrote it
    std::vector<std::uint32_t> first_author_; // by word id, once people_ is 1 or more
    // The (word id << 32 | author id) pairs met after each word's first author, by open
    // addressing; kNoPair where free.
    static constexpr std::uint64_t kNoPair = ~std::uint64_t{0};
    std::vector<std::uint64_t> pairs_;
    std::size_t pair_count_ = 0;
    std::string lower_;
};

// What both finders have counted: the length, the placed messages, the distinct authors of each
// bin, the placed note-giving events in file order.
struct BinCounts {
    bool has_sync_points = false;
    double length = 0;
    std::uint64_t messages = 0;
    std::vector<std::uint32_t> authors; // c, one per bin
    std::vector<TimedEvent> events;
};

// Why the counts can't give moments (no sync points, under 120 s, under 50 messages), or
// nullopt when they can.
[[nodiscard]] std::optional<std::string_view> gate_reason(const BinCounts& counts);

// The gates, the candidates, merging, ranking and the timeline. `peak_talk(b)` gives the words
// and people of the messages with 5·b ≤ t < 5·b + 10; it is called once for each kept moment.
// The bins' counts find the peaks; the people a moment names are counted once over its two
// bins, as one person writing in both is one person talking.
[[nodiscard]] MomentsResult finish_moments(const BinCounts& counts,
                                           const std::function<PeakTalk(std::uint64_t)>& peak_talk);

// How much of the chat file a pass reads at once: small enough that a block and its marks stay in
// a core's own cache while its lines are read.
inline constexpr std::size_t kScanBlockBytes = 1 << 18;

// find_moments_in_file with the file read in `threads` byte ranges when it has at least
// `min_split_bytes`, `block_bytes` at a time.
[[nodiscard]] Result<MomentsResult>
scan_moments_file(const RecordingInfo& info, const std::filesystem::path& path, unsigned threads,
                  std::uint64_t min_split_bytes, std::size_t block_bytes = kScanBlockBytes);

struct Candidate {
    std::uint64_t bin = 0;
    double ratio = 0;
    double z = 0;
};
// Candidates in bin order merged into moments: a later one within 60 s of the moment standing
// replaces it only when stronger.
[[nodiscard]] std::vector<Candidate> merge_candidates(const std::vector<Candidate>& found);
// ratio × 10 rounded half away from zero, divided by 10.
[[nodiscard]] double heat_of(double ratio);

} // namespace kavre::moments_detail
