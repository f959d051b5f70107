// sorvane-test-window: a plain text window that tests type and paste into.
//
//   sorvane-test-window [--class NAME] [--title TITLE] [--report FILE] [--clipboard TEXT] [--paste no|twice]
//                       [--clipboard-file MIME=FILE]... [--copy-after-paste TEXT]
//
// --class   the WM_CLASS class of the window (the instance is "sorvane-test-window"); on Wayland
//           (QT_QPA_PLATFORM=wayland) the application id
// --title   the window title
// --report  after every change the whole text is written to FILE (a temporary file renamed over
//           it); every key press is appended to FILE.keys ("key Ctrl+V"); the X window id is
//           written to FILE.window once the window is active and has the keyboard focus
// --clipboard  puts TEXT on the CLIPBOARD at start
// --paste no   the paste chords are logged but never ask for the clipboard (a program that
//              takes no paste)
// --paste twice  each paste reads the clipboard twice, the second time right after the first
//              (as programs that check the content and then insert it), inserting both
// --clipboard-file  puts FILE's bytes on the CLIPBOARD at start as MIME (repeatable: one content
//              in several formats)
// --copy-after-paste  right after each paste, copies TEXT (a copy the user makes at once)
//
// Ctrl+V, Ctrl+Shift+V and Ctrl+Alt+V paste the CLIPBOARD; Shift+Insert pastes the PRIMARY
// selection, as xterm does. Return inserts a line break. The window takes the focus when shown.

#include <QApplication>
#include <QClipboard>
#include <QFile>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QSaveFile>
#include <QShortcut>
#include <QTimer>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>
#include <xcb/xcb.h>

namespace {

QString describeKey(const QKeyEvent& event) {
    QString text;
    const Qt::KeyboardModifiers mods = event.modifiers();
    if (mods & Qt::ControlModifier) {
        text += "Ctrl+";
    }
    if (mods & Qt::AltModifier) {
        text += "Alt+";
    }
    if (mods & Qt::ShiftModifier) {
        text += "Shift+";
    }
    if (mods & Qt::MetaModifier) {
        text += "Meta+";
    }
    switch (event.key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
        return text + "Return";
    case Qt::Key_Insert:
        return text + "Insert";
    case Qt::Key_Control:
    case Qt::Key_Shift:
    case Qt::Key_Alt:
    case Qt::Key_Meta:
        return {};
    default:
        return text + QKeySequence(event.key()).toString();
    }
}

class ReportingEdit final : public QPlainTextEdit {
public:
    ReportingEdit(QString report, bool pastes, bool twice, std::optional<QString> copyAfterPaste)
        : report_(std::move(report)) {
        connect(this, &QPlainTextEdit::textChanged, this, [this] { writeText(); });
        // The paste chords are shortcuts, as an application's Edit menu has them: Qt's shortcut
        // map matches them also on the key's Latin symbol when a non-Latin layout is active.
        const auto paste = [this, pastes, twice, copyAfterPaste](const QKeySequence& sequence,
                                                                 QClipboard::Mode mode, const QString& name) {
            auto* shortcut = new QShortcut(sequence, this);
            shortcut->setContext(Qt::WidgetShortcut);
            connect(shortcut, &QShortcut::activated, this, [this, mode, name, pastes, twice, copyAfterPaste] {
                logKey(name);
                if (pastes) {
                    insertPlainText(QGuiApplication::clipboard()->text(mode));
                    if (twice) {
                        insertPlainText(QGuiApplication::clipboard()->text(mode));
                    }
                    if (copyAfterPaste) {
                        QGuiApplication::clipboard()->setText(*copyAfterPaste, QClipboard::Clipboard);
                    }
                }
            });
        };
        paste(QKeySequence(Qt::CTRL | Qt::Key_V), QClipboard::Clipboard, "Ctrl+V");
        paste(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_V), QClipboard::Clipboard, "Ctrl+Shift+V");
        paste(QKeySequence(Qt::CTRL | Qt::ALT | Qt::Key_V), QClipboard::Clipboard, "Ctrl+Alt+V");
        paste(QKeySequence(Qt::SHIFT | Qt::Key_Insert), QClipboard::Selection, "Shift+Insert"); // as xterm
    }

    void writeText() {
        if (report_.isEmpty()) {
            return;
        }
        QSaveFile file(report_); // a temporary file renamed over the report
        if (file.open(QIODevice::WriteOnly)) {
            file.write(toPlainText().toUtf8());
            file.commit();
        }
    }

