// Windows implementation of the process and rename services of
// temporary_file.h.
#include "platform/temporary_file.h"

#include <windows.h>

#include <string>

#include "platform/error.h"
#include "platform/windows_boundary.h"

namespace qira::platform {

std::uint64_t CurrentProcessId() { return ::GetCurrentProcessId(); }

bool ProcessHasEnded(std::uint64_t process) {
  if (process == 0 || process > MAXDWORD) return true;
  HANDLE handle = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE,
                                static_cast<DWORD>(process));
  // Access denied says a process of another user runs.
  if (handle == nullptr) return ::GetLastError() == ERROR_INVALID_PARAMETER;
  DWORD code = 0;
  bool ended = ::GetExitCodeProcess(handle, &code) && code != STILL_ACTIVE;
  ::CloseHandle(handle);
  return ended;
}

bool PutFileInPlace(const char* from, const char* to) {
  std::wstring wide_from;
  std::wstring wide_to;
  if (!ToWindowsPath(from, &wide_from) || !ToWindowsPath(to, &wide_to)) return false;
  // Write-through: the move is on the disk when the call returns, as a
  // synced directory is on POSIX.
  if (::MoveFileExW(wide_from.c_str(), wide_to.c_str(),
                    MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return true;
  }
  RecordWindowsError();
  return false;
}

}  // namespace qira::platform
