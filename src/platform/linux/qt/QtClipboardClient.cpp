#include "platform/linux/qt/QtClipboardClient.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>
#include <stdexcept>

namespace sorvane {

std::optional<std::string> QtClipboardClient::readString() {
    const QMimeData* data = QGuiApplication::clipboard()->mimeData(QClipboard::Clipboard);
    if (data == nullptr || !data->hasText()) {
        return std::nullopt;
    }
    return data->text().toStdString();
}

void QtClipboardClient::writeString(const std::string& text) {
    QClipboard* clipboard = QGuiApplication::clipboard();
    clipboard->setText(QString::fromStdString(text), QClipboard::Clipboard);
    // Qt takes the selection synchronously; when the X server refused it, a paste would insert
    // whatever another program holds, so that is a failure, not a success.
    if (!clipboard->ownsClipboard()) {
        throw std::runtime_error("the clipboard could not be taken over (another program holds it)");
    }
}

void QtClipboardClient::writePrimarySelection(const std::string& text) {
    QClipboard* clipboard = QGuiApplication::clipboard();
    if (clipboard->supportsSelection()) {
        clipboard->setText(QString::fromStdString(text), QClipboard::Selection);
    }
}

} // namespace sorvane
