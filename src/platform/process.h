// Ending the process.
#ifndef QIRA_PLATFORM_PROCESS_H_
#define QIRA_PLATFORM_PROCESS_H_

#include "platform/exit_status.h"

namespace qira::platform {

// Prepares the process before anything else runs: a write to a closed pipe
// fails with an error instead of ending the process, so the tool can report
// it. May rewrite the argument vector into the tool's own text form (UTF-8);
// the vector stays valid for the life of the process.
void StartProcess(int* argc, char*** argv);

// Flushes standard output and standard error, runs the normal exit handlers
// (which close the user store) and ends the process with `status`. A POSIX
// shell sees status -1 as 255.
[[noreturn]] void EndProcess(int status);

}  // namespace qira::platform

#endif  // QIRA_PLATFORM_PROCESS_H_
