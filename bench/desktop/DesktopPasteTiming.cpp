// The paste on the real desktops on Wayland, on a headless GNOME Shell or KDE Plasma KWin started
// here (each with the desktop portal and its backend) and a native Wayland test window: text ready
// → text in the window, through the mechanisms the application uses there, from this process:
//
// - clipboard ready: GNOME: the text taken as the CLIPBOARD selection on mutter's XWayland, until
//   the compositor's bridge has asked for it (XWaylandClipboardClient::writeString returns); KDE:
//   the text set through the compositor's clipboard control, until the compositor has it;
// - keys: Ctrl+V through the RemoteDesktop portal (GNOME's consent given through the accessibility
//   bus; KDE's portal grants it without asking), each call waiting for the portal's reply, with
//   the chord's pauses between the steps;
// - text in the window: from the text ready until the window holds it (polled while the keys go
//   out), less the chord's pauses that passed before it arrived.
//
// Return is not sent, so no pause before Return is in these times.
//
//   scripts/test-session build/bench/desktop/sorvane_bench_desktop_paste gnome|kde [ROUNDS]

#include "DesktopTestSupport.h"
#include "HeadlessDesktop.h"
#include "platform/linux/common/KeyChord.h"
#include "platform/linux/delivery/XWaylandClipboardClient.h"
#include "platform/linux/portal/RemoteDesktopPortal.h"
#include "platform/linux/qt/QtFileDescriptorWatcher.h"
#include "platform/linux/qt/QtMainLoop.h"
#include "platform/linux/wayland/DataControlClipboard.h"
#include "platform/linux/wayland/WaylandConnection.h"
#include "platform/linux/x11/X11Connection.h"
#include "platform/linux/x11/X11SelectionOwner.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QEventLoop>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <map>
#include <thread>

using namespace sorvane::test;
using Clock = std::chrono::steady_clock;

