// Windows stop signals: Ctrl-C and Ctrl-Break at the console, through a
// console control handler, which Windows runs on a thread of its own.
#include "platform/stop_signals_windows.h"

#include <atomic>

#include "platform/stop_signals.h"

namespace qira::platform {
namespace {

std::atomic<bool> stop_requested{false};
bool catching = false;

}  // namespace

BOOL WINAPI HandleConsoleControl(DWORD event) {
  // Closing the console, logging off and shutting down keep Windows' own
  // handling: the process is ended once the handler returns anyway.
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
  if (stop_requested.exchange(true)) {
    // The second one: ended now, as an unhandled Ctrl-C would end it.
    ::TerminateProcess(::GetCurrentProcess(), STATUS_CONTROL_C_EXIT);
  }
  return TRUE;
}

void CatchStopSignals() {
  if (catching) return;
  catching = ::SetConsoleCtrlHandler(HandleConsoleControl, TRUE) != 0;
}

bool StopRequested() { return stop_requested.load(std::memory_order_relaxed); }

void ReleaseStopSignals() {
  if (catching) ::SetConsoleCtrlHandler(HandleConsoleControl, FALSE);
  catching = false;
  stop_requested.store(false);
}

}  // namespace qira::platform
