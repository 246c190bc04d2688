// The console control handler of the Windows stop signals, declared for
// the Windows tests: a test runner may have no console to send Ctrl-C
// through, so they call the handler as Windows does, from a thread of its
// own. For the Windows files of the platform layer and their tests only.
#ifndef QIRA_PLATFORM_STOP_SIGNALS_WINDOWS_H_
#define QIRA_PLATFORM_STOP_SIGNALS_WINDOWS_H_

#include <windows.h>

namespace qira::platform {

// What CatchStopSignals installs: takes CTRL_C_EVENT and CTRL_BREAK_EVENT
// (returns TRUE), leaves every other event to the next handler (FALSE).
// The second stop event ends the process at once with the status Windows
// gives a process ended by Ctrl-C (STATUS_CONTROL_C_EXIT).
BOOL WINAPI HandleConsoleControl(DWORD event);

}  // namespace qira::platform

#endif  // QIRA_PLATFORM_STOP_SIGNALS_WINDOWS_H_
