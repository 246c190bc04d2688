// The command line: one mode option ("-export", "/IMPORT", ...) and one
// operand (a file name, a phone number or an alias), and the usage text that
// a command line without either gets.
#ifndef QIRA_CLI_COMMAND_LINE_H_
#define QIRA_CLI_COMMAND_LINE_H_

#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

namespace qira {

// Up to 263 characters and the terminating NUL.
inline constexpr std::size_t kOperandCapacity = 264;

// In order of precedence: when several options are given, the first runs.
enum class Mode {
  kNone,
  kExport,
  kQuotaReport,
  kImport,
  kExist,
  kExistAlias,
  kCheckImport,    // -import as a dry run: prints its results, changes nothing
  kImportRejects,  // -import that also writes the failed lines to FILE.rej
  kBackup,         // a binary copy of the whole store
  kRestore,        // a backup put in the store's place
  kCheckStore,     // checks the store; needs no operand
  kVersion,        // prints the build's version; needs no operand
  kHelp,           // prints the help text; needs no operand
};

struct CommandLine {
  Mode mode = Mode::kNone;      // kNone: print the usage text
  char operand[kOperandCapacity] = {};
  // kNone because the chosen mode has no operand while an argument that
  // starts with "/" was taken for an unknown option: most likely a path
  // meant as the operand.
  bool path_taken_for_option = false;
  // The first mode given, in order of precedence, when the usage text comes
  // from its missing operand; kNone otherwise.
  Mode mode_without_operand = Mode::kNone;
  // The options that name no mode, in the order given ("-" and "/" alone
  // included); they point into the argument vector.
  std::vector<const char*> unknown_options;
};

// Scans the arguments after the program name. An argument that starts with
// "-" or "/" is an option: the rest of it is compared with the keywords as a
// whole, case-insensitively, and one that matches none is ignored ("h" and
// "-help", so "-h" and "--help", are other spellings of "help"). The first
// other non-empty argument is the operand; later ones are ignored. A bare
// "--" makes every later argument a non-option. The first mode in order of
// precedence whose keyword was given is chosen. kCheckStore, kVersion and
// kHelp need no operand and ignore any given; every other mode needs it:
// the mode is kNone when that mode's operand is empty or would be longer
// than 263 characters.
CommandLine ScanCommandLine(int argc, const char* const* argv);

// Writes the thirteen lines of the usage text.
void PrintUsage(std::FILE* out);

// The hint for a command line whose path was taken for an option
// (CommandLine::path_taken_for_option), naming the mode given (`mode`): one
// line without its line end, for standard error.
std::string PathTakenForOptionHint(Mode mode);

// The lines for standard error that go with the usage text of `command_line`
// (whose mode is kNone), each without its line end: "qiractl: unknown option
// <arg>" for each unknown option, the hint when a path was taken for an
// option, then "see qiractl -help".
std::vector<std::string> UsageProblemLines(const CommandLine& command_line);

// Writes the help text: every mode with its operand in order of
// precedence, the option rules, the files beside the program, the exit
// statuses and the manual page; then flushes it. Returns false when it
// could not be written; errno then says why.
bool PrintHelp(std::FILE* out);

// Writes the version line, "qiractl <version>" and CR LF, then the engines
// of this build, "engines: sqlite, postgresql" and CR LF (with
// " (not loadable: libpq.so.5)" when that library cannot be opened), and
// flushes them.
// Returns false when it could not be written; errno then says why.
bool PrintVersion(std::FILE* out);

}  // namespace qira

#endif  // QIRA_CLI_COMMAND_LINE_H_
