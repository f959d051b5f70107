// A key in a locked login keyring: the lookup waits for the keyring's own unlock prompt (gnome-
// keyring asks gcr-prompter, which shows a window on the test session's X display) for as long
// as the user needs, then reads the key; a dismissed prompt gives no key. The test plays the user
// with xdotool: it types the test session's keyring password, or presses Escape.

#include "app/APIKeyStore.h"
#include "app/DebugLog.h"
#include "fakes/LogCapture.h"
#include "platform/linux/keyring/KeyringInspector.h"
#include "platform/linux/keyring/SecretServiceKeychainStore.h"
#include "support/ChildProcess.h"

#include <chrono>
#include <future>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace sorvane {
namespace {

using namespace std::chrono_literals;
using sorvane::testing::KeyringInspector;
using sorvane::testing::ProcessOptions;
using sorvane::testing::ProcessResult;
using sorvane::testing::runProcess;
using sorvane::testing::TemporaryFolder;

const std::string account = "groq-api-key";
const std::string storedKey = "gsk_behind_the_unlock_prompt_42";
const char* const keyringPassword = "sorvane-test"; // the test session's throwaway password

/// The session bus, for the calls libsecret does not offer.
class SessionBus {
public:
    SessionBus() {
        GError* error = nullptr;
        bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        if (bus_ == nullptr) {
            ADD_FAILURE() << "no session bus: " << error->message;
            g_error_free(error);
        }
    }
    ~SessionBus() {
        if (bus_ != nullptr) {
            g_object_unref(bus_);
        }
    }
    SessionBus(const SessionBus&) = delete;
    SessionBus& operator=(const SessionBus&) = delete;

    /// Calls a method of the Secret Service; nullptr (and a test failure) on error.
    GVariant* call(const char* path, const char* interface, const char* method, GVariant* arguments,
                   const char* replyType) const {
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(bus_, "org.freedesktop.secrets", path, interface,
                                                      method, arguments, G_VARIANT_TYPE(replyType),
                                                      G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
        if (reply == nullptr) {
            ADD_FAILURE() << method << ": " << error->message;
            g_error_free(error);
        }
        return reply;
    }

    /// The object path of the default collection (the login keyring).
    std::string defaultCollection() const {
        GVariant* reply = call("/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "ReadAlias",
                               g_variant_new("(s)", "default"), "(o)");
        std::string path;
        if (reply != nullptr) {
            const gchar* value = nullptr;
            g_variant_get(reply, "(&o)", &value);
            path = value;
            g_variant_unref(reply);
        }
        return path;
    }

    /// Locks the collection, as the desktop does after a while or when the screen locks.
    void lock(const std::string& collection) const {
        const gchar* paths[] = {collection.c_str(), nullptr};
        GVariant* reply = call("/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "Lock",
                               g_variant_new("(^ao)", paths), "(aoo)");
        if (reply != nullptr) {
            g_variant_unref(reply);
        }
    }

    /// The unique bus name of the running Secret Service (changes when the daemon is restarted).
    std::string secretServiceOwner() const {
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(
            bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetNameOwner",
            g_variant_new("(s)", "org.freedesktop.secrets"), G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE,
            10000, nullptr, &error);
        if (reply == nullptr) {
            g_error_free(error);
            return {};
        }
        const gchar* owner = nullptr;
        g_variant_get(reply, "(&s)", &owner);
        std::string out = owner;
        g_variant_unref(reply);
        return out;
    }

    bool isLocked(const std::string& collection) const {
        GVariant* reply = call(collection.c_str(), "org.freedesktop.DBus.Properties", "Get",
                               g_variant_new("(ss)", "org.freedesktop.Secret.Collection", "Locked"), "(v)");
        bool locked = false;
        if (reply != nullptr) {
            GVariant* value = nullptr;
            g_variant_get(reply, "(v)", &value);
            locked = g_variant_get_boolean(value) != FALSE;
            g_variant_unref(value);
            g_variant_unref(reply);
        }
        return locked;
    }

private:
    GDBusConnection* bus_ = nullptr;
};

ProcessResult xdotool(const std::vector<std::string>& arguments) {
    std::vector<std::string> argv{SORVANE_XDOTOOL};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    ProcessOptions options;
    options.limit = 30s;
    return runProcess(argv, options);
}

/// The visible windows of the unlock prompter now.
std::vector<std::string> promptWindows() {
    // A search fails (X error BadWindow) when a window goes away while it runs, as the window of
    // the previous prompt does: asked again.
    for (int attempt = 0; attempt < 5; ++attempt) {
        const ProcessResult found = xdotool({"search", "--onlyvisible", "--class", "gcr-prompter"});
        if (found.exitCode == 0 || found.err.empty()) {
            return sorvane::testing::splitLines(found.out);
        }
        std::this_thread::sleep_for(100ms);
    }
    return {};
}

/// A visible prompt window other than `previous`; empty when none showed up within 30 s.
std::string waitForPromptWindow(const std::string& previous = {}) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
        for (const std::string& window : promptWindows()) {
            if (window != previous) {
                return window;
            }
        }
        std::this_thread::sleep_for(100ms);
    }
    return {};
}

