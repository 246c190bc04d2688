// Windows implementation of the file services of file.h. Paths arrive in
// UTF-8 and go to the wide calls in UTF-16 (the extended-length form when
// long); every file is opened so that others may read, write and delete it
// meanwhile, as on POSIX. A reparse point (a symbolic link or a junction)
// plays the part of a POSIX symbolic link.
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

// The OVERLAPPED that names `offset` for a transfer on a synchronous handle.
OVERLAPPED At(std::uint64_t offset) {
  OVERLAPPED overlapped {};
  overlapped.Offset = static_cast<DWORD>(offset);
  overlapped.OffsetHigh = static_cast<DWORD>(offset >> 32);
  return overlapped;
}

std::intptr_t Value(HANDLE handle) { return reinterpret_cast<std::intptr_t>(handle); }

// Reads up to `size` bytes from `handle` into `buffer` in pieces ReadFile
// can take: from the file position, or at `*offset` when `offset` is given.
// Returns the bytes read, fewer than `size` only at the end of the file; -1
// with LastError() set when a call failed.
std::int64_t ReadPieces(HANDLE handle, void* buffer, std::size_t size,
                        const std::uint64_t* offset) {
  auto* bytes = static_cast<char*>(buffer);
  std::size_t total = 0;
  while (total < size) {
    std::size_t piece = size - total < kMaxTransfer ? size - total : kMaxTransfer;
    OVERLAPPED overlapped = At(offset == nullptr ? 0 : *offset + total);
    DWORD got = 0;
    if (!::ReadFile(handle, bytes + total, static_cast<DWORD>(piece), &got,
                    offset == nullptr ? nullptr : &overlapped)) {
      if (offset != nullptr && ::GetLastError() == ERROR_HANDLE_EOF) break;
      RecordWindowsError();
      return -1;
    }
    if (got == 0) break;  // end of file
    total += got;
  }
  return static_cast<std::int64_t>(total);
}

// Writes all `size` bytes of `data` to `handle` in pieces WriteFile can
// take: at the file position, or at `*offset` when `offset` is given.
// Returns true when all were written; false with LastError() set otherwise.
bool WritePieces(HANDLE handle, const void* data, std::size_t size,
                 const std::uint64_t* offset) {
  const auto* bytes = static_cast<const char*>(data);
  std::size_t total = 0;
  while (total < size) {
    std::size_t piece = size - total < kMaxTransfer ? size - total : kMaxTransfer;
    OVERLAPPED overlapped = At(offset == nullptr ? 0 : *offset + total);
    DWORD put = 0;
    if (!::WriteFile(handle, bytes + total, static_cast<DWORD>(piece), &put,
                     offset == nullptr ? nullptr : &overlapped)) {
      RecordWindowsError();
      return false;
    }
    if (put == 0) {  // nothing written and no error: never loop forever
      SetLastError(EIO);
      return false;
    }
    total += put;
  }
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
  if (FailsByFault(FaultPoint::kFileRead)) return -1;
  if (!IsOpen()) {
    SetLastError(EBADF);
    return -1;
  }
  return ReadPieces(Handle(handle_), buffer, size, nullptr);
}

