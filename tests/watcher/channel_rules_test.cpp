/*
 * Checks how a channel's rules hold a live stream back, how a change of title or category is
 * noticed, and how rules are validated, tidied and stored. The matching and validating functions
 * are plain calls from values to an answer, so they are tested with tables in which an empty
 * optional means "nothing to object to". Storage is tested through a fixture that loads a watch
 * list file, passes it through a Watcher, saves it to the same path and compares the text. The
 * sentences compared are exact, so a change of wording must be made here too.
 */
#include "watcher/channel_rules.hpp"

#include "recorder/manager.hpp"
#include "support/fake_shell.hpp"
#include "support/temp_dir.hpp"
#include "watcher/watcher.hpp"
#include "watcher/watchlist.hpp"

#include <gtest/gtest.h>

namespace kavre {
namespace {

namespace fs = std::filesystem;

TEST(ChannelRules, TitleTermsMatchWholeWordsAndPhrasesWhateverTheCaseAccentsOrScript)
{
    struct Case {
        std::string_view title;
        std::string_view term;
        bool has;
    };
    // Title and term are folded alike, so accents or capitals may stand on either side. A term
    // without any word, such as "!!!", matches nothing rather than everything, and an empty title
    // has no match.
    constexpr Case kCases[] = {
        {"RERUN: last night's ranked", "rerun", true},
        {"[Rerun] ranked", "rerun", true},
        {"Reruns all day", "rerun", false},         // not a whole word
        {"prerun warmup", "rerun", false},          // inside a word
        {"No VOD tonight!", "\"no vod\"", true},    // quotes are punctuation, not words
        {"No VOD tonight!", "no vod", true},        // a phrase: its words one after another
        {"no, vod later", "no vod", true},          // punctuation between the words
        {"vod no", "no vod", false},                // the order counts
        {"Café con leche", "cafe", true},           // accents
        {"CAFE time", "café", true},                // either side
        {"Straße fahren", "strasse", true},         // full case folding
        {"İstanbul gezisi", "istanbul", true},      // Turkish capital I with dot
        {"ΣΟΦΙΑ live", "σοφια", true},              // Greek, final sigma
        {"Стрим повтор сегодня", "ПОВТОР", true},   // Cyrillic
        {"今日は雑談配信です", "雑談", true},       // no spaces between words
        {"ｒｅｒｕｎ of yesterday", "rerun", true}, // full-width letters
        {"rerun", "!!!", false},                    // no word to look for
        {"", "rerun", false},
    };
    for (const auto& c : kCases) {
        // Names the row in a failure message, since the loop gives each row the same line number.
        SCOPED_TRACE(std::string(c.title) + " / " + std::string(c.term));
        EXPECT_EQ(title_has(c.title, c.term), c.has);
    }
}

TEST(ChannelRules, TheFirstRuleThatHoldsAStreamBackSaysWhy)
{
    ChannelRules r;
    r.title_refuse = {"rerun", "no vod"};
    r.category_refuse = {"Slots"};
    r.title_require = {"ranked"};
    r.category_require = {"Just Chatting", "Chess"};
    // An empty category means that the site gave none, and an empty reason means that the stream
    // isn't held back.
    struct Case {
        std::string_view title;
        std::optional<std::string> category;
        std::optional<std::string> why;
    };
    // "Ranked" in "slots" breaks both category lists, and the answer comes from the refused one.
    // Title reasons quote the rule's term ('rerun' for "RERUN"), while category reasons quote the
    // stream's own spelling ('slots' for the rule "Slots"). A missing category fails a required
    // one.
    const Case kCases[] = {
        {"Ranked climb", "just chatting", std::nullopt},
        {"Ranked climb", "CHESS", std::nullopt},
        {"Ranked RERUN", "Chess", "the title has 'rerun'"},
        {"ranked, no VOD", "Chess", "the title has 'no vod'"},
        {"Ranked", "slots", "the category is 'slots'"},
        {"Casual games", "Chess", "the title doesn't have 'ranked'"},
        {"Ranked climb", "Fortnite", "the category is 'Fortnite', not 'Just Chatting' or 'Chess'"},
        {"Ranked climb", std::nullopt, "the stream has no category"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.title);
        EXPECT_EQ(rules_hold_back(r, c.title, c.category), c.why);
    }
    // Without rules nothing holds back, and a refused category needs a category to hold.
    EXPECT_EQ(rules_hold_back(ChannelRules{}, "rerun", std::nullopt), std::nullopt);
    ChannelRules refuse_only;
    refuse_only.category_refuse = {"Slots"};
    EXPECT_EQ(rules_hold_back(refuse_only, "x", std::nullopt), std::nullopt);
    ChannelRules several;
    // With four required terms the sentence names three and sums up the rest as "another"; with a
    // single term, as above, it reads "doesn't have" instead.
    several.title_require = {"a1", "b2", "c3", "d4"};
    EXPECT_EQ(rules_hold_back(several, "x", std::nullopt),
              "the title has none of 'a1', 'b2', 'c3' or another");
}

// The arguments are the old title and category, then the new ones. Only a value that the new
// answer really contains can count as a change.
TEST(ChannelRules, AChangeIsACategoryOrTitleTheSiteGaveThatDiffers)
{
    using C = std::optional<std::string>;
    // Categories are compared without regard to case.
    EXPECT_EQ(stream_change("A", C("Chess"), "A", C("chess")), std::nullopt);
    EXPECT_EQ(stream_change("A", C("Chess"), "A", C("Slots")), StreamChange::Category);
    // Gaining a category is a change, but losing it, as in the next line, is not: an empty answer
    // says nothing about the stream.
    EXPECT_EQ(stream_change("A", std::nullopt, "A", C("Slots")), StreamChange::Category);
    EXPECT_EQ(stream_change("A", C("Chess"), "A", std::nullopt), std::nullopt); // none given
    EXPECT_EQ(stream_change("A", C("Chess"), "B", C("Chess")), StreamChange::Title);
    // Blanks around a title don't count, and in the line after this an empty new title is treated
    // like a missing category.
    EXPECT_EQ(stream_change("A ", std::nullopt, " A", std::nullopt), std::nullopt);
    EXPECT_EQ(stream_change("A", std::nullopt, "", std::nullopt), std::nullopt);
    // Both differ here, and only one change can be returned: the category wins over the title.
    EXPECT_EQ(stream_change("A", C("Chess"), "B", C("Slots")), StreamChange::Category);
}

TEST(ChannelRules, RulesAChannelCantKeepAreRefusedWithASentence)
{
    // Builds a ChannelRules inside a table row. The filler gets it by reference and sets only the
    // list that the row is about; the others stay empty.
    auto with = [](auto fill) {
        ChannelRules r;
        fill(r);
        return r;
    };
    struct Case {
        std::string_view what;
        ChannelRules rules;
        std::string_view platform;
        std::optional<std::string> refusal;
    };
    // The limits are tested one step beyond: 101 characters against 100 and 51 entries against 50.
    // The 51 are all the same, so repeats count towards the limit. A term that is too long is
    // quoted only by its beginning, and platform names appear in their display form ("youtube"
    // becomes "YouTube").
    const Case kCases[] = {
        {"title rules on YouTube", with([](auto& r) { r.title_refuse = {"rerun"}; }), "youtube",
         std::nullopt},
        {"categories on Kick", with([](auto& r) { r.category_require = {"Slots"}; }), "kick",
         std::nullopt},
        {"categories on YouTube", with([](auto& r) { r.category_refuse = {"Gaming"}; }), "youtube",
         "YouTube doesn't say a stream's category, so this channel can only have title rules"},
        {"categories on Rumble", with([](auto& r) { r.category_require = {"News"}; }), "rumble",
         "Rumble doesn't say a stream's category, so this channel can only have title rules"},
        {"a wordless term", with([](auto& r) { r.title_require = {"?!"}; }), "twitch",
         "'?!' has no word to look for in a title"},
        {"both ways", with([](auto& r) {
             // The two differ only in case, so the clash is found without regard to it; the
             // sentence quotes the required spelling.
             r.title_require = {"Ranked"};
             r.title_refuse = {"RANKED"};
         }),
         "twitch", "'Ranked' is both required and refused in the title"},
        {"too long", with([](auto& r) { r.title_refuse = {std::string(101, 'a')}; }), "twitch",
         "'aaaaaaaaaaaaaaaaaaaa…' is too long for a rule (at most 100 characters)"},
        {"too many", with([](auto& r) { r.category_refuse.assign(51, "x"); }), "twitch",
         "A rule holds at most 50 entries"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(check_rules(c.rules, c.platform), c.refusal);
    }
    ChannelRules messy;
    // Blanks are trimmed, empty entries dropped and repeats removed whatever their case. The first
    // spelling stays and the order is kept: " rerun " becomes "rerun", and "ReRun" then goes as
    // its repeat.
    messy.title_refuse = {" rerun ", "", "ReRun", "  ", "no vod"};
    EXPECT_EQ(tidy_rules(messy).title_refuse, (std::vector<std::string>{"rerun", "no vod"}));
}

// watchlist.json as this program wrote it before channels had rules.
constexpr std::string_view kListWithoutRules = R"({
  "version": 1,
  "channels": [
    {
      "platform": "twitch",
      "login": "foo",
      "display_name": "Foo",
      "auto_record": true,
      "save_chat": false,
      "quality": null,
      "added_at": "2026-03-01T10:00:00Z",
      "last_live_at": null
    },
    {
      "platform": "rumble",
      "login": "c/bar",
      "display_name": "Bar",
      "auto_record": false,
      "save_chat": true,
      "quality": "720p",
      "added_at": "2026-03-01T10:00:00.500Z",
      "last_live_at": "2026-03-02T11:00:00Z",
      "buffer_minutes": 15
    }
  ]
})";

class ChannelRulesFile : public ::testing::Test {
protected:
    // Loads the file into a Watcher and saves it back through it, as the program does.
    std::string load_and_save()
    {
        WatchList list = load_watch_list(path_);
        Manager mgr(AppContext(dir_ / "tools",
                               std::make_shared<SettingsStore>(settings_default(), dir_ / "s.json"),
                               desktop_));
        // Both callbacks do nothing, as these tests look only at the file and the views. No watch
        // pass is asked for between loading and saving, so a difference in the text comes from
        // reading or writing it.
        Watcher w(
            mgr.app(), mgr, path_, std::move(list), [](std::vector<ChannelView>) {},
            [](std::string, std::string) {});
        w.save_watch_list();
        // Kept so that a test can also look at the JSON made from the channel views, after the
        // Watcher is gone.
        views_ = channel_views_json(w.channel_views());
        return test::read_text(path_);
    }

