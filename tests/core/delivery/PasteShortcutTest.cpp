#include "core/delivery/PasteShortcut.h"

#include <gtest/gtest.h>

namespace sorvane {
namespace {

TEST(PasteShortcutTest, SettingValuesAreSplitAndTrimmed) {
    EXPECT_EQ(parseTerminalWindowClasses(" kitty , XTerm,,foot "),
              (std::vector<std::string>{"kitty", "XTerm", "foot"}));
    EXPECT_TRUE(parseTerminalWindowClasses("").empty());
    EXPECT_TRUE(parseTerminalWindowClasses(" , ").empty());
    EXPECT_EQ(pasteShortcutForWindowClass(std::nullopt, defaultTerminalWindowClasses()),
              PasteShortcut::controlV);
    EXPECT_EQ(pasteShortcutForWindowClass("firefox", defaultTerminalWindowClasses()),
              PasteShortcut::controlV);
    EXPECT_EQ(pasteShortcutForWindowClass("org.wezfurlong.wezterm", defaultTerminalWindowClasses()),
              PasteShortcut::controlShiftV);
    EXPECT_EQ(describe(PasteShortcut::shiftInsert), "Shift+Insert");
}

// Emacs, where Ctrl+V scrolls, pastes with Shift+Insert whatever the terminal list holds; no key
// pastes in every mode of gvim; the list decides the rest.
TEST(PasteShortcutTest, EditorsAndTerminalsWithTheirOwnPasteKeys) {
    const std::vector<std::pair<std::string, PasteShortcut>> cases = {
        {"Emacs", PasteShortcut::shiftInsert},
        {"Gvim", PasteShortcut::none},
        {"mlterm", PasteShortcut::shiftInsert},
        {"XTerm", PasteShortcut::shiftInsert},
        {"URxvt", PasteShortcut::controlAltV},
        {"Gnome-terminal", PasteShortcut::controlShiftV},
        {"Xfce4-terminal", PasteShortcut::controlShiftV},
        {"Gedit", PasteShortcut::controlV},
        {"libreoffice-writer", PasteShortcut::controlV}};
    for (const auto& [windowClass, shortcut] : cases) {
        EXPECT_EQ(pasteShortcutForWindowClass(windowClass, defaultTerminalWindowClasses()), shortcut)
            << windowClass;
    }
    EXPECT_EQ(pasteShortcutForWindowClass("Emacs", {}), PasteShortcut::shiftInsert);
    EXPECT_EQ(pasteShortcutForWindowClass("mlterm", {}), PasteShortcut::controlV)
        << "taken off the list by the user";
}

} // namespace
} // namespace sorvane
