#pragma once

#include "core/pipeline/VoiceProfile.h"

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace sorvane {

/// Whether the window that got the paste chord took the text from the clipboard.
enum class PasteReceipt {
    taken,    ///< it asked for the text, and got it
    notTaken, ///< it did not ask within the limit
    /// it did not ask for the text, but asked for the clipboard's formats only after the chord:
    /// its paste was not enabled yet when the chord came (GNOME Terminal enables it only once it
    /// knows the formats), so the same chord again will be taken
    readyTooLate,
    /// it asked for the text after the chord but never took the answer: whether it pasted cannot
    /// be told (the request may not have been its own), so neither Return nor another chord
    /// follows
    unconfirmed,
    unknown, ///< the session cannot tell who reads the clipboard
};

class ClipboardClient {
public:
    virtual ~ClipboardClient() = default;
    virtual std::optional<std::string> readString() = 0;
    /// May throw.
    virtual void writeString(const std::string& text) = 0;
    /// Right before each paste chord is sent (after `writeString`): only a read of the text that
    /// comes after this can be the window's answer to the chord. Programs that watch the
    /// clipboard (clipboard managers) read a new text at once, before any chord.
    virtual void beforePasteChord() {}
    /// After the paste chord: waits, at most `limitSeconds` and without stopping the event loop,
    /// until the window the chord went to took what was written.
    virtual PasteReceipt waitUntilTaken(double limitSeconds) {
        (void)limitSeconds;
        return PasteReceipt::unknown;
    }
    /// The same as a continuation: `then` gets the receipt once the window took the text or the
    /// limit passed, and the event loop goes on meanwhile. By default the answer of
    /// `waitUntilTaken`, at once.
    virtual void whenTaken(double limitSeconds, std::function<void(PasteReceipt)> then) {
        then(waitUntilTaken(limitSeconds));
    }
    /// After the whole paste (its chords, the waits for the window and Return, or the decision
    /// to send no Return); not after a write that no chord followed.
    virtual void pasteEnded() {}
};

class KeyboardClient {
public:
    virtual ~KeyboardClient() = default;
    /// May throw.
    virtual void sendPaste() = 0;
    /// May throw.
    virtual void sendEnter() = 0;
    /// After a paste chord the window did not take: switches to another chord for one more try;
    /// false when there is none.
    virtual bool switchToNextPasteChord() { return false; }
    /// Whether any key pastes into the window that has the focus; when none does, nothing is
    /// sent and the text stays on the clipboard.
    virtual bool canPaste() { return true; }
    /// Whether the window that has the focus is a terminal (by its class or because its process
    /// runs one), where a line break runs the line before it as a command; nullopt when nothing
    /// tells what the window is (it may be one).
    virtual std::optional<bool> targetIsTerminal() { return false; }
};

class PasteTimingClient {
public:
    virtual ~PasteTimingClient() = default;
    virtual void waitBeforeEnter(std::int64_t characterCount) = 0;
    /// The same as a continuation: `then` runs once the delay has passed. By default after
    /// `waitBeforeEnter`, at once.
    virtual void afterEnterDelay(std::int64_t characterCount, std::function<void()> then) {
        waitBeforeEnter(characterCount);
        then();
    }
};

enum class KeyboardEvent { paste, enter };

struct AdaptivePasteEnterDelay {
    double baseDelaySeconds;
    std::int64_t longTextThreshold;
    double additionalDelayPerCharacter;
    double maximumDelaySeconds;

    /// The delay the application uses: 0.18 s up to 300 characters, +0.5 ms a character, at most 0.65 s.
    static AdaptivePasteEnterDelay standard() { return {0.18, 300, 0.0005, 0.65}; }

    double delaySeconds(std::int64_t characterCount) const;
    friend bool operator==(const AdaptivePasteEnterDelay&, const AdaptivePasteEnterDelay&) = default;
};

/// Blocks the calling thread for the adaptive delay.
class DefaultPasteTimingClient final : public PasteTimingClient {
public:
    explicit DefaultPasteTimingClient(AdaptivePasteEnterDelay enterDelay) : delay(enterDelay) {}
    void waitBeforeEnter(std::int64_t characterCount) override;
    const AdaptivePasteEnterDelay delay;
};

class PasteControllerError : public std::runtime_error {
public:
    enum class Kind { emptyText };
    explicit PasteControllerError(Kind kind);
    Kind kind() const { return kind_; }

private:
    Kind kind_;
};

/// Clipboard, then the paste shortcut, then (pasteThenEnter) Return after the adaptive delay.
/// Where the session tells, Return waits until the window took the text; a chord it did not take
/// is tried once more with the keyboard's next chord, and without a taker no Return is sent.
class PasteController {
public:
    enum class Result {
        /// Everything the mode asks for was sent.
        sent,
        /// The text was pasted, but Return was not sent: `mayPressEnter` said no after the wait.
        enterWithheld,
        /// No chord made the window take the text (or it was not seen to take it); no Return was
        /// sent.
        notTaken,
        /// No key pastes into the window: the text was put on the clipboard, no key was sent.
        noPasteKey,
    };

    /// The longest wait for the window to take the text after a chord.
    static constexpr double takeLimitSeconds = 1.5;

    PasteController(std::unique_ptr<ClipboardClient> clipboard, std::unique_ptr<KeyboardClient> keyboard,
                    std::unique_ptr<PasteTimingClient> timing);

    /// Throws PasteControllerError(emptyText) for blank text, or what a client threw.
    /// `mayPressEnter`, when given, is asked right before Return (after the wait): false keeps
    /// Return back (the keyboard focus moved to another window meanwhile). Only for clients whose
    /// waits end before they return (the default `whenTaken` and `afterEnterDelay`).
    Result paste(const std::string& text, PasteMode mode, const std::function<bool()>& mayPressEnter = {});

    /// What an asynchronous paste came to: its result, or what threw.
    struct Outcome {
        Result result = Result::sent;
        std::exception_ptr error;
    };
    using Completion = std::function<void(const Outcome&)>;
    /// The same sequence with the waits as continuations (`whenTaken`, `afterEnterDelay`): the
    /// event loop runs on while the window takes the text and before Return. `done` is called
    /// once, with the result or the error (an empty text included); the clients stay alive until
    /// then, whatever becomes of this controller.
    void paste(const std::string& text, PasteMode mode, std::function<bool()> mayPressEnter, Completion done);

private:
    struct Clients {
        std::unique_ptr<ClipboardClient> clipboard;
        std::unique_ptr<KeyboardClient> keyboard;
        std::unique_ptr<PasteTimingClient> timing;
    };
    struct Sequence;

    std::shared_ptr<Clients> clients_;
};

} // namespace sorvane
