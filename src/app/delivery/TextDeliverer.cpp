#include "app/delivery/TextDeliverer.h"

#include "app/DebugLog.h"
#include "core/delivery/PasteController.h"
#include "core/rules/ReturnRules.h"
#include "core/text/DeliverableText.h"
#include "core/util/Text.h"

#include <stdexcept>
#include <utility>

namespace sorvane {

using text::concat;

std::string_view DeliveryOutcome::describe(Reason reason) {
    switch (reason) {
    case Reason::none:
        return "";
    case Reason::inputNotTrusted:
        return "Accessibility is not trusted";
    case Reason::startedInOwnWindow:
        return "the recording started in a Sorvane window";
    case Reason::noWindowAtStart:
        return "no window was active when the recording started";
    case Reason::windowGone:
        return "the recording's window is gone";
    case Reason::windowNotActivated:
        return "the recording's window could not be made active";
    case Reason::noPasteKey:
        return "no key pastes into the window";
    case Reason::notConfirmed:
        return "paste not confirmed";
    }
    return "";
}

/// One text on its way, from the request to the outcome.
struct TextDeliverer::Delivery {
    Request request;
    Completion done;
    bool showPopup = false;

    void finish(DeliveryOutcome outcome) {
        if (done) {
            std::exchange(done, nullptr)(outcome);
        }
    }
};

std::shared_ptr<TextDeliverer> TextDeliverer::create(std::shared_ptr<MainLoop> mainLoop,
                                                     std::shared_ptr<ApplicationFocus> focus,
                                                     std::shared_ptr<TextDelivery> delivery,
                                                     std::shared_ptr<Settings> settings) {
    return std::shared_ptr<TextDeliverer>(
        new TextDeliverer(std::move(mainLoop), std::move(focus), std::move(delivery), std::move(settings)));
}

TextDeliverer::TextDeliverer(std::shared_ptr<MainLoop> mainLoop, std::shared_ptr<ApplicationFocus> focus,
                             std::shared_ptr<TextDelivery> delivery, std::shared_ptr<Settings> settings)
    : mainLoop_(std::move(mainLoop)), focus_(std::move(focus)), delivery_(std::move(delivery)),
      settings_(std::move(settings)) {
    if (!mainLoop_ || !focus_ || !delivery_ || !settings_) {
        throw std::invalid_argument(
            "TextDeliverer needs a main loop, the focus, the delivery and the settings");
    }
}

void TextDeliverer::deliver(Request request, bool inputTrusted, Completion done) {
    auto delivery = std::make_shared<Delivery>();
    delivery->request = std::move(request);
    delivery->showPopup = delivery->request.focusMovedDuringRecording;
    // The delivery's end lets the next one start, whatever became of it.
    delivery->done = [weak = weak_from_this(), done = std::move(done)](const DeliveryOutcome& outcome) {
        if (done) {
            done(outcome);
        }
        if (auto self = weak.lock()) {
            self->ended();
        }
    };
    if (delivering_) {
        waiting_.push_back([weak = weak_from_this(), delivery, inputTrusted] {
            if (auto self = weak.lock()) {
                self->start(delivery, inputTrusted);
            }
        });
        return;
    }
    start(delivery, inputTrusted);
}

void TextDeliverer::ended() {
    delivering_ = false;
    if (!waiting_.empty()) {
        std::function<void()> next = std::move(waiting_.front());
        waiting_.pop_front();
        next();
    }
}

void TextDeliverer::start(const std::shared_ptr<Delivery>& delivery, bool inputTrusted) {
    delivering_ = true;
    DebugLog::write(concat(
        {"paste begin finalChars=", std::to_string(text::graphemeCount(delivery->request.text)), " mode=",
         rawValue(delivery->request.mode), " accessibilityTrusted=", text::boolText(inputTrusted)}));
    if (!inputTrusted) {
        // No synthetic keys can be delivered: the text is left on the clipboard to paste by hand.
        keepOnClipboard(delivery, DeliveryOutcome::Reason::inputNotTrusted);
        return;
    }
    chooseWindow(delivery);
}

void TextDeliverer::chooseWindow(const std::shared_ptr<Delivery>& delivery) {
    const DeliveryTarget& target = delivery->request.target;
    if (target.isOwnWindow) {
        keepOnClipboard(delivery, DeliveryOutcome::Reason::startedInOwnWindow);
        return;
    }
    const std::optional<RunningApplication> current = focus_->frontmostApplication();
    if (!target.application) {
        // No window was in front at the start. Where the desktop reports no windows at all, the
        // keys go where the keyboard focus is; a window that came to the front since is not the
        // one the text was dictated for.
        if (current) {
            keepOnClipboard(delivery, DeliveryOutcome::Reason::noWindowAtStart);
            return;
        }
        paste(delivery);
        return;
    }
    if (target.isWindow(current) && !delivery->showPopup) {
        paste(delivery);
        return;
    }
    if (!target.isWindow(current) && !delivery->showPopup && !delivery->request.focusTakenByKeyLookup) {
        // The user moved on after the stop, while the recording was processed: the text goes back
        // to its window, and the popup shows it, as for a focus lost during the recording.
        delivery->showPopup = true;
        DebugLog::write(concat({"paste focusLost=true savedApp=", target.name(),
                                " currentApp=", DeliveryTarget::nameOf(current)}));
    }
    restoreFocus(delivery);
}

void TextDeliverer::restoreFocus(const std::shared_ptr<Delivery>& delivery) {
    const RunningApplication application = *delivery->request.target.application;
    const std::optional<FocusedElement> element =
        std::exchange(delivery->request.target.element, std::nullopt);
    const std::string name = application.localizedName ? *application.localizedName : "?";
    if (!focus_->activate(application)) {
        DebugLog::write(concat({"restoreFocus app=", name, " failed reason=window-gone"}));
        keepOnClipboard(delivery, DeliveryOutcome::Reason::windowGone);
        return;
    }
    mainLoop_->postDelayed(focusRestorePauseSeconds, [weak = weak_from_this(), delivery, element, name] {
        auto self = weak.lock();
        if (!self) {
            return;
        }
        if (element) {
            self->focus_->focus(*element); // a failure is ignored
        }
        DebugLog::write(concat({"restoreFocus app=", name, " element=", element ? "ok" : "nil"}));
        self->confirmFocusRestored(delivery, focusRestorePauseSeconds);
    });
}

void TextDeliverer::confirmFocusRestored(const std::shared_ptr<Delivery>& delivery, double waited) {
    // The check and the keys follow each other without a turn of the event loop between them.
    if (targetIsFrontmost(delivery->request.target)) {
        paste(delivery);
        return;
    }
    if (waited + 1e-9 >= focusRestoreLimitSeconds) {
        DebugLog::write(concat({"restoreFocus failed reason=not-activated currentApp=",
                                DeliveryTarget::nameOf(focus_->frontmostApplication())}));
        keepOnClipboard(delivery, DeliveryOutcome::Reason::windowNotActivated);
        return;
    }
    // A window manager may take a moment longer to hand the focus over.
    mainLoop_->postDelayed(focusRestoreCheckSeconds, [weak = weak_from_this(), delivery, waited] {
        if (auto self = weak.lock()) {
            self->confirmFocusRestored(delivery, waited + focusRestoreCheckSeconds);
        }
    });
}

PasteMode TextDeliverer::returnRule(PasteMode mode, const std::optional<bool>& terminal,
                                    const std::optional<std::string>& windowClass) const {
    if (mode != PasteMode::pasteThenEnter) {
        return mode;
    }
    // A window the user listed (a chat where Return sends) gets the text without Return.
    const std::optional<std::string> listed = settings_->stringValue(ReturnRules::settingKey);
    if (listed && ReturnRules::withholdsReturn(windowClass, ReturnRules::parse(*listed))) {
        DebugLog::write("paste enter skipped for a listed window class=" + *windowClass);
        return PasteMode::pasteOnly;
    }
    if (!terminal) {
        DebugLog::write("paste enter skipped because nothing tells the window; it may be a terminal");
        return PasteMode::pasteOnly;
    }
    if (*terminal &&
        ReturnRules::withholdsReturnInTerminal(settings_->boolValue(ReturnRules::returnInTerminalsKey))) {
        // A dictated sentence followed by Return in a shell runs as a command.
        DebugLog::write("paste enter skipped for a terminal class=" + windowClass.value_or("nil"));
        return PasteMode::pasteOnly;
    }
    return mode;
}

void TextDeliverer::paste(const std::shared_ptr<Delivery>& delivery) {
    const Request& request = delivery->request;
    // The clients are made now, for the window that receives the keys (the paste shortcut
    // depends on it), not before its focus was restored.
    TextDelivery::PasteClients clients = delivery_->makePasteClients(AdaptivePasteEnterDelay::standard());
    // A window nothing tells anything of may be a terminal: it is given what a terminal is.
    const std::optional<bool> terminalOrUnknown = clients.keyboard->targetIsTerminal();
    const bool terminal = terminalOrUnknown.value_or(true);
    std::optional<RunningApplication> window = focus_->frontmostApplication();
    if (!window) {
        window = request.target.application;
    }
    const PasteMode mode =
        returnRule(request.mode, terminalOrUnknown, window ? window->bundleIdentifier : std::nullopt);
    // A line break in a terminal runs the line before it, whatever follows.
    const std::string text = terminal ? DeliverableText::forTerminal(request.text) : request.text;
    if (terminal && text != request.text) {
        DebugLog::write(terminalOrUnknown ? "paste line breaks joined for a terminal"
                                          : "paste line breaks joined for a window nothing tells");
    }
    PasteController controller(std::move(clients.clipboard), std::move(clients.keyboard),
                               std::move(clients.timing));
    // The waits for the window and before Return are continuations: the event loop runs on.
    controller.paste(
        text, mode,
        // Return only while the keyboard still belongs to the window the text went into.
        [weak = weak_from_this(), delivery] {
            auto self = weak.lock();
            return self && self->targetIsFrontmost(delivery->request.target);
        },
        [weak = weak_from_this(), delivery](const PasteController::Outcome& outcome) {
            if (auto self = weak.lock()) {
                self->pasted(delivery, outcome);
            }
        });
}

void TextDeliverer::pasted(const std::shared_ptr<Delivery>& delivery,
                           const PasteController::Outcome& pasted) {
    if (pasted.error) {
        DeliveryOutcome outcome;
        outcome.result = DeliveryOutcome::Result::failed;
        outcome.error = pasted.error;
        delivery->finish(outcome);
        return;
    }
    const PasteController::Result result = pasted.result;
    if (result == PasteController::Result::noPasteKey) {
        keepOnClipboard(delivery, DeliveryOutcome::Reason::noPasteKey);
        return;
    }
    if (result == PasteController::Result::notTaken) {
        // The window never asked for the text: it did not land, whatever the keys did. It stays
        // on the clipboard, the popup shows it, and no Return follows.
        DebugLog::write(concat(
            {"paste not confirmed; currentApp=", DeliveryTarget::nameOf(focus_->frontmostApplication()),
             "; text kept in clipboard"}));
        DeliveryOutcome outcome;
        outcome.result = DeliveryOutcome::Result::leftOnClipboard;
        outcome.reason = DeliveryOutcome::Reason::notConfirmed;
        delivery->finish(outcome);
        return;
    }
    DebugLog::write("paste command sent");
    if (result == PasteController::Result::enterWithheld) {
        DebugLog::write(concat({"paste enter skipped because the focus moved; currentApp=",
                                DeliveryTarget::nameOf(focus_->frontmostApplication())}));
        delivery->showPopup = true;
    }
    DeliveryOutcome outcome;
    outcome.result = DeliveryOutcome::Result::pasted;
    outcome.showPopup = delivery->showPopup;
    delivery->finish(outcome);
}

void TextDeliverer::keepOnClipboard(const std::shared_ptr<Delivery>& delivery,
                                    DeliveryOutcome::Reason reason) {
    // No key is sent: the text waits on the clipboard (the caller shows it in the popup).
    DeliveryOutcome outcome;
    try {
        delivery_->makeClipboardClient()->writeString(delivery->request.text);
    } catch (...) {
        outcome.result = DeliveryOutcome::Result::failed;
        outcome.error = std::current_exception();
        delivery->finish(outcome);
        return;
    }
    DebugLog::write(
        concat({"paste skipped because ", DeliveryOutcome::describe(reason), "; text kept in clipboard"}));
    outcome.result = DeliveryOutcome::Result::leftOnClipboard;
    outcome.reason = reason;
    delivery->finish(outcome);
}

} // namespace sorvane
