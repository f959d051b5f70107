#pragma once

#include "app/HotkeySettings.h"
#include "app/platform/Settings.h"

#include <QWidget>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;
class QTabWidget;
class QTableWidget;

namespace sorvane {

class KeyCaptureField;

/// A top-level window as the window picker lists it.
struct TopLevelWindow {
    std::string windowClass; ///< WM_CLASS class (what `xprop WM_CLASS` shows second)
    std::string title;
};

/// What the settings window works with; every function may be null where the session has no such
/// thing.
struct SettingsWindowServices {
    std::shared_ptr<Settings> settings;
    /// settings.ini, read for the notice about lines the program cannot use.
    std::filesystem::path settingsFile;
    /// The folder of vocabulary.txt, replacements.tsv and profiles.json.
    std::filesystem::path configFolder;
    /// Moves a key at once: 0, or the failed grab's status (10: another program holds it; -2: no
    /// key of the layout gives the symbol). Null where the program grabs no key.
    std::function<int(HotkeySettings::Action, const HotkeyChord&)> rebindKey;
    /// Whether a key name names a key; null: every name does.
    HotkeySettings::KeyNameCheck isKnownKeyName;
    /// The symbol name of a keycode's first level ("space", "c").
    std::function<std::string(std::uint32_t keycode)> keyNameOfKeycode;
    /// The open top-level windows, for the Return rules.
    std::function<std::vector<TopLevelWindow>()> listWindows;
    /// The input method's trigger keys, for the warning.
    std::function<std::vector<HotkeyChord>()> inputMethodTriggers;
    /// Opens a file in the user's editor.
    std::function<void(const std::filesystem::path&)> openFile;
    /// Opens the API key dialog.
    std::function<void()> setAPIKey;
    std::function<bool()> startAtLoginEnabled;
    std::function<void(bool)> setStartAtLogin;
    /// Keys reach only X11 windows: native Wayland windows need a desktop shortcut.
    bool waylandSession = false;
};

/// The settings window ("設定"): the keys, the Return rules, the general settings and a table of
/// every setting of settings.ini. Every change is written at once (the settings file rewrites its
/// one line atomically) and takes effect without a restart: the keys are grabbed anew, the other
/// settings are read where they are used. Nothing the window does not show is touched. Main
/// thread.
class SettingsWindow final : public QWidget {
public:
    explicit SettingsWindow(SettingsWindowServices services, QWidget* parent = nullptr);

    /// Reads every setting anew into the fields.
    void reload();

    // For tests.
    QTabWidget* tabs() const { return tabs_; }
    KeyCaptureField* keyField(HotkeySettings::Action action) const;
    QLabel* keyMessage(HotkeySettings::Action action) const;
    QLabel* notice() const { return notice_; }
    QListWidget* noReturnList() const { return noReturnList_; }
    /// Adds a class to the Return rules, as the window picker and the suggestions do.
    void addNoReturnClass(const std::string& windowClass);
    /// Handles a captured chord, as the key field does.
    void keyCaptured(HotkeySettings::Action action, const HotkeyChord& chord);
    /// Asks for a window among the open ones and adds its class to the Return rules.
    void pickWindow();

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    struct KeyRow {
        KeyCaptureField* field = nullptr;
        QLabel* message = nullptr;
    };

    QWidget* makeKeysPage();
    QWidget* makePastePage();
    QWidget* makeGeneralPage();
    QWidget* makeAllSettingsPage();
    void saveNoReturnClasses(const std::vector<std::string>& classes);
    std::vector<std::string> noReturnClasses() const;
    void fillTable();
    void openConfigFile(const char* name, const char* initialText);

    SettingsWindowServices services_;
    QTabWidget* tabs_ = nullptr;
    QLabel* notice_ = nullptr;
    std::map<HotkeySettings::Action, KeyRow> keyRows_;
    QListWidget* noReturnList_ = nullptr;
    std::vector<QPushButton*> suggestionButtons_;
    QLineEdit* terminalClasses_ = nullptr;
    QCheckBox* mediaControl_ = nullptr;
    QCheckBox* restoreClipboard_ = nullptr;
    QCheckBox* returnInTerminals_ = nullptr;
    QCheckBox* startAtLogin_ = nullptr;
    QComboBox* uploadFormat_ = nullptr;
    QTableWidget* table_ = nullptr;
    std::string shownNotice_;
    bool loading_ = false;
};

} // namespace sorvane