namespace {

class MemorySettings final : public sorvane::Settings {
public:
    std::optional<bool> boolValue(const std::string&) const override { return std::nullopt; }
    std::optional<std::string> stringValue(const std::string& key) const override {
        const auto found = values_.find(key);
        return found == values_.end() ? std::nullopt : std::optional<std::string>(found->second);
    }
    void setBool(const std::string&, bool) override {}
    void setString(const std::string& key, const std::string& value) override { values_[key] = value; }
    void remove(const std::string& key) override { values_.erase(key); }

private:
    std::map<std::string, std::string> values_;
};

double millisecondsBetween(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

void report(const char* what, std::vector<double> values) {
    std::sort(values.begin(), values.end());
    std::printf("%s, %zu rounds: median %.2f ms, p90 %.2f ms, min %.2f ms, max %.2f ms\n", what,
                values.size(), values.at(values.size() / 2), values.at(values.size() * 9 / 10),
                values.front(), values.back());
}

/// Turns the event loop for `duration`.
void turn(std::chrono::milliseconds duration) {
    QEventLoop wait;
    QTimer::singleShot(duration, Qt::PreciseTimer, &wait, &QEventLoop::quit);
    wait.exec();
}

} // namespace

int main(int argc, char** argv) {
    const bool kde = argc > 1 && std::strcmp(argv[1], "kde") == 0;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 20;
    const HeadlessDesktop::Kind& kind = kde ? HeadlessDesktop::kde : HeadlessDesktop::gnome;
    if (!HeadlessDesktop::installed(kind)) {
        std::fprintf(stderr, "%s is not installed\n", kind.name);
        return 1;
    }
    HeadlessDesktop desktop(kind);
    sorvane::testing::TemporaryFolder folder;
    NativeWindow window(desktop.value("WAYLAND_DISPLAY"), folder.path(), "sorvane-bench-editor");

    if (!desktop.value("XAUTHORITY").empty()) {
        ::setenv("XAUTHORITY", desktop.value("XAUTHORITY").c_str(), 1);
    }
    QCoreApplication application(argc, argv);
    auto mainLoop = std::make_shared<sorvane::QtMainLoop>(&application);
    sorvane::QtFileDescriptorWatcher watcher;
    // The clipboard the application uses on that desktop.
    std::function<void(const std::string&)> setClipboard;
    std::shared_ptr<sorvane::X11Connection> connection;
    std::shared_ptr<sorvane::X11SelectionOwner> owner;
    std::unique_ptr<sorvane::XWaylandClipboardClient> bridged;
    std::shared_ptr<sorvane::WaylandConnection> wayland;
    std::unique_ptr<sorvane::DataControlClipboard> dataControl;
    if (kde) {
        wayland = std::make_shared<sorvane::WaylandConnection>(desktop.value("WAYLAND_DISPLAY"));
        wayland->watch(watcher);
        dataControl = std::make_unique<sorvane::DataControlClipboard>(wayland);
        setClipboard = [&](const std::string& text) { dataControl->setText(text); };
    } else {
        connection = std::make_shared<sorvane::X11Connection>(desktop.value("DISPLAY"));
        connection->watch(watcher);
        owner = std::make_shared<sorvane::X11SelectionOwner>(connection);
        bridged = std::make_unique<sorvane::XWaylandClipboardClient>(connection, owner, mainLoop, false);
        setClipboard = [&](const std::string& text) { bridged->writeString(text); };
    }

    // The chord's pauses, turning the event loop as the application's do; remembered, so the time
    // they took before the text arrived is not counted.
    std::vector<std::pair<Clock::time_point, Clock::time_point>> pauses;
    sorvane::RemoteDesktopPortal::Options options;
    options.connection = QDBusConnection::connectToBus(
        QString::fromStdString(desktop.value("DBUS_SESSION_BUS_ADDRESS")), QStringLiteral("gnome"));
    options.sleep = [&](std::chrono::milliseconds pause) {
        const auto begin = Clock::now();
        turn(pause);
        pauses.emplace_back(begin, Clock::now());
    };
    sorvane::RemoteDesktopPortal portal(std::make_shared<MemorySettings>(), options);

    std::optional<sorvane::RemoteDesktopPortal::AccessResult> access;
    portal.requestAccess([&](const sorvane::RemoteDesktopPortal::AccessResult& result) { access = result; });
    // GNOME asks; KDE grants the keyboard without a dialog.
    auto consent = std::async(std::launch::async, [&] { return kde || desktop.answerConsent("allow"); });
    const auto asked = Clock::now();
    while (!access && Clock::now() - asked < 30s) {
        turn(10ms);
    }
    if (!consent.get() || !access ||
        access->outcome != sorvane::RemoteDesktopPortal::AccessResult::Outcome::granted) {
        std::fprintf(stderr, "no remote desktop session: %s %s\n", desktop.lastConsentProblem().c_str(),
                     access ? access->detail.c_str() : "no answer");
        return 1;
    }
    turn(500ms); // the dialog is gone and the window has the focus back

    std::vector<double> ready;
    std::vector<double> keys;
    std::vector<double> keysBeyondPauses;
    std::vector<double> arrived;
    std::vector<double> arrivedBeyondPauses;
    for (int round = 1; round <= rounds; ++round) {
        const std::string text = "貼り付け" + std::to_string(round) + "。";
        const std::string expected = window.text() + text;
        pauses.clear();
        std::optional<Clock::time_point> arrival;
        QTimer poll;
        QObject::connect(&poll, &QTimer::timeout, [&] {
            if (!arrival && window.text() == expected) {
                arrival = Clock::now();
            }
        });
        const auto start = Clock::now();
        poll.start(0);
        setClipboard(text);
        const auto clipboardReady = Clock::now();
        portal.type(sorvane::KeyChord::paste());
        const auto keysSent = Clock::now();
        while (!arrival && Clock::now() - start < 10s) {
            turn(1ms);
        }
        poll.stop();
        if (!arrival) {
            std::fprintf(stderr, "round %d: the text did not arrive (%s)\n", round, window.text().c_str());
            return 1;
        }
        double pausedBeforeArrival = 0;
        double pausedInKeys = 0;
        for (const auto& [from, to] : pauses) {
            pausedBeforeArrival += std::max(0.0, millisecondsBetween(from, std::min(to, *arrival)));
            pausedInKeys += millisecondsBetween(from, to);
        }
        ready.push_back(millisecondsBetween(start, clipboardReady));
        keys.push_back(millisecondsBetween(clipboardReady, keysSent));
        keysBeyondPauses.push_back(millisecondsBetween(clipboardReady, keysSent) - pausedInKeys);
        arrived.push_back(millisecondsBetween(start, *arrival));
        arrivedBeyondPauses.push_back(millisecondsBetween(start, *arrival) - pausedBeforeArrival);
        turn(200ms);
    }
    std::printf("%s\n", kind.name);
    report(kde ? "clipboard ready (set through the clipboard control, the compositor has it)"
               : "clipboard ready (taken, and asked for by the compositor's bridge)",
           ready);
    report("keys: Ctrl+V through the RemoteDesktop portal, with the chord's pauses", keys);
    report("keys, beyond the chord's pauses", keysBeyondPauses);
    report("text ready -> text in the native window", arrived);
    report("text ready -> text in the native window, beyond the chord's pauses", arrivedBeyondPauses);
    return 0;
}
