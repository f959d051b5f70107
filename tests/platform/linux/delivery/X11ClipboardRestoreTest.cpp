// The clipboard given back after a paste, on the test display: what another program owned is
// saved whole (large answers through INCR included), offered again byte for byte under the same
// names, and never over a copy made meanwhile.

#include "platform/linux/delivery/X11ClipboardRestore.h"

#include "platform/linux/x11/X11ClipboardSnapshot.h"
#include "platform/linux/x11/X11Connection.h"
#include "platform/linux/x11/X11SelectionOwner.h"
#include "support/ChildProcess.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace sorvane::test {
namespace {

using namespace std::chrono_literals;
using sorvane::testing::runProcess;

/// `xclip ARGS` for the CLIPBOARD run in a thread of its own while `owner` answers.
sorvane::testing::ProcessResult xclipWhileServing(X11Connection& owner, std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), {"/usr/bin/xclip", "-selection", "clipboard"});
    std::atomic<bool> done{false};
    sorvane::testing::ProcessResult result;
    std::thread reader([&] {
        result = runProcess(arguments);
        done = true;
    });
    while (!done) {
        owner.dispatchPending();
        std::this_thread::sleep_for(2ms);
    }
    reader.join();
    return result;
}

std::vector<std::string> lines(const std::string& text) {
    return sorvane::testing::splitLines(text);
}

std::string randomBytes(std::size_t size) {
    std::mt19937 generator(7);
    std::string bytes(size, '\0');
    for (char& byte : bytes) {
        byte = static_cast<char>(generator() & 0xff);
    }
    return bytes;
}

/// A window of another client that asks for the CLIPBOARD as a pasting program does.
class Requestor {
public:
    Requestor() : connection_(xcb_connect(nullptr, nullptr)) {
        const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
        window_ = xcb_generate_id(connection_);
        xcb_create_window(connection_, XCB_COPY_FROM_PARENT, window_, screen->root, 0, 0, 1, 1, 0,
                          XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
        xcb_flush(connection_);
    }
    ~Requestor() { xcb_disconnect(connection_); }
    xcb_window_t window() const { return window_; }

    /// Takes the CLIPBOARD, as a copy in this program would.
    void take(X11Connection& other) {
        xcb_set_selection_owner(connection_, window_, other.atom("CLIPBOARD"), XCB_CURRENT_TIME);
        xcb_flush(connection_);
        xcb_discard_reply(connection_, xcb_get_input_focus(connection_).sequence);
        std::this_thread::sleep_for(50ms);
        other.dispatchPending();
    }

private:
    xcb_connection_t* connection_;
    xcb_window_t window_ = XCB_WINDOW_NONE;
};

xcb_window_t clipboardOwner(X11Connection& connection) {
    auto* reply = xcb_get_selection_owner_reply(
        connection.get(), xcb_get_selection_owner(connection.get(), connection.atom("CLIPBOARD")), nullptr);
    const xcb_window_t owner = reply != nullptr ? reply->owner : xcb_window_t{XCB_WINDOW_NONE};
    std::free(reply);
    return owner;
}

/// Another program's copy that lists `targets` (the same name may be listed again), served on a
/// thread and a connection of its own: each listed target is answered with its own name's bytes,
/// and every request for one is counted.
class ListingOwner {
public:
    explicit ListingOwner(const std::vector<std::string>& targets)
        : connection_(xcb_connect(nullptr, nullptr)) {
        const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
        window_ = xcb_generate_id(connection_);
        xcb_create_window(connection_, XCB_COPY_FROM_PARENT, window_, screen->root, 0, 0, 1, 1, 0,
                          XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
        targetsAtom_ = intern({"TARGETS"}).front();
        listed_ = intern(targets);
        xcb_set_selection_owner(connection_, window_, intern({"CLIPBOARD"}).front(), XCB_CURRENT_TIME);
        xcb_discard_reply(connection_, xcb_get_input_focus(connection_).sequence);
        xcb_flush(connection_);
        thread_ = std::thread([this] { serve(); });
    }
    ~ListingOwner() {
        stop_ = true;
        thread_.join();
        xcb_disconnect(connection_);
    }
    xcb_window_t window() const { return window_; }
    /// How many requests for a listed target (not for the list) it answered.
    std::size_t contentRequests() const { return contentRequests_; }

private:
    std::vector<xcb_atom_t> intern(const std::vector<std::string>& names) {
        std::vector<xcb_intern_atom_cookie_t> cookies;
        cookies.reserve(names.size());
        for (const std::string& name : names) {
            cookies.push_back(
                xcb_intern_atom(connection_, 0, static_cast<std::uint16_t>(name.size()), name.data()));
        }
        std::vector<xcb_atom_t> atoms;
        atoms.reserve(names.size());
        for (const xcb_intern_atom_cookie_t cookie : cookies) {
            auto* reply = xcb_intern_atom_reply(connection_, cookie, nullptr);
            atoms.push_back(reply != nullptr ? reply->atom : xcb_atom_t{XCB_ATOM_NONE});
            std::free(reply);
        }
        return atoms;
    }

    std::string nameOf(xcb_atom_t atom) {
        auto* reply = xcb_get_atom_name_reply(connection_, xcb_get_atom_name(connection_, atom), nullptr);
        std::string name = reply != nullptr ? std::string(xcb_get_atom_name_name(reply),
                                                          xcb_get_atom_name_name_length(reply))
                                            : std::string();
        std::free(reply);
        return name;
    }

    void serve() {
        while (!stop_) {
            pollfd descriptor{xcb_get_file_descriptor(connection_), POLLIN, 0};
            ::poll(&descriptor, 1, 10);
            while (xcb_generic_event_t* event = xcb_poll_for_event(connection_)) {
                if ((event->response_type & 0x7f) == XCB_SELECTION_REQUEST) {
                    answer(*reinterpret_cast<xcb_selection_request_event_t*>(event));
                }
                std::free(event);
            }
        }
    }

    void answer(const xcb_selection_request_event_t& request) {
        bool answered = true;
        if (request.target == targetsAtom_) {
            xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, request.requestor, request.property,
                                XCB_ATOM_ATOM, 32, static_cast<std::uint32_t>(listed_.size()),
                                listed_.data());
        } else if (std::find(listed_.begin(), listed_.end(), request.target) != listed_.end()) {
            ++contentRequests_;
            const std::string bytes = nameOf(request.target);
            xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, request.requestor, request.property,
                                request.target, 8, static_cast<std::uint32_t>(bytes.size()), bytes.data());
        } else {
            answered = false;
        }
        xcb_selection_notify_event_t notify{};
        notify.response_type = XCB_SELECTION_NOTIFY;
        notify.time = request.time;
        notify.requestor = request.requestor;
        notify.selection = request.selection;
        notify.target = request.target;
        notify.property = answered ? request.property : xcb_atom_t{XCB_ATOM_NONE};
        xcb_send_event(connection_, 0, request.requestor, XCB_EVENT_MASK_NO_EVENT,
                       reinterpret_cast<const char*>(&notify));
        xcb_flush(connection_);
    }

