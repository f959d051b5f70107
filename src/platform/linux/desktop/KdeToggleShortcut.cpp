/*
 * Sets up and looks up a KDE command shortcut, which has two halves: a desktop entry on disk that
 * says what to run, and kglobalaccel, reached over D-Bus, which holds its keys.
 * connectToKGlobalAccel checks that the service is running and wraps the connection in
 * DBusKGlobalAccel. bindInKde then writes the entry if needed, has the service load it, and after
 * that reads or assigns keys; this order matters because the service must know the component
 * before its keys can be set. kdeKeysFor follows the same path without writing.
 */
#include "ObjectUnref.h"
#include "ToggleShortcut.h"
#include "core/util/AtomicFile.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <gio/gio.h>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace sorvane::ToggleShortcut {

namespace {

constexpr const char* kglobalaccelService = "org.kde.kglobalaccel";
constexpr const char* kglobalaccelPath = "/kglobalaccel";
constexpr const char* kglobalaccelInterface = "org.kde.KGlobalAccel";
/// A service that does not answer within this time counts as refusing.
constexpr int kglobalaccelTimeoutMilliseconds = 5000;

// For references this code owns: D-Bus replies and child values. Values from g_variant_new are
// floating and are consumed by the call they are passed to, so they must not be wrapped in this.
struct VariantUnref {
    void operator()(GVariant* variant) const { g_variant_unref(variant); }
};
using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;
using ConnectionPtr = std::unique_ptr<GDBusConnection, ObjectUnref>;
struct KeyFileFree {
    void operator()(GKeyFile* file) const { g_key_file_free(file); }
};

// Takes ownership of `error` and frees it. The caller's pointer still holds the old address
// afterwards, so it must not be used again; the callers here throw at once.
std::string takeError(GError* error) {
    std::string text = error != nullptr && error->message != nullptr ? error->message : "unknown error";
    g_clear_error(&error);
    return text;
}

/// ["component", "action", "component friendly", "action friendly"], kglobalaccel's action id.
GVariant* actionId(const KdeAction& action) {
    // The order of these four strings is the protocol's. They are copied into the variant, so
    // `action` need not outlive it. The result is a floating reference, meant to be passed
    // straight into an enclosing g_variant_new.
    const gchar* parts[] = {action.component.c_str(), action.action.c_str(), action.componentFriendly.c_str(),
                            action.actionFriendly.c_str()};
    return g_variant_new_strv(parts, 4);
}

/// The first key of each key sequence in an a(ai) answer.
std::vector<int> firstKeys(GVariant* sequences) {
    // An answer holding one sequence [0x06000020, 0, 0, 0] gives the single key 0x06000020. A zero
    // is an empty slot and is dropped, so an action without a usable key gives an empty vector,
    // which callers read as "no key".
    std::vector<int> keys;
    const gsize count = g_variant_n_children(sequences);
    for (gsize index = 0; index < count; ++index) {
        const VariantPtr sequence(g_variant_get_child_value(sequences, index));
        // Each element is a tuple with one member, the array of codes.
        const VariantPtr codes(g_variant_get_child_value(sequence.get(), 0));
        // Asking a GVariant for a child it does not have is a programming error in GLib, so an
        // empty array is tested for first.
        if (g_variant_n_children(codes.get()) > 0) {
            const VariantPtr first(g_variant_get_child_value(codes.get(), 0));
            if (const int key = g_variant_get_int32(first.get()); key != 0) {
                keys.push_back(key);
            }
        }
    }
    return keys;
}

// Turns each KGlobalAccel method into a blocking D-Bus call. Most go through checked(), which
// turns a failure into an exception; hasComponent uses call() directly because one of the errors
// is an ordinary answer to its question.
class DBusKGlobalAccel final : public KGlobalAccel {
public:
    explicit DBusKGlobalAccel(ConnectionPtr connection) : connection_(std::move(connection)) {}

    bool hasComponent(const std::string& component) override {
        GError* error = nullptr;
        const VariantPtr reply(call("getComponent", g_variant_new("(s)", component.c_str()), &error));
        if (!reply) {
            // kglobalaccel answers org.kde.kglobalaccel.NoSuchComponent for a name it does not know.
            gchar* remote = error != nullptr ? g_dbus_error_get_remote_error(error) : nullptr;
            // `remote` is null for a local failure such as a timeout. That must throw rather than
            // count as a missing component, or a service that hangs would look like one that lacks
            // the entry.
            const bool missing = remote != nullptr && std::string_view(remote).ends_with("NoSuchComponent");
            g_free(remote);
            if (missing) {
                g_clear_error(&error);
                return false;
            }
            throw KdeShortcutError("kglobalaccel: " + takeError(error));
        }
        return true;
    }

