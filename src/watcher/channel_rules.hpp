#pragma once
// A watched channel's rules for what it records: title words to require or refuse, categories to
// require or refuse, and what a running recording does when its title or category changes. Pure
// functions: the watch pass and the channel commands call them; nothing here waits or writes.

#include "app/json_reader.hpp"
#include "app/json_writer.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavre {

// What a running recording does when the stream's title or category changes.
enum class RuleChange { Keep, Stop, Split };

[[nodiscard]] std::string_view rule_change_text(RuleChange c);
[[nodiscard]] std::optional<RuleChange> parse_rule_change(std::string_view text);

// Title terms are whole words or phrases of words ("no vod"), matched case- and
// accent-insensitively on word boundaries; categories are whole names as the site gives them,
// matched case-insensitively.
struct ChannelRules {
    std::vector<std::string> title_require;    // the title has at least one of these
    std::vector<std::string> title_refuse;     // the title has none of these
    std::vector<std::string> category_require; // the category is one of these
    std::vector<std::string> category_refuse;  // the category is none of these
    RuleChange on_change = RuleChange::Keep;

    bool operator==(const ChannelRules&) const = default;
};

// True when no rule is set: such a channel records as one without rules, and writes no key.
[[nodiscard]] bool rules_empty(const ChannelRules& r);
[[nodiscard]] bool has_category_rules(const ChannelRules& r);

// Case folded, accents and other combining marks removed, compatibility forms joined (ICU):
// the form in which rules and titles are compared.
[[nodiscard]] std::string fold_for_rules(std::string_view text);
// The words of `text` as ICU's word breaks find them (punctuation and spaces dropped), folded.
[[nodiscard]] std::vector<std::string> rule_words(std::string_view text);
// True when the words of `term` occur in `title` one after another, on word boundaries. Scripts
// written without spaces (Han, kana, Thai...) also match inside a word, as their word breaks
// depend on a dictionary.
[[nodiscard]] bool title_has(std::string_view title, std::string_view term);

// Why the rules hold a live stream back ("the title has 'rerun'"), or nullopt to record it. A
// stream without a category is held back by a required category, never by a refused one.
[[nodiscard]] std::optional<std::string>
rules_hold_back(const ChannelRules& r, std::string_view title,
                const std::optional<std::string>& category);

// The change a pass sees on a running recording: "title" or "category", or nullopt. A site that
// gives no title or no category this time is no change.
enum class StreamChange { Title, Category };
[[nodiscard]] std::optional<StreamChange>
stream_change(std::string_view recorded_title, const std::optional<std::string>& recorded_category,
              std::string_view title, const std::optional<std::string>& category);

// The refusal for rules a channel of `platform` can't keep, or nullopt: blank or wordless terms,
// too many or too long, a term both required and refused, a category rule on a site that gives
// no category.
[[nodiscard]] std::optional<std::string> check_rules(const ChannelRules& r,
                                                     std::string_view platform);
// Whether the site's live answer carries a category (Twitch, Kick).
[[nodiscard]] bool site_gives_category(std::string_view platform);

// Terms are trimmed; blank ones and repeats (as folded) are dropped.
[[nodiscard]] ChannelRules tidy_rules(ChannelRules r);

// The "rules" object: each list only when it holds something, on_change only when it isn't
// "keep". An unknown on_change text reads as keep; `on_change_text`, when given, gets the text
// as written (empty when absent).
[[nodiscard]] ChannelRules read_channel_rules(json::Reader& r,
                                              std::string* on_change_text = nullptr);
void write_channel_rules(json::Writer& w, const ChannelRules& r);

} // namespace kavre
