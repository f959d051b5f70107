#include "platform/linux/x11/X11SelectionOwner.h"

#include "core/delivery/PasteShortcut.h"
#include "platform/linux/x11/X11Connection.h"
#include "platform/linux/x11/X11WindowProperties.h"
#include "support/ChildProcess.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace sorvane::test {
namespace {

using namespace std::chrono_literals;

/// Another X client asking for the selection, as a program pasting (or a clipboard manager) does.
class SelectionReader {
public:
    SelectionReader() : connection_(xcb_connect(nullptr, nullptr)) {
        const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
        window_ = xcb_generate_id(connection_);
        // convert() receives these property events as well, and frees and skips them.
        const std::uint32_t events = XCB_EVENT_MASK_PROPERTY_CHANGE;
        // A conversion needs a window to hold the answer's property. It is never mapped, so a 1x1
        // input-only one will do.
        xcb_create_window(connection_, XCB_COPY_FROM_PARENT, window_, screen->root, 0, 0, 1, 1, 0,
                          XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &events);
        // xcb only buffers requests. Without the flush, another connection could name this window
        // before the server knows it.
        xcb_flush(connection_);
    }
    ~SelectionReader() { xcb_disconnect(connection_); }

    xcb_window_t window() const { return window_; }
    // Atoms are numbered by the server, not by the connection, so values from here can be compared
    // with those the owner sends. The 0 creates a name that does not exist yet.
    xcb_atom_t atom(const std::string& name) {
        auto* reply = xcb_intern_atom_reply(
            connection_, xcb_intern_atom(connection_, 0, name.size(), name.data()), nullptr);
        const xcb_atom_t atom = reply != nullptr ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
        std::free(reply);
        return atom;
    }

    struct Answer {
        // Starts as refused and is changed only when the answer names a property.
        bool refused = true;
        xcb_atom_t type = XCB_ATOM_NONE;
        std::string bytes;
    };

    /// Asks for `target` of `selection` at `time` and waits for the answer while `owner` serves.
    Answer convert(X11Connection& owner, xcb_atom_t selection, const std::string& target,
                   xcb_timestamp_t time = XCB_CURRENT_TIME) {
        const xcb_atom_t property = atom("SORVANE_TEST_PASTE");
        xcb_convert_selection(connection_, window_, selection, atom(target), property, time);
        xcb_flush(connection_);
        const auto deadline = std::chrono::steady_clock::now() + 3s;
        while (std::chrono::steady_clock::now() < deadline) {
            // The owner answers only while its events are dispatched, and it shares this thread. A
            // blocking wait for the answer would never end.
            owner.dispatchPending();
            while (xcb_generic_event_t* event = xcb_poll_for_event(connection_)) {
                // The top bit marks an event sent by another client, as a selection owner's answer
                // is: 159 & 0x7f gives 31, XCB_SELECTION_NOTIFY.
                const bool notify = (event->response_type & 0x7f) == XCB_SELECTION_NOTIFY;
                // An answer without a property is how a refusal arrives. The field is read here
                // because the event is freed next.
                const xcb_atom_t answered =
                    notify ? reinterpret_cast<xcb_selection_notify_event_t*>(event)->property
                           : xcb_atom_t{XCB_ATOM_NONE};
                std::free(event);
                if (notify) {
                    Answer answer;
                    if (answered != XCB_ATOM_NONE) {
                        // The 1 deletes the property once it is read, so the next conversion
                        // cannot pick up old data. The length counts units of 4 bytes, so 1 << 20
                        // allows 4 MiB.
                        auto* reply =
                            xcb_get_property_reply(connection_,
                                                   xcb_get_property(connection_, 1, window_, property,
                                                                    XCB_GET_PROPERTY_TYPE_ANY, 0, 1 << 20),
                                                   nullptr);
                        answer.refused = false;
                        answer.type = reply->type;
                        const auto* data = static_cast<const char*>(xcb_get_property_value(reply));
                        const int length = xcb_get_property_value_length(reply) * (reply->format == 32   ? 4
                                                                                   : reply->format == 16 ? 2
                                                                                                         : 1);
                        answer.bytes.assign(data, data + length);
                        std::free(reply);
                    }
                    return answer;
                }
            }
            std::this_thread::sleep_for(2ms);
        }
        // A missing answer also returns a refused Answer, but it fails the test first, so silence
        // never passes for a refusal.
        ADD_FAILURE() << "no answer for " << target;
        return {};
    }

