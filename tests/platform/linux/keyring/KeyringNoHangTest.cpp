// The keyring store never hangs the program: without a session bus, without a Secret Service on
// the bus, or with a Secret Service that never answers (as when it waits for a password prompt),
// every operation ends in a KeychainStoreError. Each case runs sorvane-keyring-probe in a child
// process with a session bus of its own; the child is killed (and the test fails) if it hangs.

#include "support/ChildProcess.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <optional>
#include <thread>

namespace sorvane {
namespace {

using sorvane::testing::ProcessOptions;
using sorvane::testing::ProcessResult;
using sorvane::testing::runProcess;
using sorvane::testing::splitLines;
using sorvane::testing::TemporaryFolder;

constexpr int gioTimedOut = 24; // G_IO_ERROR_TIMED_OUT

ProcessResult probe(const std::string& busAddress, const std::string& timeoutMilliseconds) {
    ProcessOptions options;
    options.environment["DBUS_SESSION_BUS_ADDRESS"] = busAddress;
    options.environment["DISPLAY"] = std::nullopt; // no X11 autolaunch of a bus
    options.environment["WAYLAND_DISPLAY"] = std::nullopt;
    options.standardInput = "gsk_never_stored";
    options.limit = std::chrono::seconds(60);
    return runProcess({SORVANE_KEYRING_PROBE, "com.talverd.Sorvane.test.nohang", timeoutMilliseconds,
                       "contains", "load", "save", "delete", "load"},
                      options);
}

/// The status of a line "<op> error kind=unexpectedStatus status=<n> message=<text>".
std::optional<int> errorStatus(const std::string& line) {
    const std::size_t space = line.find(' ');
    const std::string op = line.substr(0, space);
    if (op != "contains" && op != "load" && op != "save" && op != "delete") {
        return std::nullopt;
    }
    const std::string prefix = " error kind=unexpectedStatus status=";
    if (line.compare(space, prefix.size(), prefix) != 0) {
        return std::nullopt;
    }
    const std::size_t number = space + prefix.size();
    const std::size_t message = line.find(" message=", number);
    if (message == std::string::npos || message + 9 >= line.size()) {
        return std::nullopt;
    }
    try {
        std::size_t used = 0;
        const int status = std::stoi(line.substr(number, message - number), &used);
        return used == message - number ? std::optional<int>(status) : std::nullopt;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

/// Every operation line is an error; returns their statuses.
std::vector<int> errorStatuses(const ProcessResult& result) {
    EXPECT_FALSE(result.hung) << "the keyring store hung";
    EXPECT_EQ(result.exitCode, 0) << result.err;
    std::vector<int> statuses;
    for (const std::string& line : splitLines(result.out)) {
        const std::optional<int> status = errorStatus(line);
        EXPECT_TRUE(status.has_value()) << line;
        if (status) {
            statuses.push_back(*status);
        }
        EXPECT_EQ(line.find("gsk_never_stored"), std::string::npos) << "the key leaked into a message";
    }
    EXPECT_EQ(statuses.size(), 5u) << result.out;
    return statuses;
}

TEST(KeyringNoHang, NoSessionBus) {
    TemporaryFolder folder;
    const ProcessResult result = probe("unix:path=" + (folder.path() / "no-bus-here").string(), "2000");
    errorStatuses(result);
}

/// A private message bus for one test (GTestDBus runs a dbus-daemon and stops it at the end).
class PrivateBus {
public:
    PrivateBus() : bus_(g_test_dbus_new(G_TEST_DBUS_NONE)) { g_test_dbus_up(bus_); }
    ~PrivateBus() {
        g_test_dbus_down(bus_);
        g_object_unref(bus_);
    }
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;
    std::string address() const { return g_test_dbus_get_bus_address(bus_); }

private:
    GTestDBus* bus_;
};

TEST(KeyringNoHang, BusWithoutSecretService) {
    PrivateBus bus;
    const ProcessResult result = probe(bus.address(), "5000");
    for (const int status : errorStatuses(result)) {
        EXPECT_NE(status, gioTimedOut) << "a missing service is reported as such, not waited for";
    }
}

/// Owns "org.freedesktop.secrets" on a bus and swallows every call made to it without answering,
/// the way a Secret Service behaves while its unlock prompt waits for the user.
class SilentSecretService {
public:
    explicit SilentSecretService(const std::string& address) {
        GError* error = nullptr;
        connection_ = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        if (connection_ == nullptr) {
            ADD_FAILURE() << "cannot connect to the private bus: " << error->message;
            g_error_free(error);
            return;
        }
        g_dbus_connection_add_filter(connection_, swallowCalls, nullptr, nullptr);
        GVariant* reply = g_dbus_connection_call_sync(
            connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "RequestName", g_variant_new("(su)", "org.freedesktop.secrets", 4u /* DO_NOT_QUEUE */),
            G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
        if (reply == nullptr) {
            ADD_FAILURE() << "cannot own org.freedesktop.secrets: " << error->message;
            g_error_free(error);
            return;
        }
        guint32 answer = 0;
        g_variant_get(reply, "(u)", &answer);
        g_variant_unref(reply);
        EXPECT_EQ(answer, 1u) << "not the primary owner";
    }
    ~SilentSecretService() {
        if (connection_ != nullptr) {
            g_dbus_connection_close_sync(connection_, nullptr, nullptr);
            g_object_unref(connection_);
        }
    }
    SilentSecretService(const SilentSecretService&) = delete;
    SilentSecretService& operator=(const SilentSecretService&) = delete;

private:
    static GDBusMessage* swallowCalls(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer) {
        if (incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
            g_object_unref(message);
            return nullptr; // dropped: no reply ever goes back
        }
        return message;
    }

    GDBusConnection* connection_ = nullptr;
};

TEST(KeyringNoHang, SecretServiceThatNeverAnswersTimesOut) {
    PrivateBus bus;
    const SilentSecretService service(bus.address());
    const ProcessResult result = probe(bus.address(), "1000");
    for (const int status : errorStatuses(result)) {
        EXPECT_EQ(status, gioTimedOut);
    }
    EXPECT_NE(result.out.find("did not answer within 1.0 s"), std::string::npos) << result.out;
}

} // namespace
} // namespace sorvane
