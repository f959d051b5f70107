// The overlay's real window on the test session's display (Xvfb + openbox, no compositing
// manager): placement, window-manager hints, focus, click-through, the window mask and the looks
// as they reach the screen. Animations run on virtual time; pixels are read back from the screen.

#include "OverlayTestSupport.h"
#include "X11TestSupport.h"
#include "fakes/VirtualMainLoop.h"
#include "platform/linux/overlay/ActiveWindowFrame.h"
#include "platform/linux/overlay/OverlayPlacement.h"
#include "platform/linux/overlay/QtOverlayWindowController.h"
#include "platform/linux/x11/X11Connection.h"
#include "platform/linux/x11/X11WindowProperties.h"
#include "support/ChildProcess.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>
#include <QWidget>
#include <algorithm>
#include <cstdlib>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <vector>
#include <xcb/shape.h>
#include <xcb/xcb.h>

namespace sorvane {
namespace {

using State = OverlayWindowController::State;
using testing::TemporaryFolder;

template <typename T> struct Freed {
    T* p;
    explicit Freed(T* value) : p(value) {}
    ~Freed() { std::free(p); }
    Freed(const Freed&) = delete;
    Freed& operator=(const Freed&) = delete;
    T* operator->() const { return p; }
    explicit operator bool() const { return p != nullptr; }
};

/// Lets Qt handle events (and paint) for `milliseconds` of wall time, or until `done`.
bool pump(int milliseconds, const std::function<bool()>& done = nullptr) {
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < milliseconds) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        if (done && done()) {
            return true;
        }
    }
    return done ? done() : true;
}

/// A plain window of one colour that records the mouse presses it gets: the user's window below
/// the overlay.
class ClickTarget final : public QWidget {
public:
    ClickTarget() {
        setWindowTitle("overlay click target");
        setFixedSize(600, 260);
    }
    std::vector<QPoint> presses;
    static constexpr QRgb colour = qRgb(250, 220, 40);

protected:
    void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(rect(), QColor(colour)); }
    void mousePressEvent(QMouseEvent* event) override {
        presses.push_back(event->globalPosition().toPoint());
    }
};

struct OverlayOnDisplay {
    std::shared_ptr<X11Connection> x;
    std::shared_ptr<fakes::VirtualMainLoop> loop = std::make_shared<fakes::VirtualMainLoop>();
    std::unique_ptr<QtOverlayWindowController> overlay;

    OverlayOnDisplay() {
        test::ensureApplication("xcb");
        x = std::make_shared<X11Connection>();
        overlay = std::make_unique<QtOverlayWindowController>(
            loop, [connection = x] { return activeWindowFrame(*connection); });
    }
    ~OverlayOnDisplay() {
        overlay->hide();
        pump(100, [this] { return !isViewable(); });
    }

