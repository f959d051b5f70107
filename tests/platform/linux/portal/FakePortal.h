#pragma once

// A `sorvane-test-portal` on the session bus, owning org.freedesktop.portal.Desktop for as long as
// the object lives, and what it was asked.

#include "RecorderTestSupport.h"

#include <QCoreApplication>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace sorvane::test {

/// Makes the QCoreApplication the D-Bus connections need, once for the test process.
inline void ensureApplication() {
    static int argc = 1;
    static char name[] = "sorvane_portal_tests";
    static char* argv[] = {name, nullptr};
    if (QCoreApplication::instance() == nullptr) {
        new QCoreApplication(argc, argv); // lives for the test process
    }
}

/// Runs the event loop of the main thread until `predicate` holds or the limit passes.
template <class Predicate>
bool spinUntil(Predicate predicate, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!predicate()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

class FakePortal {
public:
    /// `options` as the program takes them ("--start-response", "1", "--restore-token", ...).
    /// Returns once the name is owned.
    explicit FakePortal(const std::vector<std::string>& options = {});
    ~FakePortal();
    FakePortal(const FakePortal&) = delete;
    FakePortal& operator=(const FakePortal&) = delete;

    bool isReady() const { return ready_; }
    /// The calls it received, one line each, in order.
    std::vector<std::string> calls() const;
    /// The calls whose line starts with `prefix`.
    std::vector<std::string> callsStartingWith(const std::string& prefix) const;
    /// Test controls: GlobalShortcuts.Activated/Deactivated for `id` to every session's owner, and
    /// the desktop closing every session.
    void activate(const std::string& id);
    void deactivate(const std::string& id);
    void closeSessions();

private:
    void control(const std::string& member, const std::vector<std::string>& arguments);

    testing::TemporaryFolder folder_;
    std::unique_ptr<ChildProcess> process_;
    bool ready_ = false;
};

} // namespace sorvane::test
