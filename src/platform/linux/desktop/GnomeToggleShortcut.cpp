/*
 * Reads and writes GNOME's custom keybindings through GSettings. One schema holds the list of
 * settings paths, and a second, relocatable one describes the entry at each path. bindInGnome and
 * gnomeBindingFor both look the schemas up first, then walk the list and compare each usable
 * entry's command. When no entry matches, bindInGnome fills in Sorvane's own entry and then puts
 * its path in the list if it is not there yet, so a listed path has its values by the time it
 * appears.
 */
#include "ObjectUnref.h"
#include "ToggleShortcut.h"

#include <algorithm>
#include <gio/gio.h>
#include <memory>
#include <string>
#include <vector>

namespace sorvane::ToggleShortcut {

namespace {

constexpr const char* mediaKeysSchema = "org.gnome.settings-daemon.plugins.media-keys";
constexpr const char* customKeybindingSchema =
    "org.gnome.settings-daemon.plugins.media-keys.custom-keybinding";
constexpr const char* customKeybindingsKey = "custom-keybindings";

using SettingsPtr = std::unique_ptr<GSettings, ObjectUnref>;
// GSettingsSchema is reference-counted but is not a GObject, so ObjectUnref cannot release it.
struct SchemaUnref {
    void operator()(GSettingsSchema* schema) const { g_settings_schema_unref(schema); }
};
using SchemaPtr = std::unique_ptr<GSettingsSchema, SchemaUnref>;

SchemaPtr lookupSchema(const char* id) {
    // The default source is borrowed and must not be released here. It is null when the system has
    // no compiled schemas at all.
    GSettingsSchemaSource* source = g_settings_schema_source_get_default();
    if (source == nullptr) {
        return nullptr;
    }
    // TRUE also searches the parent sources, so schemas in any of the system's data folders are
    // found. An unknown id gives null, which callers must check, because GLib aborts the program
    // when settings are created by the id of a missing schema.
    return SchemaPtr(g_settings_schema_source_lookup(source, id, TRUE));
}

std::string stringKey(GSettings* settings, const char* key) {
    gchar* value = g_settings_get_string(settings, key);
    // Copied before the GLib string is freed, so the caller owns plain C++ memory.
    std::string text = value != nullptr ? value : "";
    g_free(value);
    return text;
}

std::vector<std::string> stringList(GSettings* settings, const char* key) {
    gchar** values = g_settings_get_strv(settings, key);
    std::vector<std::string> list;
    // The array ends with a null pointer, so an empty list gives an empty vector.
    for (gchar** value = values; value != nullptr && *value != nullptr; ++value) {
        list.emplace_back(*value);
    }
    g_strfreev(values);
    return list;
}

/// A path GSettings accepts for a relocatable schema ("/a/b/"); GLib refuses others loudly, and
/// the list is the user's, so it may hold anything.
bool isUsableSettingsPath(const std::string& path) {
    // "/a/b/" passes; "/", "a/b/", "/a/b" and "/a//b/" do not.
    if (path.size() < 2 || path.front() != '/' || path.back() != '/' ||
        path.find("//") != std::string::npos) {
        return false;
    }
    return std::all_of(path.begin(), path.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' ||
               c == '-' || c == '_' || c == '.';
    });
}

void setString(GSettings* settings, const char* key, const std::string& value) {
    // GSettings returns false when the key is not writable, for example when an administrator has
    // locked it.
    if (!g_settings_set_string(settings, key, value.c_str())) {
        throw GnomeKeybindingError(std::string("GNOME's keyboard settings refused the key '") + key + "'");
    }
}

} // namespace

bool gnomeSchemasInstalled() {
    return lookupSchema(mediaKeysSchema) != nullptr && lookupSchema(customKeybindingSchema) != nullptr;
}