    void loadDesktopEntry(const std::string& component, const std::string& friendlyName) override {
        // The action name is empty on purpose: registering it makes the service look at the
        // component, and unregistering removes the nameless action again. The component's friendly
        // name is the part shown to people.
        const KdeAction placeholder{component, friendlyName, "", ""};
        checked("doRegister", g_variant_new("(@as)", actionId(placeholder)));
        checked("unRegister", g_variant_new("(@as)", actionId(placeholder)));
    }

    std::vector<int> shortcutKeys(const KdeAction& action) override {
        const VariantPtr reply = checked("shortcutKeys", g_variant_new("(@as)", actionId(action)));
        // D-Bus wraps a method's results in a tuple; its first member is the array of sequences.
        const VariantPtr sequences(g_variant_get_child_value(reply.get(), 0));
        return firstKeys(sequences.get());
    }

    void setShortcutKeys(const KdeAction& action, const std::vector<int>& keys) override {
        // The builder lives on the stack and is ended by g_variant_new below, which takes its
        // contents, so it needs no clearing. The type given at the start keeps the message valid
        // even for an empty `keys`.
        GVariantBuilder sequences;
        g_variant_builder_init(&sequences, G_VARIANT_TYPE("a(ai)"));
        for (const int key : keys) {
            g_variant_builder_add(&sequences, "(@ai)", intSequence(key));
        }
        checked("setForeignShortcutKeys", g_variant_new("(@asa(ai))", actionId(action), &sequences));
    }

    std::vector<KdeAction> actionsForKey(int key) override {
        // Match type 0: the key sequence as it is.
        const VariantPtr reply =
            checked("globalShortcutsByKey", g_variant_new("((@ai)(i))", intSequence(key), 0));
        const VariantPtr infos(g_variant_get_child_value(reply.get(), 0));
        std::vector<KdeAction> actions;
        const gsize count = g_variant_n_children(infos.get());
        for (gsize index = 0; index < count; ++index) {
            // (action, action friendly, component, component friendly, context, ...)
            const VariantPtr info(g_variant_get_child_value(infos.get(), index));
            // Fields are read by position, so an answer too short to hold the four names is
            // skipped.
            if (g_variant_n_children(info.get()) < 4) {
                continue;
            }
            std::string fields[4];
            for (gsize field = 0; field < 4; ++field) {
                const VariantPtr value(g_variant_get_child_value(info.get(), field));
                // Reading a value of another type as a string would be a GLib error; such a field
                // stays empty.
                if (g_variant_is_of_type(value.get(), G_VARIANT_TYPE_STRING)) {
                    fields[field] = g_variant_get_string(value.get(), nullptr);
                }
            }
            // The reply puts the action first and KdeAction puts the component first, so the pairs
            // are swapped here.
            actions.push_back({fields[2], fields[3], fields[0], fields[1]});
        }
        return actions;
    }

private:
    static GVariant* intSequence(int key) {
        // A Qt key sequence has room for four keys, so a single key is padded with zeros;
        // firstKeys drops such zeros again.
        const gint32 codes[] = {key, 0, 0, 0};
        return g_variant_new_fixed_array(G_VARIANT_TYPE_INT32, codes, 4, sizeof(gint32));
    }

    GVariant* call(const char* method, GVariant* parameters, GError** error) {
        // Consumes `parameters` if they are floating. The caller owns the reply, or gets null with
        // `error` set. NO_AUTO_START keeps the bus from launching the service if it has quit since
        // the connection was checked.
        return g_dbus_connection_call_sync(connection_.get(), kglobalaccelService, kglobalaccelPath,
                                           kglobalaccelInterface, method, parameters, nullptr,
                                           G_DBUS_CALL_FLAGS_NO_AUTO_START, kglobalaccelTimeoutMilliseconds,
                                           nullptr, error);
    }

    VariantPtr checked(const char* method, GVariant* parameters) {
        GError* error = nullptr;
        VariantPtr reply(call(method, parameters, &error));
        if (!reply) {
            throw KdeShortcutError(std::string("kglobalaccel refused ") + method + ": " + takeError(error));
        }
        return reply;
    }

