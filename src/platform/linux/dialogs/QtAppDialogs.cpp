/*
 * Runs the Groq key onboarding, setup and status dialogs and the diagnostics dialog as questions
 * put to a `UserPrompt`, then acts on the index of the button pressed. A method that opens a
 * dialog of its own first claims `dialogOpen_` through `beginDialog` and clears it when its last
 * question is answered. `setupDialog` makes no claim, because onboarding and setup both run it
 * inside theirs. Keys are looked up and saved through `keys_`; the settings hold only the flag
 * that ends the onboarding.
 */
#include "platform/linux/dialogs/QtAppDialogs.h"

#include "app/APIKeyStore.h"
#include "app/DebugLog.h"
#include "app/HotkeySettings.h"
#include "app/Paths.h"
#include "core/keys/GroqAPIKeySetup.h"
#include "core/util/SecureClear.h"
#include "platform/linux/common/SessionType.h"
#include "platform/linux/diagnostics/DiagnosticsProbe.h"

#include <QString>
#include <QUrl>
#include <cstring>
#include <exception>
#include <system_error>

namespace sorvane {

namespace {

const std::string okButton = "OK";

/// Whether a keyboard that reports Fn can be read, so the Fn key works.
bool anyFnKeyboardReadable() {
    // One readable keyboard is enough; with none found the answer is false and the onboarding
    // leaves Fn out.
    for (const FnKeyboard& keyboard : findFnKeyboards()) {
        if (keyboard.readable) {
            return true;
        }
    }
    return false;
}

/// Overwrites the bytes of a string that held a key before it is released.
void wipe(std::string& s) {
    secureClear(s);
}

} // namespace

QtAppDialogs::QtAppDialogs(Services services, const APIKeyStore& keys)
    : services_(std::move(services)), keys_(keys) {}

QtAppDialogs::~QtAppDialogs() {
    // The delayed check captures `this`, so it must not run once the object is gone.
    onboardingTask_.cancel();
}

bool QtAppDialogs::onboardingDue() const {
    // A flag that was never written counts as not dismissed.
    const bool dismissed = services_.settings->boolValue(std::string(onboardingDismissedKey)).value_or(false);
    const bool hasKey = keys_.hasGroqAPIKey();
    return GroqAPIKeySetup::shouldShowOnboarding(hasKey, dismissed);
}

// A modal dialog keeps the event loop running, so a menu action or the delayed onboarding can
// arrive while one is open. A caller that gets true must clear `dialogOpen_` itself; one that gets
// false must leave it alone, since it belongs to the dialog already showing.
bool QtAppDialogs::beginDialog(std::string_view what) {
    if (dialogOpen_) {
        DebugLog::write("dialog not shown while another is open dialog=" + std::string(what));
        return false;
    }
    dialogOpen_ = true;
    return true;
}

PromptAnswer QtAppDialogs::ask(const PromptRequest& request) {
    return services_.prompt->ask(request);
}

void QtAppDialogs::showGroqAPIKeyOnboardingIfNeeded() {
    if (!onboardingDue()) {
        return;
    }
    // A second call within the delay replaces the waiting check, so the onboarding is not offered
    // twice.
    onboardingTask_.cancel();
    onboardingTask_ = services_.mainLoop->postDelayed(onboardingDelay, [this] {
        // A key may have arrived meanwhile (a secrets file written, `sorvane key set`).
        if (onboardingDue()) {
            showGroqAPIKeyOnboardingDialog();
        }
    });
}

void QtAppDialogs::showGroqAPIKeyOnboardingDialog() {
    if (!beginDialog("onboarding")) {
        return;
    }
    // Held across the question and the setup that may follow, so the user's window gets the focus
    // back once, at the end, and not between the dialogs.
    const UserPrompt::Conversation conversation(*services_.prompt);
    const bool fnReadable = fnKeyReadable_ ? fnKeyReadable_() : anyFnKeyboardReadable();
    const PromptAnswer answer = ask({
        "Groq APIキーを設定すると使えます",
        onboardingMessage(HotkeySettings::chord(*services_.settings, HotkeySettings::Action::toggle).text(),
                          fnReadable, isWaylandSession()),
        {"無料キーを取得", "キーを貼り付け", "あとで"},
        std::nullopt,
    });
    switch (answer.button) {
    case 0:
        // The browser opens and the setup shows at once: the user comes back with the key.
        services_.workspace->openURL(std::string(GroqAPIKeySetup::apiKeyURL));
        // Cancelling the setup leaves the onboarding flag unset, so it can be offered again;
        // saving a key sets it.
        setupDialog(true);
        break;
    case 1:
        setupDialog(true);
        break;
    // Closing the window lands here as well as the third button, and both end the onboarding.
    default:
        services_.settings->setBool(std::string(onboardingDismissedKey), true);
        break;
    }
    dialogOpen_ = false;
}

void QtAppDialogs::showGroqAPIKeySetupDialog(bool markDismissedOnSave) {
    if (!beginDialog("setup")) {
        return;
    }
    const UserPrompt::Conversation conversation(*services_.prompt);
    setupDialog(markDismissedOnSave);
    dialogOpen_ = false;
}

std::string QtAppDialogs::onboardingMessage(const std::string& toggleKey, bool fnReadable, bool wayland) {
    std::string message =
        "アカウント作成は不要です。無料のGroq APIキーを取得して貼り付けると、" + toggleKey +
        (fnReadable ? "（またはFnキー）" : "") +
        "を押して話し、もう一度押すと、その言葉が入力されます。APIキーはログインキーリングに保存されます。";
    if (wayland) {
        message += "\nWaylandのウィンドウでは、デスクトップのショートカットに sorvane toggle "
                   "を割り当ててください（端末で sorvane bind を実行すると設定できます）。";
    }
    return message;
}

std::string QtAppDialogs::setupMessage(const std::string& keyPlace, const std::string& refusal) {
    std::string message;
    // The sentence adds its own "。", so `refusal` is passed without one.
    if (!refusal.empty()) {
        message = "保存できませんでした: " + refusal + "。もう一度貼り付けてください。\n\n";
    }
    message +=
        "Groqの無料APIキーを貼り付けてください。APIキーはログインキーリングに保存され、音声認識の要求で"
        "Groqに送られるほかは、どこにも送られません。";
    if (!keyPlace.empty()) {
        message += "\n\nAPIキーは設定済みです（" + keyPlace +
                   "）。ここで保存するAPIキーはログインキーリングに入り、以前のものと置き換わります。";
    }
    return message;
}

// Expects the caller to have claimed the dialog. Only an `APIKeyStoreError` starts another round;
// a success or any other exception leaves the loop, and `failure` tells the two apart afterwards.
void QtAppDialogs::setupDialog(bool markDismissedOnSave) {
    // A text that is no key is refused in the same dialog, which asks again; Cancel ends it.
    std::string refusal;
    std::string failure;
    for (;;) {
        PromptAnswer answer = ask({
            "Groq APIキーを設定",
            setupMessage(keys_.groqAPIKeyPlace(), refusal),
            {"保存", "キャンセル"},
            std::string(keyFieldPlaceholder),
        });
        // The field may hold a typed key even when the user cancels, so it is wiped on this way
        // out too.
        if (answer.button != 0) {
            wipe(answer.fieldText);
            return;
        }
        // `QtUserPrompt` runs the save on a worker thread, joins it and rethrows its exception
        // here. That is why the handlers below see it and why `answer` can be captured by
        // reference.
        try {
            // The keyring may take seconds (a service being started, a prompt): the program goes
            // on meanwhile, and the user sees that it is saving.
            services_.prompt->runWhileShowing("Groq APIキーを保存しています…",
                                              [this, &answer] { keys_.saveGroqAPIKey(answer.fieldText); });
        } catch (const APIKeyStoreError& error) {
            // Empty, or not shaped like a key: nothing reached the keyring.
            wipe(answer.fieldText);
            refusal = error.what();
            DebugLog::write("failed to save Groq API key error=" + refusal);
            continue;
        } catch (const std::exception& error) {
            // KeychainStoreError carries no key.
            failure = error.what();
            // An empty text would be taken for success after the loop, so an exception without a
            // message gets a substitute.
            if (failure.empty()) {
                failure = "不明なエラー";
            }
        }
        // Reached after a success and after a keyring failure; the refusal branch wipes before it
        // continues.
        wipe(answer.fieldText);
        break;
    }

    if (!failure.empty()) {
        DebugLog::write("failed to save Groq API key error=" + failure);
        ask({"Groq APIキーを保存できませんでした", failure, {okButton}, std::nullopt});
        return;
    }
    DebugLog::write("saved Groq API key to Keychain");
    if (markDismissedOnSave) {
        services_.settings->setBool(std::string(onboardingDismissedKey), true);
    }
    ask({"Groq APIキーを保存しました", "次回の音声入力からこのキーを使います。", {okButton}, std::nullopt});
}

void QtAppDialogs::showGroqAPIKeyStatusDialog() {
    if (!beginDialog("status")) {
        return;
    }
    // The place doubles as the test: an empty one means that no key is stored.
    if (const std::string place = keys_.groqAPIKeyPlace(); !place.empty()) {
        ask({"Groq APIキーは設定済みです", place + "。", {okButton}, std::nullopt});
    } else {
        ask({"Groq APIキーは未設定です",
             "メニューの「無料のGroq APIキーを取得」からキーを作成し、「Groq "
             "APIキーを設定…」で貼り付けてください。",
             {okButton},
             std::nullopt});
    }
    dialogOpen_ = false;
}

void QtAppDialogs::showDiagnosticsDialog() {
    if (!beginDialog("diagnostics")) {
        return;
    }
    // Made once, so the log revealed below is the one this report names.
    const DiagnosticsReport report = services_.makeDiagnosticsReport();
    const PromptAnswer answer = ask({
        report.title(),
        report.message(),
        {"ログをファイルマネージャで表示", "セットアップガイドを開く", okButton},
        std::nullopt,
    });
    switch (answer.button) {
    case 0:
        revealDebugLog(report.snapshot.debugLogPath);
        break;
    case 1:
        services_.workspace->openURL(Paths::setupGuideURL());
        break;
    default:
        break;
    }
    dialogOpen_ = false;
}

void QtAppDialogs::revealDebugLog(const std::filesystem::path& debugLogFile) {
    // With an error code the check answers false instead of throwing, so a file that is missing or
    // cannot be examined leads to the folder.
    std::error_code error;
    if (std::filesystem::is_regular_file(debugLogFile, error)) {
        services_.workspace->revealFile(debugLogFile);
        return;
    }
    // Before the first log line: the folder that will hold it, made first (a failure is ignored).
    const std::filesystem::path folder = debugLogFile.parent_path();
    std::filesystem::create_directories(folder, error);
    services_.workspace->openURL(QUrl::fromLocalFile(QString::fromStdString(folder.string()))
                                     .toString(QUrl::FullyEncoded)
                                     .toStdString());
}

} // namespace sorvane
