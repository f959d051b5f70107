#pragma once

#include "app/HotkeySettings.h"

#include <QLineEdit>
#include <cstdint>
#include <functional>
#include <string>

namespace sorvane {

/// A field that shows a key chord and, while it has the focus, takes the next chord pressed on
/// the keyboard in its place: the modifiers held (Ctrl, Alt, Shift, Super) and the key, named by
/// its symbol on the key's first level in the current layout (so Shift+1 is "Shift+1", not "!").
/// It listens once entered with Tab or a click (or Space while it has the focus); a chord, Escape
/// (which leaves the chord as it was) or leaving it ends the listening. While it listens it holds
/// the keyboard, so this program's own keys and keys another program grabbed reach it too.
class KeyCaptureField final : public QLineEdit {
public:
    /// `keyName` names a keycode ("space", "c", "F19"; empty when unknown); `captured` gets each
    /// chord pressed.
    KeyCaptureField(std::function<std::string(std::uint32_t keycode)> keyName,
                    std::function<void(const HotkeyChord&)> captured, QWidget* parent = nullptr);

    void setChord(const HotkeyChord& chord);
    const HotkeyChord& chord() const { return chord_; }

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;

private:
    void startListening();
    void stopListening();

    bool listening_ = false;
    std::function<std::string(std::uint32_t)> keyName_;
    std::function<void(const HotkeyChord&)> captured_;
    HotkeyChord chord_;
};

} // namespace sorvane
