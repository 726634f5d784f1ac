/*
 * Checks how chat lines become the moments of a recording, by comparing whole answers with exact
 * expected values. Most tests build a recording and its chat in memory, run the finder over both,
 * and look at the moments, the count of placed messages, the timeline or the reason for an empty
 * answer. The others drive one stage directly: merging candidates, giving ids to keys, counting
 * words, finishing from ready counts, writing the answer as JSON, or placing chat times on the
 * video. Times are in seconds and chat is counted in 5 s bins, so a line at 301 s falls in bin 60.
 * Each test builds its own data, so they can run in any order.
 */
#include "moments/finder_core.hpp"
#include "moments/moments.hpp"

#include "chat/chat_file.hpp"
#include "library/timeline.hpp"
#include "moments/moments_fixture.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace kavre {
namespace {

using namespace moments_detail;
using test::burst;
using test::event;
using test::moments_recording;
using test::msg;
using test::steady_chat;

// 44 messages of one author in bin 0 keep the baseline at 0 and pass the 50-message gate with
// six more.
std::vector<ChatLine> quiet_chat()
{
    std::vector<ChatLine> lines;
    for (int i = 0; i < 44; ++i)
        lines.push_back(msg(1.0, "filler"));
    return lines;
}

// Each gate is tried just below and exactly at its limit, 120 s of video and 50 placed messages,
// with the other inputs held well clear or at a passing value. The reason text tells which gate
// answered.
TEST(FindMoments, GatesAtTheirEdges)
{
    struct Case {
        const char* name;
        RecordingInfo info;
        int messages;
        std::uint64_t placed;
        std::optional<std::string> reason;
    };
    RecordingInfo no_sync = moments_recording(600);
    // Without sync points no line can be placed, so 0 messages are expected although 60 are passed
    // in.
    no_sync.sync_points.clear();
    const Case kCases[] = {
        {"no sync points", no_sync, 60, 0,
         "This recording has no timing information, so chat can't be lined up with the video."},
        {"119.99 s", moments_recording(119.99), 60, 60,
         "Too short to tell what's normal for this channel. Moments need a few minutes of chat."},
        {"120 s", moments_recording(120), 60, 60,
         "Chat stayed close to normal the whole time, so nothing stood out."},
        {"49 messages", moments_recording(600), 49, 49, "Not enough chat to find moments."},
        {"50 messages", moments_recording(600), 50, 50,
         "Chat stayed close to normal the whole time, so nothing stood out."},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        std::vector<ChatLine> lines;
        for (int i = 0; i < c.messages; ++i)
            lines.push_back(msg(1.0 + i, "u" + std::to_string(i % 2)));
        // The lines come one per second from two alternating authors, so a bin never holds more
        // than two people and even the cases that pass both gates end without a moment.
        const MomentsResult r = find_moments(c.info, lines);
        EXPECT_EQ(r.messages, c.placed);
        EXPECT_EQ(r.empty_reason, c.reason);
        EXPECT_EQ(r.duration, *c.info.duration_secs);
        EXPECT_TRUE(r.moments.empty());
        // A timeline is expected only when both gates were passed. The reason is read without a
        // check, so every case in the table must have one.
        EXPECT_EQ(r.timeline.empty(), c.reason->starts_with("Chat stayed") ? false : true);
    }
}

TEST(FindMoments, SixPeopleOverAZeroBaselineMakeAMomentAndFiveDoNot)
{
    for (int people : {5, 6}) {
        SCOPED_TRACE(people);
        std::vector<ChatLine> lines = quiet_chat();
        burst(lines, 301, people);
        const MomentsResult r = find_moments(moments_recording(600), lines);
        if (people == 5) {
            EXPECT_TRUE(r.moments.empty());
            continue;
        }
        ASSERT_EQ(r.moments.size(), 1u);
        // Bins 59 and 60 both hold s = 6; the earlier stands, the later is no stronger.
        const Moment& m = r.moments[0];
        // The strength of a bin takes in the next bin too, and the moment is placed where the two
        // meet: bin 59 spans 295 to 300 s, so its peak is reported at 300. The clip then runs from
        // 30 s before to 15 s after, 270 to 315.
        EXPECT_EQ(m.at, 300.0);
        EXPECT_EQ(m.start, 270.0);
        EXPECT_EQ(m.end, 315.0);
        EXPECT_EQ(m.heat, 6.0);
        EXPECT_EQ(m.people, 6u);
        EXPECT_EQ(r.empty_reason, std::nullopt);
    }
}

// A person who writes in both bins of a peak, or in every bin of a longer one, is one person
// talking: the peak's people are its distinct authors, in memory and from the file alike.
TEST(FindMoments, CountsEachPersonOnceOverThePeak)
{
    struct Case {
        const char* name;
        std::vector<std::pair<double, int>> writes; // (time, first author) of 12-person bursts
        std::vector<std::pair<double, int>> few;    // (time, first author) of 4-person bursts
        double at;
        std::uint64_t people;
    };
    // In the last case p0 to p11 write at 301 s and p4 to p15 at 306 s: 24 authors counted bin by
    // bin, but 16 distinct ones. In the case of four bins, the pairs starting at bins 59, 60 and
    // 61 are equally strong, and the earliest one gives 300.
    const Case kCases[] = {
        {"twelve people in both bins", {{301, 0}, {306, 0}}, {}, 305, 12},
        {"twelve people in four bins", {{296, 0}, {301, 0}, {306, 0}, {311, 0}}, {}, 300, 12},
        {"six in one bin, six others in the next", {}, {{301, 0}, {301, 4}, {306, 8}}, 305, 12},
        {"twelve, then eight of them and four more",
         {{301, 0}},
         {{306, 4}, {306, 8}, {306, 12}},
         305,
         16},
    };
    test::TempDir dir;
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        std::vector<ChatLine> lines = quiet_chat();
        // The steps of 0.01 s spread a group over at most 0.11 s, so it stays inside one bin.
        for (const auto& [group, size] : {std::pair{&c.writes, 12}, std::pair{&c.few, 4}})
            for (const auto& [t, first] : *group)
                for (int a = 0; a < size; ++a)
                    lines.push_back(
                        msg(t + a * 0.01, "p" + std::to_string(first + a), "what a play"));
        const RecordingInfo info = moments_recording(600);
        const MomentsResult r = find_moments(info, lines);
        ASSERT_EQ(r.moments.size(), 1u);
        EXPECT_EQ(r.moments[0].at, c.at);
        EXPECT_EQ(r.moments[0].people, c.people);
        const auto path = dir / (std::string(c.name) + ".chat.jsonl");
        ASSERT_TRUE(write_chat_lines_file(path, chat::Header{}, lines));
        auto from_file = find_moments_in_file(info, path);
        ASSERT_TRUE(from_file) << from_file.error().full_text();
        // Compares the entire result, so the file route must match the in-memory one in words,
        // heat and timeline as well as in people.
        EXPECT_EQ(*from_file, r);
    }
}

