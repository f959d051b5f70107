/*
 * Checks the two lookups behind a paste chord on X11: which keycode types a wanted symbol in the
 * current layout, and which shortcut a window class takes. The keymap is filled by hand and the
 * class list is passed in, so no display is needed.
 */
#include "platform/linux/x11/PasteShortcut.h"

#include "platform/linux/x11/X11Keymap.h"

#include <X11/keysym.h>
#include <gtest/gtest.h>

namespace sorvane {
namespace {

TEST(X11KeymapTest, ShortcutKeyComesFromTheActiveGroupThenTheOthers) {
    X11Keymap keymap;
    // The outer list holds the groups (layouts), the inner ones the plain and shifted symbols. Key
    // 55 types a Cyrillic letter in group 0 and v in group 1.
    keymap.addKey(55, {{XK_Cyrillic_em, XK_Cyrillic_EM}, {XK_v, XK_V}});
    keymap.addKey(60, {{XK_period, XK_greater}, {XK_period, XK_greater}});
    keymap.addKey(66, {{XK_Caps_Lock}});
    keymap.setActiveGroup(0);
    EXPECT_EQ(keymap.keycodeForShortcut(XK_v), std::optional<xcb_keycode_t>(55)) << "Latin fallback";
    EXPECT_EQ(keymap.keycodeInGroup(XK_v, 0), std::nullopt);
    // The key has a single group, so asking for group 1 wraps round to group 0 and finds it.
    EXPECT_EQ(keymap.keycodeInGroup(XK_Caps_Lock, 1), std::optional<xcb_keycode_t>(66)) << "one group wraps";
    keymap.addKey(48, {{XK_v, XK_V}, {XK_v, XK_V}}); // a second key typing v in group 0 wins
    EXPECT_EQ(keymap.keycodeForShortcut(XK_v), std::optional<xcb_keycode_t>(48));
    EXPECT_EQ(keymap.keycodeForShortcut(XK_x), std::nullopt);
}

TEST(PasteShortcutTest, SettingValuesAreSplitAndTrimmed) {
    // Blanks around a name go and empty pieces are dropped, so the doubled comma adds no entry.
    EXPECT_EQ(parseTerminalWindowClasses(" kitty , XTerm,,foot "),
              (std::vector<std::string>{"kitty", "XTerm", "foot"}));
    EXPECT_TRUE(parseTerminalWindowClasses("").empty());
    EXPECT_TRUE(parseTerminalWindowClasses(" , ").empty());
    // A window without a class gets the ordinary shortcut.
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
    // Being on the terminal list does not settle the shortcut: XTerm, URxvt and Gnome-terminal
    // each get a different one.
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
    // With an empty list Emacs keeps its shortcut, while mlterm falls back to Ctrl+V: its own
    // shortcut holds only as long as it is listed.
    EXPECT_EQ(pasteShortcutForWindowClass("Emacs", {}), PasteShortcut::shiftInsert);
    EXPECT_EQ(pasteShortcutForWindowClass("mlterm", {}), PasteShortcut::controlV)
        << "taken off the list by the user";
}

} // namespace
} // namespace sorvane
