/*
 * Decides whether a channel's rules let a live stream be recorded, and checks, tidies, reads and
 * writes those rules. Both sides of a rule comparison go through the same fold; titles are then
 * cut into words, while categories are compared whole. rules_hold_back and stream_change answer
 * for a stream, and check_rules gives the reason a rule set is refused. check_rules takes the
 * terms as they stand, so tidy_rules has to come first if blanks and repeats are not to count. The
 * one state kept between calls is a word-break iterator for each thread.
 */
#include "watcher/channel_rules.hpp"

#include "app/unicode.hpp"

#include <fmt/format.h>

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/uscript.h>

#include <algorithm>
#include <array>
#include <memory>

namespace kavre {

namespace {

constexpr std::size_t kRulesMaxTerms = 50;
constexpr std::size_t kRulesMaxChars = 100;

// Decomposes first so that an accent becomes a mark of its own, drops the marks, folds case, then
// composes again. "Café" becomes "Cafe" plus a combining acute, loses the acute and comes out as
// "cafe". The closing NFC step rejoins what NFKD split without marks, such as Hangul syllables.
icu::UnicodeString rules_fold_unicode(std::string_view text)
{
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfkd = icu::Normalizer2::getNFKDInstance(status);
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    icu::UnicodeString s = icu::UnicodeString::fromUTF8(
        icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    // Without the normalizers only case is folded, so accents still count in a comparison. The
    // test must come before either pointer is used.
    if (U_FAILURE(status))
        return s.foldCase();
    icu::UnicodeString decomposed = nfkd->normalize(s, status);
    icu::UnicodeString bare;
    for (int32_t i = 0; i < decomposed.length();) {
        const UChar32 c = decomposed.char32At(i);
        if (u_charType(c) != U_NON_SPACING_MARK)
            bare.append(c);
        i += U16_LENGTH(c);
    }
    bare.foldCase();
    icu::UnicodeString out = nfc->normalize(bare, status);
    return U_FAILURE(status) ? bare : out;
}

std::string rules_to_utf8(const icu::UnicodeString& s)
{
    std::string out;
    s.toUTF8String(out);
    return out;
}

// One word-break iterator per thread: making one reads ICU's rules and dictionaries.
icu::BreakIterator* rules_word_breaks()
{
    // The lambda runs once in each thread, at its first call. A failed creation is kept as null,
    // so that thread gets null from then on and the caller has to test for it.
    thread_local std::unique_ptr<icu::BreakIterator> breaks = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::BreakIterator> made(
            icu::BreakIterator::createWordInstance(icu::Locale::getRoot(), status));
        if (U_FAILURE(status))
            made.reset();
        return made;
    }();
    return breaks.get();
}

std::vector<std::string> rules_words_of_folded(const icu::UnicodeString& folded)
{
    std::vector<std::string> words;
    icu::BreakIterator* breaks = rules_word_breaks();
    if (!breaks)
        return words;
    // The iterator still holds the text and position of the last call on this thread, so the text
    // is set before anything is read. It refers to `folded` without owning it: the string must
    // stay alive and unchanged through the loop.
    breaks->setText(folded);
    int32_t start = breaks->first();
    for (int32_t end = breaks->next(); end != icu::BreakIterator::DONE;
         start = end, end = breaks->next()) {
        // The status describes the segment that ends at `end`. Values under this limit mark spaces
        // and punctuation; numbers and letters have higher ones. "no vod!" thus gives "no" and
        // "vod".
        if (breaks->getRuleStatus() < UBRK_WORD_NONE_LIMIT)
            continue;
        icu::UnicodeString word;
        folded.extract(start, end - start, word);
        words.push_back(rules_to_utf8(word));
    }
    return words;
}

// Scripts written without spaces between words.
bool rules_unspaced_script(const icu::UnicodeString& s)
{
    for (int32_t i = 0; i < s.length();) {
        const UChar32 c = s.char32At(i);
        i += U16_LENGTH(c);
        UErrorCode status = U_ZERO_ERROR;
        switch (uscript_getScript(c, &status)) {
        case USCRIPT_HAN:
        case USCRIPT_HIRAGANA:
        case USCRIPT_KATAKANA:
        case USCRIPT_THAI:
        case USCRIPT_LAO:
        case USCRIPT_KHMER:
        case USCRIPT_MYANMAR:
            return true;
        default:
            break;
        }
    }
    return false;
}

// Counts the bytes that start a UTF-8 character and skips continuation bytes, whose top two bits
// are 10. "é" is the bytes C3 A9 and counts once.
std::size_t rules_char_count(std::string_view s)
{
    return static_cast<std::size_t>(std::count_if(
        s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

bool rules_same_category(std::string_view a, std::string_view b)
{
    return fold_for_rules(trim_unicode(a)) == fold_for_rules(trim_unicode(b));
}

// 'a', 'b' and 'c' (at most three named, then "and others").
std::string rules_quoted_list(const std::vector<std::string>& terms)
{
    std::string out;
    const std::size_t shown = std::min<std::size_t>(terms.size(), 3);
    for (std::size_t i = 0; i < shown; ++i) {
        // The last of two or three terms is joined with "or", giving 'a', 'b' or 'c'. With four or
        // more the commas go on, and the ending added below closes the list.
        if (i > 0)
            out += (i + 1 == shown && terms.size() <= 3) ? " or " : ", ";
        out += fmt::format("'{}'", terms[i]);
    }
    if (terms.size() > 3)
        out += " or another";
    return out;
}

std::optional<std::string> rules_check_terms(const std::vector<std::string>& terms, bool title)
{
    if (terms.size() > kRulesMaxTerms)
        return fmt::format("A rule holds at most {} entries", kRulesMaxTerms);
    for (const auto& t : terms) {
        if (rules_char_count(t) > kRulesMaxChars)
            return fmt::format("'{}' is too long for a rule (at most {} characters)",
                               std::string(first_chars(t, 20)) + "…", kRulesMaxChars);
        // title_has returns false for a term without words, so a lone required "!!!" would hold
        // back every stream.
        if (title && rule_words(t).empty())
            return fmt::format("'{}' has no word to look for in a title", t);
    }
    return std::nullopt;
}

// Compares folded forms, so "Rerun" required and "rerun" refused are the same term.
// rules_hold_back tests refusals first, so such a required term could never let a stream through.
std::optional<std::string> rules_both_ways(const std::vector<std::string>& required,
                                           const std::vector<std::string>& refused,
                                           std::string_view where)
{
    for (const auto& a : required) {
        for (const auto& b : refused) {
            if (fold_for_rules(a) == fold_for_rules(b))
                return fmt::format("'{}' is both required and refused in the {}", a, where);
        }
    }
    return std::nullopt;
}

// Keeps the order and the first spelling of each term: "Rerun", " rerun " and "VOD" become "Rerun"
// and "VOD". `seen` holds the folded forms, `out` the trimmed text as it was given.
std::vector<std::string> rules_tidy_terms(std::vector<std::string> terms)
{
    std::vector<std::string> out;
    std::vector<std::string> seen;
    for (auto& t : terms) {
        std::string trimmed(trim_unicode(t));
        if (trimmed.empty())
            continue;
        std::string folded = fold_for_rules(trimmed);
        if (std::find(seen.begin(), seen.end(), folded) != seen.end())
            continue;
        seen.push_back(std::move(folded));
        out.push_back(std::move(trimmed));
    }
    return out;
}

// The values are positions in kRulesFields, and the reader hands such a position to its callback.
// A name added or moved in one must be added or moved in the other.
enum RulesField : std::size_t {
    kRulesTitleRequire,
    kRulesTitleRefuse,
    kRulesCategoryRequire,
    kRulesCategoryRefuse,
    kRulesOnChange,
};

constexpr std::array<json::Field, 5> kRulesFields{{
    {"title_require"},
    {"title_refuse"},
    {"category_require"},
    {"category_refuse"},
    {"on_change"},
}};

void rules_write_terms(json::Writer& w, std::string_view key, const std::vector<std::string>& v)
{
    if (v.empty())
        return;
    w.key(key);
    w.begin_array();
    for (const auto& t : v)
        w.string(t);
    w.end_array();
}

} // namespace

std::string_view rule_change_text(RuleChange c)
{
    switch (c) {
    case RuleChange::Stop:
        return "stop";
    case RuleChange::Split:
        return "split";
    case RuleChange::Keep:
        break;
    }
    return "keep";
}

std::optional<RuleChange> parse_rule_change(std::string_view text)
{
    if (text == "keep")
        return RuleChange::Keep;
    if (text == "stop")
        return RuleChange::Stop;
    if (text == "split")
        return RuleChange::Split;
    return std::nullopt;
}

bool rules_empty(const ChannelRules& r)
{
    return r.title_require.empty() && r.title_refuse.empty() && !has_category_rules(r) &&
           r.on_change == RuleChange::Keep;
}

bool has_category_rules(const ChannelRules& r)
{
    return !r.category_require.empty() || !r.category_refuse.empty();
}

std::string fold_for_rules(std::string_view text)
{
    return rules_to_utf8(rules_fold_unicode(text));
}

std::vector<std::string> rule_words(std::string_view text)
{
    return rules_words_of_folded(rules_fold_unicode(text));
}

// Looks first for the term's words as an unbroken run among the title's words. "no vod" is found
// in "[NO VOD] ranked" but not in "no vods" or "no more vod".
bool title_has(std::string_view title, std::string_view term)
{
    const icu::UnicodeString folded_term = rules_fold_unicode(trim_unicode(term));
    const std::vector<std::string> want = rules_words_of_folded(folded_term);
    // An empty search pattern matches at the start of a list, so without this a wordless term
    // would be found in every title that has a word.
    if (want.empty())
        return false;
    const icu::UnicodeString folded_title = rules_fold_unicode(title);
    const std::vector<std::string> words = rules_words_of_folded(folded_title);
    if (std::search(words.begin(), words.end(), want.begin(), want.end()) != words.end())
        return true;
    // The folded term is sought here as plain text, inner spaces and punctuation included. That is
    // why it was trimmed above: an outer space would have to match too.
    return rules_unspaced_script(folded_term) && folded_title.indexOf(folded_term) >= 0;
}

// The first rule that fails gives the reason, refusals before requirements. With "rerun" refused
// and "ranked" required, the title "Ranked rerun" is held back by the refusal although it meets
// the requirement.
std::optional<std::string> rules_hold_back(const ChannelRules& r, std::string_view title,
                                           const std::optional<std::string>& category)
{
    for (const auto& term : r.title_refuse) {
        if (title_has(title, term))
            return fmt::format("the title has '{}'", term);
    }
    if (category) {
        for (const auto& refused : r.category_refuse) {
            if (rules_same_category(*category, refused))
                return fmt::format("the category is '{}'", *category);
        }
    }
    if (!r.title_require.empty() &&
        std::none_of(r.title_require.begin(), r.title_require.end(),
                     [&](const std::string& term) { return title_has(title, term); })) {
        if (r.title_require.size() == 1)
            return fmt::format("the title doesn't have '{}'", r.title_require[0]);
        return fmt::format("the title has none of {}", rules_quoted_list(r.title_require));
    }
    if (!r.category_require.empty()) {
        // Comes before the comparison because the lambda below dereferences the optional. A blank
        // name counts as no category.
        if (!category || trim_unicode(*category).empty())
            return std::string("the stream has no category");
        if (std::none_of(
                r.category_require.begin(), r.category_require.end(),
                [&](const std::string& want) { return rules_same_category(*category, want); }))
            return fmt::format("the category is '{}', not {}", *category,
                               rules_quoted_list(r.category_require));
    }
    return std::nullopt;
}

std::optional<StreamChange> stream_change(std::string_view recorded_title,
                                          const std::optional<std::string>& recorded_category,
                                          std::string_view title,
                                          const std::optional<std::string>& category)
{
    if (category && !trim_unicode(*category).empty() &&
        (!recorded_category || !rules_same_category(*recorded_category, *category)))
        return StreamChange::Category;
    const std::string_view now = trim_unicode(title);
    // Titles are compared as written apart from outer spaces, so a change of case alone counts
    // here, though it doesn't for a category.
    if (!now.empty() && now != trim_unicode(recorded_title))
        return StreamChange::Title;
    return std::nullopt;
}

bool site_gives_category(std::string_view platform)
{
    return platform == "twitch" || platform == "kick";
}

// The size limits come before the pairwise checks, which fold both terms of each pair: by then
// that is at most 50 by 50 pairs for each kind.
std::optional<std::string> check_rules(const ChannelRules& r, std::string_view platform)
{
    for (const auto* terms : {&r.title_require, &r.title_refuse}) {
        if (auto bad = rules_check_terms(*terms, true))
            return bad;
    }
    for (const auto* terms : {&r.category_require, &r.category_refuse}) {
        if (auto bad = rules_check_terms(*terms, false))
            return bad;
    }
    if (auto bad = rules_both_ways(r.title_require, r.title_refuse, "title"))
        return bad;
    if (auto bad = rules_both_ways(r.category_require, r.category_refuse, "category"))
        return bad;
    if (has_category_rules(r) && !site_gives_category(platform)) {
        const std::string_view site = platform == "youtube"  ? "YouTube"
                                      : platform == "rumble" ? "Rumble"
                                                             : "This site";
        return fmt::format("{} doesn't say a stream's category, so this channel can only have "
                           "title rules",
                           site);
    }
    return std::nullopt;
}

ChannelRules tidy_rules(ChannelRules r)
{
    r.title_require = rules_tidy_terms(std::move(r.title_require));
    r.title_refuse = rules_tidy_terms(std::move(r.title_refuse));
    r.category_require = rules_tidy_terms(std::move(r.category_require));
    r.category_refuse = rules_tidy_terms(std::move(r.category_refuse));
    return r;
}

ChannelRules read_channel_rules(json::Reader& r, std::string* on_change_text)
{
    ChannelRules rules;
    auto terms = [&r](std::vector<std::string>& into) {
        into.clear();
        r.array([&](std::size_t) { into.push_back(r.string()); });
    };
    r.record(kRulesFields, std::nullopt, [&](std::size_t i) {
        switch (i) {
        case kRulesTitleRequire:
            terms(rules.title_require);
            break;
        case kRulesTitleRefuse:
            terms(rules.title_refuse);
            break;
        case kRulesCategoryRequire:
            terms(rules.category_require);
            break;
        case kRulesCategoryRefuse:
            terms(rules.category_refuse);
            break;
        case kRulesOnChange: {
            const std::string text = r.string();
            rules.on_change = parse_rule_change(text).value_or(RuleChange::Keep);
            // The raw text lets a caller tell an unknown word from a written "keep", since both
            // leave on_change at Keep.
            if (on_change_text)
                *on_change_text = text;
            break;
        }
        }
    });
    return rules;
}

// Writes an object even when no rule is set, and it is then empty. A caller that wants no key at
// all has to ask rules_empty first.
void write_channel_rules(json::Writer& w, const ChannelRules& r)
{
    w.begin_object();
    rules_write_terms(w, "title_require", r.title_require);
    rules_write_terms(w, "title_refuse", r.title_refuse);
    rules_write_terms(w, "category_require", r.category_require);
    rules_write_terms(w, "category_refuse", r.category_refuse);
    if (r.on_change != RuleChange::Keep) {
        w.key("on_change");
        w.string(rule_change_text(r.on_change));
    }
    w.end_object();
}

} // namespace kavre