TEST(FindMoments, ClipRangeStaysInsideTheVideo)
{
    std::vector<ChatLine> early = quiet_chat();
    // The peak is at 5 s, so a clip starting 30 s earlier would begin at -25; it is cut to 0.
    burst(early, 6, 8); // bin 1: the baseline of bin 0 has room
    std::vector<ChatLine> late = quiet_chat();
    burst(late, 591, 8);
    const MomentsResult a = find_moments(moments_recording(600), early);
    ASSERT_FALSE(a.moments.empty());
    EXPECT_EQ(a.moments.front().at, 5.0);
    EXPECT_EQ(a.moments.front().start, 0.0);
    // The video ends at 597 s, before the 15 s that follow the peak near 590 are over, so the end
    // is cut to the duration itself and not to a bin edge.
    const MomentsResult b = find_moments(moments_recording(597), late);
    ASSERT_FALSE(b.moments.empty());
    EXPECT_EQ(b.moments.back().end, 597.0);
}

TEST(FindMoments, MergeKeepsTheStrongestWithinAMinute)
{
    auto bins = [](const std::vector<Candidate>& merged) {
        std::vector<std::uint64_t> out;
        for (const Candidate& c : merged)
            out.push_back(c.bin);
        return out;
    };
    using Bins = std::vector<std::uint64_t>;
    // Candidates are merged in time order against the last one kept: 20 replaces 10, then 30
    // replaces 20. Picking the strongest first would give another answer, since 10 lies 100 s from
    // 30 and would survive.
    EXPECT_EQ(bins(merge_candidates({{10, 3, 4}, {20, 3, 5}, {30, 3, 6}})), Bins{30});
    // Here 20 loses to 10, and 30 is then measured against 10, 100 s away, so it stays although it
    // is the weakest. The parentheses keep the macro from splitting its arguments at the comma
    // inside the braces.
    EXPECT_EQ(bins(merge_candidates({{10, 3, 6}, {20, 3, 5}, {30, 3, 4}})), (Bins{10, 30}));
    // Twelve bins are exactly 60 s and stay apart; the next check has eleven, 55 s, which merge.
    EXPECT_EQ(bins(merge_candidates({{10, 3, 6}, {22, 3, 5}})), (Bins{10, 22}));
    EXPECT_EQ(bins(merge_candidates({{10, 3, 6}, {21, 3, 5}})), Bins{10});
    // Heat is rounded to one decimal with halves going up. 3.25 is exact in binary, so this is a
    // true tie, which rounding to even would turn into 3.2.
    EXPECT_EQ(heat_of(3.25), 3.3);
    EXPECT_EQ(heat_of(3.24), 3.2);
}

