// Ending the process.
#ifndef QIRA_PLATFORM_PROCESS_H_
#define QIRA_PLATFORM_PROCESS_H_

#include "platform/exit_status.h"

namespace qira::platform {

// Flushes standard output and standard error, runs the normal exit handlers
// (which close the user store) and ends the process with `status`. A POSIX
// shell sees status -1 as 255.
[[noreturn]] void EndProcess(int status);

}  // namespace qira::platform

#endif  // QIRA_PLATFORM_PROCESS_H_
