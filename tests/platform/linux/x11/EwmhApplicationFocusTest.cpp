/*
 * Runs EwmhApplicationFocus against real windows on an X display with a window manager. The tests
 * read the frontmost application and the focused element, keep them while another window takes
 * over or the first one goes away, and then hand them back to activate and focus. A
 * TestWindowProcess is expected to have its window active once constructed, as the focus is read
 * straight after.
 */
#include "platform/linux/x11/EwmhApplicationFocus.h"

#include "X11TestSupport.h"
#include "platform/linux/x11/X11AccessibilityTrust.h"
#include "platform/linux/x11/X11WindowProperties.h"
#include "support/ChildProcess.h"

#include <chrono>
#include <gtest/gtest.h>
#include <thread>

namespace sorvane {
namespace {

using namespace std::chrono_literals;
using sorvane::testing::TemporaryFolder;
using sorvane::testing::TestWindowProcess;

class EwmhApplicationFocusTest : public ::testing::Test {
protected:
    TemporaryFolder folder;
    // Must stay above focus: members are initialized in declaration order, and focus is built from
    // this connection.
    std::shared_ptr<X11Connection> connection = std::make_shared<X11Connection>();
    EwmhApplicationFocus focus{connection, std::string("Sorvane")};
};

TEST_F(EwmhApplicationFocusTest, FrontmostIsTheActiveWindowNamedByItsClass) {
    TestWindowProcess window(*connection, "Editor", "notes.txt — Editor", folder.path() / "a");
    const auto front = focus.frontmostApplication();
    ASSERT_TRUE(front);
    EXPECT_EQ(front->handle, window.window());
    EXPECT_EQ(front->bundleIdentifier, std::optional<std::string>("Editor"));
    // This is neither the class nor the title that was given to the window.
    EXPECT_EQ(front->localizedName, std::optional<std::string>("sorvane-test-window"));
    EXPECT_EQ(focus.ownBundleIdentifier(), std::optional<std::string>("Sorvane"));
    const auto element = focus.focusedElement();
    ASSERT_TRUE(element);
    // The handle is only checked to be a live window; it is not required to equal window.window().
    EXPECT_TRUE(windowExists(*connection, static_cast<xcb_window_t>(element->handle)));
}

TEST_F(EwmhApplicationFocusTest, ActivateAndFocusBringTheSavedWindowBack) {
    TestWindowProcess first(*connection, "First", "first", folder.path() / "first");
    const auto savedApp = focus.frontmostApplication();
    const auto savedElement = focus.focusedElement();
    ASSERT_TRUE(savedApp && savedElement);

    TestWindowProcess second(*connection, "Second", "second", folder.path() / "second");
    // Shows that the focus really moved away; otherwise the activation below would have nothing to
    // bring back.
    ASSERT_EQ(focus.frontmostApplication()->bundleIdentifier, std::optional<std::string>("Second"));

    // The window manager carries this out in its own time, so the result is waited for and not
    // read at once.
    focus.activate(*savedApp);
    EXPECT_TRUE(sorvane::testing::waitUntilActive(*connection, first.window()))
        << "the window manager did it";
    std::this_thread::sleep_for(200ms); // as the restore does before focusing the element
    EXPECT_TRUE(focus.focus(*savedElement));
    EXPECT_EQ(focus.focusedElement(), savedElement);
    EXPECT_EQ(focus.frontmostApplication()->bundleIdentifier, std::optional<std::string>("First"));
}

// The saved values outlive the window, which ends with the inner scope; the pause then gives the
// server time to drop it.
TEST_F(EwmhApplicationFocusTest, VanishedWindowsGiveFalseAndNoError) {
    RunningApplication gone;
    FocusedElement goneElement;
    {
        TestWindowProcess window(*connection, "Gone", "gone", folder.path() / "gone");
        gone = *focus.frontmostApplication();
        goneElement = *focus.focusedElement();
    }
    std::this_thread::sleep_for(200ms);
    // X errors arrive later as events with response_type 0. The handler counts them, and has to
    // stay registered until the pending events are dispatched.
    int errors = 0;
    const int counter = connection->addEventHandler(
        [&](const xcb_generic_event_t& event) { errors += event.response_type == 0; });
    focus.activate(gone); // nothing to activate: nothing happens
    EXPECT_FALSE(focus.focus(goneElement));
    EXPECT_FALSE(focus.focus(FocusedElement{0x7fffffff}));
    connection->dispatchPending();
    connection->removeEventHandler(counter);
    EXPECT_EQ(errors, 0);
    // A broken connection would deliver no errors either, so the zero count needs this check to
    // mean something.
    EXPECT_FALSE(connection->isBroken());
}

TEST_F(EwmhApplicationFocusTest, TrustedWhenTheDisplayHasXTest) {
    X11AccessibilityTrust trust(connection);
    EXPECT_TRUE(trust.isProcessTrusted());
    trust.requestTrust(); // nothing to ask for
    EXPECT_TRUE(trust.isProcessTrusted());
}

} // namespace
} // namespace sorvane
