#pragma once

#include "EventLog.h"
#include "app/platform/AccessibilityTrust.h"
#include "app/platform/AppDialogs.h"
#include "app/platform/MicrophonePermission.h"
#include "app/platform/RecordingFiles.h"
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

/// Records "delete FILE-NAME" and "keep FILE-NAME"; touches no disk.
class FakeRecordingFiles final : public RecordingFiles {
public:
    explicit FakeRecordingFiles(std::shared_ptr<EventLog> events) : events_(std::move(events)) {}
    void remove(const std::filesystem::path& file) noexcept override {
        removed.push_back(file);
        events_->add("delete " + file.filename().string());
    }
    std::filesystem::path keep(const std::filesystem::path& file) noexcept override {
        kept.push_back(file);
        events_->add("keep " + file.filename().string());
        return "/kept" / file.filename();
    }

    std::vector<std::filesystem::path> removed;
    std::vector<std::filesystem::path> kept;

private:
    std::shared_ptr<EventLog> events_;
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