    xcb_connection_t* connection_;
    xcb_window_t window_ = XCB_WINDOW_NONE;
    xcb_atom_t targetsAtom_ = XCB_ATOM_NONE;
    std::vector<xcb_atom_t> listed_;
    std::atomic<std::size_t> contentRequests_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

class X11ClipboardRestoreTest : public ::testing::Test {
protected:
    /// Another program's copy: xclip holding `bytes` as `target` (it serves in the background
    /// until another program takes the clipboard). Returns once it owns the clipboard.
    void copyElsewhere(const std::string& target, const std::string& bytes) {
        const std::filesystem::path file = folder.path() / "copied";
        sorvane::testing::writeFile(file, bytes);
        const xcb_window_t before = clipboardOwner(*connection);
        const auto result = runProcess({"/bin/sh", "-c",
                                        "exec xclip -selection clipboard -t '" + target + "' -i '" +
                                            file.string() + "' >/dev/null 2>&1"});
        ASSERT_EQ(result.exitCode, 0) << result.err;
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (clipboardOwner(*connection) == before || clipboardOwner(*connection) == XCB_WINDOW_NONE) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "xclip did not take the clipboard";
            connection->dispatchPending();
            std::this_thread::sleep_for(5ms);
        }
    }

    /// The paste: the text written over the saved clipboard, and the window reading it.
    void paste(const std::string& text) {
        restore.save();
        owner->own(text, true);
        EXPECT_EQ(xclipWhileServing(*connection, {"-o", "-t", "UTF8_STRING"}).out, text);
    }

