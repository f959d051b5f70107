#pragma once

#include <string>
#include <vector>

namespace sorvane::cli {

/// Exit codes of every subcommand.
enum ExitCode : int {
    exitSuccess = 0,
    exitFailure = 1,
    exitUsage = 2,
    exitDropped = 3, ///< the recording was dropped by a rule (silence, hallucination)
};

/// Dispatches `sorvane [SUBCOMMAND] ...`; returns the process exit code.
int runCommandLine(int argc, char** argv);

// One function per subcommand; `args` are the arguments after the subcommand's name.
int transcribeCommand(const std::vector<std::string>& args);
int analyzeCommand(const std::vector<std::string>& args);
int recordCommand(const std::vector<std::string>& args);
int keyCommand(const std::vector<std::string>& args);
int diagnoseCommand(const std::vector<std::string>& args);
int bindCommand(const std::vector<std::string>& args);
int historyCommand(const std::vector<std::string>& args);
/// `sorvane toggle`; the `sorvane` front runs it without the full program (library sorvane_cli_toggle).
int toggleCommand(const std::vector<std::string>& args);
/// `sorvane settings`: opens the settings window of the running instance.
int settingsCommand(const std::vector<std::string>& args);

} // namespace sorvane::cli
