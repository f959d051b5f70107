/*
 * Copies the X server's keyboard description into plain maps and answers keysym and keycode
 * lookups from that copy. load fills keys_ (symbols per layout group and level), modifierKeys_
 * (modifier bits per key) and the active group; addKey and setModifierKeys fill the same maps by
 * hand. The lookups do not contact the server, so their answers are as old as the snapshot. Both
 * maps are ordered by keycode, so a symbol on several keys resolves to the lowest one.
 */
#include "X11Keymap.h"

#include "X11Connection.h"
#include "X11Error.h"
#include "XcbXkb.h"

#include <cstdlib>
#include <memory>

namespace sorvane {

namespace {
// xcb replies are allocated with malloc and belong to the caller; this frees them when load
// throws, too.
struct FreeDeleter {
    void operator()(void* p) const noexcept { std::free(p); }
};
template <class T> using Reply = std::unique_ptr<T, FreeDeleter>;
} // namespace

X11Keymap X11Keymap::load(X11Connection& connection) {
    if (!connection.hasXkb()) {
        throw X11Error(X11Error::Kind::missingExtension, "the X server has no XKB extension");
    }
    xcb_connection_t* c = connection.get();
    const xcb_setup_t* setup = xcb_get_setup(c);
    const xcb_keycode_t minKey = setup->min_keycode;
    const std::uint8_t keyCount = static_cast<std::uint8_t>(setup->max_keycode - setup->min_keycode + 1);

    // The three requests go out before the first reply is awaited, so they share one round trip
    // instead of taking three.
    auto mapCookie = xcb_xkb_get_map(c, XCB_XKB_ID_USE_CORE_KBD, XCB_XKB_MAP_PART_KEY_SYMS, 0, 0, 0, minKey,
                                     keyCount, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
    auto stateCookie = xcb_xkb_get_state(c, XCB_XKB_ID_USE_CORE_KBD);
    auto modCookie = xcb_get_modifier_mapping(c);
    Reply<xcb_xkb_get_map_reply_t> map(xcb_xkb_get_map_reply(c, mapCookie, nullptr));
    Reply<xcb_xkb_get_state_reply_t> state(xcb_xkb_get_state_reply(c, stateCookie, nullptr));
    Reply<xcb_get_modifier_mapping_reply_t> mods(xcb_get_modifier_mapping_reply(c, modCookie, nullptr));
    if (!map || !state || !mods) {
        throw X11Error(connection.isBroken() ? X11Error::Kind::connectionBroken
                                             : X11Error::Kind::requestFailed,
                       "the X server did not describe its keyboard");
    }

    X11Keymap keymap;
    keymap.activeGroup_ = state->group;

    // The sections of the reply vary in size; the counts and the present mask say where each lies.
    // parts points into map's memory, so map must outlive the loop below.
    xcb_xkb_get_map_map_t parts{};
    xcb_xkb_get_map_map_unpack(xcb_xkb_get_map_map(map.get()), map->nTypes, map->nKeySyms, map->nKeyActions,
                               map->totalActions, map->totalKeyBehaviors, map->virtualMods,
                               map->totalKeyExplicit, map->totalModMapKeys, map->totalVModMapKeys,
                               map->present, &parts);
    xcb_xkb_key_sym_map_iterator_t it = xcb_xkb_get_map_map_syms_rtrn_iterator(map.get(), &parts);
    // i counts skipped entries as well, because the keycode is firstKeySym + i.
    for (int i = 0; it.rem > 0; ++i, xcb_xkb_key_sym_map_next(&it)) {
        const xcb_xkb_key_sym_map_t* entry = it.data;
        const int groups = entry->groupInfo & 0x0f;
        const int width = entry->width;
        const xcb_keysym_t* syms = xcb_xkb_key_sym_map_syms(entry);
        const int symCount = xcb_xkb_key_sym_map_syms_length(entry);
        if (groups == 0 || width == 0) {
            continue;
        }
        std::vector<std::vector<xcb_keysym_t>> perGroup(static_cast<std::size_t>(groups));
        for (int g = 0; g < groups; ++g) {
            // The symbols lie flat, width of them per group: with a width of 2, level 0 of group 1
            // is syms[2]. The symCount test keeps the reads inside the entry's list.
            for (int l = 0; l < width && g * width + l < symCount; ++l) {
                perGroup[static_cast<std::size_t>(g)].push_back(syms[g * width + l]);
            }
        }
        keymap.keys_.emplace(static_cast<xcb_keycode_t>(map->firstKeySym + i), std::move(perGroup));
    }

    // Eight rows, Shift to Mod5, of perModifier slots, where 0 marks an empty slot. With 4 slots
    // per row, index 9 is in row 2 (Control) and gives 1 << 2 = 0x4. The bits are OR-ed since a
    // key may stand in several rows.
    const xcb_keycode_t* modKeys = xcb_get_modifier_mapping_keycodes(mods.get());
    const int perModifier = mods->keycodes_per_modifier;
    for (int m = 0; m < 8; ++m) {
        for (int k = 0; k < perModifier; ++k) {
            const xcb_keycode_t key = modKeys[m * perModifier + k];
            if (key != 0) {
                keymap.modifierKeys_[key] |= static_cast<std::uint16_t>(1u << m);
            }
        }
    }
    return keymap;
}

void X11Keymap::addKey(xcb_keycode_t keycode, std::vector<std::vector<xcb_keysym_t>> groups) {
    keys_[keycode] = std::move(groups);
}

void X11Keymap::setModifierKeys(std::uint16_t mask, std::vector<xcb_keycode_t> keycodes) {
    for (xcb_keycode_t key : keycodes) {
        modifierKeys_[key] |= mask;
    }
}

std::optional<xcb_keycode_t> X11Keymap::keycodeInGroup(xcb_keysym_t keysym, std::uint8_t group) const {
    for (const auto& [keycode, groups] : keys_) {
        if (groups.empty()) {
            continue;
        }
        // A key with one group answers for any group (3 % 1 = 0); one with two groups uses group 0
        // for group 2. The empty check above prevents a modulo by zero.
        const auto& levels = groups[group % groups.size()];
        if (!levels.empty() && levels.front() == keysym) {
            return keycode;
        }
    }
    return std::nullopt;
}

std::optional<xcb_keysym_t> X11Keymap::keysymOf(xcb_keycode_t keycode) const {
    const auto it = keys_.find(keycode);
    if (it == keys_.end() || it->second.empty()) {
        return std::nullopt;
    }
    const auto& levels = it->second[activeGroup_ % it->second.size()];
    // Keysym 0 is NoSymbol: the key exists but types nothing at this level.
    if (levels.empty() || levels.front() == 0) {
        return std::nullopt;
    }
    return levels.front();
}

std::optional<xcb_keycode_t> X11Keymap::keycodeForShortcut(xcb_keysym_t keysym) const {
    if (auto key = keycodeInGroup(keysym, activeGroup_)) {
        return key;
    }
    // XKB has at most four groups. Groups are the outer loop, so a lower group wins over a lower
    // keycode.
    for (std::uint8_t group = 0; group < 4; ++group) {
        if (group == activeGroup_) {
            continue;
        }
        // Only keys that really have this group count here; wrapping would find the active
        // group's keys again.
        for (const auto& [keycode, groups] : keys_) {
            if (group < groups.size() && !groups[group].empty() && groups[group].front() == keysym) {
                return keycode;
            }
        }
    }
    return std::nullopt;
}

std::vector<xcb_keycode_t> X11Keymap::keycodesWithSymbol(xcb_keysym_t keysym) const {
    std::vector<xcb_keycode_t> found;
    for (const auto& [keycode, groups] : keys_) {
        bool has = false;
        for (const auto& levels : groups) {
            for (xcb_keysym_t sym : levels) {
                // Levels above the first count too, unlike in keycodeInGroup, so a symbol reached
                // through Shift is found.
                has = has || sym == keysym;
            }
        }
        if (has) {
            found.push_back(keycode);
        }
    }
    return found;
}

std::uint16_t X11Keymap::modifierMaskOf(xcb_keysym_t keysym) const {
    std::uint16_t mask = 0;
    for (xcb_keycode_t keycode : keycodesWithSymbol(keysym)) {
        if (auto found = modifierKeys_.find(keycode); found != modifierKeys_.end()) {
            mask |= found->second;
        }
    }
    return mask;
}

} // namespace sorvane