bool promptWindowVisible() {
    return !promptWindows().empty();
}

/// Keys typed as the user would: with the prompt focused, through XTest (GTK ignores keys sent
/// to a window directly).
void answerPrompt(const std::string& window, const std::vector<std::string>& keys, const std::string& text) {
    xdotool({"windowfocus", "--sync", window});
    if (!text.empty()) {
        xdotool({"type", "--delay", "20", text});
    }
    for (const std::string& key : keys) {
        xdotool({"key", key});
    }
}

class KeyringUnlockPrompt : public ::testing::Test {
protected:
    std::string service = "com.talverd.Sorvane.test." + std::to_string(::getpid()) + ".prompt";
    KeyringInspector keyring{service};
    SessionBus bus;
    std::string collection = bus.defaultCollection();
    // A shorter guard than the application's, so that a failing test does not wait minutes.
    SecretServiceKeychainStore store{service, SecretServiceKeychainStore::defaultTimeout, 60s};
    TemporaryFolder folder; // holds no secrets file: the key comes from the keyring
    APIKeyStore keys{folder.path() / "secrets.env", store};
    fakes::LogCapture log;

    void SetUp() override {
        DebugLog::setFileOutputEnabled(false); // the lines are read from `log`, not from the file
        ASSERT_FALSE(collection.empty());
        keyring.clearAll();
        keyring.storeBytes(account, storedKey, "text/plain");
    }

    void TearDown() override {
        // The other keyring tests need the keyring open, and the inspector clears its items.
        if (!collection.empty() && bus.isLocked(collection)) {
            auto unlocking = std::async(std::launch::async, [this] { return store.loadAPIKey(account); });
            const std::string window = waitForPromptWindow();
            if (!window.empty()) {
                answerPrompt(window, {"Return"}, keyringPassword);
            }
            unlocking.wait_for(60s);
        }
        EXPECT_FALSE(bus.isLocked(collection)) << "the login keyring was left locked";
    }

    /// Locks the login keyring and starts the application's lookup on a worker.
    std::future<std::optional<std::string>> lockAndLookUp() {
        bus.lock(collection);
        EXPECT_TRUE(bus.isLocked(collection));
        return std::async(std::launch::async, [this] { return keys.loadGroqAPIKey(); });
    }
};