TEST(FindMoments, RanksByStrengthKeepsTwelveAndAnswersInTimeOrder)
{
    // Fourteen equal bursts two minutes apart over a steady background: the last two are cut.
    std::vector<ChatLine> lines;
    steady_chat(lines, 0, 3600, 2);
    for (int i = 0; i < 14; ++i)
        burst(lines, 121 + 240.0 * i, 20);
    // With equal strengths the earlier burst wins, so those at 3001 s and 3241 s are dropped and
    // the twelfth moment is at 120 + 240 * 11 = 2760 s.
    const MomentsResult r = find_moments(moments_recording(3600), lines);
    ASSERT_EQ(r.moments.size(), 12u);
    for (std::size_t i = 0; i < r.moments.size(); ++i)
        EXPECT_EQ(r.moments[i].at, 120 + 240.0 * static_cast<double>(i)) << i;
}

// Keys get ids in the order they first come, keep them as the table grows, and give back their
// bytes: keys that share a prefix, differ only past eight bytes, or are empty stay apart.
TEST(KeyTable, GivesEachKeyOneIdAsItGrows)
{
    std::vector<std::string> keys{""};
    for (int i = 0; i < 3000; ++i)
        keys.push_back("author-" + std::to_string(i) + (i % 2 ? "" : "-with-a-longer-tail"));
    // The empty key comes first and takes id 0, so "author-7" gets id 8. It is exactly eight bytes
    // long and is also the start of "author-71", which makes the pair a test of comparing length
    // and tail.
    KeyTable table;
    for (std::size_t i = 0; i < keys.size(); ++i)
        ASSERT_EQ(table.id_of(keys[i]), i) << keys[i];
    // Going backwards looks up every key after all growth is done; a lookup that failed to find
    // its key would hand out a new id and also show in the size below.
    for (std::size_t i = keys.size(); i-- > 0;) {
        ASSERT_EQ(table.id_of(keys[i]), i) << keys[i];
        ASSERT_EQ(table.key(static_cast<std::uint32_t>(i)), keys[i]);
    }
    EXPECT_EQ(table.size(), keys.size());
    // Clearing forgets the keys and restarts the ids at 0.
    table.clear();
    EXPECT_EQ(table.id_of("author-7"), 0u);
}

TEST(TopWords, CountsEachWordOncePerAuthor)
{
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> messages; // author, text
        std::vector<std::pair<std::string, std::uint64_t>> top;
    };
    // A word needs three authors to be listed: "lol" has only two, while "the" has three and is
    // still left out as a stop word. In the tie case "wow" and "zeta" both have three authors, but
    // only three words are returned and "wow" sorts first. In the sigma case the fourth author
    // types a non-final sigma in lower case, which is left as it is, so the count is 3 and not 4.
    // The ideographic space U+3000 separates words as a tab does.
    const Case kCases[] = {
        {"mentions and punctuation",
         {{"a", "@name hello!!"}, {"b", "(hello)"}, {"c", "HELLO @hello"}},
         {{"hello", 3}}},
        {"one author's repeats count once", {{"a", "LOL LOL lol"}, {"a", "lol"}, {"b", "lol"}}, {}},
        {"stop words and empty tokens", {{"a", "the ... 😀"}, {"b", "THE !!"}, {"c", "The"}}, {}},
        // Greek capitals lower-case with the final sigma at a word's end.
        {"final sigma",
         {{"a", "\u039f\u0394\u039f\u03a3"},
          {"b", "\u039f\u03b4\u03bf\u03c2"},
          {"c", "\u039f\u0394\u039f\u03a3."},
          {"d", "\u03bf\u03b4\u03bf\u03c3"}},
         {{"\u03bf\u03b4\u03bf\u03c2", 3}}},
        {"ties by word, fewest dropped",
         {{"a", "kappa pog zeta wow"},
          {"b", "kappa pog zeta wow"},
          {"c", "kappa pog zeta wow"},
          {"d", "kappa pog"}},
         {{"kappa", 4}, {"pog", 4}, {"wow", 3}}},
        {"numbers and tabs", {{"a", "gg\t2024"}, {"b", "2024\u3000gg"}, {"c", "gg"}}, {{"gg", 3}}},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        TopWords words;
        for (const auto& [author, text] : c.messages)
            words.add(author, text);
        EXPECT_EQ(words.take(), c.top);
    }
}