    sorvane::testing::TemporaryFolder folder;
    std::shared_ptr<X11Connection> connection = std::make_shared<X11Connection>();
    std::shared_ptr<X11SelectionOwner> owner = std::make_shared<X11SelectionOwner>(connection);
    X11ClipboardRestore restore{connection, owner};
};

TEST_F(X11ClipboardRestoreTest, WhatAnotherProgramOfferedComesBackByteExact) {
    struct Case {
        const char* name;
        const char* target;
        std::string bytes;
    };
    const std::vector<Case> cases = {
        {"text", "UTF8_STRING", "前のクリップボード\ncafé\n"},
        {"a small image", "image/png", randomBytes(4096)},
        {"an image larger than one transfer (INCR)", "image/png", randomBytes(3u << 20)},
        {"a file list", "text/uri-list", "file:///tmp/a%20b.txt\r\nfile:///tmp/c.png\r\n"},
        {"a GNOME file copy", "x-special/gnome-copied-files", "copy\nfile:///tmp/a%20b.txt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        copyElsewhere(c.target, c.bytes);
        paste("口述したテキスト");
        ASSERT_TRUE(restore.restore(true, std::chrono::steady_clock::now()));
        EXPECT_EQ(clipboardOwner(*connection), owner->window());
        EXPECT_EQ(owner->text(), std::nullopt) << "the text is no longer offered";
        EXPECT_THAT(lines(xclipWhileServing(*connection, {"-o", "-t", "TARGETS"}).out),
                    ::testing::Contains(c.target));
        const auto back = xclipWhileServing(*connection, {"-o", "-t", c.target});
        EXPECT_EQ(back.out.size(), c.bytes.size());
        EXPECT_TRUE(back.out == c.bytes) << "the bytes differ";
    }
}

// Sorvane's own clipboard (the text of an earlier paste left there) is saved from what it offers.
TEST_F(X11ClipboardRestoreTest, ItsOwnEarlierTextComesBack) {
    owner->own("前の口述");
    paste("新しい口述");
    ASSERT_TRUE(restore.restore(true, std::chrono::steady_clock::now()));
    EXPECT_EQ(xclipWhileServing(*connection, {"-o", "-t", "UTF8_STRING"}).out, "前の口述");
    EXPECT_EQ(xclipWhileServing(*connection, {"-o", "-t", "STRING"}).out, "????");
}

TEST_F(X11ClipboardRestoreTest, NothingIsGivenBackOverACopyMadeMeanwhileOrAfterAnUnconfirmedPaste) {
    copyElsewhere("UTF8_STRING", "前");
    paste("口述");
    Requestor user;
    user.take(*connection);
    EXPECT_FALSE(restore.restore(true, std::chrono::steady_clock::now()));
    EXPECT_EQ(clipboardOwner(*connection), user.window()) << "the user's copy stays";

    copyElsewhere("UTF8_STRING", "前");
    restore.save();
    owner->own("届かなかった口述", true);
    EXPECT_FALSE(restore.restore(false, std::chrono::steady_clock::now()));
    EXPECT_EQ(owner->text(), "届かなかった口述") << "the text stays for a paste by hand";
}

// A clipboard that was empty is empty again once the window has the text.
TEST_F(X11ClipboardRestoreTest, AnEmptyClipboardIsEmptyAgain) {
    {
        Requestor gone;
        gone.take(*connection);
    } // its window went with its connection: nobody owns the clipboard
    std::this_thread::sleep_for(50ms);
    ASSERT_EQ(clipboardOwner(*connection), xcb_window_t{XCB_WINDOW_NONE});
    paste("口述");
    EXPECT_TRUE(restore.restore(true, std::chrono::steady_clock::now()));
    EXPECT_EQ(clipboardOwner(*connection), xcb_window_t{XCB_WINDOW_NONE});
}

// Past a bound nothing is saved, so nothing partial is ever given back.
TEST_F(X11ClipboardRestoreTest, AClipboardLargerThanTheBoundIsNotSavedAtAll) {
    const std::string large = randomBytes(2u << 20);
    copyElsewhere("image/png", large);
    clipboard_snapshot::Limits limits;
    limits.formatBytes = 1u << 20;
    const X11ClipboardReader::Result result = X11ClipboardReader::read(connection->displayName(), limits);
    EXPECT_EQ(result.outcome, X11ClipboardReader::Outcome::failed);
    EXPECT_TRUE(result.snapshot.formats.empty());
    EXPECT_THAT(result.reason, ::testing::HasSubstr("bound"));
    // Within the bounds the same clipboard is read whole (copied again: xclip gives up on a
    // transfer nobody finished only when it loses the clipboard).
    copyElsewhere("image/png", large);
    const X11ClipboardReader::Result whole =
        X11ClipboardReader::read(connection->displayName(), clipboard_snapshot::Limits{});
    ASSERT_EQ(whole.outcome, X11ClipboardReader::Outcome::saved) << whole.reason;
    ASSERT_EQ(whole.snapshot.formats.size(), 1u);
    EXPECT_TRUE(whole.snapshot.formats[0].bytes == large);
}

// The transient text's mark is offered only when asked for: otherwise the list of formats is the
// one it always was.
TEST_F(X11ClipboardRestoreTest, TheTransientMarkIsOfferedOnlyForATextThatWillBeGivenBack) {
    const std::vector<std::string> plain = {"TARGETS", "TIMESTAMP", "UTF8_STRING", "text/plain;charset=utf-8",
                                            "TEXT",    "STRING",    "text/plain"};
    owner->own("口述");
    EXPECT_EQ(lines(xclipWhileServing(*connection, {"-o", "-t", "TARGETS"}).out), plain);
    EXPECT_NE(xclipWhileServing(*connection, {"-o", "-t", "x-kde-passwordManagerHint"}).exitCode, 0);

    owner->own("口述", true);
    std::vector<std::string> marked = plain;
    marked.push_back("x-kde-passwordManagerHint");
    EXPECT_EQ(lines(xclipWhileServing(*connection, {"-o", "-t", "TARGETS"}).out), marked);
    EXPECT_EQ(xclipWhileServing(*connection, {"-o", "-t", "x-kde-passwordManagerHint"}).out, "secret");
    EXPECT_EQ(xclipWhileServing(*connection, {"-o", "-t", "UTF8_STRING"}).out, "口述");
}

// An owner that lists an absurd number of targets (a hostile program's 150,000) is not saved, and
// none of its formats is asked for: the save stays within its bound and the paste goes on with
// the text, which then stays. A list within the bound, names repeated, is saved once per name.
TEST_F(X11ClipboardRestoreTest, AnOwnerListingTooManyTargetsIsNotSavedAndThePasteGoesOn) {
    std::vector<std::string> many;
    many.reserve(150000);
    for (int i = 0; i < 150000; ++i) {
        many.push_back("application/x-sorvane-test-" + std::to_string(i));
    }
    {
        const ListingOwner hostile(many);
        const X11ClipboardReader::Result result =
            X11ClipboardReader::read(connection->displayName(), clipboard_snapshot::Limits{});
        EXPECT_EQ(result.outcome, X11ClipboardReader::Outcome::failed);
        EXPECT_THAT(result.reason, ::testing::HasSubstr("lists 150000 formats, more than the bound"));
        EXPECT_TRUE(result.snapshot.formats.empty());
        EXPECT_EQ(hostile.contentRequests(), 0u) << "no format of the list was asked for";

        // The paste: nothing was saved, so nothing is given back; the text stays.
        restore.save();
        owner->own("口述", true);
        EXPECT_EQ(xclipWhileServing(*connection, {"-o", "-t", "UTF8_STRING"}).out, "口述");
        EXPECT_FALSE(restore.restore(true, std::chrono::steady_clock::now()));
        EXPECT_EQ(owner->text(), "口述");
        EXPECT_EQ(hostile.contentRequests(), 0u);
    }
    {
        std::vector<std::string> repeated;
        for (int i = 0; i < 100; ++i) {
            repeated.insert(repeated.end(), {"TARGETS", "text/x-first", "image/x-second", "text/x-third"});
        }
        const ListingOwner lister(repeated);
        const X11ClipboardReader::Result result =
            X11ClipboardReader::read(connection->displayName(), clipboard_snapshot::Limits{});
        ASSERT_EQ(result.outcome, X11ClipboardReader::Outcome::saved) << result.reason;
        std::vector<std::string> saved;
        for (const ClipboardFormat& format : result.snapshot.formats) {
            saved.push_back(format.target + "=" + format.bytes);
        }
        EXPECT_EQ(saved,
                  (std::vector<std::string>{"text/x-first=text/x-first", "image/x-second=image/x-second",
                                            "text/x-third=text/x-third"}));
        EXPECT_EQ(lister.contentRequests(), 3u);
    }
}

} // namespace
} // namespace sorvane::test
