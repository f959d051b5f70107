/*
 * Wraps a QSocketNotifier in a watch object whose lifetime decides how long the callback is
 * called.
 */
#include "platform/linux/qt/QtFileDescriptorWatcher.h"

#include <QSocketNotifier>

namespace sorvane {

namespace {

/// The notifier is deleted through the event loop, so a callback may destroy its own watch.
class NotifierWatch final : public FileDescriptorWatcher::Watch {
public:
    NotifierWatch(int fd, std::function<void()> onReadable)
        : notifier_(new QSocketNotifier(fd, QSocketNotifier::Read)) {
        // The notifier owns the connection and with it the callback, which therefore still exists
        // while it destroys its own watch.
        QObject::connect(notifier_, &QSocketNotifier::activated, notifier_,
                         [callback = std::move(onReadable)] { callback(); });
    }
    ~NotifierWatch() override {
        // Deletion waits for the event loop, so the notifier is silenced first.
        notifier_->setEnabled(false);
        notifier_->deleteLater();
    }
    NotifierWatch(const NotifierWatch&) = delete;
    NotifierWatch& operator=(const NotifierWatch&) = delete;

private:
    QSocketNotifier* notifier_;
};

} // namespace

std::unique_ptr<FileDescriptorWatcher::Watch>
QtFileDescriptorWatcher::watchReadable(int fd, std::function<void()> onReadable) {
    return std::make_unique<NotifierWatch>(fd, std::move(onReadable));
}

} // namespace sorvane
