// POSIX implementation of the file services of file.h.
#include "platform/file.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "platform/error.h"
#include "platform/fault_injection.h"

namespace qira::platform {
namespace {

// Owner and group may read and write; others nothing.
constexpr mode_t kNewFileMode = 0660;

int Fd(std::intptr_t handle) { return static_cast<int>(handle); }

// Fills `buffer` with up to `size` bytes by calls of `read_some(at, count,
// done)`, which reads at most `count` bytes to `at` once `done` bytes are in,
// as read() does; an interrupted call is made again. Returns the bytes read,
// fewer than `size` only at the end of the file; -1 with LastError() set when
// a call failed.
template <typename ReadSome>
std::int64_t ReadFully(void* buffer, std::size_t size, ReadSome read_some) {
  auto* bytes = static_cast<char*>(buffer);
  std::size_t total = 0;
  while (total < size) {
    ssize_t got = read_some(bytes + total, size - total, total);
    if (got < 0) {
      if (errno == EINTR) continue;
      SetLastError(errno);
      return -1;
    }
    if (got == 0) break;
    total += static_cast<std::size_t>(got);
  }
  return static_cast<std::int64_t>(total);
}

// Writes all `size` bytes of `data` by calls of `write_some(at, count, done)`,
// which writes at most `count` bytes from `at` once `done` bytes are out, as
// write() does; an interrupted call is made again. Returns true when all were
// written; false with LastError() set when a call failed.
template <typename WriteSome>
bool WriteFully(const void* data, std::size_t size, WriteSome write_some) {
  const auto* bytes = static_cast<const char*>(data);
  std::size_t total = 0;
  while (total < size) {
    ssize_t put = write_some(bytes + total, size - total, total);
    if (put < 0) {
      if (errno == EINTR) continue;
      SetLastError(errno);
      return false;
    }
    total += static_cast<std::size_t>(put);
  }
  return true;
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
  if (int fault = FaultDue(FaultPoint::kFileRead)) {
    SetLastError(fault);
    return -1;
  }
  if (!IsOpen()) {
    SetLastError(EBADF);
    return -1;
  }
  const int fd = Fd(handle_);
  return ReadFully(buffer, size, [fd](char* at, std::size_t count, std::size_t) {
    return ::read(fd, at, count);
  });
}

bool File::WriteAll(const void* data, std::size_t size) {
  if (int fault = FaultDue(FaultPoint::kFileWrite)) {
    SetLastError(fault);
    return false;
  }
  if (!IsOpen()) {
    SetLastError(EBADF);
    return false;
  }
  const int fd = Fd(handle_);
  return WriteFully(data, size, [fd](const char* at, std::size_t count, std::size_t) {
    return ::write(fd, at, count);
  });
}

bool File::Close() {
  if (!IsOpen()) return true;
  int fd = Fd(handle_);
  handle_ = -1;
  // POSIX leaves the descriptor closed even when close() reports an error,
  // so it is never retried.
  if (::close(fd) == 0) return true;
  SetLastError(errno);
  return false;
}

File OpenExistingFile(const char* path) {
  // O_NONBLOCK keeps the open of a FIFO from waiting for a writer; the file
  // is then refused below because it is not a regular file.
  if (int fault = FaultDue(FaultPoint::kFileOpen)) {
    SetLastError(fault);
    return File();
  }
  int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    SetLastError(errno);
    return File();
  }
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    SetLastError(errno);
    ::close(fd);
    return File();
  }
  if (!S_ISREG(info.st_mode)) {
    SetLastError(S_ISDIR(info.st_mode) ? EISDIR : EINVAL);
    ::close(fd);
    return File();
  }
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return File(fd);
}

File CreateOrReplaceFile(const char* path) {
  if (int fault = FaultDue(FaultPoint::kFileOpen)) {
    SetLastError(fault);
    return File();
  }
  int fd = ::open(path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    SetLastError(errno);
    return File();
  }
  return File(fd);
}

std::int64_t SetFilePosition(File& file, std::int64_t distance,
                             SeekOrigin origin) {
  if (!file.IsOpen()) {
    SetLastError(EBADF);
    return -1;
  }
  int whence = origin == SeekOrigin::kBegin ? SEEK_SET : SEEK_CUR;
  off_t position = ::lseek(Fd(file.handle_), static_cast<off_t>(distance), whence);
  if (position < 0) {
    SetLastError(errno);
    return -1;
  }
  return static_cast<std::int64_t>(position);
}

