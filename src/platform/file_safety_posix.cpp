// POSIX implementation of the file services of file_safety.h.
#include "platform/file_safety.h"

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include "platform/directory.h"
#include "platform/error.h"
#include "platform/fault_injection.h"
#include "platform/file_handle.h"

namespace qira::platform {
namespace {

// How many times an output open starts over when the file changes between
// the look-up and the open.
constexpr int kOutputOpenAttempts = 3;

int Fd(const File& file) {
  return static_cast<int>(FileHandleAccess::Handle(file));
}

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// True for the errors that say a path names no entry: none there, a file
// where a directory should be, or a name longer than any entry can have.
bool NamesNoEntry(int error) {
  return error == ENOENT || error == ENOTDIR || error == ENAMETOOLONG;
}

// Records a due fault; true when the call must fail.
bool Faulted(FaultPoint point) {
  int fault = FaultDue(point);
  if (fault == 0) return false;
  SetLastError(fault);
  return true;
}

// The directory part of `path` (for "name" the current directory, for
// "/name" the root) and its last part.
void SplitPath(const std::string& path, std::string* directory,
               std::string* name) {
  std::string::size_type slash = path.rfind('/');
  if (slash == std::string::npos) {
    // One character, not assign("."): GCC 12 at -O3 warns wrongly on that.
    directory->assign(1, '.');
    name->assign(path);
    return;
  }
  // The root keeps its slash; any other directory loses the one after it.
  directory->assign(path, 0, slash == 0 ? 1 : slash);
  name->assign(path, slash + 1, std::string::npos);
}

// True when the existing file `target` is one of the protected files that
// exist.
bool IsProtectedFile(const struct stat& target,
                     std::span<const char* const> protected_paths) {
  for (const char* protected_path : protected_paths) {
    struct stat info {};
    if (::stat(protected_path, &info) == 0 && SameFile(info, target)) return true;
  }
  return false;
}

// True when a new entry `path` would be the entry of one of the protected
// paths: the same directory, reached by any spelling, and the same name as
// the file system compares names.
bool IsProtectedEntry(const char* path,
                      std::span<const char* const> protected_paths) {
  std::string directory;
  std::string name;
  SplitPath(path, &directory, &name);
  struct stat directory_info {};
  if (::stat(directory.c_str(), &directory_info) != 0) return false;
  const std::string key = FileNameKey(name.c_str());
  for (const char* protected_path : protected_paths) {
    std::string protected_directory;
    std::string protected_name;
    SplitPath(protected_path, &protected_directory, &protected_name);
    struct stat info {};
    if (::stat(protected_directory.c_str(), &info) == 0 &&
        SameFile(info, directory_info) &&
        FileNameKey(protected_name.c_str()) == key) {
      return true;
    }
  }
  return false;
}

}  // namespace

PathResult OpenRegularFileNoFollow(const char* path, File* out) {
  *out = File();
  if (Faulted(FaultPoint::kFileStat)) return PathResult::kFailed;
  struct stat entry {};
  if (::lstat(path, &entry) != 0) {
    SetLastError(errno);
    return NamesNoEntry(errno) ? PathResult::kMissing : PathResult::kFailed;
  }
  if (!S_ISREG(entry.st_mode)) return PathResult::kMissing;
  if (Faulted(FaultPoint::kFileOpen)) return PathResult::kFailed;
  // O_NOFOLLOW and O_NONBLOCK: an entry swapped for a link or a FIFO after
  // the look-up is neither followed nor waited for.
  int fd = ::open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    SetLastError(errno);
    return NamesNoEntry(errno) || errno == ELOOP ? PathResult::kMissing
                                                 : PathResult::kFailed;
  }
  File file = FileHandleAccess::Adopt(fd);
  struct stat opened {};
  if (::fstat(fd, &opened) != 0) {
    SetLastError(errno);
    return PathResult::kFailed;
  }
  if (!S_ISREG(opened.st_mode) || !SameFile(opened, entry)) {
    return PathResult::kMissing;
  }
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  *out = std::move(file);
  return PathResult::kDone;
}

PathResult DeleteEntry(const char* path) {
  if (Faulted(FaultPoint::kFileRemove)) return PathResult::kFailed;
  if (::unlink(path) == 0) return PathResult::kDone;
  SetLastError(errno);
  return NamesNoEntry(errno) ? PathResult::kMissing : PathResult::kFailed;
}