    ConnectionPtr connection_;
};

std::optional<std::string> readWholeFile(const std::filesystem::path& path) {
    // Binary mode keeps the bytes as they are, because the callers compare them with
    // kdeDesktopEntry's text. An empty file gives an empty string, not nullopt.
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

/// Whether `contents` is a desktop entry Sorvane wrote for its shortcut (any command).
bool isOwnDesktopEntry(const std::string& contents) {
    const std::unique_ptr<GKeyFile, KeyFileFree> file(g_key_file_new());
    if (!g_key_file_load_from_data(file.get(), contents.data(), contents.size(), G_KEY_FILE_NONE, nullptr)) {
        return false;
    }
    gchar* name =
        g_key_file_get_string(file.get(), G_KEY_FILE_DESKTOP_GROUP, G_KEY_FILE_DESKTOP_KEY_NAME, nullptr);
    // Both the name and the marker must match; a missing or malformed marker reads as false. The
    // command is left out of the test so that an entry for a former installation can be recognized
    // and updated.
    const bool own = name != nullptr && std::string(name) == shortcutName &&
                     g_key_file_get_boolean(file.get(), G_KEY_FILE_DESKTOP_GROUP,
                                            "X-KDE-GlobalAccel-CommandShortcut", nullptr);
    g_free(name);
    return own;
}

std::vector<std::string> keyTexts(const std::vector<int>& keys) {
    std::vector<std::string> texts;
    for (const int key : keys) {
        texts.push_back(kdeKeyText(key));
    }
    return texts;
}

/// A command shortcut the user made in System Settings for `executable` toggle, whatever its
/// quoting: a desktop entry in `folder` (other than Sorvane's) marked as a command shortcut whose
/// Exec splits into those two words, with a key in kglobalaccel. Its file and keys, or nullopt.
std::optional<std::pair<std::filesystem::path, std::vector<int>>>
findUsersCommandShortcut(const std::filesystem::path& executable, const std::filesystem::path& folder,
                         KGlobalAccel& accel) {
    // With an error code, a folder that does not exist gives an empty range instead of an
    // exception.
    std::error_code error;
    for (const auto& item : std::filesystem::directory_iterator(folder, error)) {
        const std::filesystem::path& path = item.path();
        if (path.extension() != ".desktop" || path.filename() == kdeDesktopFileName ||
            !item.is_regular_file(error)) {
            continue;
        }
        // The file is checked completely before the service is asked, so unrelated desktop entries
        // cost no D-Bus calls.
        const std::unique_ptr<GKeyFile, KeyFileFree> file(g_key_file_new());
        if (!g_key_file_load_from_file(file.get(), path.c_str(), G_KEY_FILE_NONE, nullptr) ||
            !g_key_file_get_boolean(file.get(), G_KEY_FILE_DESKTOP_GROUP, "X-KDE-GlobalAccel-CommandShortcut",
                                    nullptr)) {
            continue;
        }
        // Reading the value undoes the key file's own backslash escapes; the shell quoting is
        // undone afterwards, the reverse of how kdeDesktopEntry builds it. '/opt/my app/sorvane'
        // toggle becomes the two words /opt/my app/sorvane and toggle.
        gchar* exec =
            g_key_file_get_string(file.get(), G_KEY_FILE_DESKTOP_GROUP, G_KEY_FILE_DESKTOP_KEY_EXEC, nullptr);
        gchar** words = nullptr;
        gint count = 0;
        const bool split = exec != nullptr && g_shell_parse_argv(exec, &count, &words, nullptr);
        // The order of the tests matters: `words` is still null when there was no Exec or it did
        // not parse, and the count must be known before the words are read.
        const bool runsToggle =
            split && count == 2 && executable.native() == words[0] && std::string_view(words[1]) == "toggle";
        g_strfreev(words);
        g_free(exec);
        if (!runsToggle) {
            continue;
        }
        const std::string component = path.filename().string();
        // A desktop entry on disk need not be known to kglobalaccel, so this is not an error.
        if (!accel.hasComponent(component)) {
            continue;
        }
        // A shortcut without a key is passed over, as another file may run the same command with
        // one.
        if (std::vector<int> keys = accel.shortcutKeys({component, "", std::string(kdeLaunchAction), ""});
            !keys.empty()) {
            return std::make_pair(path, std::move(keys));
        }
    }
    return std::nullopt;
}

} // namespace

std::string kdeKeyText(int key) {
    std::string text;
    // The order here is the order in the text. 0x06000020 has the Ctrl and Shift bits and leaves
    // the code 0x20, giving "Ctrl+Shift+Space".
    const std::pair<int, const char*> modifiers[] = {
        {0x10000000, "Meta+"}, {0x04000000, "Ctrl+"}, {0x08000000, "Alt+"}, {0x02000000, "Shift+"}};
    for (const auto& [mask, name] : modifiers) {
        if ((key & mask) != 0) {
            text += name;
        }
    }
    // Removes the modifier bits, which start at 0x02000000, but keeps bit 0x01000000, which Qt
    // sets for keys that have no character, such as the function keys.
    const int code = key & 0x01ffffff;
    if (code == 0x20) {
        text += "Space";
    } else if (code > 0x20 && code < 0x7f) {
        // Printable ASCII keys have their character as the code: 0x44 is "D".
        text += static_cast<char>(code);
    } else if (code >= 0x01000030 && code <= 0x01000052) { // Qt::Key_F1 … Key_F35
        // 0x01000034 is 4 past F1, so it gives "F5".
        text += "F" + std::to_string(code - 0x01000030 + 1);
    } else {
        // Other keys are shown by number, such as "key 0x1000001"; the longest possible code takes
        // 9 characters and fits.
        char hex[16];
        std::snprintf(hex, sizeof hex, "0x%x", code);
        text += std::string("key ") + hex;
    }
    return text;
}

std::filesystem::path
kdeApplicationsFolder(const std::function<std::optional<std::string>(const char*)>& getenv) {
    // The XDG rules: a relative path is invalid and must be ignored.
    if (const auto data = getenv("XDG_DATA_HOME"); data && !data->empty() && data->front() == '/') {
        return std::filesystem::path(*data) / "applications";
    }
    if (const auto home = getenv("HOME"); home && !home->empty() && home->front() == '/') {
        return std::filesystem::path(*home) / ".local" / "share" / "applications";
    }
    // An empty path means there is no usable folder, and callers must test for it.
    return {};
}

std::string kdeDesktopEntry(const std::filesystem::path& executable) {
    // Refuses relative paths and control characters by throwing, so a line feed in the path cannot
    // add lines to the entry.
    const std::string command = toggleCommand(executable);
    if (command.find('%') != std::string::npos) {
        throw std::invalid_argument(
            "the program's path holds a '%', which Plasma 5 and Plasma 6 read differently");
    }
    // The value's own escape: a backslash is written doubled.
    std::string exec;
    for (const char c : command) {
        exec += c == '\\' ? std::string("\\\\") : std::string(1, c);
    }
    // bindInKde and kdeKeysFor compare this text with the file byte for byte. Changing anything
    // here makes every entry already written count as outdated until bindInKde rewrites it.
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=" +
           std::string(shortcutName) +
           "\n"
           "Exec=" +
           exec +
           "\n"
           "NoDisplay=true\n"
           "StartupNotify=false\n"
           "X-KDE-GlobalAccel-CommandShortcut=true\n";
}

std::unique_ptr<KGlobalAccel> connectToKGlobalAccel() {
    // Without an address GLib would look for the user's bus and then start one of its own
    // (dbus-launch): a bus nobody else is on has no kglobalaccel.
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    // A session bus can be found either by its address or by the socket "bus" in an absolute
    // runtime folder; one of the two is enough.
    if ((address == nullptr || address[0] == '\0') &&
        (runtime == nullptr || runtime[0] != '/' ||
         !std::filesystem::exists(std::filesystem::path(runtime) / "bus"))) {
        throw KdeShortcutsUnavailable("there is no session bus (DBUS_SESSION_BUS_ADDRESS is not set)");
    }
    GError* error = nullptr;
    ConnectionPtr connection(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error));
    if (!connection) {
        throw KdeShortcutsUnavailable("no session bus: " + takeError(error));
    }
    // Asked without starting it: a service started on demand outside Plasma would be the wrong one.
    const VariantPtr owned(g_dbus_connection_call_sync(
        connection.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "NameHasOwner", g_variant_new("(s)", kglobalaccelService), G_VARIANT_TYPE("(b)"),
        G_DBUS_CALL_FLAGS_NONE, kglobalaccelTimeoutMilliseconds, nullptr, &error));
    if (!owned) {
        throw KdeShortcutsUnavailable("the session bus did not answer: " + takeError(error));
    }
    // The bus itself answers this question, so a reply says nothing yet about kglobalaccel: it is
    // the boolean that tells whether the service is there.
    gboolean hasOwner = FALSE;
    g_variant_get(owned.get(), "(b)", &hasOwner);
    if (!hasOwner) {
        throw KdeShortcutsUnavailable("KDE's global shortcut service (kglobalaccel) is not running");
    }
    return std::make_unique<DBusKGlobalAccel>(std::move(connection));
}

