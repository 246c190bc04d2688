// Windows error texts. LastError() holds errno values on Windows too: the
// Windows files turn each GetLastError() code into the closest errno value
// (ErrnoFromWindowsError), so callers see one kind of code on every OS and
// the texts come from the C runtime.
#include <windows.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/error.h"
#include "platform/windows_boundary.h"

namespace qira::platform {
namespace {

thread_local int last_error = 0;

struct ErrorMapping {
  DWORD windows_error;
  int error;
};

constexpr ErrorMapping kErrorMappings[] = {
    {ERROR_FILE_NOT_FOUND, ENOENT},
    {ERROR_PATH_NOT_FOUND, ENOENT},
    {ERROR_INVALID_DRIVE, ENOENT},
    {ERROR_BAD_NETPATH, ENOENT},
    {ERROR_BAD_NET_NAME, ENOENT},
    {ERROR_BAD_PATHNAME, ENOENT},
    {ERROR_INVALID_NAME, ENOENT},
    {ERROR_DIRECTORY, ENOTDIR},
    {ERROR_ACCESS_DENIED, EACCES},
    {ERROR_SHARING_VIOLATION, EACCES},
    {ERROR_LOCK_VIOLATION, EACCES},
    {ERROR_NETWORK_ACCESS_DENIED, EACCES},
    {ERROR_WRITE_PROTECT, EROFS},
    {ERROR_FILE_EXISTS, EEXIST},
    {ERROR_ALREADY_EXISTS, EEXIST},
    {ERROR_DIR_NOT_EMPTY, ENOTEMPTY},
    {ERROR_DISK_FULL, ENOSPC},
    {ERROR_HANDLE_DISK_FULL, ENOSPC},
    {ERROR_FILENAME_EXCED_RANGE, ENAMETOOLONG},
    {ERROR_NOT_ENOUGH_MEMORY, ENOMEM},
    {ERROR_OUTOFMEMORY, ENOMEM},
    {ERROR_TOO_MANY_OPEN_FILES, EMFILE},
    {ERROR_INVALID_HANDLE, EBADF},
    {ERROR_INVALID_PARAMETER, EINVAL},
    {ERROR_NEGATIVE_SEEK, EINVAL},
    {ERROR_NO_UNICODE_TRANSLATION, EILSEQ},
    {ERROR_BROKEN_PIPE, EPIPE},
    {ERROR_NO_DATA, EPIPE},
    {ERROR_NOT_SUPPORTED, ENOSYS},
};

}  // namespace

int LastError() { return last_error; }

const char* LastErrorText() { return ErrorText(last_error); }

const char* ErrorText(int error) { return std::strerror(error); }

void SetLastError(int error) { last_error = error; }

int StreamError() {
  if (errno == 0) return EIO;
  // The runtime maps a write to a pipe without a reader (ERROR_NO_DATA)
  // to EINVAL, and keeps the Windows code in _doserrno.
  if (errno == EINVAL && (_doserrno == ERROR_NO_DATA || _doserrno == ERROR_BROKEN_PIPE)) {
    return EPIPE;
  }
  return errno;
}

int ErrnoFromWindowsError(unsigned long code) {
  for (const ErrorMapping& mapping : kErrorMappings) {
    if (mapping.windows_error == code) return mapping.error;
  }
  return EIO;
}

int ErrorOfSystemCode(int code) {
  return ErrnoFromWindowsError(static_cast<unsigned long>(code));
}

void RecordWindowsError() {
  last_error = ErrnoFromWindowsError(::GetLastError());
}

}  // namespace qira::platform
