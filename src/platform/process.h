// Ending the process.
#ifndef QIRA_PLATFORM_PROCESS_H_
#define QIRA_PLATFORM_PROCESS_H_

namespace qira {

// Exit status of a completed run.
inline constexpr int kSuccessStatus = 0;
// Exit status of the usage text and of fatal errors (255 to a POSIX shell).
inline constexpr int kFatalStatus = -1;

}  // namespace qira

namespace qira::platform {

// Flushes standard output and standard error, runs the normal exit handlers
// (which close the user store) and ends the process with `status`. A POSIX
// shell sees status -1 as 255.
[[noreturn]] void EndProcess(int status);

}  // namespace qira::platform

#endif  // QIRA_PLATFORM_PROCESS_H_