TEST(FindMoments, NotesComeFromTheFirstGiftOrRaidInTheWindow)
{
    struct Case {
        const char* name;
        std::vector<std::pair<double, std::string>> events;
        std::optional<std::string> note;
    };
    // The peak is at 300 s, so the window reaches to 310 inclusive, and 239 lies before it. In the
    // last case both events are inside; the raid wins because its line comes first, although the
    // gift happened earlier.
    const Case kCases[] = {
        {"61 s before", {{239, "subgift"}}, std::nullopt},
        {"10 s after", {{310, "subgift"}}, "gifted subs"},
        {"11 s after", {{311, "raid"}}, std::nullopt},
        {"other kinds passed over", {{290, "sub"}, {291, "submysterygift"}}, "gifted subs"},
        {"raid first in file order", {{299, "raid"}, {250, "subgift"}}, "a raid"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        std::vector<ChatLine> lines = quiet_chat();
        for (const auto& [t, kind] : c.events)
            lines.push_back(event(t, kind));
        burst(lines, 301, 6);
        const MomentsResult r = find_moments(moments_recording(600), lines);
        ASSERT_EQ(r.moments.size(), 1u);
        EXPECT_EQ(r.moments[0].note, c.note);
    }
}

TEST(FindMoments, TimelineSizesAndValues)
{
    struct Case {
        std::uint64_t bins;
        std::size_t values;
    };
    // 25 bins give one value each, while 721 bins are grouped by seven, 721 / 7 = 103.
    for (const Case& c : {Case{25, 25}, Case{721, 103}}) {
        SCOPED_TRACE(c.bins);
        BinCounts counts;
        counts.has_sync_points = true;
        // Gives lengths of 120 s and 3600 s; together with 50 messages this is just enough to pass
        // the gates, without which the timeline would be empty.
        counts.length = 5.0 * static_cast<double>(c.bins - 1);
        counts.messages = 50;
        counts.authors.assign(c.bins, 0);
        auto none = [](std::uint64_t) { return PeakTalk{}; };
        const MomentsResult zero = finish_moments(counts, none);
        // With nobody talking the largest value is 0, so scaling by it must still yield zeros and
        // not NaN.
        EXPECT_EQ(zero.timeline, std::vector<float>(c.values, 0.0f));
        counts.authors[0] = 3;
        counts.authors[c.bins - 1] = 1;
        const MomentsResult some = finish_moments(counts, none);
        ASSERT_EQ(some.timeline.size(), c.values);
        EXPECT_EQ(some.timeline.front(), 1.0f);
        // Values are shares of the largest one, rounded to two decimals: 1 / 3 becomes 0.33.
        EXPECT_EQ(some.timeline.back(), 0.33f);
    }
}

TEST(FindMoments, AnswerJsonKeepsKeyOrderAndShortFloats)
{
    MomentsResult r;
    r.duration = 600;
    r.messages = 51;
    r.timeline = {1.0f, 0.33f, 0.0f};
    Moment m;
    m.at = 300;
    m.start = 270;
    m.end = 315;
    m.heat = 6;
    m.people = 6;
    m.top = {{"wow", 3}};
    r.moments.push_back(m);
    // The float 0.33f must not be widened to double before printing, which would show digits such
    // as 0.3300000131. Whole seconds keep their ".0", and the empty note and reason are written as
    // null instead of being left out.
    EXPECT_EQ(serialize_moments_result(r),
              R"({"duration":600.0,"messages":51,"timeline":[1.0,0.33,0.0],"moments":[)"
              R"({"at":300.0,"start":270.0,"end":315.0,"heat":6.0,"people":6,)"
              R"("top":[["wow",3]],"note":null}],"empty_reason":null})");
}

// Chat from where the video shows nothing piles up where it resumes: none of it may make a
// moment, and only what lies within 2 s of the video counts.
TEST(FindMoments, NoMomentsFromAdBreaksGapsOrTheEdges)
{
    struct Case {
        const char* name;
        std::vector<std::pair<double, double>> points;
        double burst_at; // stream seconds
        std::uint64_t extra_placed;
    };
    // Points are (video, stream) pairs. In the ad break, stream times 300 to 390 have no video of
    // their own, so a burst at 310 would be capped to 300 and lies far more than 2 s off.
    const Case kCases[] = {
        {"ad break of 90 s at 300", {{0, 0}, {300, 390}}, 310, 0},
        {"reconnect gap of 100 s", {{0, 0}, {300, 300}, {300, 400}}, 330, 0},
        {"chat after the end", {{0, 0}}, 650, 0},
        {"history before the first chunk", {{0, 0}}, -100, 0},
        {"within 2 s after the end", {{0, 0}}, 601.5, 1},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        RecordingInfo info = moments_recording(600, c.points);
        std::vector<ChatLine> background;
        // Steady chat on the stream's clock wherever video exists.
        for (double t = 0; t < 600; t += 5)
            for (int a = 0; a < 3; ++a) {
                const double stream = t + 0.5 + a * 0.1;
                // The stretch from 290 to 410 is left without background in every case, so a burst
                // wrongly placed near 300 would stand out.
                if (wall_to_video(info, test::after(stream)) && !(stream >= 290 && stream < 410))
                    background.push_back(msg(stream, "u" + std::to_string(a)));
            }
        const MomentsResult calm = find_moments(info, background);
        std::vector<ChatLine> lines = background;
        // Thirty people would easily make a moment if they were placed. The case that does count
        // its line uses one person, so that it tests the count alone.
        burst(lines, c.burst_at, c.extra_placed == 1 ? 1 : 30);
        const MomentsResult r = find_moments(info, lines);
        // The streamed part is evaluated only when the check fails, that is, when there is a first
        // moment to read.
        EXPECT_TRUE(r.moments.empty()) << r.moments.front().at;
        EXPECT_EQ(r.messages, calm.messages + c.extra_placed);
    }
}

// The cursor gives what wall_to_video gives, for times in any order, and leaves out exactly the
// times it had to cap by more than 2 s.
TEST(ChatClock, AgreesWithWallToVideo)
{
    for (bool ordered : {true, false}) {
        SCOPED_TRACE(ordered);
        RecordingInfo info =
            moments_recording(500, {{0, 10}, {100, 110}, {100, 200}, {250, 340}, {400, 500}});
        // Moves the point at 250 s ahead of those at 100 s, so a cursor that relied on rising
        // times would part from the full mapping.
        if (!ordered)
            std::swap(info.sync_points[1], info.sync_points[3]);
        ChatClock clock(info);
        std::uint64_t left_out = 0;
        for (int i = 0; i < 4000; ++i) {
            // Steps of 137.77 s wrapped at 640 cover -20 to 620 and keep jumping back, as from
            // 531.08 to 28.85, so the cursor must also move backwards.
            const double stream = -20 + std::fmod(i * 137.77, 640.0);
            const UtcTime t = test::after(stream);
            const auto placed = clock.place(t);
            const auto mapped = wall_to_video(info, t);
            ASSERT_TRUE(mapped);
            if (placed) {
                // A placed time must equal the full mapping exactly, including times capped by 2 s
                // or less. With the points in order, 117.77 falls in the gap after 110 and is
                // capped from 107.77 to 100, so it is left out.
                EXPECT_EQ(*placed, *mapped) << stream;
                continue;
            }
            ++left_out;
            // Left out only where the mapping was capped: at a cap or at 0.
            const bool at_cap = *mapped == 0.0 || *mapped == 500.0 || *mapped == 100.0 ||
                                *mapped == 250.0 || *mapped == 400.0;
            EXPECT_TRUE(at_cap) << stream << " -> " << *mapped;
        }
        // Guards against a clock that places everything, for which the check on caps would never
        // run.
        EXPECT_GT(left_out, 0u);
    }
}

} // namespace
} // namespace kavre