OutputOpen OpenOutputFile(const char* path,
                          std::span<const char* const> protected_paths,
                          File* out, bool* created) {
  *out = File();
  *created = false;
  if (Faulted(FaultPoint::kFileOpen)) return OutputOpen::kFailed;
  for (int attempt = 0; attempt < kOutputOpenAttempts; ++attempt) {
    struct stat target {};
    if (::stat(path, &target) == 0) {
      // Refused before it is opened: closing a descriptor of the store
      // would drop the locks that this process holds on it.
      if (IsProtectedFile(target, protected_paths)) return OutputOpen::kProtected;
      int fd = ::open(path, O_WRONLY | O_NOCTTY | O_CLOEXEC);
      if (fd < 0) {
        if (errno == ENOENT) continue;  // deleted meanwhile
        SetLastError(errno);
        return OutputOpen::kFailed;
      }
      File file = FileHandleAccess::Adopt(fd);
      struct stat opened {};
      if (::fstat(fd, &opened) != 0) {
        SetLastError(errno);
        return OutputOpen::kFailed;
      }
      if (!SameFile(opened, target)) continue;  // replaced meanwhile
      if (S_ISREG(opened.st_mode) && ::ftruncate(fd, 0) != 0) {
        SetLastError(errno);
        return OutputOpen::kFailed;
      }
      *out = std::move(file);
      return OutputOpen::kOpened;
    }
    if (errno != ENOENT) {
      SetLastError(errno);
      return OutputOpen::kFailed;
    }
    if (IsProtectedEntry(path, protected_paths)) return OutputOpen::kProtected;
    // O_EXCL with O_NOFOLLOW creates a new entry only: never the target of
    // a dangling link.
    int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC,
                    0666);
    if (fd >= 0) {
      *out = FileHandleAccess::Adopt(fd);
      *created = true;
      return OutputOpen::kOpened;
    }
    SetLastError(errno);
    if (errno != EEXIST) return OutputOpen::kFailed;
  }
  return OutputOpen::kFailed;
}

bool IsOneOfFiles(const char* path, std::span<const char* const> paths) {
  struct stat info {};
  return ::stat(path, &info) == 0 && IsProtectedFile(info, paths);
}

bool FollowLinks(const char* path, std::string* out) {
  std::string current = path;
  // Linux gives up after 40 links in one path; so does this.
  for (int links = 0; links <= 40; ++links) {
    struct stat entry {};
    if (::lstat(current.c_str(), &entry) != 0 || !S_ISLNK(entry.st_mode)) {
      *out = current;
      return true;
    }
    char target[PATH_MAX];
    ssize_t length = ::readlink(current.c_str(), target, sizeof(target));
    if (length < 0 || static_cast<std::size_t>(length) >= sizeof(target)) {
      SetLastError(length < 0 ? errno : ENAMETOOLONG);
      return false;
    }
    std::string link(target, static_cast<std::size_t>(length));
    if (link.empty() || link[0] != '/') {
      std::string directory;
      std::string name;
      SplitPath(current, &directory, &name);
      link = directory + "/" + link;
    }
    current = link;
  }
  SetLastError(ELOOP);
  return false;
}

bool SyncFile(File& file) {
  if (!file.IsOpen()) {
    SetLastError(EBADF);
    return false;
  }
  struct stat info {};
  if (::fstat(Fd(file), &info) != 0) {
    SetLastError(errno);
    return false;
  }
  if (!S_ISREG(info.st_mode)) return true;
  if (Faulted(FaultPoint::kFileSync)) return false;
  if (::fsync(Fd(file)) == 0) return true;
  SetLastError(errno);
  return false;
}

bool SyncDirectoryOf(const char* path) {
  if (Faulted(FaultPoint::kFileSync)) return false;
  std::string directory;
  std::string name;
  SplitPath(path, &directory, &name);
  int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    SetLastError(errno);
    return false;
  }
  File owner = FileHandleAccess::Adopt(fd);
  // Some file systems cannot sync a directory (EINVAL): their entries are
  // as durable as they get.
  if (::fsync(fd) == 0 || errno == EINVAL) return true;
  SetLastError(errno);
  return false;
}

File OpenDirectoryNoFollow(const char* path) {
  if (Faulted(FaultPoint::kFileOpen)) return File();
  int fd = ::open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    SetLastError(errno);
    return File();
  }
  return FileHandleAccess::Adopt(fd);
}

bool GiveToDirectoryOwner(File& file, const char* directory) {
  if (::geteuid() != 0) return true;
  if (!file.IsOpen()) {
    SetLastError(EBADF);
    return false;
  }
  if (Faulted(FaultPoint::kFileStat)) return false;
  struct stat owner {};
  if (::stat(directory, &owner) != 0) {
    SetLastError(errno);
    return false;
  }
  if (owner.st_uid == ::geteuid()) return true;
  struct stat info {};
  if (::fstat(Fd(file), &info) != 0) {
    SetLastError(errno);
    return false;
  }
  if (info.st_uid == owner.st_uid && info.st_gid == owner.st_gid) return true;
  if (Faulted(FaultPoint::kFileWrite)) return false;
  if (::fchown(Fd(file), owner.st_uid, owner.st_gid) == 0) return true;
  SetLastError(errno);
  return false;
}

bool QueryOthersAccess(File& file, OthersAccess* out) {
  struct stat info {};
  if (::fstat(static_cast<int>(FileHandleAccess::Handle(file)), &info) != 0) {
    SetLastError(errno);
    return false;
  }
  out->may_write = (info.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  out->may_use = (info.st_mode & (S_IRWXG | S_IRWXO)) != 0;
  return true;
}

}  // namespace qira::platform