bool RemoveFile(const char* path) {
  if (int fault = FaultDue(FaultPoint::kFileRemove)) {
    SetLastError(fault);
    return false;
  }
  if (::unlink(path) == 0) return true;
  SetLastError(errno);
  return false;
}

bool MakeDirectory(const char* path) {
  if (::mkdir(path, 0777) == 0) return true;
  SetLastError(errno);
  return false;
}

bool PathExists(const char* path) {
  if (int fault = FaultDue(FaultPoint::kFileStat)) {
    SetLastError(fault);
    return false;
  }
  struct stat info {};
  if (::lstat(path, &info) == 0) return true;
  SetLastError(errno);
  return false;
}

std::uint64_t FileSize(File& file) {
  struct stat info {};
  if (!file.IsOpen() || ::fstat(Fd(file.handle_), &info) != 0) return 0;
  return static_cast<std::uint64_t>(info.st_size);
}

std::int64_t ReadFileAt(File& file, std::uint64_t offset, void* buffer,
                        std::size_t size) {
  const int fd = Fd(file.handle_);
  return ReadFully(buffer, size, [fd, offset](char* at, std::size_t count, std::size_t done) {
    return ::pread(fd, at, count, static_cast<off_t>(offset + done));
  });
}

bool WriteFileAt(File& file, std::uint64_t offset, const void* data,
                 std::size_t size) {
  const int fd = Fd(file.handle_);
  return WriteFully(data, size, [fd, offset](const char* at, std::size_t count,
                                             std::size_t done) {
    return ::pwrite(fd, at, count, static_cast<off_t>(offset + done));
  });
}

PathKind QueryPathKind(const char* path, bool follow_links) {
  if (int error = FaultDue(FaultPoint::kFileStat)) {
    SetLastError(error);
    return PathKind::kFailed;
  }
  struct stat info {};
  int rc = follow_links ? ::stat(path, &info) : ::lstat(path, &info);
  if (rc != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return PathKind::kMissing;
    SetLastError(errno);
    return PathKind::kFailed;
  }
  if (S_ISREG(info.st_mode)) return PathKind::kRegular;
  if (S_ISDIR(info.st_mode)) return PathKind::kDirectory;
  return PathKind::kOther;
}

File CreateNewFile(const char* path) {
  if (int error = FaultDue(FaultPoint::kFileOpen)) {
    SetLastError(error);
    return File();
  }
  int fd = ::open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                  kNewFileMode);
  if (fd < 0) {
    SetLastError(errno);
    return File();
  }
  File file(fd);
  // The umask may have taken the group's bits away.
  if (::fchmod(fd, kNewFileMode) != 0) {
    SetLastError(errno);
    file.Close();
    ::unlink(path);
    return File();
  }
  return file;
}

LinkResult LinkNewName(const char* existing, const char* new_name) {
  if (::link(existing, new_name) == 0) return LinkResult::kLinked;
  SetLastError(errno);
  return errno == EEXIST ? LinkResult::kNameTaken : LinkResult::kFailed;
}

bool MayCreateFileIn(const char* directory) {
  // The effective ids decide, as they do for the open that creates.
  if (::faccessat(AT_FDCWD, directory, W_OK | X_OK, AT_EACCESS) == 0) return true;
  SetLastError(errno);
  return false;
}

bool IsOwnerOrAdministrator(const char* path) {
  struct stat info {};
  uid_t user = ::geteuid();
  return user == 0 || (::stat(path, &info) == 0 && info.st_uid == user);
}

bool IsOnReadOnlyFileSystem(const char* path) {
  struct statvfs info {};
  return ::statvfs(path, &info) == 0 && (info.f_flag & ST_RDONLY) != 0;
}

bool MayWriteFile(const char* path) {
  if (int fault = FaultDue(FaultPoint::kFileStat)) {
    SetLastError(fault);
    return false;
  }
  // The effective ids decide, as they do for an open.
  if (::faccessat(AT_FDCWD, path, W_OK, AT_EACCESS) == 0) return true;
  SetLastError(errno);
  return false;
}

}  // namespace qira::platform
