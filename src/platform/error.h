// The OS error behind the most recent failed platform call, and its text in
// the OS's own words, for the messages that name a failure's cause.
#ifndef QIRA_PLATFORM_ERROR_H_
#define QIRA_PLATFORM_ERROR_H_

namespace qira::platform {

// The error code (an errno value) of the most recent failed platform call
// on this thread; 0 when none failed yet.
int LastError();

// The text of LastError(), for example "Permission denied".
const char* LastErrorText();

// The text of any error code of LastError()'s kind.
const char* ErrorText(int error);

// The error code (an errno value) of the C stream call that just failed,
// from errno; EIO when the C runtime left none. The Windows runtime says
// EINVAL where a pipe's reader is gone; this says EPIPE, as POSIX does.
int StreamError();

// The error code (an errno value) of an OS error code as a library that
// calls the OS itself reports it: errno on POSIX, GetLastError() on
// Windows.
int ErrorOfSystemCode(int code);

// Records `error` as the most recent failure. For the platform layer's own
// files.
void SetLastError(int error);

}  // namespace qira::platform

#endif  // QIRA_PLATFORM_ERROR_H_