KdeAction kdeToggleAction() {
    // In KdeAction's order: component, its friendly name, action, its friendly name. The
    // shortcut's name serves as both friendly names.
    return {std::string(kdeDesktopFileName), std::string(shortcutName), std::string(kdeLaunchAction),
            std::string(shortcutName)};
}

KdeBindResult bindInKde(const std::filesystem::path& executable,
                        const std::filesystem::path& applicationsFolder, KGlobalAccel& accel) {
    // Built before anything else so that an unusable path throws while the disk and the service
    // are still untouched.
    const std::string entry = kdeDesktopEntry(executable);
    KdeBindResult result;
    result.desktopFile = applicationsFolder / kdeDesktopFileName;
    const std::optional<std::string> existing = readWholeFile(result.desktopFile);
    // The user's own shortcuts are searched only while Sorvane's file is absent; once the file
    // exists, it is the one kept up to date.
    if (!existing) {
        // A shortcut the user made for the command is the one.
        if (auto users = findUsersCommandShortcut(executable, applicationsFolder, accel)) {
            result.desktopFile = users->first;
            result.keys = keyTexts(users->second);
            return result;
        }
    }
    bool written = false;
    // An absent file is nullopt, which also compares unequal, so this covers both a new and an
    // outdated entry.
    if (existing != entry) {
        if (existing && !isOwnDesktopEntry(*existing)) {
            throw KdeShortcutError(result.desktopFile.string() +
                                   " exists and was not written by Sorvane; it was left as it is");
        }
        // Readable by the desktop's services (a file made under a stricter umask would not be).
        if (const std::string problem = writeFileAtomically(result.desktopFile, entry, 0644);
            !problem.empty()) {
            throw KdeShortcutError(problem);
        }
        written = true;
        result.change = existing ? KdeBindResult::Change::updated : KdeBindResult::Change::added;
    }

    const KdeAction action = kdeToggleAction();
    // A rewritten entry must be loaded again for the service to see the new Exec. An unchanged one
    // is loaded too if the service does not know it.
    if (written || !accel.hasComponent(action.component)) {
        accel.loadDesktopEntry(action.component, action.componentFriendly);
    }
    // Read before anything is assigned, so a key the user chose in System Settings is kept.
    std::vector<int> keys = accel.shortcutKeys(action);
    if (keys.empty()) {
        for (const KdeAction& owner : accel.actionsForKey(kdeShortcutKey)) {
            // Sorvane's own component does not count as another owner of the key.
            if (owner.component != action.component) {
                // Replaces `added` or `updated` even when the file was just written; the entry
                // stays on disk and `keys` stays empty.
                result.change = KdeBindResult::Change::keyTaken;
                result.keyOwner = owner;
                return result;
            }
        }
        accel.setShortcutKeys(action, {kdeShortcutKey});
        // Read back because a call that succeeds does not prove the key was kept; the result
        // reports what the service now holds.
        keys = accel.shortcutKeys(action);
        if (keys.empty()) {
            throw KdeShortcutError("kglobalaccel did not keep " + kdeKeyText(kdeShortcutKey) + " for " +
                                   action.component);
        }
        // The file was already right but had no key, so giving it one counts as added. A change
        // set by writing the file is kept.
        if (result.change == KdeBindResult::Change::unchanged) {
            result.change = KdeBindResult::Change::added;
        }
    }
    result.keys = keyTexts(keys);
    return result;
}

std::vector<std::string> kdeKeysFor(const std::filesystem::path& executable,
                                    const std::filesystem::path& applicationsFolder, KGlobalAccel& accel) {
    std::string entry;
    try {
        entry = kdeDesktopEntry(executable);
    } catch (const std::invalid_argument&) {
        // No entry could have been written for such a path, so a query answers "no keys" where
        // bindInKde throws.
        return {};
    }
    // The file must match exactly; an absent file or an entry for another executable falls through
    // to the user's shortcuts. Unlike bindInKde, this searches those even when Sorvane's file
    // exists.
    if (readWholeFile(applicationsFolder / kdeDesktopFileName) == entry &&
        accel.hasComponent(std::string(kdeDesktopFileName))) {
        if (std::vector<int> keys = accel.shortcutKeys(kdeToggleAction()); !keys.empty()) {
            return keyTexts(keys);
        }
    }
    if (auto users = findUsersCommandShortcut(executable, applicationsFolder, accel)) {
        return keyTexts(users->second);
    }
    return {};
}

} // namespace sorvane::ToggleShortcut