bool File::WriteAll(const void* data, std::size_t size) {
  if (FailsByFault(FaultPoint::kFileWrite)) return false;
  if (!IsOpen()) {
    SetLastError(EBADF);
    return false;
  }
  return WritePieces(Handle(handle_), data, size, nullptr);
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
  if (FailsByFault(FaultPoint::kFileOpen)) return File();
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
  if (FailsByFault(FaultPoint::kFileOpen)) return File();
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
  if (!file.IsOpen()) {
    SetLastError(EBADF);
    return -1;
  }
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
  if (FailsByFault(FaultPoint::kFileRemove)) return false;
  std::wstring wide;
  if (!ToWindowsPath(path, &wide)) return false;
  if (::DeleteFileW(wide.c_str())) return true;
  RecordWindowsError();
  DWORD attributes = ::GetFileAttributesW(wide.c_str());
  // Windows says "access denied" for a directory; POSIX says what it is.
  if (attributes != INVALID_FILE_ATTRIBUTES &&
      (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    SetLastError(EISDIR);
  }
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
  if (FailsByFault(FaultPoint::kFileStat)) return false;
  std::wstring wide;
  if (!ToWindowsPath(path, &wide)) return false;
  if (wide.empty()) {
    SetLastError(ENOENT);
    return false;
  }
  // The attributes of the entry itself: a link is not followed, so a link
  // whose target is gone still exists, as with lstat().
  if (::GetFileAttributesW(wide.c_str()) != INVALID_FILE_ATTRIBUTES) return true;
  RecordWindowsError();
  return false;
}

std::uint64_t FileSize(File& file) {
  LARGE_INTEGER size {};
  if (!file.IsOpen() || !::GetFileSizeEx(Handle(file.handle_), &size)) return 0;
  return static_cast<std::uint64_t>(size.QuadPart);
}

std::int64_t ReadFileAt(File& file, std::uint64_t offset, void* buffer,
                        std::size_t size) {
  return ReadPieces(Handle(file.handle_), buffer, size, &offset);
}

bool WriteFileAt(File& file, std::uint64_t offset, const void* data,
                 std::size_t size) {
  return WritePieces(Handle(file.handle_), data, size, &offset);
}

PathKind QueryPathKind(const char* path, bool follow_links) {
  if (FailsByFault(FaultPoint::kFileStat)) return PathKind::kFailed;
  std::wstring wide;
  if (!ToWindowsPath(path, &wide)) {
    // A name that is not UTF-8 names nothing on Windows.
    return LastError() == EILSEQ ? PathKind::kMissing : PathKind::kFailed;
  }
  if (wide.empty()) return PathKind::kMissing;
  // Pipes and devices are never opened just to be looked at.
  if (IsDevicePath(wide)) return PathKind::kOther;
  WindowsHandle handle = OpenForQuery(wide, follow_links);
  if (!handle.IsOpen()) {
    int error = LastError();
    // A link whose target is gone is missing when followed, as with stat().
    if (error == ENOENT || error == ENOTDIR) return PathKind::kMissing;
    return PathKind::kFailed;
  }
  FileIdentity identity;
  if (!IdentityOf(handle.get(), &identity)) {
    return identity.disk ? PathKind::kFailed : PathKind::kOther;  // NUL, CON
  }
  if (identity.attributes & FILE_ATTRIBUTE_REPARSE_POINT) return PathKind::kOther;
  if (identity.attributes & FILE_ATTRIBUTE_DIRECTORY) return PathKind::kDirectory;
  return PathKind::kRegular;
}

File CreateNewFile(const char* path) {
  if (FailsByFault(FaultPoint::kFileOpen)) return File();
  std::wstring wide;
  if (!ToWindowsPath(path, &wide)) return File();
  // CREATE_NEW fails on any existing entry, a link whose target is gone
  // included: the link is never followed into creating its target.
  HANDLE handle = ::CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE,
                                kShareAll, nullptr, CREATE_NEW,
                                FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
                                nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    RecordWindowsError();
    return File();
  }
  return File(Value(handle));
}

LinkResult LinkNewName(const char* existing, const char* new_name) {
  std::wstring wide_existing;
  std::wstring wide_new;
  if (!ToWindowsPath(existing, &wide_existing) ||
      !ToWindowsPath(new_name, &wide_new)) {
    return LinkResult::kFailed;
  }
  if (::CreateHardLinkW(wide_new.c_str(), wide_existing.c_str(), nullptr)) {
    return LinkResult::kLinked;
  }
  DWORD error = ::GetLastError();
  RecordWindowsError();
  return error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS
             ? LinkResult::kNameTaken
             : LinkResult::kFailed;
}

bool MayCreateFileIn(const char* directory) {
  std::wstring wide;
  if (!ToWindowsPath(directory, &wide)) return false;
  // Opening the directory for adding a file checks its access rules (ACLs)
  // as creating a file in it would; nothing is created.
  WindowsHandle handle(::CreateFileW(wide.c_str(), FILE_ADD_FILE, kShareAll, nullptr,
                                     OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!handle.IsOpen()) RecordWindowsError();
  return handle.IsOpen();
}

bool IsOwnerOrAdministrator(const char*) {
  // Windows has no owner who alone may create a file beside another: the
  // files the engine creates beside the store take the directory's access
  // rules (ACLs), so whoever may create them there gets the right ones.
  return true;
}

bool IsOnReadOnlyFileSystem(const char* path) {
  std::wstring wide;
  if (!ToWindowsPath(path, &wide) || wide.empty() || IsDevicePath(wide)) return false;
  WindowsHandle handle = OpenForQuery(wide, true);
  if (!handle.IsOpen()) return false;
  // Only the volume's flags are asked for: its label and serial number
  // would need the volume device itself.
  DWORD flags = 0;
  if (!::GetVolumeInformationByHandleW(handle.get(), nullptr, 0, nullptr, nullptr,
                                       &flags, nullptr, 0)) {
    return false;
  }
  return (flags & FILE_READ_ONLY_VOLUME) != 0;
}

bool MayWriteFile(const char* path) {
  if (FailsByFault(FaultPoint::kFileStat)) return false;
  std::wstring wide;
  if (!ToWindowsPath(path, &wide)) return false;
  // Asking for write access is the one answer that covers the read-only
  // attribute, the ACLs and a read-only volume; the handle is closed at once.
  HANDLE handle = ::CreateFileW(wide.c_str(), GENERIC_WRITE, kShareAll, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    RecordWindowsError();
    return false;
  }
  ::CloseHandle(handle);
  return true;
}

}  // namespace qira::platform