    /// Asks for `target` of `selection` in `requestor`'s name (a window of another client, as a
    /// forger would) into `property`, and waits until the server has handled the request. The
    /// answer goes to the requestor's client, not to this one.
    void askFor(xcb_window_t requestor, xcb_atom_t selection, const std::string& target,
                const std::string& property) {
        xcb_convert_selection(connection_, requestor, selection, atom(target), atom(property),
                              XCB_CURRENT_TIME);
        sync();
    }
    /// Sends the owner a SelectionRequest of its own making (only the server may make one).
    void sendForgedRequest(xcb_window_t owner, xcb_window_t requestor, xcb_atom_t selection,
                           const std::string& target, const std::string& property) {
        xcb_selection_request_event_t request{};
        request.response_type = XCB_SELECTION_REQUEST;
        request.time = XCB_CURRENT_TIME;
        request.owner = owner;
        request.requestor = requestor;
        request.selection = selection;
        request.target = atom(target);
        request.property = atom(property);
        xcb_send_event(connection_, 0, owner, XCB_EVENT_MASK_NO_EVENT,
                       reinterpret_cast<const char*>(&request));
        sync();
    }
    /// Reads `property` of `window` (of any client) and deletes it; its bytes, empty when unset.
    std::string takeProperty(xcb_window_t window, const std::string& property) {
        auto* reply = xcb_get_property_reply(
            connection_,
            xcb_get_property(connection_, 1, window, atom(property), XCB_GET_PROPERTY_TYPE_ANY, 0, 1 << 20),
            nullptr);
        std::string bytes;
        if (reply != nullptr) {
            const auto* data = static_cast<const char*>(xcb_get_property_value(reply));
            bytes.assign(data, data + xcb_get_property_value_length(reply));
            std::free(reply);
        }
        return bytes;
    }
    /// Forgets the events that came so far (answers to requests others made in this client's name).
    void forgetEvents() {
        sync();
        while (xcb_generic_event_t* event = xcb_poll_for_event(connection_)) {
            std::free(event);
        }
    }
    /// Waits until the server has handled everything this client sent.
    void sync() {
        std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
    }

    /// Takes the selection, as another program copying would.
    void take(xcb_atom_t selection) {
        // The former owner learns of this only from an event, so its connection must be dispatched
        // before its state changes.
        xcb_set_selection_owner(connection_, window_, selection, XCB_CURRENT_TIME);
        xcb_flush(connection_);
    }

private:
    xcb_connection_t* connection_;
    xcb_window_t window_ = XCB_WINDOW_NONE;
};

class X11SelectionOwnerTest : public ::testing::Test {
protected:
    /// Handles everything the server sent the owner's connection until now (another client's
    /// request and its reading of the answer, once that client's own round trip has returned),
    /// and waits until the server has handled the owner's answers.
    void settle() {
        const auto roundTrip = [this] {
            std::free(xcb_get_input_focus_reply(connection->get(), xcb_get_input_focus(connection->get()),
                                                nullptr));
        };
        roundTrip();
        connection->dispatchPending();
        roundTrip();
    }

