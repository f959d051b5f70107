/*
 * Opens addresses and shows files through the desktop. Neither method returns a result, so a
 * refused or failed open only leaves a line in the debug log.
 */
#include "platform/linux/qt/QtWorkspace.h"

#include "app/DebugLog.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDesktopServices>
#include <QUrl>

namespace sorvane {

void QtWorkspace::openURL(const std::string& url) {
    const QUrl target(QString::fromStdString(url), QUrl::StrictMode);
    // Only web pages and local files are handed on; the URLs come from this program itself.
    if (!target.isValid() ||
        (target.scheme() != "https" && target.scheme() != "http" && target.scheme() != "file")) {
        DebugLog::write("open url refused (not a web or file address)");
        return;
    }
    if (!QDesktopServices::openUrl(target)) {
        DebugLog::write("open url failed url=" + url);
    }
}

void QtWorkspace::revealFile(const std::filesystem::path& file) {
    const QUrl fileURL = QUrl::fromLocalFile(QString::fromStdString(file.string()));
    QDBusMessage call =
        QDBusMessage::createMethodCall("org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                       "org.freedesktop.FileManager1", "ShowItems");
    call << QStringList{fileURL.toString()} << QString();
    // Blocks the calling thread for up to 3 seconds. An error or a timeout comes back as a message
    // of another type and leads to the folder fallback below.
    const QDBusMessage reply = QDBusConnection::sessionBus().call(call, QDBus::Block, 3000);
    if (reply.type() == QDBusMessage::ReplyMessage) {
        return;
    }
    // For /tmp/a.wav this passes the folder /tmp as a file URL, which the scheme check in openURL
    // accepts.
    openURL(
        QUrl::fromLocalFile(QString::fromStdString(file.parent_path().string())).toString().toStdString());
}

} // namespace sorvane