TEST_F(KeyringUnlockPrompt, TheLookupWaitsForTheAnsweredPromptAndADismissedOneGivesNoKey) {
    // A presence test never prompts, locked or not.
    bus.lock(collection);
    EXPECT_TRUE(store.containsAPIKey(account));
    EXPECT_TRUE(keys.hasGroqAPIKey());
    std::this_thread::sleep_for(1s);
    EXPECT_FALSE(promptWindowVisible()) << "a presence test showed the unlock prompt";

    // The user dismisses the prompt: no key, as when none is stored.
    std::string dismissed;
    {
        const auto started = std::chrono::steady_clock::now();
        auto lookup = lockAndLookUp();
        const std::string window = waitForPromptWindow();
        ASSERT_FALSE(window.empty()) << "no unlock prompt appeared";
        answerPrompt(window, {"Escape"}, "");
        ASSERT_EQ(lookup.wait_for(60s), std::future_status::ready);
        EXPECT_EQ(lookup.get(), std::nullopt);
        EXPECT_TRUE(bus.isLocked(collection));
        EXPECT_LT(std::chrono::steady_clock::now() - started, 60s)
            << "the dismissal was not noticed; the guard ended the wait";
        dismissed = window;
    }

    // The user takes longer than the short limit of the other calls, then types the password.
    {
        const auto started = std::chrono::steady_clock::now();
        auto lookup = lockAndLookUp();
        const std::string window = waitForPromptWindow(dismissed);
        ASSERT_FALSE(window.empty()) << "no unlock prompt appeared";
        // Meanwhile other calls are not held up by the open prompt.
        auto presence = std::async(std::launch::async, [this] { return store.containsAPIKey(account); });
        ASSERT_EQ(presence.wait_for(30s), std::future_status::ready)
            << "a presence test waited for the prompt";
        EXPECT_TRUE(presence.get());

        std::this_thread::sleep_until(started + SecretServiceKeychainStore::defaultTimeout + 1s);
        EXPECT_EQ(lookup.wait_for(0s), std::future_status::timeout)
            << "the lookup gave up on the open prompt";
        EXPECT_TRUE(promptWindowVisible());

        answerPrompt(window, {"Return"}, keyringPassword);
        ASSERT_EQ(lookup.wait_for(60s), std::future_status::ready);
        EXPECT_EQ(lookup.get(), storedKey);
        EXPECT_FALSE(bus.isLocked(collection));
    }

    // One log line per lookup, never the key.
    const std::vector<std::string> expected{"Groq API key not found", "loaded Groq API key from Keychain"};
    EXPECT_EQ(log.lines(), expected);
}

TEST_F(KeyringUnlockPrompt, PastTheGuardTheLookupFailsButThePromptStaysOpenForTheNextLookup) {
    SecretServiceKeychainStore impatient{service, SecretServiceKeychainStore::defaultTimeout, 2s};
    const std::string keyringDaemon = bus.secretServiceOwner();
    bus.lock(collection);
    auto lookup = std::async(std::launch::async, [&] { return impatient.loadAPIKey(account); });
    const std::string window = waitForPromptWindow();
    ASSERT_FALSE(window.empty()) << "no unlock prompt appeared";
    ASSERT_EQ(lookup.wait_for(60s), std::future_status::ready);
    try {
        lookup.get();
        ADD_FAILURE() << "the lookup did not fail";
    } catch (const KeychainStoreError& error) {
        EXPECT_EQ(error.kind(), KeychainStoreError::Kind::unexpectedStatus);
        EXPECT_EQ(error.status(), G_IO_ERROR_TIMED_OUT);
        EXPECT_NE(std::string(error.what()).find("unlock prompt is still open"), std::string::npos)
            << error.what();
        EXPECT_EQ(std::string(error.what()).find(storedKey), std::string::npos);
    }
    // The prompt was not withdrawn (that would bring the keyring daemon down): it is still there,
    // and the keyring daemon is the same one.
    EXPECT_EQ(promptWindows(), std::vector<std::string>{window});
    EXPECT_EQ(bus.secretServiceOwner(), keyringDaemon);
    EXPECT_TRUE(bus.isLocked(collection));

    // The next lookup waits for that same prompt; the user answers it.
    auto next = std::async(std::launch::async, [&] { return impatient.loadAPIKey(account); });
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(promptWindows(), std::vector<std::string>{window}) << "a second prompt was opened";
    answerPrompt(window, {"Return"}, keyringPassword);
    ASSERT_EQ(next.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(next.get(), storedKey);
    EXPECT_FALSE(bus.isLocked(collection));
    EXPECT_EQ(bus.secretServiceOwner(), keyringDaemon);
}

} // namespace
} // namespace sorvane
