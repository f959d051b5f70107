// The key and diagnostics dialogs' logic, with a next-answer double in place of the windows: what
// each dialog says, what each answer does to the keyring, the onboarding flag and the desktop,
// and that the key never shows anywhere.

#include "platform/linux/dialogs/QtAppDialogs.h"

#include "NextAnswerPrompt.h"
#include "app/APIKeyStore.h"
#include "app/Paths.h"
#include "app/services/ServicesTestSupport.h"
#include "core/keys/GroqAPIKeySetup.h"
#include "fakes/FakeDesktopServices.h"
#include "fakes/FakeKeychain.h"
#include "fakes/FakeSettings.h"
#include "fakes/LogCapture.h"
#include "fakes/VirtualMainLoop.h"
#include "support/ChildProcess.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <map>
#include <thread>

namespace sorvane {
namespace {

using sorvane::fakes::LogCapture;
using sorvane::testing::FakeKeychain;
using sorvane::testing::NextAnswerPrompt;
using sorvane::testing::TemporaryFolder;
using sorvane::testing::writeFile;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The settings name under which the onboarding's end is remembered. It has to equal the one the
// dialogs use, or the checks of the flag would look at an entry that is never written.
constexpr const char* dismissedKey = "groq-api-key-onboarding-dismissed";

// The parts of a PromptRequest that the user reads, gathered so that a whole dialog can be
// compared in one expectation.
struct Texts {
    std::string message;
    std::string informative;
    std::vector<std::string> buttons;
    std::optional<std::string> placeholder;
};

Texts textsOf(const PromptRequest& request) {
    return {request.messageText, request.informativeText, request.buttons, request.secureFieldPlaceholder};
}

// ElementsAre compares the recorded dialogs with the expected ones through this operator.
bool operator==(const Texts& a, const Texts& b) {
    return a.message == b.message && a.informative == b.informative && a.buttons == b.buttons &&
           a.placeholder == b.placeholder;
}

// GoogleTest finds this operator for its failure messages; without it a mismatch would print as
// raw bytes. A dialog with message A, text B and one button prints as "{A | B | [OK]}".
std::ostream& operator<<(std::ostream& out, const Texts& texts) {
    out << "{" << texts.message << " | " << texts.informative << " |";
    for (const std::string& button : texts.buttons) {
        out << " [" << button << "]";
    }
    return out << (texts.placeholder ? " field " + *texts.placeholder : "") << "}";
}

// The place of a button is its answer: 0 gets a free key, 1 pastes one, 2 is "later". The text
// names Ctrl+Shift+Space, the toggle key when the settings hold none, and no Fn key, because the
// fixture reports none.
const Texts onboardingTexts{"Groq APIキーを設定すると使えます",
                            "アカウント作成は不要です。無料のGroq "
                            "APIキーを取得して貼り付けると、Ctrl+Shift+Spaceを押して話し、もう一度押すと、"
                            "その言葉が入力されます。APIキーはログインキーリングに保存されます。",
                            {"無料キーを取得", "キーを貼り付け", "あとで"},
                            std::nullopt};
constexpr const char* setupExplanation = "Groqの無料APIキーを貼り付けてください。APIキーはログインキーリング"
                                         "に保存され、音声認識の要求でGroqに送られるほかは、"
                                         "どこにも送られません。";
/// The key setup; with a key stored, it says where.
Texts setupTexts(const std::string& storedIn = "", const std::string& refusal = "") {
    // A refusal goes before the explanation and the place of a stored key after it, each set off
    // by a blank line. setupTexts("", "APIキーが空です") thus begins with "保存できませんでした: APIキーが空です。" and
    // says nothing of a stored key.
    std::string informative = refusal.empty()
                                  ? std::string()
                                  : "保存できませんでした: " + refusal + "。もう一度貼り付けてください。\n\n";
    informative += setupExplanation;
    if (!storedIn.empty()) {
        informative += "\n\nAPIキーは設定済みです（" + storedIn +
                       "）。ここで保存するAPIキーはログインキーリングに入り、以前のものと置き換わります。";
    }
    // Answer 0 saves and answer 1 cancels; the placeholder is what marks this dialog as having a
    // secure field.
    return {"Groq APIキーを設定", informative, {"保存", "キャンセル"}, "gsk_..."};
}
// The storage place as the setup dialog quotes it inside its parentheses, without the full stop
// that the status dialog adds.
constexpr const char* inKeyring = "保存先: ログインキーリング";
const Texts savedTexts{
    "Groq APIキーを保存しました", "次回の音声入力からこのキーを使います。", {"OK"}, std::nullopt};
const Texts statusSetTexts{
    "Groq APIキーは設定済みです", "保存先: ログインキーリング。", {"OK"}, std::nullopt};
const Texts statusUnsetTexts{
    "Groq APIキーは未設定です",
    "メニューの「無料のGroq APIキーを取得」からキーを作成し、「Groq APIキーを設定…」で貼り付けてください。",
    {"OK"},
    std::nullopt};

// The closing dialog for a keyring that fails. A text refused as a key does not lead here: it
// brings the setup back with its reason.
Texts failureTexts(const std::string& description) {
    return {"Groq APIキーを保存できませんでした", description, {"OK"}, std::nullopt};
}

// Real QtAppDialogs and APIKeyStore over fake services and a temporary folder. Members are built
// in the order of declaration and destroyed in reverse, so whatever keys and dialogs refer to must
// stay above them.
class QtAppDialogsTest : public ::testing::Test {
public: // the tables' lambdas arrange through the fixture
    TemporaryFolder folder;
    std::filesystem::path secretsFile = folder.path() / "secrets.env";
    // The folders above the log are not made here; a test that needs the log writes it, and
    // another relies on their absence.
    std::filesystem::path logFile = folder.path() / "data" / "Sorvane" / "debug.log";
    FakeKeychain keychain;
    // Holds the secrets file's path and the fake keyring, the two places where a key can be found.
    APIKeyStore keys{secretsFile, keychain};
    std::shared_ptr<fakes::VirtualMainLoop> loop = std::make_shared<fakes::VirtualMainLoop>();
    std::shared_ptr<fakes::FakeSettings> settings = std::make_shared<fakes::FakeSettings>();
    std::shared_ptr<fakes::FakeWorkspace> workspace = std::make_shared<fakes::FakeWorkspace>();
    std::shared_ptr<NextAnswerPrompt> prompt = std::make_shared<NextAnswerPrompt>();
    // Built by a lambda called on the spot, which reads logFile; this member must therefore stay
    // below it.
    DiagnosticsReport report = [this] {
        DiagnosticsReport made;
        made.snapshot.debugLogPath = logFile.string();
        made.facts.sessionType = "X11";
        made.facts.sessionDetail = "DISPLAY=:5";
        return made;
    }();
    int reportsMade = 0;
    LogCapture log;
    // The report callback copies the member at the time of the call, so a test can still change
    // report after the dialogs are built. The counter shows how often a report was requested.
    QtAppDialogs dialogs{{loop, settings, workspace, prompt,
                          [this] {
                              ++reportsMade;
                              return report;
                          }},
                         keys};

