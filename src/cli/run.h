// The tool's main routine: scans the command line and runs one mode.
#ifndef QIRA_CLI_RUN_H_
#define QIRA_CLI_RUN_H_

namespace qira {

// Runs the tool for an argument vector (argv[0] is the program) and returns
// the exit status: -1 for the usage text and fatal errors, 0 and 1 for the
// queries, 0 after a completed import, export or quota report. Writes only
// to standard output (and the store's reasons to standard error).
int RunQiractl(int argc, const char* const* argv);

}  // namespace qira

#endif  // QIRA_CLI_RUN_H_
