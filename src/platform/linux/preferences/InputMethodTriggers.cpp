/*
 * Gathers the fcitx5 triggers first and the ibus ones after them, reading both afresh on each
 * call; a source that cannot be read adds nothing to the list.
 */
#include "platform/linux/preferences/InputMethodTriggers.h"

#include "app/Paths.h"
#include "core/util/RegularFile.h"

#include <QProcess>
#include <QStandardPaths>

namespace sorvane {

std::vector<HotkeyChord> inputMethodTriggers() {
    std::vector<HotkeyChord> triggers;
    const RegularFileRead fcitx5 =
        readRegularFile(Paths::configFolder().parent_path() / "fcitx5" / "config", 65536);
    if (fcitx5.outcome == RegularFileRead::Outcome::read) {
        triggers = HotkeySettings::fcitx5TriggerKeys(fcitx5.text);
    }
    if (!QStandardPaths::findExecutable("gsettings").isEmpty()) {
        QProcess gsettings;
        gsettings.start("gsettings", {"get", "org.freedesktop.ibus.general.hotkey", "triggers"});
        // The wait blocks the calling thread, so it is capped at one second; a gsettings that is
        // slower or fails leaves only the fcitx5 keys.
        if (gsettings.waitForFinished(1000) && gsettings.exitCode() == 0) {
            for (const HotkeyChord& chord :
                 HotkeySettings::ibusTriggerKeys(gsettings.readAllStandardOutput().toStdString())) {
                triggers.push_back(chord);
            }
        } else {
            gsettings.kill();
            gsettings.waitForFinished(100);
        }
    }
    return triggers;
}

} // namespace sorvane