    QtAppDialogsTest() {
        // A fixed answer keeps the onboarding text from depending on the keyboards of the machine
        // that runs the tests.
        dialogs.setFnKeyCheck([] { return false; });
    }

    std::vector<Texts> asked() const {
        std::vector<Texts> texts;
        for (const PromptRequest& request : prompt->asked) {
            texts.push_back(textsOf(request));
        }
        return texts;
    }
    // nullopt means the flag was never written, which the tests tell apart from a stored false.
    std::optional<bool> dismissed() const { return settings->boolValue(dismissedKey); }
    // Looks into the fake's map directly, so it works while the keyring is set to fail and leaves
    // the count of loads alone.
    std::optional<std::string> storedKey() const {
        const auto it = keychain.items.find("groq-api-key");
        return it == keychain.items.end() ? std::nullopt : std::optional<std::string>(it->second);
    }
};

// --- The onboarding gate ---

TEST_F(QtAppDialogsTest, OnboardingComesHalfASecondAfterLaunchWhenNoKeyAndNotDismissed) {
    dialogs.showGroqAPIKeyOnboardingIfNeeded();
    EXPECT_THAT(prompt->asked, IsEmpty()) << "it returns at once";
    // The two times close in on the half second: nothing at 0.49, the dialog at 0.5.
    loop.get()->runUntil(0.49);
    EXPECT_THAT(prompt->asked, IsEmpty());
    loop->runUntil(0.5);
    EXPECT_THAT(asked(), ElementsAre(onboardingTexts));
}

TEST_F(QtAppDialogsTest, NoOnboardingWhenAKeyExistsOrTheUserDismissedIt) {
    struct Case {
        const char* name;
        std::function<void(QtAppDialogsTest&)> arrange;
    };
    const std::vector<Case> cases = {
        {"key in secrets.env",
         [](QtAppDialogsTest& t) { writeFile(t.secretsFile, "GROQ_API_KEY = \"gsk_file_1\"\n"); }},
        {"keyring item", [](QtAppDialogsTest& t) { t.keychain.items["groq-api-key"] = "gsk_ring_1"; }},
        {"dismissed", [](QtAppDialogsTest& t) { t.settings->setBool(dismissedKey, true); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one fixture, so file, keyring item and flag are cleared before each is
        // arranged; otherwise an earlier case could be the reason that nothing shows.
        std::filesystem::remove(secretsFile);
        keychain.items.clear();
        settings->remove(dismissedKey);
        c.arrange(*this);
        dialogs.showGroqAPIKeyOnboardingIfNeeded();
        // The first check is made in the call itself, before a task is queued.
        EXPECT_EQ(loop->pendingTaskCount(), 0u) << "nothing is scheduled";
        loop->advanceBy(1.0);
        EXPECT_THAT(prompt->asked, IsEmpty());
        EXPECT_EQ(keychain.loads, 0) << "the presence test never reads the key (no unlock prompt)";
    }
}

TEST_F(QtAppDialogsTest, OnboardingIsCheckedAgainAfterTheWait) {
    struct Case {
        const char* name;
        std::function<void(QtAppDialogsTest&)> during;
    };
    const std::vector<Case> cases = {
        {"a secrets file is written",
         [](QtAppDialogsTest& t) { writeFile(t.secretsFile, "GROQ_API_KEY=gsk_late_2\n"); }},
        {"a key is stored", [](QtAppDialogsTest& t) { t.keychain.items["groq-api-key"] = "gsk_late_3"; }},
        {"it is dismissed", [](QtAppDialogsTest& t) { t.settings->setBool(dismissedKey, true); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(secretsFile);
        keychain.items.clear();
        settings->remove(dismissedKey);
        dialogs.showGroqAPIKeyOnboardingIfNeeded();
        // The change comes at 0.3 of the 0.5 seconds, after the first check has passed and queued
        // the task. The second step brings the total to 0.6, so the task has run and must have
        // checked again.
        loop->advanceBy(0.3);
        c.during(*this);
        loop->advanceBy(0.3);
        EXPECT_THAT(prompt->asked, IsEmpty());
    }
}

TEST_F(QtAppDialogsTest, AFailingKeyringCountsAsNoKeySoTheOnboardingIsOffered) {
    // The failure stays set for the whole test, so the check before the wait and the one after it
    // both meet it.
    keychain.failure = KeychainStoreError::unexpectedStatus(24, "Timeout was reached");
    dialogs.showGroqAPIKeyOnboardingIfNeeded();
    loop->advanceBy(0.5);
    EXPECT_THAT(asked(), ElementsAre(onboardingTexts));
    EXPECT_THAT(log.lines(), IsEmpty()) << "a failing presence test is never reported";
}

TEST_F(QtAppDialogsTest, DestroyedDialogsShowNothingLater) {
    {
        // Its own instance, on the shared loop and prompt, so that it can be destroyed while its
        // task is still queued.
        QtAppDialogs shortLived{{loop, settings, workspace, prompt, [this] { return report; }}, keys};
        shortLived.showGroqAPIKeyOnboardingIfNeeded();
    }
    // The half second passes after the destruction; the queued task must not reach into the object
    // that is gone.
    loop->advanceBy(1.0);
    EXPECT_THAT(prompt->asked, IsEmpty());
}

// The onboarding names the keys that work here: the configured toggle key, Fn only where a
// keyboard reporting it can be read, and on Wayland the desktop's shortcut for `sorvane toggle`.
TEST(QtAppDialogsOnboarding, NamesTheKeysThatWorkOnThisDesktop) {
    const std::string rest =
        "を押して話し、もう一度押すと、その言葉が入力されます。APIキーはログインキーリングに保存されます。";
    const std::string start = "アカウント作成は不要です。無料のGroq APIキーを取得して貼り付けると、";
    const std::string wayland = "\nWaylandのウィンドウでは、デスクトップのショートカットに sorvane toggle "
                                "を割り当ててください（端末で sorvane bind を実行すると設定できます）。";
    struct Case {
        const char* key;
        bool fn;
        bool wayland;
        std::string expected;
    };
    // The rows vary the Fn keyboard, the configured key and the Wayland session one at a time from
    // the first row. Fn adds a bracketed alternative after the key; Wayland adds a paragraph and
    // leaves the key's sentence as it was.
    const Case cases[] = {
        {"Ctrl+Shift+Space", false, false, start + "Ctrl+Shift+Space" + rest},
        {"Ctrl+Shift+Space", true, false, start + "Ctrl+Shift+Space（またはFnキー）" + rest},
        {"Ctrl+Alt+K", false, false, start + "Ctrl+Alt+K" + rest},
        {"Ctrl+Shift+Space", false, true, start + "Ctrl+Shift+Space" + rest + wayland},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(QtAppDialogs::onboardingMessage(c.key, c.fn, c.wayland), c.expected)
            << c.key << c.fn << c.wayland;
    }
}

TEST_F(QtAppDialogsTest, TheOnboardingNamesTheKeyOfTheSettings) {
    // Set after the dialogs were built, so the key must be read when the text is made and not kept
    // from construction.
    settings->setString("key-toggle", "Ctrl+Alt+K");
    prompt->setNextAnswer(2);
    dialogs.showGroqAPIKeyOnboardingDialog();
    // An ASSERT, because the lines below index the first request.
    ASSERT_EQ(prompt->asked.size(), 1u);
    EXPECT_NE(prompt->asked[0].informativeText.find("Ctrl+Alt+Kを押して話し"), std::string::npos)
        << prompt->asked[0].informativeText;
    EXPECT_EQ(prompt->asked[0].informativeText.find("Fn"), std::string::npos);
}

// --- The onboarding's answers ---

TEST_F(QtAppDialogsTest, GetAFreeKeyOpensTheConsoleThenAtOnceTheSetup) {
    std::vector<std::string> openedWhenSetupShowed;
    // onAsk runs before the question is answered, so the copy taken here shows what was already
    // open when the setup appeared. Checking the workspace at the end could not prove that order.
    prompt->onAsk = [&](const PromptRequest& request) {
        if (request.messageText == setupTexts().message) {
            openedWhenSetupShowed = workspace->openedURLs;
        }
    };
    prompt->setNextAnswer(0);
    prompt->setNextAnswer(1); // the setup is cancelled
    dialogs.showGroqAPIKeyOnboardingDialog();
    EXPECT_THAT(asked(), ElementsAre(onboardingTexts, setupTexts()));
    EXPECT_THAT(openedWhenSetupShowed, ElementsAre(std::string(GroqAPIKeySetup::apiKeyURL)));
    EXPECT_EQ(dismissed(), std::nullopt) << "a cancelled setup offers the onboarding again next launch";
    EXPECT_EQ(storedKey(), std::nullopt);
}

TEST_F(QtAppDialogsTest, PasteAKeyFromTheOnboardingStoresItAndEndsTheOnboarding) {
    // The answers are used in the order of the dialogs: paste a key, save the typed text, close
    // the confirmation.
    prompt->setNextAnswer(1);
    prompt->setNextAnswer(0, "gsk_onboarded_7Kq");
    prompt->setNextAnswer(0);
    dialogs.showGroqAPIKeyOnboardingDialog();
    EXPECT_THAT(asked(), ElementsAre(onboardingTexts, setupTexts(), savedTexts));
    EXPECT_EQ(storedKey(), "gsk_onboarded_7Kq");
    EXPECT_EQ(dismissed(), true);
    EXPECT_THAT(workspace->openedURLs, IsEmpty());
    EXPECT_THAT(log.lines(), ElementsAre("saved Groq API key to Keychain"));
    // The prompt counts nested conversations and records the outermost begin and end. Were each
    // dialog a conversation of its own, several pairs would stand here.
    EXPECT_THAT(prompt->events,
                ElementsAre("begin", "ask " + onboardingTexts.message, "ask " + setupTexts().message,
                            "busy Groq APIキーを保存しています…", "ask " + savedTexts.message, "end"))
        << "one conversation: the focus goes back once, after the last dialog";
}

TEST_F(QtAppDialogsTest, LaterOrClosingEndsTheOnboarding) {
    for (const int answer : {2, PromptAnswer::closed}) {
        SCOPED_TRACE(answer);
        // The flag set by the first answer has to go, or the second pass could succeed without the
        // dialog writing anything.
        settings->remove(dismissedKey);
        prompt->asked.clear();
        prompt->setNextAnswer(answer);
        dialogs.showGroqAPIKeyOnboardingDialog();
        EXPECT_THAT(asked(), ElementsAre(onboardingTexts));
        EXPECT_EQ(dismissed(), true);
        EXPECT_EQ(storedKey(), std::nullopt);
        EXPECT_THAT(workspace->openedURLs, IsEmpty());
    }
}

TEST_F(QtAppDialogsTest, AFailedSaveFromTheOnboardingLeavesItDue) {
    prompt->setNextAnswer(1);
    // The spaces and the quotes around nothing are stripped, which leaves an empty key. No third
    // answer is prepared, so the repeated setup is answered as closed.
    prompt->setNextAnswer(0, "  \"\" ");
    dialogs.showGroqAPIKeyOnboardingDialog(); // the setup asks again, and is closed
    EXPECT_THAT(asked(), ElementsAre(onboardingTexts, setupTexts(), setupTexts("", "APIキーが空です")));
    EXPECT_EQ(dismissed(), std::nullopt);
}

// --- The setup ---

TEST_F(QtAppDialogsTest, SetupFromTheMenuSavesTheKeyWithoutEndingTheOnboarding) {
    prompt->setNextAnswer(0, "gsk_menu_55Rt");
    prompt->setNextAnswer(0);
    // The argument says whether a successful save ends the onboarding: with false the flag stays
    // unwritten, while the test of a refused text passes true and finds it set.
    dialogs.showGroqAPIKeySetupDialog(false);
    EXPECT_THAT(asked(), ElementsAre(setupTexts(), savedTexts));
    EXPECT_EQ(storedKey(), "gsk_menu_55Rt");
    EXPECT_EQ(dismissed(), std::nullopt);
    EXPECT_THAT(log.lines(), ElementsAre("saved Groq API key to Keychain"));
    // The keyring is written off the main thread, while a window says so.
    EXPECT_NE(prompt->workThread, std::thread::id());
    // A different thread is not proof enough alone: an id that was never assigned also differs
    // from this one, hence the check before it.
    EXPECT_NE(prompt->workThread, std::this_thread::get_id());
}

TEST_F(QtAppDialogsTest, CancellingTheSetupStoresAndLogsNothing) {
    keychain.items["groq-api-key"] = "gsk_earlier_1";
    for (const int answer : {1, PromptAnswer::closed}) {
        SCOPED_TRACE(answer);
        prompt->asked.clear();
        // The typed text comes back together with the cancelling answer, so the dialog has to look
        // at the button before it uses the field.
        prompt->setNextAnswer(answer, "gsk_typed_but_cancelled");
        dialogs.showGroqAPIKeySetupDialog(true);
        EXPECT_THAT(asked(), ElementsAre(setupTexts(inKeyring)));
        EXPECT_EQ(storedKey(), "gsk_earlier_1");
        EXPECT_EQ(dismissed(), std::nullopt);
        EXPECT_THAT(log.lines(), IsEmpty());
    }
}

TEST_F(QtAppDialogsTest, APastedKeyIsStoredWithoutTheSpacesLineBreaksAndQuotesAroundIt) {
    // Space and quotes are peeled off until neither is left at the ends. In the mixed case the
    // outer line break, tab and ideographic space go first, then both kinds of quote, then the
    // spaces inside them. Quotes within the key stay, as the last case shows.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"  gsk_spaced_1  ", "gsk_spaced_1"},           {"\"gsk_double_2\"", "gsk_double_2"},
        {" 'gsk_single_3'\n", "gsk_single_3"},          {"\r\n\t\"' gsk_mixed_4 '\"\u3000", "gsk_mixed_4"},
        {"gsk_inner\"quote\"5", "gsk_inner\"quote\"5"},
    };
    for (const auto& [pasted, stored] : cases) {
        SCOPED_TRACE(pasted);
        prompt->setNextAnswer(0, pasted);
        prompt->setNextAnswer(0);
        dialogs.showGroqAPIKeySetupDialog(false);
        EXPECT_EQ(storedKey(), stored);
    }
}

TEST_F(QtAppDialogsTest, AnEmptyKeyIsRefusedWithItsReason) {
    keychain.items["groq-api-key"] = "gsk_kept_6";
    // The last text alternates quotes and spaces; nothing is left once they are all peeled off, so
    // it counts as empty like the others.
    for (const char* pasted : {"", "   ", "\n\r\n", "\"\"", "' \" '"}) {
        SCOPED_TRACE(pasted);
        prompt->asked.clear();
        log.clear();
        // One answer for two dialogs: the setup that returns with the reason finds none prepared
        // and is closed, which ends the loop of attempts.
        prompt->setNextAnswer(0, pasted);
        dialogs.showGroqAPIKeySetupDialog(true);
        EXPECT_THAT(asked(), ElementsAre(setupTexts(inKeyring), setupTexts(inKeyring, "APIキーが空です")));
        EXPECT_THAT(log.lines(), ElementsAre("failed to save Groq API key error=APIキーが空です"));
        EXPECT_EQ(storedKey(), "gsk_kept_6");
        EXPECT_EQ(dismissed(), std::nullopt) << "a failed save leaves the onboarding flag alone";
    }
}

// A sentence dictated into the field (or a paragraph pasted there) is not a key: refused, the
// stored key kept.
TEST_F(QtAppDialogsTest, ATextNotShapedLikeAKeyIsRefusedWithItsReason) {
    keychain.items["groq-api-key"] = "gsk_kept_7";
    // Taken from the error itself, so the dialog and the log are held to the store's wording
    // without a copy of it here.
    const std::string reason = APIKeyStoreError::malformedKey().what();
    // Three ways to miss the shape: a sentence without spaces, a space inside and a line break
    // inside. The last two show that the gsk_ prefix is not enough, and that inner white space is
    // refused rather than removed.
    for (const char* pasted : {"今日はいい天気ですね。", "gsk_one two", "gsk_line\nbreak"}) {
        SCOPED_TRACE(pasted);
        prompt->asked.clear();
        log.clear();
        prompt->setNextAnswer(0, pasted);
        dialogs.showGroqAPIKeySetupDialog(true);
        EXPECT_THAT(asked(), ElementsAre(setupTexts(inKeyring), setupTexts(inKeyring, reason)));
        EXPECT_THAT(log.lines(), ElementsAre("failed to save Groq API key error=" + reason));
        EXPECT_EQ(storedKey(), "gsk_kept_7");
    }
}

// The dialog stays for another try: the key pasted next in it is saved.
TEST_F(QtAppDialogsTest, ARefusedTextIsAskedForAgainInTheSameDialog) {
    const std::string reason = APIKeyStoreError::malformedKey().what();
    // The answers cover a refused text, a second try in the returned setup and the closing of the
    // confirmation.
    prompt->setNextAnswer(0, "今日はいい天気ですね。");
    prompt->setNextAnswer(0, "gsk_second_try_4");
    prompt->setNextAnswer(0);
    dialogs.showGroqAPIKeySetupDialog(true);
    EXPECT_THAT(asked(), ElementsAre(setupTexts(), setupTexts("", reason), savedTexts));
    EXPECT_EQ(storedKey(), "gsk_second_try_4");
    // The wish to end the onboarding survives the refused attempt and takes effect with the save
    // that succeeds.
    EXPECT_EQ(dismissed(), true);
    EXPECT_THAT(log.lines(),
                ElementsAre("failed to save Groq API key error=" + reason, "saved Groq API key to Keychain"));
}

TEST_F(QtAppDialogsTest, AFailingKeyringShowsItsFailureAndKeepsTheOldKey) {
    keychain.items["groq-api-key"] = "gsk_previous_8";
    keychain.failure =
        KeychainStoreError::unexpectedStatus(2, "The name org.freedesktop.secrets was not provided");
    // The shown text is built from the error's status and message: status 2 becomes "login keyring
    // error (status 2): " followed by the message.
    const std::string description =
        "login keyring error (status 2): The name org.freedesktop.secrets was not provided";
    // No further answer is needed: unlike a refused text, a keyring failure ends with its own
    // dialog and the setup does not return.
    prompt->setNextAnswer(0, "gsk_new_9");
    dialogs.showGroqAPIKeySetupDialog(true);
    // The failing keyring cannot say that it holds a key.
    EXPECT_THAT(asked(), ElementsAre(setupTexts(), failureTexts(description)));
    EXPECT_THAT(log.lines(), ElementsAre("failed to save Groq API key error=" + description));
    // The fake's map still holds the earlier key, so the failed write neither replaced nor removed
    // it.
    EXPECT_EQ(storedKey(), "gsk_previous_8");
    EXPECT_EQ(dismissed(), std::nullopt);
}

// --- The status ---

TEST_F(QtAppDialogsTest, StatusSaysWhetherAKeyIsSet) {
    struct Case {
        const char* name;
        std::function<void(QtAppDialogsTest&)> arrange;
        Texts expected;
    };
    // Made inside the test because the path belongs to this test's temporary folder.
    const Texts inSecretsFile{"Groq APIキーは設定済みです",
                              "保存先: " + secretsFile.string() +
                                  " の GROQ_API_KEY（ログインキーリングより優先されます）。",
                              {"OK"},
                              std::nullopt};
    const std::vector<Case> cases = {
        {"nothing", [](QtAppDialogsTest&) {}, statusUnsetTexts},
        {"secrets.env only",
         [](QtAppDialogsTest& t) { writeFile(t.secretsFile, "GROQ_API_KEY='gsk_file_10'\n"); },
         inSecretsFile},
        {"secrets.env and a keyring item",
         [](QtAppDialogsTest& t) {
             // Both places hold a key and the dialog names the file, the one that takes
             // precedence.
             writeFile(t.secretsFile, "GROQ_API_KEY='gsk_file_12'\n");
             t.keychain.items["groq-api-key"] = "gsk_ring_13";
         },
         inSecretsFile},
        {"keyring item", [](QtAppDialogsTest& t) { t.keychain.items["groq-api-key"] = "gsk_ring_11"; },
         statusSetTexts},
        {"empty secrets entry, no item",
         [](QtAppDialogsTest& t) { writeFile(t.secretsFile, "GROQ_API_KEY=\"\"\n"); }, statusUnsetTexts},
        {"failing keyring",
         [](QtAppDialogsTest& t) {
             // A keyring that cannot answer reads as no key set, with no error shown and, by the
             // check after the loop, none logged.
             t.keychain.failure = KeychainStoreError::unexpectedStatus(24, "Timeout");
         },
         statusUnsetTexts},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(secretsFile);
        keychain.items.clear();
        // The failure must be cleared as well as the items, or a case added after the failing one
        // would inherit it.
        keychain.failure.reset();
        prompt->asked.clear();
        c.arrange(*this);
        dialogs.showGroqAPIKeyStatusDialog();
        EXPECT_THAT(asked(), ElementsAre(c.expected));
        EXPECT_EQ(keychain.loads, 0) << "the status never reads the key (no unlock prompt)";
    }
    EXPECT_THAT(log.lines(), IsEmpty());
}

TEST_F(QtAppDialogsTest, NoDialogAndNoLogLineEverShowsTheKey) {
    // A recognisable key placed in both stores. The searches look for its middle part, so a
    // shortened form that still holds that part is found too.
    const std::string canary = "gsk_CANARY_dialogs_Zx81Qw";
    writeFile(secretsFile, "GROQ_API_KEY=" + canary + "\n");
    keychain.items["groq-api-key"] = canary;
    report.snapshot.hasGroqAPIKey = true;

    dialogs.showGroqAPIKeyStatusDialog();
    // Leads through a successful save first; with the keyring set to fail below, the same key then
    // goes through the path that shows and logs an error.
    prompt->setNextAnswer(0, " " + canary + " ");
    prompt->setNextAnswer(0);
    dialogs.showGroqAPIKeySetupDialog(false);
    keychain.failure = KeychainStoreError::unexpectedStatus(5, "denied");
    prompt->setNextAnswer(0, canary);
    dialogs.showGroqAPIKeySetupDialog(false);
    keychain.failure.reset();
    dialogs.showDiagnosticsDialog();
    // Flag, file and keyring item are cleared to bring back the state in which the onboarding is
    // due.
    settings->remove(dismissedKey);
    std::filesystem::remove(secretsFile);
    keychain.items.clear();
    dialogs.showGroqAPIKeyOnboardingDialog();

    // Keeps the search below from passing because too few dialogs were shown.
    ASSERT_GE(prompt->asked.size(), 6u);
    for (const PromptRequest& request : prompt->asked) {
        std::string everything =
            request.messageText + request.informativeText + request.secureFieldPlaceholder.value_or("");
        for (const std::string& button : request.buttons) {
            everything += button;
        }
        EXPECT_EQ(everything.find("CANARY"), std::string::npos) << request.messageText;
    }
    // The log is searched as well, since saving writes a line on success and on failure.
    for (const std::string& line : log.lines()) {
        EXPECT_EQ(line.find("CANARY"), std::string::npos) << line;
    }
}

// --- The diagnostics ---

TEST_F(QtAppDialogsTest, DiagnosticsShowTheReportAndTheirButtonsAct) {
    // The log is present both on disk and in the snapshot, so the first button has a file to
    // reveal; the next test covers its absence.
    writeFile(logFile, "2026-01-01T00:00:00Z started\n");
    report.snapshot.debugLogExists = true;
    // Title and message come from the report, so this checks that they are passed on unchanged,
    // along with the buttons and their order, and not how they are worded.
    const Texts expected{report.title(),
                         report.message(),
                         {"ログをファイルマネージャで表示", "セットアップガイドを開く", "OK"},
                         std::nullopt};

    prompt->setNextAnswer(0);
    dialogs.showDiagnosticsDialog();
    EXPECT_THAT(asked(), ElementsAre(expected));
    EXPECT_THAT(workspace->revealedFiles, ElementsAre(logFile));
    EXPECT_THAT(workspace->openedURLs, IsEmpty());

    prompt->setNextAnswer(1);
    dialogs.showDiagnosticsDialog();
    EXPECT_THAT(workspace->openedURLs, ElementsAre(Paths::setupGuideURL()));

    for (const int answer : {2, PromptAnswer::closed}) {
        prompt->setNextAnswer(answer);
        dialogs.showDiagnosticsDialog();
    }
    // Both counts are still those of the first two dialogs, so OK and closing did nothing.
    EXPECT_EQ(workspace->revealedFiles.size(), 1u);
    EXPECT_EQ(workspace->openedURLs.size(), 1u);
    // One dialog for each of the first two buttons and two from the loop make four reports.
    EXPECT_EQ(reportsMade, 4) << "each dialog takes a fresh report";
}

TEST_F(QtAppDialogsTest, RevealingTheLogBeforeItExistsMakesAndOpensItsFolder) {
    // The test proves nothing if the folder is already there, so it stops here in that case.
    ASSERT_FALSE(std::filesystem::exists(logFile.parent_path()));
    prompt->setNextAnswer(0);
    dialogs.showDiagnosticsDialog();
    EXPECT_TRUE(std::filesystem::is_directory(logFile.parent_path()));
    // There is no file to select, so the folder is opened as a file URL in place of a reveal.
    EXPECT_THAT(workspace->revealedFiles, IsEmpty());
    EXPECT_THAT(workspace->openedURLs, ElementsAre("file://" + logFile.parent_path().string()));
}

TEST_F(QtAppDialogsTest, TheDiagnosticsMessageIsTheVerdictThenTheLinuxFacts) {
    const DiagnosticStatus status(report.snapshot);
    const std::string message = report.message();
    // rfind from position 0 can match at the very start alone, so this says that the message
    // begins with the verdict, a blank line and the heading of the facts.
    ASSERT_EQ(message.rfind(status.message() + "\n\nLinuxの状態:\n", 0), 0u) << message;
    EXPECT_EQ(report.title(), "診断結果: 確認が必要です");
    // Reading the last character is valid because the ASSERT above has shown that the message is
    // not empty.
    EXPECT_NE(message.back(), '\n');
}

// --- One dialog at a time ---

TEST_F(QtAppDialogsTest, ADialogAskedForWhileAnotherIsOpenIsNotShown) {
    // The hook runs inside ask, while the status dialog still waits for its answer, so these calls
    // arrive nested in the first one.
    prompt->onAsk = [&](const PromptRequest& request) {
        // Limits the nested calls to the status dialog; another dialog that did get through would
        // not start them again.
        if (request.messageText == statusUnsetTexts.message) {
            dialogs.showGroqAPIKeySetupDialog(false);
            dialogs.showDiagnosticsDialog();
        }
    };
    dialogs.showGroqAPIKeyStatusDialog();
    EXPECT_THAT(asked(), ElementsAre(statusUnsetTexts));
    // A refused dialog is dropped and not queued: it leaves a log line with its name, and the list
    // of questions stays at one.
    EXPECT_THAT(log.lines(), ElementsAre("dialog not shown while another is open dialog=setup",
                                         "dialog not shown while another is open dialog=diagnostics"));
    // The same status dialog is shown next, and with the hook still in place it would ask for the
    // other two again.
    prompt->onAsk = nullptr;
    dialogs.showGroqAPIKeyStatusDialog();
    EXPECT_EQ(prompt->asked.size(), 2u) << "the next one shows once the first is closed";
}

} // namespace
} // namespace sorvane
