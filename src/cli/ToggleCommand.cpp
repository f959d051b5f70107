// `sorvane toggle`: built into its own small library, because the `sorvane` front runs it without
// loading the full program. Only libc, libstdc++ and the toggle protocol may be used here.

#include "app/ToggleSource.h"
#include "cli/Commands.h"
#include "platform/linux/ipc/ToggleProtocol.h"

#include <cstdio>
#include <string>
#include <string_view>

namespace sorvane::cli {

namespace {

void printToggleUsage(std::FILE* out) {
    std::fprintf(out, "Usage: sorvane toggle [--source TAG]\n"
                      "\n"
                      "Starts or stops a recording in the running Sorvane, as its keys do; bind it to a\n"
                      "shortcut in the desktop's keyboard settings. Returns once the running instance has\n"
                      "the request.\n"
                      "\n"
                      "Options:\n"
                      "  --source TAG   which key to act as (default: carbon-hotkey). One of:\n"
                      "                 ");
    // The tags are taken from the protocol, so this list need not be edited when they change. They
    // are string views, which need not end in a null byte, hence the explicit length in the
    // format.
    const auto sources = ToggleProtocol::acceptedSources();
    for (std::size_t i = 0; i < sources.size(); ++i) {
        std::fprintf(out, "%s%.*s", i == 0 ? "" : ", ", static_cast<int>(sources[i].size()),
                     sources[i].data());
    }
    std::fprintf(out, "\n"
                      "                 A tap tag (f19-hotkey, direct-fn-eventtap) stops without\n"
                      "                 pressing Return after the paste; fn-long-press switches\n"
                      "                 conversation mode.\n"
                      "  -h, --help     show this help\n"
                      "\n"
                      "Exit status: 0 the running instance has the request, 1 no instance runs or it did\n"
                      "not take the request, 2 usage error.\n");
}

// Prints the problem first and the full usage after it, on standard error, so standard output
// stays empty unless help was asked for.
int usageError(const std::string& problem) {
    std::fprintf(stderr, "sorvane toggle: %s\n\n", problem.c_str());
    printToggleUsage(stderr);
    return exitUsage;
}

/// The exit status for a request sent to the running instance, with the reason on stderr when it
/// did not arrive: `command` names the command, `refused` says what a refusal means.
int reportSent(const ToggleProtocol::SendResult& result, const char* command, const char* refused) {
    switch (result.status) {
    case ToggleProtocol::SendResult::Status::delivered:
        return exitSuccess;
    // Names no command, because the remedy is the same for each: start the application.
    case ToggleProtocol::SendResult::Status::noInstance:
        std::fprintf(stderr, "sorvane: no running instance — start it with 'sorvane'\n");
        return exitFailure;
    // An instance answered but did not act. The caller's wording says what that means for its
    // command, and the detail from the protocol follows in brackets.
    case ToggleProtocol::SendResult::Status::rejected:
        std::fprintf(stderr, "sorvane %s: %s (%s)\n", command, refused, result.detail.c_str());
        return exitFailure;
    case ToggleProtocol::SendResult::Status::failed:
        std::fprintf(stderr, "sorvane %s: %s\n", command, result.detail.c_str());
        return exitFailure;
    }
    // Reached only if the status holds none of the listed values; it counts as a failure, so an
    // unknown outcome is not taken for delivery.
    return exitFailure;
}

} // namespace

int toggleCommand(const std::vector<std::string>& args) {
    // An owned string, since --source may replace it. When the option is given twice, the last tag
    // wins, but each one has to pass the check.
    std::string source{ToggleSource::carbonHotkey};
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "-h" || arg == "--help") {
            printToggleUsage(stdout);
            return exitSuccess;
        }
        if (arg == "--source" || arg.starts_with("--source=")) {
            if (arg == "--source") {
                // The option is the last argument, so there is no value to read; this test must
                // come before the index moves on.
                if (i + 1 == args.size()) {
                    return usageError("--source needs a TAG");
                }
                // Moves the index past the value too. The value is taken as it stands, so
                // "--source --help" is an unknown tag and not a request for help.
                source = args[++i];
            } else {
                source = arg.substr(std::string_view("--source=").size());
            }
            // Checked here so that a mistyped tag ends with status 2 before anything is sent to
            // the running instance. The text passes through sanitized() before it is quoted on the
            // terminal.
            if (!ToggleProtocol::isAcceptedSource(source)) {
                return usageError("unknown source '" + ToggleProtocol::sanitized(source) + "'");
            }
            continue;
        }
        // The command takes no plain arguments, so both branches end in a usage error and differ
        // only in wording. A lone "-" counts as an argument, not an option.
        if (arg.size() > 1 && arg.front() == '-') {
            return usageError("unknown option '" + ToggleProtocol::sanitized(arg) + "'");
        }
        return usageError("unexpected argument '" + ToggleProtocol::sanitized(arg) + "'");
    }

    // Reached only when every argument was accepted. The runtime folder is where the protocol
    // looks for the running instance, and the result becomes the exit status.
    return reportSent(ToggleProtocol::sendToggle(source, ToggleProtocol::runtimeFolder()), "toggle",
                      "the running instance ignored the request");
}

// The loop returns on its first turn, so the first argument alone decides: "settings --help x"
// prints the help, "settings x --help" is an error. With no arguments the loop is skipped and the
// request is sent.
int settingsCommand(const std::vector<std::string>& args) {
    for (const std::string& arg : args) {
        if (arg == "-h" || arg == "--help") {
            std::printf("Usage: sorvane settings\n"
                        "\n"
                        "Opens the settings window of the running Sorvane (the tray menu's \"設定…\").\n"
                        "\n"
                        "Exit status: 0 the window is opening, 1 no instance runs or it did not take the\n"
                        "request, 2 usage error.\n");
            return exitSuccess;
        }
        std::fprintf(stderr, "sorvane settings: unexpected argument '%s'\n",
                     ToggleProtocol::sanitized(arg).c_str());
        return exitUsage;
    }
    return reportSent(ToggleProtocol::sendOpenSettings(ToggleProtocol::runtimeFolder()), "settings",
                      "the running instance cannot open its settings");
}

} // namespace sorvane::cli
