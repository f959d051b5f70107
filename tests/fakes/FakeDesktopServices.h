#pragma once

#include "EventLog.h"
#include "app/platform/AccessibilityTrust.h"
#include "app/platform/AppDialogs.h"
#include "app/platform/FailureNotifications.h"
#include "app/platform/MicrophonePermission.h"
#include "app/platform/RecordingHistory.h"
#include "app/platform/SingleInstance.h"
#include "app/platform/Workspace.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

/// The small recording fakes: trust, dialogs, workspace, file removal, microphone permission and
/// the single-instance lock.
namespace sorvane::fakes {

class FakeAccessibilityTrust final : public AccessibilityTrust {
public:
    bool isProcessTrusted() override { return trusted; }
    bool isAnswerPending() override { return pending; }
    void requestTrust() override { ++requestCount; }

    bool trusted = true;
    /// The desktop's consent dialog is open (trusted is false meanwhile).
    bool pending = false;
    int requestCount = 0;
};

/// Records which dialog was asked for.
class FakeAppDialogs final : public AppDialogs {
public:
    void showGroqAPIKeyOnboardingIfNeeded() override { calls.push_back("onboarding"); }
    void showGroqAPIKeySetupDialog(bool markDismissedOnSave) override {
        calls.push_back(markDismissedOnSave ? "setup markDismissedOnSave=true"
                                            : "setup markDismissedOnSave=false");
    }
    void showGroqAPIKeyStatusDialog() override { calls.push_back("status"); }
    void showDiagnosticsDialog() override { calls.push_back("diagnostics"); }

    std::vector<std::string> calls;
};

class FakeWorkspace final : public Workspace {
public:
    void openURL(const std::string& url) override { openedURLs.push_back(url); }
    void revealFile(const std::filesystem::path& file) override { revealedFiles.push_back(file); }

    std::vector<std::string> openedURLs;
    std::vector<std::filesystem::path> revealedFiles;
};

/// Records "history OUTCOME [reason=...]" and then "keep FILE-NAME" or "delete FILE-NAME" for the
/// audio; touches no disk.
class FakeRecordingHistory final : public RecordingHistory {
public:
    explicit FakeRecordingHistory(std::shared_ptr<EventLog> events) : events_(std::move(events)) {}
    FiledRecording record(const FinishedRecording& recording) noexcept override {
        recorded.push_back(recording);
        const std::uint64_t id = recorded.size();
        events_->add("history " + std::string(rawValue(recording.outcome)) +
                     (recording.reason.empty() ? std::string() : " reason=" + recording.reason));
        if (recording.audio.empty()) {
            return {{}, id};
        }
        if (!recording.keepAudio) {
            removed.push_back(recording.audio);
            events_->add("delete " + recording.audio.filename().string());
            return {{}, id};
        }
        kept.push_back(recording.audio);
        events_->add("keep " + recording.audio.filename().string());
        return {"/kept" / recording.audio.filename(), id};
    }
    std::vector<HistoryEntry> recent(std::size_t count) const noexcept override {
        std::vector<HistoryEntry> newest;
        for (auto it = entries.rbegin(); it != entries.rend() && newest.size() < count; ++it) {
            newest.push_back(*it);
        }
        return newest;
    }
    std::filesystem::path audioPath(const HistoryEntry& entry) const override {
        return entry.audioFile.empty() ? std::filesystem::path()
                                       : "/kept" / std::filesystem::path(entry.audioFile);
    }

    /// What recent() reads, oldest first (tests fill it; record() does not).
    std::vector<HistoryEntry> entries;

    std::vector<FinishedRecording> recorded;
    std::vector<std::filesystem::path> removed;
    std::vector<std::filesystem::path> kept;

private:
    std::shared_ptr<EventLog> events_;
};

/// Records "notify BODY" or "notify BODY resend=ID"; resend(ID) stands for a click on "再送信".
class FakeFailureNotifications final : public FailureNotifications {
public:
    explicit FakeFailureNotifications(std::shared_ptr<EventLog> events) : events_(std::move(events)) {}
    void notifyFailure(const std::string& body, std::optional<std::uint64_t> resendEntryId) override {
        events_->add("notify " + body + (resendEntryId ? " resend=" + std::to_string(*resendEntryId) : ""));
    }
    void setResendHandler(std::function<void(std::uint64_t)> handler) override {
        handler_ = std::move(handler);
    }
    void resend(std::uint64_t id) const {
        if (handler_) {
            handler_(id);
        }
    }

private:
    std::shared_ptr<EventLog> events_;
    std::function<void(std::uint64_t)> handler_;
};

/// Answers at once, or keeps the answer back until answerPending() when deferAnswer is set.
class FakeMicrophonePermission final : public MicrophonePermission {
public:
    void requestAccess(std::function<void(bool granted)> answer) override {
        ++requestCount;
        if (deferAnswer) {
            pendingAnswer = std::move(answer);
            return;
        }
        answer(granted);
    }
    DiagnosticMicrophonePermission authorizationStatus() override {
        return granted ? DiagnosticMicrophonePermission::authorized : DiagnosticMicrophonePermission::denied;
    }
    void answerPending() {
        if (auto answer = std::exchange(pendingAnswer, nullptr)) {
            answer(granted);
        }
    }

    bool granted = true;
    bool deferAnswer = false;
    int requestCount = 0;
    std::function<void(bool)> pendingAnswer;
};

/// The lock is free unless another instance is said to run; keeps the command-line toggle channel.
class FakeSingleInstance final : public SingleInstance {
public:
    bool acquire(std::function<void(const std::string& source)> onToggle) override {
        ++acquireCount;
        if (anotherInstanceRunning) {
            return false;
        }
        onRemoteToggle = std::move(onToggle);
        return true;
    }
    /// `sorvane toggle --source TAG` from another process.
    void sendToggle(const std::string& source) {
        if (onRemoteToggle) {
            onRemoteToggle(source);
        }
    }

    bool anotherInstanceRunning = false;
    int acquireCount = 0;
    std::function<void(const std::string&)> onRemoteToggle;
};

} // namespace sorvane::fakes