    xcb_window_t window() const { return static_cast<xcb_window_t>(overlay->window().winId()); }
    bool isViewable() const {
        Freed attributes(xcb_get_window_attributes_reply(
            x->get(), xcb_get_window_attributes(x->get(), window()), nullptr));
        return attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
    }
    /// Shows the look and waits until the window is on screen and drawn.
    void show(State state) {
        overlay->show(state);
        ASSERT_TRUE(pump(5000, [this] { return isViewable(); })) << "the overlay was not mapped";
        settle();
    }
    /// Lets the latest drawing reach the screen.
    void settle() { pump(150); }
    /// The window's area in root coordinates, as the server has it.
    QRect geometry() const {
        Freed g(xcb_get_geometry_reply(x->get(), xcb_get_geometry(x->get(), window()), nullptr));
        Freed o(xcb_translate_coordinates_reply(
            x->get(), xcb_translate_coordinates(x->get(), window(), x->rootWindow(), 0, 0), nullptr));
        return g && o ? QRect(o->dst_x, o->dst_y, g->width, g->height) : QRect();
    }
    /// What the screen shows where the overlay is (over whatever lies below it).
    QImage screenshot() const {
        const QRect area = geometry();
        return QGuiApplication::primaryScreen()
            ->grabWindow(0, area.x(), area.y(), area.width(), area.height())
            .toImage()
            .convertToFormat(QImage::Format_RGB32);
    }
    std::vector<xcb_atom_t> atoms(const char* property) const {
        Freed reply(xcb_get_property_reply(
            x->get(), xcb_get_property(x->get(), 0, window(), x->atom(property), XCB_ATOM_ATOM, 0, 64),
            nullptr));
        std::vector<xcb_atom_t> result;
        if (reply && reply->format == 32) {
            const auto* data = static_cast<const xcb_atom_t*>(xcb_get_property_value(reply.p));
            result.assign(data, data + xcb_get_property_value_length(reply.p) / 4);
        }
        return result;
    }
    std::optional<std::uint32_t> cardinal(const char* property) const {
        Freed reply(xcb_get_property_reply(
            x->get(), xcb_get_property(x->get(), 0, window(), x->atom(property), XCB_ATOM_CARDINAL, 0, 1),
            nullptr));
        if (!reply || reply->format != 32 || xcb_get_property_value_length(reply.p) != 4) {
            return std::nullopt;
        }
        return *static_cast<const std::uint32_t*>(xcb_get_property_value(reply.p));
    }
    /// The window's parent: the window manager's frame once it manages the window.
    xcb_window_t parent() const {
        Freed tree(xcb_query_tree_reply(x->get(), xcb_query_tree(x->get(), window()), nullptr));
        return tree ? tree->parent : xcb_window_t{XCB_WINDOW_NONE};
    }
    /// The rectangles of the window's shape of `kind` (input or bounding).
    std::vector<xcb_rectangle_t> shape(xcb_shape_kind_t kind, xcb_window_t of = XCB_WINDOW_NONE) const {
        const xcb_window_t target = of == XCB_WINDOW_NONE ? window() : of;
        Freed reply(xcb_shape_get_rectangles_reply(x->get(), xcb_shape_get_rectangles(x->get(), target, kind),
                                                   nullptr));
        std::vector<xcb_rectangle_t> rects;
        if (reply) {
            const xcb_rectangle_t* data = xcb_shape_get_rectangles_rectangles(reply.p);
            rects.assign(data, data + xcb_shape_get_rectangles_rectangles_length(reply.p));
        }
        return rects;
    }
};

/// The composited colour `src` over `dst` (how the screen shows a translucent pixel of ours
/// without a compositing manager: over black).
QColor over(const QColor& src, const QColor& dst) {
    const double a = src.alphaF();
    const auto mix = [a](double s, double d) { return static_cast<float>(s * a + d * (1.0 - a)); };
    return QColor::fromRgbF(mix(src.redF(), dst.redF()), mix(src.greenF(), dst.greenF()),
                            mix(src.blueF(), dst.blueF()));
}
const QColor background = over(QColor::fromRgbF(0.035f, 0.035f, 0.035f, 0.9f), Qt::black);
QColor gauge(double opacity) {
    return over(QColor::fromRgbF(0.74f, 0.82f, 0.9f, static_cast<float>(opacity)), background);
}

