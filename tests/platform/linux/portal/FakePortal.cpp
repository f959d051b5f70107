/*
 * Runs the `sorvane-test-portal` program as a child process for the length of a test and talks to
 * it in two ways. What the child was asked comes back through a report file in the object's
 * temporary folder, read afresh by each query; what the test wants it to do goes out as blocking
 * D-Bus calls. The constructor waits for the child's ready file, so a test can go straight on to
 * the portal client.
 */
#include "FakePortal.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QString>
#include <QVariantList>
#include <gtest/gtest.h>
#include <thread>

namespace sorvane::test {

FakePortal::FakePortal(const std::vector<std::string>& options) {
    const std::filesystem::path ready = folder_.path() / "ready";
    std::vector<std::string> argv{SORVANE_TEST_PORTAL, "--report", (folder_.path() / "calls").string(),
                                  "--ready", ready.string()};
    argv.insert(argv.end(), options.begin(), options.end());
    process_ = std::make_unique<ChildProcess>(argv);
    // Kept for isReady(): the EXPECT below does not stop the test, so the test itself asserts on
    // it.
    ready_ = process_->waitForFile(ready);
    EXPECT_TRUE(ready_) << "the fake portal did not get on the bus: " << process_->stderrSoFar();
}

FakePortal::~FakePortal() {
    process_->sendSignal(SIGTERM);
    // Waiting for the exit frees the bus name before the next test starts its own fake or expects
    // none.
    process_->wait();
}

std::vector<std::string> FakePortal::calls() const {
    return testing::splitLines(testing::readFile(folder_.path() / "calls"));
}

std::vector<std::string> FakePortal::callsStartingWith(const std::string& prefix) const {
    std::vector<std::string> matching;
    for (const std::string& line : calls()) {
        if (line.rfind(prefix, 0) == 0) {
            matching.push_back(line);
        }
    }
    return matching;
}

void FakePortal::control(const std::string& member, const std::vector<std::string>& arguments) {
    QDBusMessage message = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.portal.Desktop"), QStringLiteral("/org/sorvane/TestPortal"),
        QStringLiteral("org.sorvane.TestPortal"), QString::fromStdString(member));
    QVariantList values;
    for (const std::string& argument : arguments) {
        values << QString::fromStdString(argument);
    }
    message.setArguments(values);
    // The reply says the fake took the call; signals it causes still need the event loop, so tests
    // spin afterwards.
    const QDBusMessage reply = QDBusConnection::sessionBus().call(message, QDBus::Block, 5000);
    EXPECT_EQ(reply.type(), QDBusMessage::ReplyMessage) << reply.errorMessage().toStdString();
}

void FakePortal::activate(const std::string& id) {
    control("Activate", {id});
}
void FakePortal::deactivate(const std::string& id) {
    control("Deactivate", {id});
}
void FakePortal::closeSessions() {
    control("CloseSessions", {});
}

} // namespace sorvane::test
