// The tool's main routine: scans the command line and runs one mode.
#ifndef QIRA_CLI_RUN_H_
#define QIRA_CLI_RUN_H_

#include <cstdio>

#include "cli/command_line.h"
#include "platform/environment.h"
#include "run/diagnostics.h"

namespace qira {

// Runs the tool for an argument vector (argv[0] is the program) and returns
// the exit status (see RunMode). Writes results to standard output and the
// reasons for failures to standard error. The import, its dry run, the
// export, the quota report and the backup catch the stop signals
// (platform/stop_signals.h) and end cleanly on the first, with status -1.
int RunQiractl(int argc, const char* const* argv);

// Runs the mode of `command_line`, or prints the usage text, and returns
// the exit status: -1 for the usage text and fatal errors, 0 and 1 for the
// queries, 0 after a completed import, export, quota report or backup, 0 once the
// version line or the help text is written (-1 and the cause on
// `diagnostics` when it cannot be). The usage text is followed on
// `diagnostics` by its UsageProblemLines: the unknown options, the hint
// when a path was taken for an option, and where the help is. Every other
// mode needs the program's directory (the store and the
// quota files are there): when it cannot be found, nothing is looked for
// elsewhere; the mode ends with "Error opening QIRA user file" and the cause
// on `diagnostics`. A wait for the store's write lock that lasts more than
// a second is told as a notice on `diagnostics` (a terminal shows it).
int RunMode(const CommandLine& command_line,
            const platform::Environment& environment, std::FILE* out,
            Diagnostics& diagnostics);

}  // namespace qira

#endif  // QIRA_CLI_RUN_H_
