// The choice of a mechanism per concern in a Wayland session, and the virtual keyboard's keymap.

#include "platform/linux/wayland/WaylandMechanisms.h"

#include "platform/linux/common/KeyChord.h"
#include "platform/linux/wayland/WaylandVirtualKeyboard.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <xkbcommon/xkbcommon.h>

namespace sorvane {
namespace {

using ::testing::HasSubstr;

// A session where the compositor itself offers all it takes: no portal and no writable uinput.
// Returned by value, so each test changes its own copy, and fields not set here keep their
// defaults.
WaylandOffers wlroots() {
    WaylandOffers offers;
    offers.compositorReachable = true;
    offers.desktop = "sway";
    offers.virtualKeyboard = true;
    offers.foreignToplevels = true;
    offers.dataControl = true;
    // Says why uinput cannot be used; chooseWaylandMechanisms puts this text into the reason when
    // nothing is left to paste with.
    offers.uinputProblem = "/dev/uinput does not exist";
    return offers;
}

// The opposite case: the compositor is reachable but offers neither virtual keyboard, toplevel
// list nor data control, so pasting has only the portal. The other portal sessions below are built
// from it.
WaylandOffers gnome() {
    WaylandOffers offers;
    offers.compositorReachable = true;
    offers.desktop = "GNOME";
    offers.remoteDesktopPortal = true;
    offers.uinputProblem = "/dev/uinput does not exist";
    return offers;
}

// The cases pin down one order: virtual keyboard, then a portal that remembers its consent, then
// uinput, then a portal that asks at every launch, then nothing. Each variant changes only the few
// fields its case is about, so a wrong result points to the rule that broke.
TEST(WaylandMechanismsTest, ThePasteGoesThroughTheBestMechanismOffered) {
    struct Case {
        const char* name;
        WaylandOffers offers;
        PasteMechanism expected;
        const char* reason; ///< a part of the reason, or "" for none
    };
    WaylandOffers kde = gnome();
    kde.desktop = "KDE";
    kde.globalShortcutsPortal = true;
    WaylandOffers wlrootsAndPortal = wlroots();
    wlrootsAndPortal.remoteDesktopPortal = true;
    WaylandOffers uinputOnly = gnome();
    uinputOnly.remoteDesktopPortal = false;
    uinputOnly.uinputWritable = true;
    // Cleared together with setting uinputWritable, so that the offers do not claim a usable
    // device and a problem with it at once.
    uinputOnly.uinputProblem.clear();
    WaylandOffers forgetfulPortal = gnome(); // GNOME 43: RemoteDesktop version 1
    forgetfulPortal.remoteDesktopRemembersConsent = false;
    WaylandOffers forgetfulPortalAndUinput = forgetfulPortal;
    forgetfulPortalAndUinput.uinputWritable = true;
    forgetfulPortalAndUinput.uinputProblem.clear();
    // Differs from the offers above in one flag, and that flag alone moves the choice from uinput
    // to the portal.
    WaylandOffers rememberingPortalAndUinput = forgetfulPortalAndUinput;
    rememberingPortalAndUinput.remoteDesktopRemembersConsent = true;
    WaylandOffers nothing = gnome();
    nothing.remoteDesktopPortal = false;
    // Starts from the defaults instead of a helper, leaving compositorReachable unset, so the
    // reason has to list all three obstacles in turn.
    WaylandOffers noCompositor;
    noCompositor.compositorProblem = "WAYLAND_DISPLAY is not set";
    noCompositor.uinputProblem = "/dev/uinput is not writable";
    const Case cases[] = {
        {"wlroots", wlroots(), PasteMechanism::virtualKeyboard, ""},
        {"virtual keyboard before the portal", wlrootsAndPortal, PasteMechanism::virtualKeyboard, ""},
        {"GNOME", gnome(), PasteMechanism::remoteDesktopPortal, "the compositor offers no virtual keyboard"},
        {"KDE", kde, PasteMechanism::remoteDesktopPortal, "no virtual keyboard"},
        {"uinput last", uinputOnly, PasteMechanism::uinput, "no RemoteDesktop portal"},
        {"a portal asking at every launch, no uinput", forgetfulPortal, PasteMechanism::remoteDesktopPortal,
         "asks for consent at every launch (version 1: no restore token); allowing /dev/uinput avoids it"},
        {"uinput before a portal asking at every launch", forgetfulPortalAndUinput, PasteMechanism::uinput,
         "would ask for consent at every launch"},
        {"a portal that remembers before uinput", rememberingPortalAndUinput,
         PasteMechanism::remoteDesktopPortal, "no virtual keyboard"},
        {"nothing", nothing, PasteMechanism::none, "no RemoteDesktop portal; /dev/uinput does not exist"},
        {"no compositor", noCompositor, PasteMechanism::none,
         "no compositor connection (WAYLAND_DISPLAY is not set); no RemoteDesktop portal; /dev/uinput is not "
         "writable"},
    };
    for (const Case& c : cases) {
        // Adds the case's name to a failure message, which would otherwise show only the line
        // inside the loop.
        SCOPED_TRACE(c.name);
        const WaylandChoices choices = chooseWaylandMechanisms(c.offers);
        EXPECT_EQ(choices.paste, c.expected);
        // The first character tells whether a reason is expected. None must mean exactly empty,
        // because a substring check for "" would pass with any text.
        if (*c.reason == '\0') {
            EXPECT_EQ(choices.pasteReason, "");
        } else {
            EXPECT_THAT(choices.pasteReason, HasSubstr(c.reason));
        }
    }
}

TEST(WaylandMechanismsTest, FocusClipboardAndKeysFollowWhatTheSessionOffers) {
    const WaylandChoices sway = chooseWaylandMechanisms(wlroots());
    EXPECT_TRUE(sway.focusFromToplevels);
    EXPECT_TRUE(sway.clipboardControl);
    EXPECT_FALSE(sway.globalShortcuts);
    // The reason= part appears only when there is a reason: here the first choice was available,
    // so the line ends with paste=, while the KDE line below goes on to explain the portal.
    EXPECT_EQ(describeChoices(wlroots(), sway),
              "session wayland desktop=sway windows=xwayland clipboard=data-control keys=toggle-command "
              "focus=foreign-toplevel paste=virtual-keyboard");

    WaylandOffers kde = gnome();
    kde.desktop = "KDE";
    kde.globalShortcutsPortal = true;
    const WaylandChoices plasma = chooseWaylandMechanisms(kde);
    EXPECT_FALSE(plasma.focusFromToplevels);
    EXPECT_FALSE(plasma.clipboardControl);
    EXPECT_TRUE(plasma.globalShortcuts);
    EXPECT_EQ(describeChoices(kde, plasma),
              "session wayland desktop=KDE windows=xwayland clipboard=xwayland "
              "keys=pending-global-shortcuts-portal "
              "focus=none paste=remote-desktop-portal reason=the compositor offers no virtual keyboard");

    // Protocols of a compositor that cannot be reached count for nothing.
    WaylandOffers lost = wlroots();
    // The flags for virtual keyboard, toplevels and data control all stay true; only the
    // connection is gone. Pasting ends at none because these offers have no portal or uinput to
    // fall back on.
    lost.compositorReachable = false;
    const WaylandChoices none = chooseWaylandMechanisms(lost);
    EXPECT_FALSE(none.focusFromToplevels);
    EXPECT_FALSE(none.clipboardControl);
    EXPECT_EQ(none.paste, PasteMechanism::none);
}

TEST(WaylandVirtualKeyboardTest, TheKeymapHoldsExactlyTheKeysSentWithTheirModifiers) {
    // Without the default include paths the keymap text has to be complete in itself: one that
    // pulled in the system's xkb files would fail to compile here.
    xkb_context* context = xkb_context_new(XKB_CONTEXT_NO_DEFAULT_INCLUDES);
    ASSERT_NE(context, nullptr);
    const std::string text = WaylandVirtualKeyboard::keymapText();
    xkb_keymap* keymap = xkb_keymap_new_from_string(context, text.c_str(), XKB_KEYMAP_FORMAT_TEXT_V1,
                                                    XKB_KEYMAP_COMPILE_NO_FLAGS);
    ASSERT_NE(keymap, nullptr) << text;
    xkb_state* state = xkb_state_new(keymap);

    // XKB keycodes lie 8 above the evdev codes used for sending, so evdev 47 is looked up as 55.
    // The lookup uses the current state, which is why the same key can give another symbol once a
    // modifier is held.
    const auto symbol = [&](std::uint16_t code) { return xkb_state_key_get_one_sym(state, code + 8); };
    EXPECT_EQ(symbol(KeyChord::leftControl), XKB_KEY_Control_L);
    EXPECT_EQ(symbol(KeyChord::leftShift), XKB_KEY_Shift_L);
    EXPECT_EQ(symbol(KeyChord::v), XKB_KEY_v);
    EXPECT_EQ(symbol(KeyChord::enter), XKB_KEY_Return);
    EXPECT_EQ(symbol(KeyChord::insert), XKB_KEY_Insert);

    // No other key types anything.
    int keysWithSymbols = 0;
    // Walks the whole keycode range with no modifier held. The five keys checked above are known
    // to have symbols, so a total of five leaves no room for another.
    for (xkb_keycode_t code = xkb_keymap_min_keycode(keymap); code <= xkb_keymap_max_keycode(keymap);
         ++code) {
        keysWithSymbols += xkb_state_key_get_one_sym(state, code) != XKB_KEY_NoSymbol ? 1 : 0;
    }
    EXPECT_EQ(keysWithSymbols, 5);

    // Ctrl held is the Control modifier, as the receiving window reads it; Shift+V gives V.
    xkb_state_update_key(state, KeyChord::leftControl + 8, XKB_KEY_DOWN);
    // The call gives 1 for active, 0 for inactive and -1 when the keymap has no such modifier, so
    // comparing with 1 also catches a keymap that never defines Control.
    EXPECT_EQ(xkb_state_mod_name_is_active(state, XKB_MOD_NAME_CTRL, XKB_STATE_MODS_DEPRESSED), 1);
    // Released before Shift goes down, so that the next lookup sees Shift alone.
    xkb_state_update_key(state, KeyChord::leftControl + 8, XKB_KEY_UP);
    xkb_state_update_key(state, KeyChord::leftShift + 8, XKB_KEY_DOWN);
    EXPECT_EQ(symbol(KeyChord::v), XKB_KEY_V);

    xkb_state_unref(state);
    xkb_keymap_unref(keymap);
    xkb_context_unref(context);
}

} // namespace
} // namespace sorvane
