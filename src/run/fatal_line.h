// The fatal lines that end a run. Each goes on the run's output byte for
// byte as it always has. A line that names a file is followed on standard
// error by why that file could not be used, and a person who watches
// standard error while the output goes elsewhere sees the fatal line there
// too. Every fatal line of the tool is written through these functions.
#ifndef QIRA_RUN_FATAL_LINE_H_
#define QIRA_RUN_FATAL_LINE_H_

#include <cstdio>
#include <string>

#include "run/diagnostics.h"

namespace qira {

// The fatal lines that name a file, each with one %s for its name.
inline constexpr char kUnableToOpenImportFile[] = "Unable to open import file:  %s\a\r\n";
inline constexpr char kErrorReadingImportFile[] = "Error reading import file:  %s\a\r\n";
// An output file (an export, a report, a backup, a rejects file) that
// cannot be opened or is refused, or cannot be written and synced.
inline constexpr char kUnableToOpenExportFile[] = "Unable to open export file:  %s\a\r\n";
inline constexpr char kErrorWritingExportFile[] = "Error writing export file:  %s\a\r\n";

// Why a file that exists is refused where a regular file is needed (after
// its name and ": ").
inline constexpr char kIsNotARegularFile[] = "is not a regular file";

// How standard output is named where a file's name would be.
inline constexpr char kStandardOutputName[] = "standard output";

// The line on standard error that says why `file_name` could not be used:
// `<file_name>: <reason>`, the reason in the OS's words or the tool's own
// ("is the store").
std::string FileReasonLine(const char* file_name, const char* reason);

// The fatal line `format` filled with `file_name`.
std::string FileFatalLine(const char* format, const char* file_name);

// Writes the fatal line `line` on `out` and flushes it, then gives it to
// `diagnostics` (Diagnostics::Fatal). Returns 0, or the error (an errno
// value) that kept it from `out`.
int WriteFatalLine(std::FILE* out, Diagnostics& diagnostics, const char* line);

// Writes the fatal line `format` filled with `file_name` as WriteFatalLine
// does, then FileReasonLine(file_name, reason) on `diagnostics`. Returns
// what WriteFatalLine returns.
int WriteFileFatalLine(std::FILE* out, Diagnostics& diagnostics, const char* format,
                       const char* file_name, const char* reason);

}  // namespace qira

#endif  // QIRA_RUN_FATAL_LINE_H_
