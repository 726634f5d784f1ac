// The moment finder over chat lines in memory, and the JSON of its answer.
#include "app/json_writer.hpp"
#include "moments/finder_core.hpp"

#include <charconv>
#include <unordered_set>

namespace kavre {

using namespace moments_detail;

namespace {

// A single-precision value in its shortest form, with ".0" on whole values; null when not finite.
void append_float(std::string& out, float v)
{
    // JSON has no NaN or infinity, so those become null and the array keeps its length.
    if (!std::isfinite(v)) {
        out += "null";
        return;
    }
    // The shortest form of a float is far below 32 characters, so the conversion can't run out of
    // room and `ec` is left unread.
    char buf[32];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    const std::string_view text(buf, static_cast<std::size_t>(end - buf));
    out += text;
    // 3.0f comes out as "3" and gets ".0", while "0.25" and "1e+10" already show that they aren't
    // integers and stay as they are.
    if (text.find_first_of(".e") == std::string_view::npos)
        out += ".0";
}

} // namespace

MomentsResult find_moments(const RecordingInfo& info, std::span<const ChatLine> lines)
{
    ChatClock clock(info);
    BinCounts counts;
    counts.has_sync_points = clock.has_sync_points();
    counts.length = clock.length();

    // Points into `lines` instead of copying, so the caller's lines must stay in place until the
    // function returns.
    struct Timed {
        const chat::Message* message;
        double t;
    };
    std::vector<Timed> timed;
    for (const ChatLine& line : lines) {
        if (const auto* m = std::get_if<chat::Message>(&line)) {
            // A message the clock can't place is left out everywhere: of the count, the bins and
            // the words.
            if (auto t = clock.place(m->ts))
                timed.push_back({m, *t});
        } else if (const auto* e = std::get_if<chat::Event>(&line)) {
            auto note = note_for_kind(e->kind);
            if (!note)
                continue;
            if (auto t = clock.place(e->ts))
                counts.events.push_back({*t, *note});
        }
    }
    counts.messages = timed.size();
    // With a gate reason the bins aren't built, and `counts.authors` goes to `finish_moments`
    // empty.
    if (!gate_reason(counts)) {
        const std::uint64_t n = bin_count(counts.length);
        // The sets hold views, not copies, and drop repeats: three messages by one author in a bin
        // count as one person.
        std::vector<std::unordered_set<std::string_view>> bins(n);
        for (const Timed& m : timed)
            bins[bin_of(m.t, n)].insert(author_key(m.message->user));
        counts.authors.resize(n);
        for (std::uint64_t i = 0; i < n; ++i)
            counts.authors[i] = static_cast<std::uint32_t>(bins[i].size());
    }
    // The window covers two bins and is open at its end: with 5-second bins, b = 12 takes 60 ≤ t <
    // 70. Each call goes through all of `timed`, so the messages needn't be in time order.
    return finish_moments(counts, [&](std::uint64_t b) {
        const double from = kBinSecs * static_cast<double>(b);
        TopWords words;
        for (const Timed& m : timed)
            if (m.t >= from && m.t < from + 2 * kBinSecs)
                words.add(author_key(m.message->user), m.message->text);
        return words.take_talk();
    });
}

void serialize_moment(json::Writer& w, const Moment& moment)
{
    w.begin_object();
    w.key("at");
    w.number(moment.at);
    w.key("start");
    w.number(moment.start);
    w.key("end");
    w.number(moment.end);
    w.key("heat");
    w.number(moment.heat);
    w.key("people");
    w.uint(moment.people);
    w.key("top");
    w.begin_array();
    // Each word is written as a pair, such as ["gg",12], which keeps the order of `top`.
    for (const auto& [word, count] : moment.top) {
        w.begin_array();
        w.string(word);
        w.uint(count);
        w.end_array();
    }
    w.end_array();
    w.key("note");
    w.optional_string(moment.note);
    w.end_object();
}

std::string serialize_moments_result(const MomentsResult& result)
{
    std::string out;
    json::Writer w(out, json::Writer::Style::Compact);
    w.begin_object();
    w.key("duration");
    w.number(result.duration);
    w.key("messages");
    w.uint(result.messages);
    w.key("timeline");
    // Built apart from the writer to keep single precision: 0.1f stays 0.1, where the same value
    // widened to double would need 0.10000000149011612.
    std::string values = "[";
    for (std::size_t i = 0; i < result.timeline.size(); ++i) {
        if (i > 0)
            values += ',';
        append_float(values, result.timeline[i]);
    }
    values += ']';
    // The text goes in as it stands, so it has to be a whole JSON value by now; an empty timeline
    // gives "[]".
    w.raw(values);
    w.key("moments");
    w.begin_array();
    for (const Moment& m : result.moments)
        serialize_moment(w, m);
    w.end_array();
    w.key("empty_reason");
    w.optional_string(result.empty_reason);
    w.end_object();
    return out;
}

} // namespace kavre