TEST(OverlayWindowX11, ShowsAtTheBottomCentreOnEveryWorkspaceAboveOthersWithoutTakingTheFocus) {
    OverlayOnDisplay d;
    TemporaryFolder folder;
    testing::TestWindowProcess user(*d.x, "OverlayUser", "the user's window", folder.path() / "user");
    const std::optional<xcb_window_t> before = activeWindow(*d.x);
    ASSERT_EQ(before, user.window());

    for (const State state :
         {State::recording, State::processing, State::pasted, State::failed, State::conversationIdle}) {
        d.show(state);
        const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
        EXPECT_EQ(d.geometry(), QRect(OverlayPlacement::topLeft(available), QSize(136, 36)))
            << overlayStateName(state);
        EXPECT_EQ(d.geometry(), QRect(572, 728, 136, 36)); // the session's 1280×800 screen, no panel
        EXPECT_EQ(activeWindow(*d.x), before) << overlayStateName(state);
    }

    // What the window manager made of the window: every workspace, above others, no focus. (The
    // sticky state is asked for as well; openbox does not support it and drops it from the list.)
    pump(3000, [&d] { return d.cardinal("_NET_WM_DESKTOP") == 0xFFFFFFFFu; });
    const std::vector<xcb_atom_t> states = d.atoms("_NET_WM_STATE");
    EXPECT_NE(std::find(states.begin(), states.end(), d.x->atom("_NET_WM_STATE_ABOVE")), states.end());
    EXPECT_EQ(d.cardinal("_NET_WM_DESKTOP"), 0xFFFFFFFFu);
    Freed hints(xcb_get_property_reply(
        d.x->get(), xcb_get_property(d.x->get(), 0, d.window(), XCB_ATOM_WM_HINTS, XCB_ATOM_WM_HINTS, 0, 9),
        nullptr));
    ASSERT_TRUE(hints);
    const auto* wmHints = static_cast<const std::uint32_t*>(xcb_get_property_value(hints.p));
    EXPECT_TRUE(wmHints[0] & 1u) << "the input hint is set";
    EXPECT_EQ(wmHints[1], 0u) << "and says: no keyboard input";
    // Clicks pass through: the input shape is empty, also of the frame openbox put around it.
    EXPECT_TRUE(d.shape(XCB_SHAPE_SK_INPUT).empty());
    const xcb_window_t frame = d.parent();
    ASSERT_NE(frame, d.x->rootWindow()) << "openbox reparents its windows";
    EXPECT_TRUE(d.shape(XCB_SHAPE_SK_INPUT, frame).empty());

    // Hidden and shown again: the hints the window manager dropped on withdrawal are back.
    d.overlay->hide();
    ASSERT_TRUE(pump(3000, [&d] { return !d.isViewable(); }));
    EXPECT_EQ(activeWindow(*d.x), before);
    EXPECT_EQ(d.loop->pendingTaskCount(), 0u); // hidden: no timer
    d.show(State::recording);
    // Shown right after the hide, while the window manager may still be withdrawing it.
    pump(3000, [&d] { return d.cardinal("_NET_WM_DESKTOP") == 0xFFFFFFFFu; });
    EXPECT_EQ(d.cardinal("_NET_WM_DESKTOP"), 0xFFFFFFFFu);
    const std::vector<xcb_atom_t> again = d.atoms("_NET_WM_STATE");
    EXPECT_NE(std::find(again.begin(), again.end(), d.x->atom("_NET_WM_STATE_ABOVE")), again.end());
    pump(300);
    EXPECT_EQ(activeWindow(*d.x), before);
}

/// A panel of the desktop at the bottom of the screen that reserves no space (as an Xfce panel
/// set not to): a window of type DOCK without struts, on its own connection.
class FakePanel {
public:
    explicit FakePanel(const QRect& area) {
        window_ = xcb_generate_id(x_.get());
        const std::uint32_t values[] = {0x303030u};
        xcb_create_window(x_.get(), XCB_COPY_FROM_PARENT, window_, x_.rootWindow(),
                          static_cast<std::int16_t>(area.x()), static_cast<std::int16_t>(area.y()),
                          static_cast<std::uint16_t>(area.width()), static_cast<std::uint16_t>(area.height()),
                          0, XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, XCB_CW_BACK_PIXEL, values);
        const xcb_atom_t dock = x_.atom("_NET_WM_WINDOW_TYPE_DOCK");
        xcb_change_property(x_.get(), XCB_PROP_MODE_REPLACE, window_, x_.atom("_NET_WM_WINDOW_TYPE"),
                            XCB_ATOM_ATOM, 32, 1, &dock);
        // Its place is its own (USPosition, PPosition), as a panel's is: window managers keep it.
        std::uint32_t hints[18] = {
            1u | 4u, static_cast<std::uint32_t>(area.x()), static_cast<std::uint32_t>(area.y()),
            static_cast<std::uint32_t>(area.width()), static_cast<std::uint32_t>(area.height())};
        xcb_change_property(x_.get(), XCB_PROP_MODE_REPLACE, window_, XCB_ATOM_WM_NORMAL_HINTS,
                            XCB_ATOM_WM_SIZE_HINTS, 32, 18, hints);
        xcb_map_window(x_.get(), window_);
        x_.flush();
    }
    ~FakePanel() {
        xcb_destroy_window(x_.get(), window_);
        x_.flush();
    }
    FakePanel(const FakePanel&) = delete;
    FakePanel& operator=(const FakePanel&) = delete;