    // Declaration order matters: the owner and the atom below are both initialised from this
    // connection.
    std::shared_ptr<X11Connection> connection = std::make_shared<X11Connection>();
    X11SelectionOwner owner{connection};
    xcb_atom_t clipboard = connection->atom("CLIPBOARD");
};

/// What a program of its own (xclip, as a clipboard manager would) gets for `target` of the
/// CLIPBOARD, while `owner` answers.
std::string askFromAnotherProcess(X11Connection& owner, const std::string& target) {
    std::atomic<bool> done{false};
    sorvane::testing::ProcessResult result;
    std::thread manager([&] {
        result =
            sorvane::testing::runProcess({"/usr/bin/xclip", "-o", "-selection", "clipboard", "-t", target});
        done = true;
    });
    while (!done) {
        owner.dispatchPending();
        std::this_thread::sleep_for(5ms);
    }
    manager.join();
    return result.out;
}

TEST_F(X11SelectionOwnerTest, EveryTextFormIsAnsweredAndOnlyTheTargetsProgramConfirmsThePaste) {
    const std::string text = "今日は晴れ。café\n";
    owner.own(text);
    SelectionReader target;

    // A clipboard manager asks every new owner at once: its copy is no paste into the target.
    EXPECT_EQ(askFromAnotherProcess(*connection, "UTF8_STRING"), text);
    EXPECT_FALSE(owner.askedByClientOf(target.window()));
    EXPECT_FALSE(owner.handedOverToClientOf(target.window()));

    const SelectionReader::Answer targets = target.convert(*connection, clipboard, "TARGETS");
    ASSERT_FALSE(targets.refused);
    std::vector<xcb_atom_t> offered(targets.bytes.size() / 4);
    std::memcpy(offered.data(), targets.bytes.data(), offered.size() * 4);
    EXPECT_THAT(offered,
                ::testing::IsSupersetOf({target.atom("UTF8_STRING"), target.atom("TARGETS"),
                                         target.atom("text/plain;charset=utf-8"), target.atom("STRING")}));
    EXPECT_FALSE(owner.handedOverToClientOf(target.window())) << "a list of formats is not the text";

    struct Case {
        const char* target;
        std::string bytes;
        const char* type;
    };
    for (const Case& c : {Case{"UTF8_STRING", text, "UTF8_STRING"},
                          Case{"text/plain;charset=utf-8", text, "text/plain;charset=utf-8"},
                          Case{"TEXT", text, "UTF8_STRING"}, Case{"STRING", "??????caf\xE9\n", "STRING"}}) {
        SCOPED_TRACE(c.target);
        const SelectionReader::Answer answer = target.convert(*connection, clipboard, c.target);
        EXPECT_FALSE(answer.refused);
        EXPECT_EQ(answer.bytes, c.bytes);
        EXPECT_EQ(answer.type, target.atom(c.type));
    }
    settle();
    EXPECT_TRUE(owner.handedOverToClientOf(target.window()));
    EXPECT_TRUE(target.convert(*connection, XCB_ATOM_PRIMARY, "UTF8_STRING").refused)
        << "PRIMARY was not taken";

    owner.ownPrimary();
    EXPECT_EQ(target.convert(*connection, XCB_ATOM_PRIMARY, "UTF8_STRING").bytes, text);
}

// LibreOffice asks for the text on an X connection other than its window's: a request from any
// connection of the window's process is the window's.
TEST_F(X11SelectionOwnerTest, ARequestFromAnotherConnectionOfTheWindowsProcessIsTheWindows) {
    owner.own("共有");
    SelectionReader window;
    SelectionReader clipboardConnection;
    EXPECT_EQ(clipboardConnection.convert(*connection, clipboard, "UTF8_STRING").bytes, "共有");
    settle();
    EXPECT_TRUE(owner.handedOverToClientOf(window.window()));
}

TEST_F(X11SelectionOwnerTest, ARequestOlderThanTheTextIsRefusedAndACopyElsewhereEndsTheOwnership) {
    owner.own("古い");
    SelectionReader reader;
    // Time 1 is the first millisecond of the server's clock, well before own() was called. A
    // refused request must not count as a hand-over either.
    EXPECT_TRUE(reader.convert(*connection, clipboard, "UTF8_STRING", 1).refused);
    EXPECT_FALSE(owner.handedOverToClientOf(reader.window()));

    // Each text starts its own count of hand-overs.
    EXPECT_EQ(reader.convert(*connection, clipboard, "UTF8_STRING").bytes, "古い");
    owner.own("新しい");
    EXPECT_FALSE(owner.handedOverToClientOf(reader.window()));
    EXPECT_EQ(owner.text(), "新しい");

    reader.take(clipboard);
    // dispatchPending() does not wait for events, so the server gets 100 ms to deliver the loss of
    // the selection first.
    std::this_thread::sleep_for(100ms);
    connection->dispatchPending();
    EXPECT_EQ(owner.text(), std::nullopt) << "the user copied something else";
}

// X names no sender: any client may ask in the target window's name. Such a request does not
// confirm the paste when the server made it before the chord (even when the forger read the
// answer itself), nor after the chord while nobody read its answer; a SelectionRequest another
// client sent is not answered at all. The window's own request after the chord, read, does.
TEST_F(X11SelectionOwnerTest, ARequestInTheWindowsNameConfirmsOnlyAfterTheChordAndOnceRead) {
    owner.own("口述");
    SelectionReader window;
    SelectionReader forger;

    forger.askFor(window.window(), clipboard, "UTF8_STRING", "SORVANE_TEST_EARLY");
    settle();
    ASSERT_EQ(owner.handOvers().size(), 1u) << "the forged request was answered";
    EXPECT_EQ(forger.takeProperty(window.window(), "SORVANE_TEST_EARLY"), "口述");
    settle();
    EXPECT_TRUE(owner.handedOverToClientOf(window.window())) << "read, before any chord";

    owner.markChord();
    settle();
    EXPECT_FALSE(owner.handedOverToClientOf(window.window())) << "a request from before the chord";

    forger.askFor(window.window(), clipboard, "UTF8_STRING", "SORVANE_TEST_LATE");
    settle();
    ASSERT_EQ(owner.handOvers().size(), 2u);
    EXPECT_FALSE(owner.handedOverToClientOf(window.window())) << "nobody read the answer";

    forger.sendForgedRequest(owner.window(), window.window(), clipboard, "UTF8_STRING", "SORVANE_TEST_SENT");
    settle();
    EXPECT_EQ(owner.handOvers().size(), 2u) << "a request sent by a client is not answered";
    EXPECT_EQ(forger.takeProperty(window.window(), "SORVANE_TEST_SENT"), "");
    EXPECT_FALSE(owner.handedOverToClientOf(window.window()));

    window.forgetEvents(); // the answers to the forger's requests came to the window's client
    EXPECT_EQ(window.convert(*connection, clipboard, "UTF8_STRING").bytes, "口述");
    settle();
    EXPECT_TRUE(owner.handedOverToClientOf(window.window())) << "the window's own paste";

    // A new text starts over: nothing of the last one's requests or chord counts.
    owner.own("次");
    EXPECT_FALSE(owner.handedOverToClientOf(window.window()));
}

// A process holding a pseudo-terminal's master runs a terminal; one that does not, or that cannot
// be read, is taken for an ordinary program.
TEST(PseudoTerminal, AProcessHoldingAMasterRunsATerminal) {
    // Asked before openpty(), to show that the later yes comes from the master and not from
    // something the process already held.
    EXPECT_FALSE(processHoldsPseudoTerminal(static_cast<std::uint32_t>(::getpid())));
    int master = -1;
    int slave = -1;
    // Both ends stay open in this process until after the check, so it is the holder the function
    // has to find.
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    EXPECT_TRUE(processHoldsPseudoTerminal(static_cast<std::uint32_t>(::getpid())));
    ::close(master);
    ::close(slave);
    // 0x7ffffff0 is 2147483632, far above the highest process id Linux gives out (4194304).
    EXPECT_FALSE(processHoldsPseudoTerminal(0x7ffffff0u)) << "no such process";
}

} // namespace
} // namespace sorvane::test
