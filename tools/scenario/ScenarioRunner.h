#pragma once

#include <iosfwd>
#include <string>

/// Runs the real AppDelegate with the recording fakes on virtual time, from a script of
/// commands, and prints what happened one event per line.
namespace sorvane::scenario {

/// 0: the script ran to its end; 2: a line is not a valid command (stderr names it); 1: the
/// application or a fake failed while running (stderr says where).
int runScenario(std::istream& script, std::ostream& out, std::ostream& err);

/// The --help text: the commands and the output format.
std::string helpText();

} // namespace sorvane::scenario
