#pragma once

#include "app/platform/Settings.h"

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace sorvane {

/// Settings kept in an INI-style text file, by default `$XDG_CONFIG_HOME/Sorvane/settings.ini`:
///
///     # comment (also ';'), blank lines and [section] lines are ignored
///     recording-media-control-enabled=true
///     groq-api-base-url=http://127.0.0.1:8080
///
/// Keys are written as the application names them, booleans as "true"/"false". Reading is
/// tolerant: CRLF line ends, blanks around keys, '=' and values, and lines it does not understand;
/// when a key appears twice the later line wins. A value with outer blanks, control characters or
/// a leading double quote is written in double quotes with \\, \", \n, \r and \t escapes.
///
/// The file is read anew on every call, so changes by another process are seen. A change rewrites
/// the file atomically (a temporary file in the same folder, then rename), keeping comments, other
/// lines and their order; the folder is created when missing. A new file is the user's alone
/// (0600: it holds the portal's restore token); a rewrite keeps the file's mode. When the file is
/// a symbolic link, the file it leads to is rewritten and the link stays; a link that leads to
/// nothing is not written through (nor replaced). A change that cannot be written is logged and
/// kept for the life of this object (reads see it, the next successful write includes it): like
/// the desktop's own preferences, setters never fail towards the caller. Thread-safe.
class IniSettingsFile final : public Settings {
public:
    explicit IniSettingsFile(std::filesystem::path fileURL);

    /// `Paths::configFolder()/settings.ini`.
    static std::filesystem::path standardFileURL();

    const std::filesystem::path& fileURL() const { return fileURL_; }

    /// True for "true", false for "false" (any letter case); nullopt for other values.
    std::optional<bool> boolValue(const std::string& key) const override;
    std::optional<std::string> stringValue(const std::string& key) const override;
    /// Keys must be non-empty, without '=', line breaks or outer blanks, and must not begin with
    /// '#', ';' or '['; other keys throw std::invalid_argument.
    void setBool(const std::string& key, bool value) override;
    void setString(const std::string& key, const std::string& value) override;
    void remove(const std::string& key) override;

    /// The values of a file's text (without its byte-order mark), a later line of a key winning.
    static std::map<std::string, std::string> parse(std::string_view text);
    /// A value as it is written after "key=": quoted and escaped when needed, so that `parse`
    /// gives it back unchanged.
    static std::string encodeValue(const std::string& value);

private:
    /// nullopt: removed.
    using Change = std::optional<std::string>;

    std::map<std::string, std::string> readValues() const;
    void apply(const std::string& key, Change change);

    std::filesystem::path fileURL_;
    mutable std::mutex mutex_;
    std::map<std::string, Change> unsaved_;
};

} // namespace sorvane
