#pragma once

#include "platform/linux/media/MediaPlayers.h"

#include <QObject>
#include <QString>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>

class QDBusMessage;

namespace sorvane {

/// Notes when each player starts playing, from the players' own change signals on the session
/// bus, so that the most recently started of several playing players can be told. Lives on the
/// thread whose event loop delivers the signals (the main thread); read from any thread.
class MprisPlaybackWatcher final : public QObject {
    Q_OBJECT

public:
    MprisPlaybackWatcher();
    /// When the player with this unique bus name (":1.42") last started playing; 0 when it has not
    /// been seen starting.
    std::uint64_t startedOrder(const QString& uniqueName) const;

private slots:
    void propertiesChanged(const QDBusMessage& message);
    void nameOwnerChanged(const QString& name, const QString& oldOwner, const QString& newOwner);

private:
    mutable std::mutex mutex_;
    std::map<QString, std::uint64_t> started_;
    std::uint64_t next_ = 0;
};

/// MPRIS players on the session bus through Qt's D-Bus connection.
class QtMediaPlayers final : public MediaPlayers {
public:
    /// `limit`: the time limit of each question. Construct on the main thread (its watcher
    /// receives the change signals there).
    explicit QtMediaPlayers(std::chrono::milliseconds limit = std::chrono::milliseconds(350));
    ~QtMediaPlayers() override;

    std::vector<MediaPlayer> players(const std::set<std::string>& skip) override;
    std::string pause(const std::string& busName) override;

private:
    std::chrono::milliseconds limit_;
    std::unique_ptr<MprisPlaybackWatcher> watcher_;
};

} // namespace sorvane
