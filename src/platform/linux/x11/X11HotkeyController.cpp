/*
 * Turns global keys on X11 into named press callbacks. A chord becomes a Hotkey, resolve() finds
 * its keycode and modifier masks in the current keymap, grab() takes them on the root window, and
 * grabbed_ records what was won. Key events then come back through handleEvent and handleKey,
 * which pairs presses with releases in keysDown_ before pressed() and released() pick the
 * callback; Fn skips this path and feeds timing_ directly. The keycode and variants stored in
 * grabbed_ are what later ungrabs are built from, so they have to match the grabs the server
 * holds. A key must be registered before rebind() grabs anything for it; until then the chord is
 * only remembered.
 */
#include "X11HotkeyController.h"

#include "X11Connection.h"
#include "X11Error.h"
#include "X11Keymap.h"
#include "XcbXkb.h"
#include "app/DebugLog.h"

#include <X11/keysym.h>
#include <algorithm>
#include <cstdlib>
#include <utility>
#include <xkbcommon/xkbcommon.h>

namespace sorvane {

namespace {

// Negative, so that they cannot be confused with X error codes, which are positive.
constexpr int statusConnectionLost = -1;
constexpr int statusNoKey = -2;
constexpr std::uint16_t lockMask = XCB_MOD_MASK_LOCK;

std::string keycodeDetail(xcb_keycode_t keycode) {
    return "keycode=" + std::to_string(keycode);
}

/// The grab id of each key the user chooses (the others are fixed).
int idOf(HotkeySettings::Action action) {
    // Ids 3 (Return) and 4 (F18 by keycode) are missing because no action stands for them. The
    // numbers must agree with the switch in pressed().
    switch (action) {
    case HotkeySettings::Action::toggle:
        return 1;
    case HotkeySettings::Action::toggleWithoutReturn:
        return 2;
    case HotkeySettings::Action::conversation:
        return 5;
    }
    return 0;
}

} // namespace

// The timing callback reads the member onPressed_, not the parameter, which has been moved from by
// then. The handlers installed below capture this, so the destructor has to take them back.
X11HotkeyController::X11HotkeyController(std::shared_ptr<X11Connection> connection,
                                         HotkeyPressedCallback onPressed, HotkeyTiming::Clock clock,
                                         std::unique_ptr<FnKeySource> fnSource, Options options)
    : connection_(std::move(connection)), onPressed_(std::move(onPressed)),
      timing_(std::move(clock), [this](const std::string& source) { onPressed_(source); }),
      fnSource_(std::move(fnSource)), chordSource_(std::move(options.chordFor)) {
    handlerId_ =
        connection_->addEventHandler([this](const xcb_generic_event_t& event) { handleEvent(event); });
    connection_->setGrabSuspender([this](bool suspend) { suspendGrabs(suspend); });
    xcb_connection_t* c = connection_->get();
    if (connection_->hasXkb() && options.requestDetectableAutoRepeat) {
        // A held key then gives press, press, ..., release instead of release/press pairs.
        const std::uint32_t flag = XCB_XKB_PER_CLIENT_FLAG_DETECTABLE_AUTO_REPEAT;
        // The flag is passed twice, as the mask of what to change and as its new value. A failed
        // request gives a null reply and leaves the fallback in handleKey active.
        auto* reply = xcb_xkb_per_client_flags_reply(
            c, xcb_xkb_per_client_flags(c, XCB_XKB_ID_USE_CORE_KBD, flag, flag, 0, 0, 0), nullptr);
        // Both bits are needed: one says that the server knows the flag, the other that it is now
        // switched on for this client.
        detectableAutoRepeat_ =
            reply != nullptr && (reply->supported & flag) != 0 && (reply->value & flag) != 0;
        std::free(reply);
    }
    if (connection_->hasXkb()) {
        // Layout switches and new keyboards, to move grabs whose keycode changed.
        const std::uint16_t events = XCB_XKB_EVENT_TYPE_NEW_KEYBOARD_NOTIFY | XCB_XKB_EVENT_TYPE_MAP_NOTIFY;
        const std::uint16_t parts = XCB_XKB_MAP_PART_KEY_SYMS | XCB_XKB_MAP_PART_MODIFIER_MAP;
        // The map parts restrict map notifications to key symbols and the modifier map, the two
        // things resolve() reads from a keymap.
        xcb_xkb_select_events(c, XCB_XKB_ID_USE_CORE_KBD, events, 0, events, parts, parts, nullptr);
    }
    // Selecting events has no reply to wait for, so without a flush the request could stay in the
    // output buffer.
    connection_->flush();
    DebugLog::write(std::string("hotkeys detectable-auto-repeat=") +
                    (detectableAutoRepeat_ ? "true" : "false"));
}

// The callbacks are detached first: the connection is shared and may outlive this object, whose
// address they hold.
X11HotkeyController::~X11HotkeyController() {
    connection_->setGrabSuspender(nullptr);
    connection_->removeEventHandler(handlerId_);
    for (auto& [id, hotkey] : grabbed_) {
        if (!connection_->isBroken()) {
            for (std::uint16_t variant : hotkey.variants) {
                xcb_ungrab_key(connection_->get(), hotkey.keycode, connection_->rootWindow(), variant);
            }
        }
    }
    // The server handles one client's requests in order, so the answer to this harmless question
    // proves that the ungrabs before it were processed.
    if (!connection_->isBroken()) {
        // Make sure the ungrabs reached the server before the connection may be dropped.
        std::free(
            xcb_get_input_focus_reply(connection_->get(), xcb_get_input_focus(connection_->get()), nullptr));
    }
}

// Turns an X11Error into an empty result. Callers then ask isBroken() to tell a lost connection
// from a mapping that could not be read.
std::optional<X11Keymap> X11HotkeyController::loadKeymap() {
    try {
        return X11Keymap::load(*connection_);
    } catch (const X11Error& error) {
        DebugLog::write(std::string("hotkeys keymap unavailable error=") + error.what());
        return std::nullopt;
    }
}

// Only computes and changes no grab. The modifiers and variants are filled in even when no keycode
// is found, so callers must check the keycode first.
X11HotkeyController::Resolved X11HotkeyController::resolve(const Hotkey& hotkey,
                                                           const X11Keymap& keymap) const {
    Resolved resolved;
    if (hotkey.fixedKeycode) {
        resolved.keycode = hotkey.fixedKeycode;
    } else if (hotkey.keysym != 0) { // an unknown key name: no key, never an unused keycode
        resolved.keycode = keymap.keycodeForShortcut(hotkey.keysym);
    }
    // Left and right Alt may sit on different modifier bits, and Mod1 is assumed when neither is
    // mapped. With masks 0x08 and 0x80 the union is 0x88, and alt & -alt keeps the lowest bit,
    // 0x08.
    std::uint16_t alt = keymap.modifierMaskOf(XK_Alt_L) | keymap.modifierMaskOf(XK_Alt_R);
    if (alt == 0) {
        alt = XCB_MOD_MASK_1;
    }
    // Only one modifier bit per modifier: Alt on both Mod1 and another bit would ask for both.
    alt = static_cast<std::uint16_t>(alt & -alt);
    // Found in the same way as Alt, with Mod4 as the fallback.
    std::uint16_t super = 0;
    if (hotkey.super) {
        super = keymap.modifierMaskOf(XK_Super_L) | keymap.modifierMaskOf(XK_Super_R);
        super = super == 0 ? static_cast<std::uint16_t>(XCB_MOD_MASK_4)
                           : static_cast<std::uint16_t>(super & -super);
    }
    resolved.modifiers =
        static_cast<std::uint16_t>((hotkey.control ? XCB_MOD_MASK_CONTROL : 0) |
                                   (hotkey.shift ? XCB_MOD_MASK_SHIFT : 0) | (hotkey.alt ? alt : 0) | super);
    // A passive grab matches the modifier state exactly, so each lock combination needs its own
    // grab. Ctrl+Shift is 0x05; with NumLock on 0x10 the variants are 0x05, 0x07, 0x15 and 0x17.
    // If NumLock has no bit, the duplicates are skipped and 0x05 and 0x07 remain.
    const std::uint16_t numLock = keymap.modifierMaskOf(XK_Num_Lock);
    for (std::uint16_t locks :
         {std::uint16_t{0}, lockMask, numLock, static_cast<std::uint16_t>(lockMask | numLock)}) {
        const auto variant = static_cast<std::uint16_t>(resolved.modifiers | locks);
        if (std::find(resolved.variants.begin(), resolved.variants.end(), variant) ==
            resolved.variants.end()) {
            resolved.variants.push_back(variant);
        }
    }
    return resolved;
}

// Takes all variants or none, and answers 0 or the first failure. The hotkey is written only on
// success, so after a refusal the caller's copy still holds its earlier keycode and variants.
int X11HotkeyController::grab(Hotkey& hotkey, const Resolved& resolved) {
    if (connection_->isBroken()) {
        return statusConnectionLost;
    }
    if (!resolved.keycode) {
        return statusNoKey;
    }
    xcb_connection_t* c = connection_->get();
    // All requests are sent before the first answer is awaited, which saves a round trip per
    // variant.
    std::vector<xcb_void_cookie_t> cookies;
    for (std::uint16_t variant : resolved.variants) {
        // Both modes are asynchronous: a synchronous grab would freeze input at each press until
        // the client allowed it to go on.
        cookies.push_back(xcb_grab_key_checked(c, 1, connection_->rootWindow(), variant, *resolved.keycode,
                                               XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
    }
    int status = 0;
    std::vector<std::uint16_t> held;
    // The loop goes on after a failure because it must learn which variants were granted. If the
    // second of four is refused with 10, status stays 10 and held has the other three, which are
    // then given back.
    for (std::size_t i = 0; i < cookies.size(); ++i) {
        const int variantStatus = connection_->checkedStatus(cookies[i]);
        if (variantStatus == 0) {
            held.push_back(resolved.variants[i]);
        } else if (status == 0) {
            status = variantStatus;
        }
    }
    if (status != 0) {
        // A key only partly ours (say, only with NumLock on) would work by surprise: give back all.
        for (std::uint16_t variant : held) {
            xcb_ungrab_key(c, *resolved.keycode, connection_->rootWindow(), variant);
        }
        connection_->flush();
        return status;
    }
    hotkey.keycode = *resolved.keycode;
    hotkey.modifiers = resolved.modifiers;
    hotkey.variants = resolved.variants;
    return 0;
}

// Suspending leaves grabbed_ untouched, since its entries are the record from which the same grabs
// are taken back.
void X11HotkeyController::suspendGrabs(bool suspend) {
    if (connection_->isBroken()) {
        return;
    }
    xcb_connection_t* c = connection_->get();
    if (suspend) {
        for (const auto& [id, hotkey] : grabbed_) {
            for (std::uint16_t variant : hotkey.variants) {
                xcb_ungrab_key(c, hotkey.keycode, connection_->rootWindow(), variant);
            }
        }
        connection_->flush();
        return;
    }
    // Taken back as they were; one that another program took in the meantime is reported.
    for (auto it = grabbed_.begin(); it != grabbed_.end();) {
        // The stored values are used without reading the keymap, so exactly the keycode and
        // variants that were let go are asked for again.
        Hotkey& hotkey = it->second;
        Resolved resolved;
        resolved.keycode = hotkey.keycode;
        resolved.modifiers = hotkey.modifiers;
        resolved.variants = hotkey.variants;
        if (const int status = grab(hotkey, resolved); status != 0) {
            DebugLog::write("regrab " + hotkey.name + " keycode=" + std::to_string(hotkey.keycode) +
                            " status=" + std::to_string(status));
            // The entry goes, since grabbed_ may list only keys that are held. Its id stays in
            // registeredNames_, so a later rebind() still tries a grab instead of just noting the
            // chord.
            keysDown_.erase(hotkey.keycode);
            it = grabbed_.erase(it);
            continue;
        }
        ++it;
    }
    forgetKeysNoLongerDown();
}

void X11HotkeyController::forgetKeysNoLongerDown() {
    if (keysDown_.empty()) {
        return;
    }
    // While the grabs were let go, the release of a key that was down (the space of
    // Ctrl+Shift+Space, released after the modifiers that the paste waited for) went elsewhere.
    // Kept as down, its next press would be taken for an auto-repeat and ignored.
    xcb_connection_t* c = connection_->get();
    // The server answers with one bit per keycode, 32 bytes in all. Keycode 197 is byte 24, bit 5.
    // Without an answer nothing is known, and keysDown_ stays as it is.
    xcb_query_keymap_reply_t* keymap = xcb_query_keymap_reply(c, xcb_query_keymap(c), nullptr);
    if (keymap == nullptr) {
        return;
    }
    for (auto it = keysDown_.begin(); it != keysDown_.end();) {
        const xcb_keycode_t keycode = it->first;
        if ((keymap->keys[keycode / 8] & (1u << (keycode % 8))) == 0) {
            DebugLog::write("hotkey release missed keycode=" + std::to_string(keycode));
            // Erased without calling released(), so a missed release produces no callback.
            it = keysDown_.erase(it);
        } else {
            ++it;
        }
    }
    std::free(keymap);
}

// Waits for the server's answer to each variant and returns the first error. It does not touch
// grabbed_: the caller erases or replaces the entry.
int X11HotkeyController::ungrab(const Hotkey& hotkey) {
    if (connection_->isBroken()) {
        return statusConnectionLost;
    }
    int status = 0;
    for (std::uint16_t variant : hotkey.variants) {
        const int variantStatus = connection_->checkedStatus(
            xcb_ungrab_key_checked(connection_->get(), hotkey.keycode, connection_->rootWindow(), variant));
        if (status == 0) {
            status = variantStatus;
        }
    }
    // Once the grab is gone its release may never arrive here, and a leftover entry would make the
    // next press look like an auto-repeat.
    keysDown_.erase(hotkey.keycode);
    return status;
}

// resolve() prefers a fixed keycode to a symbol, so a layout switch cannot move such a key. No
// modifiers are set.
X11HotkeyController::Hotkey X11HotkeyController::byKeycode(int id, std::string name, xcb_keycode_t keycode) {
    Hotkey hotkey;
    hotkey.id = id;
    hotkey.name = std::move(name);
    hotkey.fixedKeycode = keycode;
    return hotkey;
}

X11HotkeyController::Hotkey X11HotkeyController::bySymbol(int id, std::string name, xcb_keysym_t keysym,
                                                          bool control, bool shift, bool alt) {
    Hotkey hotkey;
    hotkey.id = id;
    hotkey.name = std::move(name);
    hotkey.keysym = keysym;
    hotkey.control = control;
    hotkey.shift = shift;
    hotkey.alt = alt;
    return hotkey;
}

// F19 and F18 go by keycode only without modifiers; a chord such as Ctrl+F19 is looked up by
// symbol like the rest.
X11HotkeyController::Hotkey X11HotkeyController::hotkeyFor(HotkeySettings::Action action,
                                                           const HotkeyChord& chord) {
    const int id = idOf(action);
    if (!chord.hasModifier()) {
        // F19 and F18 have no symbol in the default layout: the keys that send them are known
        // by keycode.
        if (chord.key == "F19") {
            return byKeycode(id, chord.text(), f19Keycode);
        }
        if (chord.key == "F18") {
            return byKeycode(id, chord.text(), f18Keycode);
        }
    }
    // An unknown name gives XKB_KEY_NoSymbol, which is 0. resolve() then finds no keycode and
    // grab() answers -2.
    xcb_keysym_t keysym = xkb_keysym_from_name(chord.key.c_str(), XKB_KEYSYM_CASE_INSENSITIVE);
    // A grab is on the key's first level: "A" is the key of "a".
    keysym = xkb_keysym_to_lower(keysym);
    Hotkey hotkey = bySymbol(id, chord.text(), keysym, chord.control, chord.shift, chord.alt);
    hotkey.super = chord.super;
    return hotkey;
}

// A chord chosen at run time wins over the injected source, and that over the built-in default.
// Each default chord must parse, because the result is dereferenced directly.
HotkeyChord X11HotkeyController::chordFor(HotkeySettings::Action action) const {
    if (const auto it = rebound_.find(action); it != rebound_.end()) {
        return it->second;
    }
    if (chordSource_) {
        return chordSource_(action);
    }
    return *HotkeyChord::parse(HotkeySettings::definition(action).defaultChord);
}

// The new key is requested before the old one is let go, and grabbed_, the names and the report
// change only after success.
int X11HotkeyController::rebind(HotkeySettings::Action action, const HotkeyChord& chord) {
    const int id = idOf(action);
    Hotkey next = hotkeyFor(action, chord);
    const auto existing = grabbed_.find(id);
    const auto named = registeredNames_.find(id);
    // The test is on the name, not on grabbed_: a key whose registration was refused has a name
    // but no grab, and rebinding it should try one now.
    if (named == registeredNames_.end()) {
        rebound_[action] = chord; // taken at its registration
        return 0;
    }
    int status = statusConnectionLost;
    std::string detail;
    if (auto keymap = loadKeymap()) {
        const Resolved resolved = resolve(next, *keymap);
        detail = resolved.keycode ? keycodeDetail(*resolved.keycode) : "no key produces the symbol";
        // Both the keycode and the variants must match. The values are copied because next
        // replaces the stored entry and would otherwise carry keycode 0 and no variants.
        if (existing != grabbed_.end() && resolved.keycode == existing->second.keycode &&
            resolved.variants == existing->second.variants) {
            status = 0; // the same key under another name: already ours
            next.keycode = existing->second.keycode;
            next.modifiers = existing->second.modifiers;
            next.variants = existing->second.variants;
        } else {
            status = grab(next, resolved);
            if (status == 0 && existing != grabbed_.end()) {
                // A copy, because its variants are trimmed. If NumLock has gained a bit since the
                // old grab, old may hold 0x04 and 0x06 while next holds 0x04, 0x06, 0x14 and 0x16;
                // ungrabbing the shared two would remove part of the new key.
                Hotkey old = existing->second;
                if (old.keycode == next.keycode) {
                    // Let go only of the old variants the new key does not share.
                    std::erase_if(old.variants, [&](std::uint16_t variant) {
                        return std::find(next.variants.begin(), next.variants.end(), variant) !=
                               next.variants.end();
                    });
                }
                // Even with no variants left this call matters, as it forgets that the old key was
                // down.
                ungrab(old);
            }
        }
    } else if (!connection_->isBroken()) {
        // On a broken connection the initial -1 stands; here the connection is alive and only the
        // mapping is missing.
        status = statusNoKey;
        detail = "the keyboard mapping could not be read";
    }
    DebugLog::write("rebind " + std::string(HotkeySettings::definition(action).settingKey) +
                    " chord=" + chord.text() + " status=" + std::to_string(status));
    if (status != 0) {
        return status; // the old key stays, and so does its line in the report
    }
    // The key keeps its place in the report, under its new name.
    const auto line = std::find_if(report_.begin(), report_.end(),
                                   [&](const Registration& entry) { return entry.name == named->second; });
    if (line != report_.end()) {
        *line = Registration{next.name, 0, detail};
    } else {
        report(next.name, 0, detail);
    }
    // Must come after the search of the report, which reads the old name through the iterator
    // named.
    registeredNames_[id] = next.name;
    rebound_[action] = chord;
    grabbed_.insert_or_assign(id, std::move(next));
    settle();
    return 0;
}

// Only the name is checked, not the keyboard: a known name may still have no key in the current
// layout, and grabbing it then gives -2.
bool X11HotkeyController::isKnownKeyName(const std::string& keyName) {
    return xkb_keysym_from_name(keyName.c_str(), XKB_KEYSYM_CASE_INSENSITIVE) != XKB_KEY_NoSymbol;
}

std::string X11HotkeyController::keyNameOfKeycode(xcb_keycode_t keycode) {
    const std::optional<X11Keymap> keymap = loadKeymap();
    if (!keymap) {
        return {};
    }
    std::optional<xcb_keysym_t> keysym = keymap->keysymOf(keycode);
    // These two names lead back through hotkeyFor() to the same keycodes, so a captured key
    // without a symbol can still be used as a chord.
    if (!keysym) {
        if (keycode == f19Keycode) {
            return "F19";
        }
        if (keycode == f18Keycode) {
            return "F18";
        }
        return {};
    }
    char name[64];
    // A negative result means that the keysym is not valid; it is treated like a key without a
    // name.
    if (xkb_keysym_get_name(*keysym, name, sizeof name) <= 0) {
        return {};
    }
    return name;
}

int X11HotkeyController::registerHotkey(Hotkey hotkey) {
    const int id = hotkey.id;
    // Recorded before the outcome is known, so that rebind() also treats a refused key as
    // registered.
    registeredNames_[id] = hotkey.name;
    // The id decides, not the chord: an existing grab stays even if the hotkey passed in differs.
    // Changing the chord is the work of rebind().
    if (auto existing = grabbed_.find(id); existing != grabbed_.end()) {
        report(hotkey.name, 0, keycodeDetail(existing->second.keycode));
        return 0; // already ours; grabbing again would only repeat it
    }
    int status = statusConnectionLost;
    std::string detail;
    if (auto keymap = loadKeymap()) {
        const Resolved resolved = resolve(hotkey, *keymap);
        status = grab(hotkey, resolved);
        detail = resolved.keycode ? keycodeDetail(*resolved.keycode) : "no key produces the symbol";
    } else if (!connection_->isBroken()) {
        status = statusNoKey;
        detail = "the keyboard mapping could not be read";
    }
    report(hotkey.name, status, detail);
    // The report above needs the name, so the hotkey is moved into the map only afterwards. A
    // refused key is never stored.
    if (status == 0) {
        grabbed_.emplace(id, std::move(hotkey));
    }
    return status;
}

// Grabs whatever chord is in force for the toggle action; the log text is fixed and does not
// follow the user's choice.
void X11HotkeyController::registerCommandShiftSpace() {
    const int status =
        registerHotkey(hotkeyFor(HotkeySettings::Action::toggle, chordFor(HotkeySettings::Action::toggle)));
    DebugLog::write("register Command+Shift+Space status=" + std::to_string(status));
    settle();
}

void X11HotkeyController::registerF19Bridge() {
    const int status = registerHotkey(hotkeyFor(HotkeySettings::Action::toggleWithoutReturn,
                                                chordFor(HotkeySettings::Action::toggleWithoutReturn)));
    DebugLog::write("register F19 bridge status=" + std::to_string(status));
    settle();
}

// The two keys are independent: one may be refused while the other works. F18 has the fixed id 4,
// which rebind() cannot reach.
void X11HotkeyController::registerConversationModeHotKey() {
    const int f18 = registerHotkey(byKeycode(4, "F18", f18Keycode));
    const int c = registerHotkey(
        hotkeyFor(HotkeySettings::Action::conversation, chordFor(HotkeySettings::Action::conversation)));
    DebugLog::write("register conversation mode F18=" + std::to_string(f18) +
                    " Cmd+Option+C=" + std::to_string(c));
    settle();
}

bool X11HotkeyController::registerFnKey() {
    DebugLog::write("register direct Fn event tap begin");
    // The first outcome is kept, including a failure, so the source is started at most once and
    // later calls repeat the same answer.
    if (fnRegistered_) {
        DebugLog::write(*fnRegistered_ ? "register direct Fn event tap ok"
                                       : "register direct Fn event tap failed");
        return *fnRegistered_;
    }
    if (!fnSource_) {
        DebugLog::write("register direct Fn event tap failed");
        DebugLog::write("register direct Fn event tap: no Fn key source on this desktop");
        report("Fn", statusConnectionLost, "no Fn key source on this desktop");
        fnRegistered_ = false;
        return false;
    }
    // The callback uses timing_, which is declared before fnSource_ and is therefore destroyed
    // after it.
    const FnKeySource::StartResult result = fnSource_->start([this](bool down) { timing_.fnChanged(down); });
    std::string problems;
    for (const std::string& problem : result.problems) {
        problems += (problems.empty() ? "" : "; ") + problem;
    }
    // Each outcome sets fnRegistered_, which the return statement dereferences. An outcome added
    // later has to set it too.
    switch (result.outcome) {
    case FnKeySource::StartResult::Outcome::watching: {
        std::string devices;
        for (const std::string& device : result.devices) {
            devices += (devices.empty() ? "" : ",") + device;
        }
        for (const std::string& problem : result.problems) {
            DebugLog::write("register direct Fn event tap: " + problem);
        }
        DebugLog::write("register direct Fn event tap ok devices=" + devices);
        // Problems with some devices do not make this a failure. Devices a and b with one problem
        // p are reported as "a,b (p)" with status 0.
        report("Fn", 0, devices + (problems.empty() ? "" : " (" + problems + ")"));
        fnRegistered_ = true;
        break;
    }
    case FnKeySource::StartResult::Outcome::noFnKeyboard:
        DebugLog::write("register direct Fn event tap: no keyboard reports an Fn key");
        DebugLog::write("register direct Fn event tap ok devices=");
        report("Fn", 0, "no keyboard reports an Fn key");
        fnRegistered_ = true;
        break;
    case FnKeySource::StartResult::Outcome::failed:
        DebugLog::write("register direct Fn event tap failed");
        for (const std::string& problem : result.problems) {
            DebugLog::write("register direct Fn event tap: " + problem);
        }
        report("Fn", statusConnectionLost, problems);
        fnRegistered_ = false;
        break;
    }
    return *fnRegistered_;
}

// Return is grabbed only while recording, because a grab keeps the key from the other programs.
void X11HotkeyController::setRecordingActive(bool active) {
    if (active == isRecording_) {
        return;
    }
    // Set before the grab is tried, so repeated calls with true do not retry a refused Return;
    // recording has to end and start again first.
    isRecording_ = active;
    if (!active) {
        if (auto found = grabbed_.find(3); found != grabbed_.end()) {
            const int status = ungrab(found->second);
            grabbed_.erase(found);
            DebugLog::write("unregister Enter stop hotkey status=" + std::to_string(status));
            settle();
        }
        return;
    }
    if (grabbed_.count(3) != 0) {
        return;
    }
    const int status = registerHotkey(bySymbol(3, "Return", XK_Return, false, false, false));
    DebugLog::write("register Enter stop hotkey status=" + std::to_string(status));
    settle();
}

std::vector<X11HotkeyController::Registration> X11HotkeyController::registrationReport() const {
    return report_;
}

// The name is the key of a line: a repeated attempt overwrites status and detail in place and
// keeps the order of first registration.
void X11HotkeyController::report(const std::string& name, int status, std::string detail) {
    for (Registration& entry : report_) {
        if (entry.name == name) {
            entry.status = status;
            entry.detail = std::move(detail);
            return;
        }
    }
    report_.push_back(Registration{name, status, std::move(detail)});
}

// While a reply is awaited, xcb may read events into its own queue, where the socket no longer
// announces them. Callers run this after updating grabbed_, so that a press waiting there finds
// its hotkey.
void X11HotkeyController::settle() {
    connection_->dispatchPending();
}

void X11HotkeyController::handleEvent(const xcb_generic_event_t& event) {
    // The top bit marks events made with SendEvent; it is masked so that they are sorted by the
    // same codes.
    const std::uint8_t type = event.response_type & 0x7f;
    if (type == XCB_KEY_PRESS || type == XCB_KEY_RELEASE) {
        // Press and release events have the same layout, so one cast serves both.
        const auto& key = reinterpret_cast<const xcb_key_press_event_t&>(event);
        handleKey(type == XCB_KEY_PRESS, key.detail, key.state, key.time);
    } else if (type == XCB_MAPPING_NOTIFY) {
        const auto& mapping = reinterpret_cast<const xcb_mapping_notify_event_t&>(event);
        // Pointer button mappings are of no interest. If the same change is also announced through
        // XKB, the second pass finds the keys already moved and leaves them.
        if (mapping.request == XCB_MAPPING_KEYBOARD || mapping.request == XCB_MAPPING_MODIFIER) {
            mappingChanged();
        }
    } else if (connection_->xkbFirstEvent() && type == *connection_->xkbFirstEvent()) {
        // All XKB events share one code; the second byte says which one it is.
        const std::uint8_t xkbType = reinterpret_cast<const std::uint8_t*>(&event)[1];
        if (xkbType == XCB_XKB_NEW_KEYBOARD_NOTIFY || xkbType == XCB_XKB_MAP_NOTIFY) {
            mappingChanged();
        }
    }
}

void X11HotkeyController::handleKey(bool press, xcb_keycode_t keycode, std::uint16_t state,
                                    xcb_timestamp_t time) {
    // A release is matched by keycode alone, since the modifiers may already be up. One whose
    // press was not accepted here has no entry and is dropped.
    if (!press) {
        auto down = keysDown_.find(keycode);
        if (down == keysDown_.end()) {
            return;
        }
        if (!detectableAutoRepeat_) {
            // Plain auto-repeat sends release and press with one timestamp, back to back.
            const xcb_generic_event_t* next = connection_->peekNextEvent();
            if (next != nullptr && (next->response_type & 0x7f) == XCB_KEY_PRESS) {
                const auto& nextKey = *reinterpret_cast<const xcb_key_press_event_t*>(next);
                if (nextKey.detail == keycode && nextKey.time == time) {
                    return; // the key stays down; the press that follows is seen as a repeat
                }
            }
        }
        // The id is copied first because erasing the entry invalidates the iterator.
        const int id = down->second;
        keysDown_.erase(down);
        released(id);
        return;
    }
    if (keysDown_.count(keycode) != 0) {
        return; // auto-repeat of a key already down
    }
    if (connection_->sendingSyntheticInput()) {
        // Our own paste or Return ran into a grab (Return is ours while a newer recording runs):
        // not a key the user pressed.
        DebugLog::write("hotkey press ignored during our own keys keycode=" + std::to_string(keycode));
        // The key is not entered in keysDown_, so its release is ignored as well.
        return;
    }
    for (const auto& [id, hotkey] : grabbed_) {
        if (hotkey.keycode != keycode) {
            continue;
        }
        // Only the low eight bits are modifiers; higher ones carry pointer buttons and the layout
        // group. Ctrl+Shift in the second group arrives as 0x2005 and is compared as 0x05.
        const bool matches = std::find(hotkey.variants.begin(), hotkey.variants.end(),
                                       static_cast<std::uint16_t>(state & 0xff)) != hotkey.variants.end();
        if (matches) {
            // Recorded before the callback runs. The loop must end right after it, because the
            // callback may change grabbed_, for instance by starting or stopping a recording.
            keysDown_[keycode] = id;
            pressed(id);
            return;
        }
    }
    DebugLog::write("hotkey press unmatched keycode=" + std::to_string(keycode) +
                    " state=" + std::to_string(state));
}

// Ids 4 and 5 give the same source, so the listener cannot tell them apart. Id 2 calls nothing
// directly: its press only goes to timing_, which needs the release too.
void X11HotkeyController::pressed(int id) {
    switch (id) {
    case 2:
        timing_.f19Pressed();
        break;
    case 3:
        onPressed_("enter-stop");
        break;
    case 4:
    case 5:
        onPressed_("fn-long-press");
        break;
    default:
        onPressed_("carbon-hotkey");
        break;
    }
}

void X11HotkeyController::released(int id) {
    if (id == 2) {
        timing_.f19Released();
    }
}

// Runs for each reported change and moves only what differs. If C goes from keycode 54 to 31,
// Ctrl+Alt+C is grabbed anew; a key with a fixed keycode moves only when its modifier variants
// change, as when NumLock gets another bit.
void X11HotkeyController::mappingChanged() {
    if (grabbed_.empty()) {
        return;
    }
    const auto keymap = loadKeymap();
    if (!keymap) {
        return; // keep the grabs we have
    }
    for (auto& [id, hotkey] : grabbed_) {
        const Resolved resolved = resolve(hotkey, *keymap);
        if (!resolved.keycode ||
            (*resolved.keycode == hotkey.keycode && resolved.variants == hotkey.variants)) {
            continue; // unchanged, or the new layout lacks the key: the old grab stays
        }
        // Give the old grab back first: the new one may share variants with it.
        ungrab(hotkey);
        // Tried on a copy, so that hotkey keeps the old keycode and variants for the way back.
        Hotkey moved = hotkey;
        const int status = grab(moved, resolved);
        if (status == 0) {
            hotkey = std::move(moved);
        } else {
            Resolved previous{hotkey.keycode, hotkey.modifiers, hotkey.variants};
            grab(hotkey, previous); // never lose the key: keep the old one when the new is taken
        }
        DebugLog::write("regrab " + hotkey.name + " keycode=" + std::to_string(*resolved.keycode) +
                        " status=" + std::to_string(status));
        // After a refusal the status is that of the new grab while the detail names the old
        // keycode; the log line above names the new one.
        report(hotkey.name, status, keycodeDetail(hotkey.keycode));
    }
}

} // namespace sorvane
