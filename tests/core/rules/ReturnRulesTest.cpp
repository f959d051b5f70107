/*
 * Checks the list of window classes for which no Return is sent after pasting: how the
 * comma-separated setting is read and written, how it overrides the paste mode chosen at the stop,
 * and that the suggested entries fit the format. Comparison ignores case but needs the whole name.
 */
#include "core/rules/ReturnRules.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace sorvane {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(ReturnRules, ParsesTheSettingAndWritesItBack) {
    EXPECT_THAT(ReturnRules::parse(""), IsEmpty());
    EXPECT_THAT(ReturnRules::parse(" , ,"), IsEmpty());
    EXPECT_THAT(ReturnRules::parse(" Slack ,discord,,\tSignal "), ElementsAre("Slack", "discord", "Signal"));
    EXPECT_THAT(ReturnRules::parse("Slack,slack,SLACK"), ElementsAre("Slack")) << "one entry per class";
    // Names are trimmed and empty ones left out; "a,b" is left out too, as it would read back as
    // two classes.
    EXPECT_EQ(ReturnRules::format({"Slack", " discord ", "", "a,b"}), "Slack,discord");
    const std::vector<std::string> classes{"Slack", "TelegramDesktop", "org.gnome.Fractal"};
    EXPECT_EQ(ReturnRules::parse(ReturnRules::format(classes)), classes);
}

TEST(ReturnRules, AListedWindowGetsNoReturnWhateverTheStopChose) {
    const std::vector<std::string> classes = ReturnRules::parse("Slack,discord");
    struct Case {
        std::optional<std::string> windowClass;
        PasteMode chosen;
        PasteMode expected;
    };
    // The rule can only take Return away: a listed class turns pasteThenEnter into pasteOnly, and
    // an unlisted, empty or missing class leaves the choice alone.
    const std::vector<Case> cases{
        {"Slack", PasteMode::pasteThenEnter, PasteMode::pasteOnly},
        {"slack", PasteMode::pasteThenEnter, PasteMode::pasteOnly}, // classes are compared without case
        {"Discord", PasteMode::pasteOnly, PasteMode::pasteOnly},
        {"Slacker", PasteMode::pasteThenEnter, PasteMode::pasteThenEnter}, // whole names only
        {"firefox", PasteMode::pasteThenEnter, PasteMode::pasteThenEnter},
        {"", PasteMode::pasteThenEnter, PasteMode::pasteThenEnter},
        {std::nullopt, PasteMode::pasteThenEnter, PasteMode::pasteThenEnter},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ReturnRules::pasteMode(c.chosen, c.windowClass, classes), c.expected)
            << c.windowClass.value_or("(no window)");
    }
    EXPECT_EQ(ReturnRules::pasteMode(PasteMode::pasteThenEnter, "Slack", {}), PasteMode::pasteThenEnter)
        << "nothing is listed by default";
}

TEST(ReturnRules, SuggestionsAreDistinctClassNames) {
    const auto& suggestions = ReturnRules::suggestedChatApplications();
    ASSERT_FALSE(suggestions.empty());
    std::vector<std::string> classes;
    for (const auto& s : suggestions) {
        EXPECT_FALSE(s.name.empty());
        EXPECT_EQ(s.windowClass.find(','), std::string::npos);
        classes.push_back(s.windowClass);
    }
    // parse() merges names that differ only in case, so an equal count proves that no suggestion
    // is empty or a duplicate.
    EXPECT_EQ(ReturnRules::parse(ReturnRules::format(classes)).size(), suggestions.size());
}

} // namespace
} // namespace sorvane