    /// Where the window manager put it, once it is on the screen.
    std::optional<QRect> onScreen() {
        Freed attributes(
            xcb_get_window_attributes_reply(x_.get(), xcb_get_window_attributes(x_.get(), window_), nullptr));
        if (!attributes || attributes->map_state != XCB_MAP_STATE_VIEWABLE) {
            return std::nullopt;
        }
        Freed g(xcb_get_geometry_reply(x_.get(), xcb_get_geometry(x_.get(), window_), nullptr));
        Freed o(xcb_translate_coordinates_reply(
            x_.get(), xcb_translate_coordinates(x_.get(), window_, x_.rootWindow(), 0, 0), nullptr));
        return g && o ? std::optional<QRect>(QRect(o->dst_x, o->dst_y, g->width, g->height)) : std::nullopt;
    }

private:
    X11Connection x_;
    xcb_window_t window_ = XCB_WINDOW_NONE;
};

TEST(OverlayWindowX11, GoesAboveAPanelAtTheBottomThatReservesNoSpace) {
    OverlayOnDisplay d;
    const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
    std::optional<QRect> panel;
    {
        FakePanel fake(QRect(0, 760, 1280, 40));
        ASSERT_TRUE(pump(5000, [&] { return (panel = fake.onScreen()).has_value(); }));
        EXPECT_EQ(*panel, QRect(0, 760, 1280, 40));
        EXPECT_EQ(QGuiApplication::primaryScreen()->availableGeometry(), available) << "it reserves nothing";
        d.show(State::recording);
        EXPECT_EQ(d.geometry(), QRect(572, 760 - 36 - 36, 136, 36)) << "36 px above the panel";
        d.overlay->hide();
        ASSERT_TRUE(pump(3000, [&d] { return !d.isViewable(); }));
    }
    // The panel gone, the overlay is back at the bottom.
    pump(200);
    d.show(State::recording);
    EXPECT_EQ(d.geometry(), QRect(572, 728, 136, 36));
}

TEST(OverlayWindowX11, AClickOnTheOverlayReachesTheWindowBelow) {
    OverlayOnDisplay d;
    ClickTarget target;
    target.move(340, 520);
    target.show();
    ASSERT_TRUE(pump(5000, [&] { return activeWindow(*d.x) == target.winId(); }));
    d.show(State::failed);
    // Clicks pass through once the window and the frame the window manager puts around it have
    // their empty input shapes; under load the frame comes a moment after the window is shown.
    ASSERT_TRUE(pump(10000,
                     [&d] {
                         const xcb_window_t frame = d.parent();
                         return frame != d.x->rootWindow() && d.shape(XCB_SHAPE_SK_INPUT).empty() &&
                                d.shape(XCB_SHAPE_SK_INPUT, frame).empty();
                     }))
        << "the overlay or its frame still takes clicks: reparented " << (d.parent() != d.x->rootWindow())
        << ", the window's input rectangles " << d.shape(XCB_SHAPE_SK_INPUT).size() << ", the frame's "
        << d.shape(XCB_SHAPE_SK_INPUT, d.parent()).size();
    const QPoint centre = d.geometry().center();
    // The overlay is really above the target there.
    EXPECT_LE(test::colourDistance(d.screenshot().pixelColor(68, 18), background), 3);

    const testing::ProcessResult click =
        testing::runProcess({"/usr/bin/xdotool", "mousemove", std::to_string(centre.x()),
                             std::to_string(centre.y()), "click", "1"});
    ASSERT_EQ(click.exitCode, 0) << click.err;
    ASSERT_TRUE(pump(5000, [&] { return !target.presses.empty(); }))
        << "the click did not reach the window below";
    EXPECT_EQ(target.presses.front(), centre);
    EXPECT_TRUE(d.isViewable());
}

