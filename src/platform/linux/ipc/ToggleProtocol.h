#pragma once

// The channel between `sorvane toggle` and the running instance, shared by both ends: where the
// per-user runtime folder, the lock and the socket are, the checks on that folder, the one-line
// messages, and the client. Only libc and libstdc++: the small `sorvane` front links it, and its
// start-up time is the whole point of that front.
//
// A conversation: the client connects to the socket, sends "toggle TAG\n", and the instance answers
// "ok\n" once the toggle has been handed on, or "error REASON\n" when it ignores the request; then
// the instance closes the connection.
//
// The diagnostics ask the same way with "hotkeys\n": the instance answers "ok\n", one line
// "hotkey NAME<TAB>STATUS<TAB>DETAIL\n" per global key it tried to register, and "end\n" (or
// "error REASON\n"), then closes the connection.
//
// "settings\n" asks the instance to open its settings window; it answers "ok\n" once that is
// handed on (or "error REASON\n").

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sorvane::ToggleProtocol {

/// The longest request the instance reads, line feed included; a longer one is ignored.
inline constexpr std::size_t maxRequestSize = 64;
/// The longest answer the client reads, line feed included.
inline constexpr std::size_t maxReplySize = 64;
/// The answer to a request that was handed on.
inline constexpr std::string_view acceptedReply = "ok\n";

/// File names inside the runtime folder.
inline constexpr std::string_view lockFileName = "instance.lock";
inline constexpr std::string_view socketFileName = "toggle.sock";

/// The source tags another process may send: those a key or the status menu produces. The
/// conversation-mode tags are given by the application to itself and never come from outside.
std::span<const std::string_view> acceptedSources();
/// Whether `source` is one of `acceptedSources()` (exact, case-sensitive).
bool isAcceptedSource(std::string_view source);

/// "toggle SOURCE\n".
std::string encodeRequest(std::string_view source);

/// A request line as the instance understood it.
struct Request {
    enum class Status {
        accepted,      ///< "toggle TAG" with an accepted tag
        malformed,     ///< not "toggle TAG"
        unknownSource, ///< "toggle TAG" with a tag that is not accepted
    };
    Status status = Status::malformed;
    /// The tag when accepted, else empty.
    std::string source;
};

/// The request line of the diagnostics' question, without its line feed.
inline constexpr std::string_view hotkeyReportRequest = "hotkeys";
/// The longest answer to it the client reads.
inline constexpr std::size_t maxHotkeyReportSize = 8192;

/// One global key as the instance registered it (the hotkey controller's registration report).
struct HotkeyRegistration {
    std::string name;   ///< "Ctrl+Shift+Space", "F19", "Fn", ...
    int status = 0;     ///< 0 when registered; otherwise the backend's failure code
    std::string detail; ///< the grabbed key, or why it failed

    friend bool operator==(const HotkeyRegistration&, const HotkeyRegistration&) = default;
};

/// Whether the instance can send the paste keys, as it knows it (a Wayland session's mechanism
/// and, for the RemoteDesktop portal, the desktop's consent).
struct KeyAccessReport {
    /// "ready", "pending" (the desktop has not answered yet), "refused" (the user declined) or
    /// "unavailable" (no mechanism, or it failed).
    std::string state;
    /// Why, for every state but ready; may be empty.
    std::string detail;

    friend bool operator==(const KeyAccessReport&, const KeyAccessReport&) = default;
};

/// The request line that opens the settings window, without its line feed.
inline constexpr std::string_view openSettingsRequest = "settings";

/// Whether `line` (without its line feed) asks for the settings window.
bool isOpenSettingsRequest(std::string_view line);

/// Parses one request line, given without its line feed.
Request parseRequest(std::string_view line);

/// Whether `line` (without its line feed) is the diagnostics' question for the hotkey report.
bool isHotkeyReportRequest(std::string_view line);

/// The whole answer to the hotkey-report question: "ok\n", one line per registration, the key
/// access line when there is one ("keys STATE\tDETAIL"), "end\n". Tabs and control characters in
/// names and details become spaces, so a field never breaks the line; an answer that would exceed
/// `maxHotkeyReportSize` keeps the registrations that fit (the key access line always fits).
std::string encodeHotkeyReport(const std::vector<HotkeyRegistration>& registrations,
                               const std::optional<KeyAccessReport>& keyAccess = std::nullopt);

/// "error REASON\n"; REASON is one word such as "malformed" or "unknown-source".
std::string encodeRejection(std::string_view reason);

/// Bytes from outside made safe for a log line or a message: printable ASCII is kept, other bytes
/// (control characters, line breaks, quotes, backslashes, non-ASCII) become \xNN, and at most
/// `limit` input bytes are shown, followed by "..." when there were more.
std::string sanitized(std::string_view bytes, std::size_t limit = 32);

/// $XDG_RUNTIME_DIR/Sorvane, or ${TMPDIR:-/tmp}/Sorvane-UID without an absolute XDG_RUNTIME_DIR.
/// Only computed, not created.
std::filesystem::path runtimeFolder();
/// The lock file and the socket in `folder`.
std::filesystem::path lockPath(const std::filesystem::path& folder);
std::filesystem::path socketPath(const std::filesystem::path& folder);

/// What `checkFolder` found.
struct FolderCheck {
    enum class Status {
        ready,   ///< a folder of this user that no one else can enter
        missing, ///< it does not exist (and was not to be created)
        unsafe,  ///< not a plain folder, owned by someone else, or open to others
        failed,  ///< it could not be created or inspected
    };
    Status status = Status::failed;
    /// Why it is not ready, as a sentence that names the folder and what to do; empty when ready.
    std::string problem;
};

/// Checks that `folder` is a folder (not a symbolic link) owned by this user with no permission
/// bits for group or others, so that no one else can have put a socket or a lock in it. With
/// `create`, a missing folder is made (mode 0700; its parent must exist).
FolderCheck checkFolder(const std::filesystem::path& folder, bool create);

/// How a toggle request ended for the client.
struct SendResult {
    enum class Status {
        delivered,  ///< the instance answered that it has the request
        noInstance, ///< no instance listens (no folder, no socket, or nothing behind it)
        rejected,   ///< the instance answered that it ignores the request
        failed,     ///< anything else: an unsafe folder, a foreign peer, no answer in time
    };
    Status status = Status::failed;
    /// For rejected: the instance's reason (sanitized); for failed: a sentence; else empty.
    std::string detail;
};

/// Sends "toggle SOURCE" to the instance listening in `folder` and waits at most `timeLimit` for
/// its answer. The folder must pass `checkFolder`, and the process behind the socket must run as
/// this user. `source` is sent as given (check it with `isAcceptedSource` first).
SendResult sendToggle(std::string_view source, const std::filesystem::path& folder,
                      std::chrono::milliseconds timeLimit = std::chrono::seconds(2));

/// Asks the instance listening in `folder` to open its settings window, with the same checks and
/// answers as `sendToggle`.
SendResult sendOpenSettings(const std::filesystem::path& folder,
                            std::chrono::milliseconds timeLimit = std::chrono::seconds(2));

/// How the hotkey-report question ended for the client.
struct HotkeyReportResult {
    /// delivered: `registrations` holds the instance's report (possibly empty); the other
    /// statuses as for a toggle.
    SendResult::Status status = SendResult::Status::failed;
    std::vector<HotkeyRegistration> registrations;
    /// delivered: the instance's key access, when it reported one (Wayland sessions).
    std::optional<KeyAccessReport> keyAccess;
    /// For rejected: the instance's reason (sanitized); for failed: a sentence; else empty.
    std::string detail;
};

/// Parses the instance's whole answer to the hotkey-report question.
HotkeyReportResult parseHotkeyReport(std::string_view answer);

/// Asks the instance listening in `folder` for its hotkey report, with the same checks as
/// `sendToggle`, waiting at most `timeLimit` for the whole answer.
HotkeyReportResult requestHotkeyReport(const std::filesystem::path& folder,
                                       std::chrono::milliseconds timeLimit = std::chrono::seconds(3));

} // namespace sorvane::ToggleProtocol
