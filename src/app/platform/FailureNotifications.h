#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace sorvane {

/// Tells the user, outside the overlay, that a dictation failed and why: a desktop notification
/// where the desktop has a notification server; nothing where it has none. Main thread.
class FailureNotifications {
public:
    virtual ~FailureNotifications() = default;
    /// Shows `body` (the reason, in Japanese). With `resendEntryId`, the notification offers
    /// "再送信", which calls the resend handler with that id on the main thread.
    virtual void notifyFailure(const std::string& body, std::optional<std::uint64_t> resendEntryId) = 0;
    virtual void setResendHandler(std::function<void(std::uint64_t entryId)> handler) = 0;
};

} // namespace sorvane