TEST(OverlayWindowX11, TheLooksOnScreen) {
    OverlayOnDisplay d;
    ClickTarget target; // a bright window below, to tell the mask's corners from black ones
    target.move(340, 520);
    target.show();
    pump(5000, [&] { return activeWindow(*d.x) == target.winId(); });

    // Recording: thirteen bars that follow the level.
    d.show(State::recording);
    const QRect waveformArea(26, 8, 84, 20);
    std::vector<test::FoundBar> bars = test::findBars(d.screenshot(), waveformArea);
    ASSERT_EQ(bars.size(), 13u);
    for (const auto& bar : bars) {
        EXPECT_LE(bar.height, 4);
    }
    d.overlay->setLevel(0.9);
    d.loop->advanceBy(0.5);
    d.settle();
    QImage loud = d.screenshot();
    bars = test::findBars(loud, waveformArea);
    ASSERT_EQ(bars.size(), 13u);
    EXPECT_GE(bars[6].height, 14);
    EXPECT_GT(bars[6].height, bars[0].height + 8);
    // The corners are cut by the window mask: the window below shows there, not black.
    EXPECT_EQ(loud.pixel(0, 0), ClickTarget::colour);
    EXPECT_EQ(loud.pixel(135, 35), ClickTarget::colour);
    EXPECT_TRUE(d.overlay->usesWindowMask());

    // Processing: the fill grows from the left, then holds at 94 % and pulses.
    d.show(State::processing);
    const auto filled = [&] { return test::filledWidth(d.screenshot(), 18, background, gauge(0.52 * 0.55)); };
    d.loop->advanceBy(0.5);
    d.settle();
    const int early = filled();
    d.loop->advanceBy(0.5);
    d.settle();
    const int later = filled();
    EXPECT_GT(early, 20);
    EXPECT_GT(later, early + 20);
    d.loop->advanceBy(1.0);
    d.settle();
    EXPECT_NEAR(filled(), 136 * 0.94, 3);
    int low = 255;
    int high = 0;
    for (int i = 0; i < 14; ++i) { // half a pulse period and more
        d.loop->advanceBy(2.0 / 30.0);
        d.settle();
        const int red = d.screenshot().pixelColor(40, 18).red();
        low = std::min(low, red);
        high = std::max(high, red);
    }
    EXPECT_GT(high - low, 15) << "the held fill pulses";

    // Pasted: full, at 0.52 × 0.775; failed: empty.
    d.show(State::pasted);
    QImage pasted = d.screenshot();
    for (const int x : {6, 68, 129}) {
        EXPECT_LE(test::colourDistance(pasted.pixelColor(x, 18), gauge(0.403)), 3) << x;
    }
    d.show(State::failed);
    QImage failed = d.screenshot();
    for (const int x : {20, 68, 115}) {
        EXPECT_LE(test::colourDistance(failed.pixelColor(x, 18), background), 3) << x;
    }

    // The glow: a 2.5 px border of (0.2, 0.75, 1.0) at full opacity when it starts.
    const QColor restingTop = failed.pixelColor(68, 0);
    EXPECT_EQ(restingTop.red(), restingTop.blue()); // faint white at rest
    d.overlay->setConversationGlow(true);
    d.settle();
    QImage glowing = d.screenshot();
    EXPECT_LE(test::colourDistance(glowing.pixelColor(68, 0), QColor::fromRgbF(0.2f, 0.75f, 1.0f)), 3);
    EXPECT_LE(test::colourDistance(glowing.pixelColor(68, 1), QColor::fromRgbF(0.2f, 0.75f, 1.0f)), 3);
    EXPECT_GT(glowing.pixelColor(68, 2).blue(), 100);
    EXPECT_LE(test::colourDistance(glowing.pixelColor(68, 4), background), 3);
    EXPECT_LE(test::colourDistance(glowing.pixelColor(1, 18), QColor::fromRgbF(0.2f, 0.75f, 1.0f)), 6);
    d.loop->advanceBy(1.2);
    d.settle();
    EXPECT_LT(d.screenshot().pixelColor(68, 1).blue(), 110) << "faded to a quarter";
}

