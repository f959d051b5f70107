#pragma once

// The D-Bus interface of Sorvane's fcitx5 addon (addons/fcitx5, Debian package sorvane-fcitx5):
// the names both sides use. Plain constants, so that the addon (built against fcitx5) and Sorvane
// (which never links fcitx5) include the same file.
//
// The addon is a module loaded into the user's fcitx5. Its object lives on fcitx5's own
// session-bus connection, which also owns `busName` while the addon is loaded: a call to
// `busName` reaches it, and with no addon loaded the bus answers
// org.freedesktop.DBus.Error.ServiceUnknown. Only callers of the same user (by
// org.freedesktop.DBus.GetConnectionUnixUser) are answered; others get `accessDeniedError`.
//
//   FocusedContext() -> (s id, s program, s frontend, b password, b composing)
//       The input context that has the focus. `id`: its identifier for the context's life, 32
//       lowercase hex digits, empty when no text field has the focus (then the others are empty
//       or false). `program`: the client program's name as the frontend reports it (empty on
//       Wayland frontends and for some clients). `frontend`: fcitx5's frontend ("xim", "dbus",
//       "ibus", "wayland", ...). `password`: the field hides its text. `composing`: a composition
//       is open (what Commit would commit before the text).
//
//   Commit(s id, s text, b pressReturn) -> (b committed, s reason)
//       Commits `text` into the context `id` names, only while it has the focus and is no password
//       field. An open composition is committed first, together with the text as one string, and
//       the engine is reset (it forgets the composition). With `pressReturn`, one Return (press
//       and release) follows. `committed` false: nothing was committed, nothing was pressed, and
//       `reason` says why (one of the reason constants, checked in their order); true: reason "".
//       The text must be non-empty UTF-8 without control characters other than tab and line
//       feed.
namespace sorvane::InputMethodCommitProtocol {

inline constexpr const char* busName = "org.sorvane.InputMethod";
inline constexpr const char* objectPath = "/org/sorvane/InputMethod";
inline constexpr const char* interfaceName = "org.sorvane.InputMethod1";

inline constexpr const char* focusedContextMethod = "FocusedContext";
inline constexpr const char* focusedContextReplySignature = "sssbb";
inline constexpr const char* commitMethod = "Commit";
inline constexpr const char* commitArgumentSignature = "ssb";
inline constexpr const char* commitReplySignature = "bs";

/// The D-Bus error a caller of another user gets.
inline constexpr const char* accessDeniedError = "org.freedesktop.DBus.Error.AccessDenied";

/// Commit's reasons, in the order they are checked; "" with committed true.
inline constexpr const char* noReason = "";
/// The text is empty.
inline constexpr const char* emptyText = "empty-text";
/// The text is no valid UTF-8 or holds a control character other than tab and line feed.
inline constexpr const char* unsafeText = "unsafe-text";
/// No input context has that id (malformed, or the context is gone).
inline constexpr const char* noSuchContext = "no-such-context";
/// The context exists but no longer has the focus.
inline constexpr const char* notFocused = "not-focused";
/// The context is a password field.
inline constexpr const char* password = "password";

} // namespace sorvane::InputMethodCommitProtocol