    test::TempDir dir_;
    fs::path path_ = dir_ / "watchlist.json";
    test::FakeDesktop desktop_;
    std::string views_;
};

TEST_F(ChannelRulesFile, AListWithoutRulesIsReadAndWrittenByteForByte)
{
    // The two channels differ on purpose: only the second has buffer_minutes and a fraction of a
    // second in added_at. The writer must keep both and add neither to the first.
    test::write_text(path_, kListWithoutRules);
    EXPECT_EQ(load_and_save(), kListWithoutRules);
    EXPECT_EQ(views_.find("rules"), std::string::npos);
}

TEST_F(ChannelRulesFile, RulesAreWrittenOnlyWhereSetAndReadBack)
{
    std::string text(kListWithoutRules);
    // Starts with a comma because it goes in after the channel's last field. The two lists that
    // are empty are left out, as the writer is expected to do.
    const std::string rules = R"(,
      "rules": {
        "title_refuse": [
          "rerun",
          "no vod"
        ],
        "category_require": [
          "Just Chatting"
        ],
        "on_change": "split"
      })";
    // The 20 is the length of the text searched for, so the insertion lands right behind it. Only
    // the first channel has null there; the second has a time.
    const std::size_t after_first = text.find("\"last_live_at\": null") + 20;
    text.insert(after_first, rules);
    test::write_text(path_, text);
    EXPECT_EQ(load_and_save(), text);
    WatchList list = load_watch_list(path_);
    EXPECT_EQ(list.channels[0].rules.on_change, RuleChange::Split);
    EXPECT_EQ(list.channels[0].rules.title_refuse, (std::vector<std::string>{"rerun", "no vod"}));
    EXPECT_TRUE(rules_empty(list.channels[1].rules));
    // The views' JSON is compact, without the file's spaces and line breaks, so the text sought
    // differs from the one inserted above.
    EXPECT_NE(views_.find(R"("rules":{"title_refuse":["rerun","no vod"])"), std::string::npos);

    // An on_change of a later version reads as keep; a list of another type is a broken file.
    test::write_text(path_, R"({"channels":[{"login":"a","rules":{"on_change":"pause"}}]})");
    EXPECT_TRUE(rules_empty(load_watch_list(path_).channels[0].rules));
    test::write_text(path_, R"({"channels":[{"login":"a","rules":{"title_refuse":"rerun"}}]})");
    // The load still returns a list, one without channels, so a caller can't tell this from an
    // empty watch list by the channels alone.
    EXPECT_TRUE(load_watch_list(path_).channels.empty());
}

} // namespace
} // namespace kavre