TEST(OverlayWindowX11, WithACompositingManagerTheWindowKeepsItsFullShape) {
    OverlayOnDisplay d;
    // This connection stands in for a compositing manager: it owns the screen's _NET_WM_CM_S0.
    xcb_connection_t* c = d.x->get();
    const xcb_window_t owner = xcb_generate_id(c);
    xcb_create_window(c, XCB_COPY_FROM_PARENT, owner, d.x->rootWindow(), 0, 0, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
    xcb_set_selection_owner(c, owner, d.x->atom("_NET_WM_CM_S0"), XCB_CURRENT_TIME);
    d.x->flush();

    d.show(State::recording);
    EXPECT_FALSE(d.overlay->usesWindowMask());
    Freed extents(xcb_shape_query_extents_reply(c, xcb_shape_query_extents(c, d.window()), nullptr));
    ASSERT_TRUE(extents);
    EXPECT_FALSE(extents->bounding_shaped);
    EXPECT_TRUE(d.shape(XCB_SHAPE_SK_INPUT).empty()); // clicks still pass through

    // The compositor goes away: the next show masks the window again.
    xcb_destroy_window(c, owner);
    d.x->flush();
    d.overlay->hide();
    pump(3000, [&d] { return !d.isViewable(); });
    d.show(State::recording);
    EXPECT_TRUE(d.overlay->usesWindowMask());
    Freed shaped(xcb_shape_query_extents_reply(c, xcb_shape_query_extents(c, d.window()), nullptr));
    ASSERT_TRUE(shaped);
    EXPECT_TRUE(shaped->bounding_shaped);
}

TEST(OverlayWindowX11, ScaledScreensGetAScaledPillInTheSamePlace) {
    // A separate process, since the scale factor is read when the application starts.
    const testing::ProcessResult probe =
        testing::runProcess({SORVANE_OVERLAY_PROBE}, {.environment = {{"QT_SCALE_FACTOR", "2"}},
                                                      .standardInput = {},
                                                      .limit = std::chrono::seconds(30),
                                                      .workingDirectory = {}});
    ASSERT_EQ(probe.exitCode, 0) << probe.out << probe.err;
    // 1280×800 X pixels are 640×400 logical ones; the pill is 272×72 pixels, 72 above the bottom.
    EXPECT_NE(probe.out.find("window 504 656 272 72"), std::string::npos) << probe.out;
    EXPECT_NE(probe.out.find("logical 252 328 136 36"), std::string::npos) << probe.out;
}

TEST(ActiveWindowFrame, IsTheActiveWindowWithItsDecorations) {
    test::ensureApplication("xcb");
    X11Connection x;
    TemporaryFolder folder;
    testing::TestWindowProcess user(x, "FrameUser", "framed", folder.path() / "user");
    const std::optional<QRect> frame = activeWindowFrame(x);
    ASSERT_TRUE(frame);
    Freed g(xcb_get_geometry_reply(x.get(), xcb_get_geometry(x.get(), user.window()), nullptr));
    Freed o(xcb_translate_coordinates_reply(
        x.get(), xcb_translate_coordinates(x.get(), user.window(), x.rootWindow(), 0, 0), nullptr));
    ASSERT_TRUE(g && o);
    const QRect client(o->dst_x, o->dst_y, g->width, g->height);
    EXPECT_TRUE(frame->contains(client)) << "the frame holds the window";
    EXPECT_GT(frame->height(), client.height()) << "openbox adds a title bar";
    EXPECT_LT(frame->top(), client.top());
}

} // namespace
} // namespace sorvane
