#include "platform/linux/popup/PopupLayout.h"

#include "core/util/Text.h"

#include <gtest/gtest.h>
#include <string>

namespace sorvane::popup {
namespace {

std::string repeated(const std::string& piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) {
        out += piece;
    }
    return out;
}

TEST(PopupLayoutTest, DisplayTextKeepsAHundredUserPerceivedCharactersThenAddsAnEllipsis) {
    struct Case {
        std::string transcript;
        std::string expected;
    };
    const Case cases[] = {
        {"", ""},
        {"今日はいい天気ですね。", "今日はいい天気ですね。"},
        {repeated("あ", 100), repeated("あ", 100)},
        {repeated("あ", 101), repeated("あ", 100) + "…"},
        {repeated("a", 250), repeated("a", 100) + "…"},
        // A kana with a combining sound mark, a flag and a family are one character each: the
        // cut never splits them, and a text of 100 of them is shown whole.
        {repeated("か\u3099", 100), repeated("か\u3099", 100)},
        {repeated("か\u3099", 101), repeated("か\u3099", 100) + "…"},
        {repeated("🇯🇵", 99) + "👨‍👩‍👧" + "x", repeated("🇯🇵", 99) + "👨‍👩‍👧" + "…"},
        {repeated("行\n", 60), repeated("行\n", 50) + "…"},
    };
    for (const Case& c : cases) {
        const std::string shown = displayText(c.transcript);
        EXPECT_EQ(shown, c.expected) << c.transcript;
        EXPECT_LE(text::graphemeCount(shown), maxShownCharacters + 1);
    }
}

TEST(PopupLayoutTest, PanelGrowsWithTheLabelFromAMinimumOfEighteen) {
    struct Case {
        double measured;
        int labelHeight;
    };
    const Case cases[] = {{0.0, 18}, {15.0, 18}, {18.0, 18}, {18.2, 19}, {83.0, 83}};
    for (const Case& c : cases) {
        const PanelLayout layout = panelLayout(c.measured);
        EXPECT_EQ(layout.label.height(), c.labelHeight) << c.measured;
        EXPECT_EQ(layout.size, QSize(300, c.labelHeight + 52)) << c.measured;
        EXPECT_EQ(layout.label, QRect(14, 12, 254, c.labelHeight));
        // The paste button 10 above the bottom, 8 below the label; the close button top right.
        EXPECT_EQ(layout.pasteButton, QRect(14, c.labelHeight + 20, 90, 22));
        EXPECT_EQ(layout.pasteButton.bottom() + 1, layout.size.height() - 10);
        EXPECT_EQ(layout.closeButton, QRect(272, 8, 18, 18));
    }
    EXPECT_EQ(panelLayout(12.0).size.height(), 70); // a short single line
}

TEST(PopupLayoutTest, PanelSitsOnTheScreenThatHoldsTheActiveWindow) {
    // Two screens side by side, the right one primary; each with a panel at the bottom.
    const std::vector<ScreenArea> screens = {
        {QRect(0, 0, 1920, 1080), QRect(0, 0, 1920, 1040)},
        {QRect(1920, 0, 2560, 1440), QRect(1920, 32, 2560, 1408)},
    };
    const std::size_t primary = 1;
    struct Case {
        const char* what;
        std::optional<QRect> frame;
        QRect expected;
    };
    const Case cases[] = {
        {"no active window", std::nullopt, screens[1].available},
        {"window on the left screen", QRect(100, 100, 800, 600), screens[0].available},
        {"window on the right screen", QRect(2500, 400, 800, 600), screens[1].available},
        {"centre on the left, reaching over", QRect(1200, 100, 1000, 600), screens[0].available},
        {"centre off every screen, mostly on the left", QRect(1000, 900, 900, 400), screens[0].available},
        {"off every screen", QRect(-5000, -5000, 100, 100), screens[1].available},
        {"empty frame", QRect(), screens[1].available},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(chooseAvailableArea(screens, primary, c.frame), c.expected) << c.what;
    }
    // Only one screen: it is used whatever the index says.
    EXPECT_EQ(chooseAvailableArea({screens[0]}, 3, std::nullopt), screens[0].available);
}

TEST(PopupLayoutTest, PanelIsCentredNinetyAboveTheBottomOfTheArea) {
    EXPECT_EQ(panelPosition(QRect(0, 0, 1280, 800), QSize(300, 70)), QPoint(490, 800 - 90 - 70));
    EXPECT_EQ(panelPosition(QRect(1920, 32, 2560, 1408), QSize(300, 83)),
              QPoint(1920 + 1130, 32 + 1408 - 90 - 83));
}

} // namespace
} // namespace sorvane::popup
