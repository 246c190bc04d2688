// POSIX implementation of file_lock.h: fcntl record locks, and moves by a
// second name (link, which never replaces) and the removal of the first.
#include "platform/file_lock.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/error.h"
#include "platform/file_handle.h"

namespace qira::platform {

File OpenFileForLocking(const char* path) {
  int fd = ::open(path, O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    SetLastError(errno);
    return File();
  }
  return FileHandleAccess::Adopt(fd);
}

RangeLock LockRangeExclusively(File& file, std::uint64_t offset, std::uint64_t length) {
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = static_cast<off_t>(offset);
  lock.l_len = static_cast<off_t>(length);
  if (::fcntl(static_cast<int>(FileHandleAccess::Handle(file)), F_SETLK, &lock) == 0) {
    return RangeLock::kLocked;
  }
  SetLastError(errno);
  return errno == EACCES || errno == EAGAIN ? RangeLock::kHeld : RangeLock::kFailed;
}

MoveResult MoveToFreeName(const char* from, const char* to) {
  if (::link(from, to) == 0) {
    if (::unlink(from) == 0) return MoveResult::kMoved;
    const int error = errno;
    ::unlink(to);
    SetLastError(error);
    return MoveResult::kFailed;
  }
  const int error = errno;
  if (error == EEXIST) {
    SetLastError(error);
    return MoveResult::kNameTaken;
  }
  // A file system without hard links: the name is looked at, then taken.
  if (error == EPERM || error == ENOTSUP || error == EOPNOTSUPP || error == EMLINK ||
      error == ENOSYS) {
    struct stat entry {};
    if (::lstat(to, &entry) == 0) {
      SetLastError(EEXIST);
      return MoveResult::kNameTaken;
    }
    if (errno == ENOENT && std::rename(from, to) == 0) return MoveResult::kMoved;
  }
  SetLastError(errno == 0 ? error : errno);
  return MoveResult::kFailed;
}

}  // namespace qira::platform
