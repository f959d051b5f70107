#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace sorvane {

/// One entry of the "プロファイル" submenu.
struct ProfileMenuEntry {
    std::string choiceID; ///< what `chooseProfile` is given back
    std::string title;    ///< the profile's display name
    bool chosen = false;
    friend bool operator==(const ProfileMenuEntry&, const ProfileMenuEntry&) = default;
};

/// The "プロファイル" submenu as it is when it opens.
struct ProfileMenu {
    std::vector<ProfileMenuEntry> entries;
    /// A line shown (disabled) under the entries when the profiles file cannot be used.
    std::optional<std::string> notice;
};

/// One finished recording in the "履歴" submenu.
struct HistoryMenuEntry {
    std::uint64_t id = 0;
    /// The time and the first 20 characters of the text, or the reason when there is no text.
    std::string title;
    /// "貼り付け" and "コピー" need a text; "再送信" is offered for entries without one whose audio was kept.
    bool hasText = false;
    bool hasAudio = false;
};

/// What the status menu's entries do; the delegate builds these at launch. All are called on the
/// main thread and hold the delegate weakly where they need it.
struct StatusMenuActions {
    std::function<void()> toggleAction;
    /// The key that starts and stops a dictation (with Return), as the settings have it now
    /// ("Ctrl+Shift+Space"); read each time the menu opens. Unset: no key is named.
    std::function<std::string()> toggleKeyText;
    std::function<void()> openAccessibilitySettings;
    std::function<void()> openGroqAPIKeyPage;
    std::function<void()> openSetupGuide;
    std::function<void()> setGroqAPIKey;
    std::function<void()> showGroqAPIKeyStatus;
    std::function<void()> showDiagnostics;
    std::function<bool()> getMediaControlEnabled;
    std::function<void(bool)> setMediaControlEnabled;
    /// The profiles to choose from, read each time the submenu opens. Optional: unset, the menu
    /// has no "プロファイル" entry.
    std::function<ProfileMenu()> listProfiles;
    std::function<void(const std::string& choiceID)> chooseProfile;
    /// The newest history entries, newest first (read each time the "履歴" submenu opens). Unset:
    /// the menu has no "履歴".
    std::function<std::vector<HistoryMenuEntry>()> recentHistory;
    /// An entry's text into the active window, as the popup's "貼り付け" does.
    std::function<void(std::uint64_t id)> pasteHistoryEntry;
    /// An entry's text onto the clipboard.
    std::function<void(std::uint64_t id)> copyHistoryEntry;
    /// An entry's kept audio through the processing again; the text goes to the popup and the
    /// clipboard, never into a window.
    std::function<void(std::uint64_t id)> resendHistoryEntry;
};

/// What the program is doing, as the status item shows it.
enum class StatusActivity {
    idle,       ///< waiting for a key
    recording,  ///< a recording runs
    processing, ///< no recording runs, and a finished one is being transcribed or delivered
};

/// The tray item and its menu. Its title starts as "🎙"; the menu's quit entry terminates the
/// application through its normal exit path. Main thread.
class StatusMenuController {
public:
    virtual ~StatusMenuController() = default;
    /// Replaces the item's title ("🎙", or "💬" while conversation mode is on).
    virtual void setStatusTitle(const std::string& title) = 0;
    /// Shows what the program is doing now; it starts idle.
    virtual void setActivity(StatusActivity /*activity*/) {}
};

/// Builds the status menu with its actions (once, at launch).
using StatusMenuFactory = std::function<std::shared_ptr<StatusMenuController>(StatusMenuActions actions)>;

} // namespace sorvane
