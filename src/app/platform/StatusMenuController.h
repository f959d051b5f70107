#pragma once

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

/// What the status menu's entries do; the delegate builds these at launch. All are called on the
/// main thread and hold the delegate weakly where they need it.
struct StatusMenuActions {
    std::function<void()> toggleAction;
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
};

/// The tray item and its menu. Its title starts as "🎙"; the menu's quit entry terminates the
/// application through its normal exit path. Main thread.
class StatusMenuController {
public:
    virtual ~StatusMenuController() = default;
    /// Replaces the item's title ("🎙", or "💬" while conversation mode is on).
    virtual void setStatusTitle(const std::string& title) = 0;
};

/// Builds the status menu with its actions (once, at launch).
using StatusMenuFactory = std::function<std::shared_ptr<StatusMenuController>(StatusMenuActions actions)>;

} // namespace sorvane