GnomeBindResult bindInGnome(const std::string& command) {
    const SchemaPtr listSchema = lookupSchema(mediaKeysSchema);
    const SchemaPtr entrySchema = lookupSchema(customKeybindingSchema);
    if (!listSchema || !entrySchema) {
        // When both schemas are absent, the message names the one for the list.
        throw GnomeKeybindingError(std::string("GNOME's keyboard settings are not installed (schema ") +
                                   (listSchema ? customKeybindingSchema : mediaKeysSchema) + ")");
    }
    const SettingsPtr list(g_settings_new_full(listSchema.get(), nullptr, nullptr));
    std::vector<std::string> paths = stringList(list.get(), customKeybindingsKey);
    // The entry schema is relocatable and has no path of its own, so each entry needs its path
    // given here.
    const auto entryAt = [&](const std::string& path) {
        return SettingsPtr(g_settings_new_full(entrySchema.get(), nullptr, path.c_str()));
    };
    const std::string ownPath(gnomeKeybindingPath);

    // A keybinding that already runs the command, wherever it is, is the one.
    for (const std::string& path : paths) {
        // Skipped for reading but kept in `paths`, so the user's odd entries are still there when
        // the list is written back.
        if (!isUsableSettingsPath(path)) {
            continue;
        }
        const SettingsPtr entry = entryAt(path);
        // Compared as exact text: the same program quoted in another way does not match.
        if (stringKey(entry.get(), "command") == command) {
            return {GnomeBindResult::Change::unchanged, path, stringKey(entry.get(), "binding")};
        }
    }

    const SettingsPtr own = entryAt(ownPath);
    const bool listed = std::find(paths.begin(), paths.end(), ownPath) != paths.end();
    GnomeBindResult result{listed ? GnomeBindResult::Change::updated : GnomeBindResult::Change::added,
                           ownPath, std::string(gnomeBinding)};
    // Holds the writes back until g_settings_apply, so if setString throws midway the stored entry
    // is untouched.
    g_settings_delay(own.get());
    if (listed) {
        // Sorvane's own, pointing at a former installation: the user's name and binding stay.
        result.binding = stringKey(own.get(), "binding");
    } else {
        setString(own.get(), "name", std::string(shortcutName));
        setString(own.get(), "binding", std::string(gnomeBinding));
    }
    setString(own.get(), "command", command);
    g_settings_apply(own.get());
    if (!listed) {
        paths.push_back(ownPath);
        // These pointers borrow from `paths`, which must not change until the list is written.
        std::vector<const gchar*> values;
        for (const std::string& path : paths) {
            values.push_back(path.c_str());
        }
        values.push_back(nullptr);
        if (!g_settings_set_strv(list.get(), customKeybindingsKey, values.data())) {
            throw GnomeKeybindingError("GNOME's keyboard settings refused the list of custom shortcuts");
        }
    }
    // GSettings writes are asynchronous; without this wait a short-lived process could exit before
    // they are stored.
    g_settings_sync();
    return result;
}

std::string gnomeBindingFor(const std::string& command) {
    const SchemaPtr listSchema = lookupSchema(mediaKeysSchema);
    const SchemaPtr entrySchema = lookupSchema(customKeybindingSchema);
    if (!listSchema || !entrySchema) {
        return {};
    }
    const SettingsPtr list(g_settings_new_full(listSchema.get(), nullptr, nullptr));
    for (const std::string& path : stringList(list.get(), customKeybindingsKey)) {
        if (!isUsableSettingsPath(path)) {
            continue;
        }
        const SettingsPtr entry(g_settings_new_full(entrySchema.get(), nullptr, path.c_str()));
        if (stringKey(entry.get(), "command") == command) {
            // A matching entry without a key does not end the search, as a later one may have a
            // key. bindInGnome differs: it stops at the first match, key or not.
            if (std::string binding = stringKey(entry.get(), "binding"); !binding.empty()) {
                return binding;
            }
        }
    }
    return {};
}

} // namespace sorvane::ToggleShortcut
