// Windows consoles. A standard stream is a terminal when it is a console
// (GetConsoleMode answers): _isatty would call NUL a terminal too.
#include "platform/terminal.h"

#include <windows.h>

namespace qira::platform {
namespace {

bool IsConsole(DWORD which) {
  HANDLE handle = ::GetStdHandle(which);
  DWORD mode = 0;
  return handle != nullptr && handle != INVALID_HANDLE_VALUE &&
         ::GetConsoleMode(handle, &mode) != 0;
}

// Standard error shows progress redrawn in place ("\r", then "\x1b[K" to
// clear the rest of the line), which a console draws only with virtual
// terminal processing on: turned on once; when it cannot be, standard error
// counts as no terminal, and no progress is shown.
bool EnableRedrawOnStandardError() {
  HANDLE handle = ::GetStdHandle(STD_ERROR_HANDLE);
  DWORD mode = 0;
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE ||
      !::GetConsoleMode(handle, &mode)) {
    return false;
  }
  if (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) return true;
  return ::SetConsoleMode(handle, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}

}  // namespace

bool StandardOutputIsTerminal() { return IsConsole(STD_OUTPUT_HANDLE); }

bool StandardErrorIsTerminal() {
  static const bool redraws = EnableRedrawOnStandardError();
  return redraws;
}

}  // namespace qira::platform
