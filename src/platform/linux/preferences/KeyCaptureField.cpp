/*
 * Turns a read-only line edit into a recorder for one key chord. Entering the field or pressing a
 * start key calls startListening(), which grabs the keyboard; keyPressEvent() then turns the next
 * key that is not a modifier into a HotkeyChord and passes it to `captured_`. The field does not
 * keep that chord itself: `chord_` changes only through setChord(), so the owner decides whether
 * the new chord stands. `listening_` pairs the grab with its release and decides how a key press
 * is read.
 */
#include "platform/linux/preferences/KeyCaptureField.h"

#include <QFocusEvent>
#include <QKeyEvent>
#include <QMouseEvent>

namespace sorvane {

namespace {

// Pressing Ctrl+Shift+C delivers Ctrl and Shift as key presses of their own before C. They must
// not end the capture.
bool isModifierKey(int key) {
    switch (key) {
    case Qt::Key_Control:
    case Qt::Key_Shift:
    case Qt::Key_Alt:
    case Qt::Key_AltGr:
    case Qt::Key_Meta:
    case Qt::Key_Super_L:
    case Qt::Key_Super_R:
    case Qt::Key_Hyper_L:
    case Qt::Key_Hyper_R:
    case Qt::Key_CapsLock:
    case Qt::Key_NumLock:
        return true;
    default:
        return false;
    }
}

} // namespace

KeyCaptureField::KeyCaptureField(std::function<std::string(std::uint32_t)> keyName,
                                 std::function<void(const HotkeyChord&)> captured, QWidget* parent)
    : QLineEdit(parent), keyName_(std::move(keyName)), captured_(std::move(captured)) {
    setReadOnly(true);
    setAlignment(Qt::AlignCenter);
    setToolTip(QString::fromUtf8("クリックして新しいキーの組み合わせを押してください"));
}

void KeyCaptureField::setChord(const HotkeyChord& chord) {
    chord_ = chord;
    setText(QString::fromStdString(chord.text()));
}

void KeyCaptureField::startListening() {
    if (listening_) {
        return;
    }
    listening_ = true;
    setText(QString::fromUtf8("キーを押してください…"));
    // Every key comes here now: a chord another program grabbed (to be refused with a message,
    // not silently missed), and this program's own keys, which would otherwise start a recording.
    grabKeyboard();
}

void KeyCaptureField::stopListening() {
    // Leaving the field after a chord has already ended the listening arrives here a second time;
    // the test keeps the keyboard from being released twice.
    if (!listening_) {
        return;
    }
    listening_ = false;
    releaseKeyboard();
    setText(QString::fromStdString(chord_.text()));
}

void KeyCaptureField::focusInEvent(QFocusEvent* event) {
    QLineEdit::focusInEvent(event);
    // Not when the window merely comes back to the front with the focus here.
    const Qt::FocusReason reason = event->reason();
    if (reason == Qt::TabFocusReason || reason == Qt::BacktabFocusReason || reason == Qt::MouseFocusReason ||
        reason == Qt::ShortcutFocusReason) {
        startListening();
    }
}

void KeyCaptureField::focusOutEvent(QFocusEvent* event) {
    stopListening();
    QLineEdit::focusOutEvent(event);
}

void KeyCaptureField::mousePressEvent(QMouseEvent* event) {
    QLineEdit::mousePressEvent(event);
    // A click on a field that already has the focus brings no focus event, so the press starts the
    // listening too. When both happen, the second call returns at once.
    startListening();
}

void KeyCaptureField::keyPressEvent(QKeyEvent* event) {
    const int key = event->key();
    const Qt::KeyboardModifiers modifiers = event->modifiers();
    // Enter on the keypad carries KeypadModifier, so that flag is masked out before testing for a
    // bare key.
    const bool plain = (modifiers & ~Qt::KeypadModifier) == Qt::NoModifier;
    if (!listening_) {
        if (plain && (key == Qt::Key_Space || key == Qt::Key_Return || key == Qt::Key_Enter)) {
            startListening();
            event->accept();
            return;
        }
        event->ignore(); // Escape closes the window, Tab moves on
        return;
    }
    // Repeats are dropped because a Space held down to start the listening would otherwise be
    // recorded as the new chord.
    if (isModifierKey(key) || event->isAutoRepeat()) {
        event->accept();
        return;
    }
    // Only a bare Escape cancels; with a modifier, as in Ctrl+Escape, it goes on to be captured
    // like other keys.
    if (key == Qt::Key_Escape && plain) {
        stopListening();
        event->accept();
        return;
    }
    // Shift is let through because Shift+Tab moves backwards. Ctrl+Tab does not match and is taken
    // as a chord.
    if ((key == Qt::Key_Tab || key == Qt::Key_Backtab) &&
        (modifiers & ~Qt::ShiftModifier) == Qt::NoModifier) {
        QLineEdit::keyPressEvent(event); // Tab still moves on
        return;
    }
    std::string name = keyName_ ? keyName_(event->nativeScanCode()) : std::string();
    if (name.empty()) {
        name = event->text().toStdString();
    }
    HotkeyChord chord;
    chord.control = modifiers.testFlag(Qt::ControlModifier);
    chord.alt = modifiers.testFlag(Qt::AltModifier);
    chord.shift = modifiers.testFlag(Qt::ShiftModifier);
    chord.super = modifiers.testFlag(Qt::MetaModifier);
    // The modifiers are written out as text and the key's name is appended, so the chord has to
    // pass the parser; a name it rejects gives no chord.
    const std::optional<HotkeyChord> parsed = HotkeyChord::parse(chord.text() + name);
    event->accept();
    // Listening ends before the callback runs, so the callback finds the keyboard released and the
    // old chord on show. It has to call setChord() to display the new one.
    stopListening();
    if (parsed && captured_) {
        captured_(*parsed);
    }
}

} // namespace sorvane
