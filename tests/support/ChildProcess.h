#pragma once

// Helpers for tests that run a program (the sorvane executable or a small helper) in a child
// process with a controlled environment, feed its standard input and collect its output.

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace sorvane::testing {

struct ProcessResult {
    int exitCode = -1; ///< the exit status, or -1 when the process ended by a signal
    int signal = 0;    ///< the signal that ended it, 0 when it exited
    bool hung = false; ///< it was still running at the limit and was killed
    std::string out;   ///< standard output
    std::string err;   ///< standard error
};

struct ProcessOptions {
    /// Changes to the test's own environment: a value sets the variable, nullopt removes it.
    std::map<std::string, std::optional<std::string>> environment;
    /// Written to the child's standard input, which is then closed.
    std::string standardInput;
    /// A guard against hangs, not a speed limit: a child still running then is killed.
    std::chrono::milliseconds limit{std::chrono::seconds(90)};
    /// The child's working folder; empty: the test's own.
    std::filesystem::path workingDirectory;
    /// The child's standard output is a terminal (a pseudo-terminal in raw mode, so its bytes
    /// arrive unchanged), as when a user runs it in one.
    bool standardOutputIsTerminal = false;
};

/// Runs argv[0] (a path) with the arguments and waits for it.
ProcessResult runProcess(const std::vector<std::string>& argv, const ProcessOptions& options = {});

/// A fresh folder under the temporary folder, removed with everything in it on destruction.
class TemporaryFolder {
public:
    TemporaryFolder();
    ~TemporaryFolder();
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;
    const std::filesystem::path& path() const { return path_; }
    /// The names of the entries in the folder, sorted.
    std::vector<std::string> entries() const;

private:
    std::filesystem::path path_;
};

/// The whole file as bytes; empty when it cannot be read.
std::string readFile(const std::filesystem::path& path);
/// Creates the parent folders and writes `bytes` to the file.
void writeFile(const std::filesystem::path& path, const std::string& bytes);
/// Splits at line feeds; a final line feed does not start another line.
std::vector<std::string> splitLines(const std::string& text);

} // namespace sorvane::testing
