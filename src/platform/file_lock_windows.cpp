// Windows implementation of file_lock.h: LockFileEx byte-range locks, and
// MoveFileExW without leave to replace.
#include "platform/file_lock.h"

#include <windows.h>

#include <string>

#include "platform/error.h"
#include "platform/file_handle.h"
#include "platform/windows_boundary.h"

namespace qira::platform {

File OpenFileForLocking(const char* path) {
  std::wstring wide;
  if (!ToWindowsPath(path, &wide)) return File();
  // FILE_SHARE_DELETE lets other processes, and this one, rename or delete the file while this
  // handle stays open; the read and write share flags let them keep reading and writing.
  HANDLE handle = ::CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    RecordWindowsError();
    return File();
  }
  return FileHandleAccess::Adopt(reinterpret_cast<std::intptr_t>(handle));
}

RangeLock LockRangeExclusively(File& file, std::uint64_t offset, std::uint64_t length) {
  OVERLAPPED at {};
  // LockFileEx takes the offset and length as two 32-bit halves: an offset of 0x100000005 gives
  // Offset 5 and OffsetHigh 1.
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  HANDLE handle = reinterpret_cast<HANDLE>(FileHandleAccess::Handle(file));
  if (::LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0,
                   static_cast<DWORD>(length), static_cast<DWORD>(length >> 32), &at)) {
    return RangeLock::kLocked;
  }
  // The raw Windows code is kept to choose the result, since RecordWindowsError stores only its
  // errno mapping, and ERROR_IO_PENDING has no entry there.
  const DWORD error = ::GetLastError();
  RecordWindowsError();
  return error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING ? RangeLock::kHeld
                                                                     : RangeLock::kFailed;
}

MoveResult MoveToFreeName(const char* from, const char* to) {
  std::wstring wide_from;
  std::wstring wide_to;
  if (!ToWindowsPath(from, &wide_from) || !ToWindowsPath(to, &wide_to)) {
    return MoveResult::kFailed;
  }
  // Without MOVEFILE_REPLACE_EXISTING the call fails on an existing `to` instead of replacing it;
  // MOVEFILE_WRITE_THROUGH returns only once the move is flushed to disk.
  if (::MoveFileExW(wide_from.c_str(), wide_to.c_str(), MOVEFILE_WRITE_THROUGH)) {
    return MoveResult::kMoved;
  }
  // Read before RecordWindowsError, so the switch below sees the Windows code and not its errno
  // mapping.
  const DWORD error = ::GetLastError();
  RecordWindowsError();
  switch (error) {
    case ERROR_ALREADY_EXISTS:
    case ERROR_FILE_EXISTS:
      return MoveResult::kNameTaken;
    // A file that another process opened without leave to delete it.
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return MoveResult::kInUse;
    default:
      return MoveResult::kFailed;
  }
}

}  // namespace qira::platform
