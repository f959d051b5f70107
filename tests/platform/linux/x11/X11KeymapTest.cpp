/*
 * Fills a keymap by hand, without an X server, and checks which key a shortcut resolves to.
 */
#include "platform/linux/x11/X11Keymap.h"

#include <X11/keysym.h>
#include <gtest/gtest.h>

namespace sorvane {
namespace {

TEST(X11KeymapTest, ShortcutKeyComesFromTheActiveGroupThenTheOthers) {
    X11Keymap keymap;
    // Types v only in its second group, as on a Cyrillic-first layout.
    keymap.addKey(55, {{XK_Cyrillic_em, XK_Cyrillic_EM}, {XK_v, XK_V}});
    keymap.addKey(60, {{XK_period, XK_greater}, {XK_period, XK_greater}});
    keymap.addKey(66, {{XK_Caps_Lock}});
    keymap.setActiveGroup(0);
    EXPECT_EQ(keymap.keycodeForShortcut(XK_v), std::optional<xcb_keycode_t>(55)) << "Latin fallback";
    EXPECT_EQ(keymap.keycodeInGroup(XK_v, 0), std::nullopt);
    EXPECT_EQ(keymap.keycodeInGroup(XK_Caps_Lock, 1), std::optional<xcb_keycode_t>(66)) << "one group wraps";
    // Key 48 types v in active group 0, so it beats key 55, which was added earlier but has v only
    // in group 1.
    keymap.addKey(48, {{XK_v, XK_V}, {XK_v, XK_V}}); // a second key typing v in group 0 wins
    EXPECT_EQ(keymap.keycodeForShortcut(XK_v), std::optional<xcb_keycode_t>(48));
    EXPECT_EQ(keymap.keycodeForShortcut(XK_x), std::nullopt);
}

} // namespace
} // namespace sorvane