    void logKey(const QString& described) {
        if (described.isEmpty() || report_.isEmpty()) {
            return;
        }
        QFile keys(report_ + ".keys");
        if (keys.open(QIODevice::Append)) {
            keys.write(("key " + described + "\n").toUtf8());
        }
    }

protected:
    bool event(QEvent* e) override {
        if (e->type() == QEvent::ShortcutOverride) {
            // Leave chords to the shortcut map instead of the editor's built-in paste.
            const auto* key = static_cast<QKeyEvent*>(e);
            if ((key->modifiers() & Qt::ControlModifier) ||
                (key->key() == Qt::Key_Insert && (key->modifiers() & Qt::ShiftModifier))) {
                e->ignore();
                return true;
            }
        }
        return QPlainTextEdit::event(e);
    }

    void keyPressEvent(QKeyEvent* event) override {
        logKey(describeKey(*event));
        QPlainTextEdit::keyPressEvent(event);
    }

private:
    QString report_;
};

/// Sets WM_CLASS ("sorvane-test-window", NAME) on the native window before it is mapped: Qt takes
/// the class from the application name, which would be the same for every test window.
void setWindowClass(WId window, const QString& windowClass) {
    auto* x11 = qApp->nativeInterface<QNativeInterface::QX11Application>();
    if (x11 == nullptr) {
        return;
    }
    xcb_connection_t* c = x11->connection();
    std::string value = "sorvane-test-window";
    value.push_back('\0');
    value += windowClass.toStdString();
    value.push_back('\0');
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, static_cast<xcb_window_t>(window), XCB_ATOM_WM_CLASS,
                        XCB_ATOM_STRING, 8, static_cast<std::uint32_t>(value.size()), value.data());
    xcb_flush(c);
}

} // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QString windowClass = "SorvaneTestWindow";
    QString title = "Sorvane test window";
    QString report;
    std::optional<QString> clipboard;
    std::optional<QString> copyAfterPaste;
    std::vector<std::pair<QString, QString>> clipboardFiles;
    bool pastes = true;
    bool twice = false;
    const QStringList args = app.arguments();
    for (int i = 1; i + 1 < args.size(); i += 2) {
        if (args[i] == "--class") {
            windowClass = args[i + 1];
        } else if (args[i] == "--title") {
            title = args[i + 1];
        } else if (args[i] == "--report") {
            report = args[i + 1];
        } else if (args[i] == "--clipboard") {
            clipboard = args[i + 1];
        } else if (args[i] == "--paste") {
            pastes = args[i + 1] != "no";
            twice = args[i + 1] == "twice";
        } else if (args[i] == "--clipboard-file") {
            const qsizetype equals = args[i + 1].indexOf('=');
            clipboardFiles.emplace_back(args[i + 1].left(equals), args[i + 1].mid(equals + 1));
        } else if (args[i] == "--copy-after-paste") {
            copyAfterPaste = args[i + 1];
        } else {
            qWarning("unknown option %s", qPrintable(args[i]));
            return 2;
        }
    }

    // On Wayland the application id names the window, as the class does on X11.
    QGuiApplication::setDesktopFileName(windowClass);
    ReportingEdit edit(report, pastes, twice, copyAfterPaste);
    edit.setWindowTitle(title);
    edit.resize(480, 240);
    setWindowClass(edit.winId(), windowClass);
    if (clipboard) {
        QGuiApplication::clipboard()->setText(*clipboard, QClipboard::Clipboard);
    }
    if (!clipboardFiles.empty()) {
        auto* data = new QMimeData;
        for (const auto& [mime, path] : clipboardFiles) {
            QFile file(path);
            if (!file.open(QIODevice::ReadOnly)) {
                qWarning("cannot read %s", qPrintable(path));
                return 2;
            }
            data->setData(mime, file.readAll());
        }
        QGuiApplication::clipboard()->setMimeData(data, QClipboard::Clipboard);
    }
    edit.writeText();
    edit.show();
    edit.raise();
    edit.activateWindow();
    // FILE.window tells the test the window is ready: written once Qt itself has the window
    // active, so no key sent after that is lost to a window still waiting for its focus.
    QTimer readiness;
    QObject::connect(&readiness, &QTimer::timeout, &edit, [&] {
        if (!edit.isActiveWindow() || !edit.hasFocus()) {
            return;
        }
        readiness.stop();
        if (!report.isEmpty()) {
            QSaveFile file(report + ".window");
            if (file.open(QIODevice::WriteOnly)) {
                file.write(QByteArray::number(static_cast<qulonglong>(edit.winId())));
                file.commit();
            }
        }
    });
    readiness.start(10);
    return app.exec();
}
