// Windows implementation of the file services of file.h. Paths arrive in
// UTF-8 and go to the wide calls in UTF-16 (the extended-length form when
// long); every file is opened so that others may read, write and delete it
// meanwhile, as on POSIX.
#include "platform/file.h"

#include <windows.h>

#include <cerrno>
#include <string>

#include "platform/error.h"
#include "platform/fault_injection.h"
#include "platform/windows_boundary.h"

namespace qira::platform {
namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// ReadFile and WriteFile take at most a DWORD of bytes; larger transfers
// loop in pieces of this size.
constexpr std::size_t kMaxTransfer = 1u << 30;

HANDLE Handle(std::intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

std::intptr_t Value(HANDLE handle) { return reinterpret_cast<std::intptr_t>(handle); }

// Asks the fault plan about a call at `point`; true (with the error
// recorded) when the call must fail.
bool Faulted(FaultPoint point) {
  int error = FaultDue(point);
  if (error == 0) return false;
  SetLastError(error);
  return true;
}

// A disk file, not a pipe, console, device (NUL) or directory.
bool IsDiskFile(HANDLE handle) {
  if (::GetFileType(handle) != FILE_TYPE_DISK) return false;
  BY_HANDLE_FILE_INFORMATION info {};
  if (!::GetFileInformationByHandle(handle, &info)) return false;
  return (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

}  // namespace

File::~File() { Close(); }

File::File(File&& other) noexcept : handle_(other.handle_) {
  other.handle_ = -1;
}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    Close();
    handle_ = other.handle_;
    other.handle_ = -1;
  }
  return *this;
}

std::int64_t File::Read(void* buffer, std::size_t size) {
  if (!IsOpen()) return -1;
  auto* bytes = static_cast<char*>(buffer);
  std::size_t total = 0;
  while (total < size) {
    if (Faulted(FaultPoint::kFileRead)) return -1;
    std::size_t piece = size - total < kMaxTransfer ? size - total : kMaxTransfer;
    DWORD got = 0;
    if (!::ReadFile(Handle(handle_), bytes + total, static_cast<DWORD>(piece),
                    &got, nullptr)) {
      RecordWindowsError();
      return -1;
    }
    if (got == 0) break;  // end of file
    total += got;
  }
  return static_cast<std::int64_t>(total);
}

bool File::WriteAll(const void* data, std::size_t size) {
  if (!IsOpen()) return false;
  const auto* bytes = static_cast<const char*>(data);
  while (size > 0) {
    if (Faulted(FaultPoint::kFileWrite)) return false;
    std::size_t piece = size < kMaxTransfer ? size : kMaxTransfer;
    DWORD put = 0;
    if (!::WriteFile(Handle(handle_), bytes, static_cast<DWORD>(piece), &put,
                     nullptr)) {
      RecordWindowsError();
      return false;
    }
    if (put == 0) {  // nothing written and no error: never loop forever
      SetLastError(EIO);
      return false;
    }
    bytes += put;
    size -= put;
  }
  return true;
}

bool File::Close() {
  if (!IsOpen()) return true;
  HANDLE handle = Handle(handle_);
  handle_ = -1;
  if (::CloseHandle(handle)) return true;
  RecordWindowsError();
  return false;
}

File OpenExistingFile(const char* path) {
  if (Faulted(FaultPoint::kFileOpen)) return File();
  std::wstring wide;
  if (!ToWindowsPath(path, &wide)) return File();
  // Without FILE_FLAG_BACKUP_SEMANTICS a directory does not open at all.
  HANDLE handle = ::CreateFileW(wide.c_str(), GENERIC_READ, kShareAll, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    RecordWindowsError();
    return File();
  }
  if (!IsDiskFile(handle)) {
    ::CloseHandle(handle);
    SetLastError(EINVAL);
    return File();
  }
  return File(Value(handle));
}

File CreateOrReplaceFile(const char* path) {
  if (Faulted(FaultPoint::kFileOpen)) return File();
  std::wstring wide;
  if (!ToWindowsPath(path, &wide)) return File();
  HANDLE handle = ::CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE,
                                kShareAll, nullptr, CREATE_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    RecordWindowsError();
    return File();
  }
  return File(Value(handle));
}

std::int64_t SetFilePosition(File& file, std::int64_t distance,
                             SeekOrigin origin) {
  if (!file.IsOpen()) return -1;
  LARGE_INTEGER move {};
  move.QuadPart = distance;
  LARGE_INTEGER position {};
  DWORD method = origin == SeekOrigin::kBegin ? FILE_BEGIN : FILE_CURRENT;
  if (!::SetFilePointerEx(Handle(file.handle_), move, &position, method)) {
    RecordWindowsError();
    return -1;
  }
  return position.QuadPart;
}

bool RemoveFile(const char* path) {
  if (Faulted(FaultPoint::kFileRemove)) return false;
  std::wstring wide;
  if (!ToWindowsPath(path, &wide)) return false;
  if (::DeleteFileW(wide.c_str())) return true;
  RecordWindowsError();
  return false;
}

bool MakeDirectory(const char* path) {
  std::wstring wide;
  if (!ToWindowsPath(path, &wide)) return false;
  if (::CreateDirectoryW(wide.c_str(), nullptr)) return true;
  RecordWindowsError();
  return false;
}

bool PathExists(const char* path) {
  if (Faulted(FaultPoint::kFileStat)) return false;
  std::wstring wide;
  if (!ToWindowsPath(path, &wide) || wide.empty()) return false;
  // The attributes of the entry itself: a link is not followed, so a link
  // whose target is gone still exists, as with lstat().
  if (::GetFileAttributesW(wide.c_str()) != INVALID_FILE_ATTRIBUTES) return true;
  RecordWindowsError();
  return false;
}

}  // namespace qira::platform
