// POSIX implementation of the file services of file_safety.h.
#include "platform/file_safety.h"

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/directory.h"
#include "platform/directory_handle.h"
#include "platform/error.h"
#include "platform/fault_injection.h"
#include "platform/file_handle.h"
#include "platform/file_safety_posix.h"

namespace qira::platform {
namespace {

// How many times an output open starts over when the file changes between
// the look-up and the open.
constexpr int kOutputOpenAttempts = 3;

// Where Linux shows the path of each open file descriptor.
constexpr char kOpenFileLinks[] = "/proc/self/fd/";
// Room for the name of a user from the user database.
constexpr std::size_t kUserEntryCapacity = 16384;

int Fd(const File& file) {
  return static_cast<int>(FileHandleAccess::Handle(file));
}

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// What file_safety.h tells of a file, from its status.
FileInfo InfoOf(const struct stat& info) {
  FileInfo out;
  out.id.volume = static_cast<std::uint64_t>(info.st_dev);
  out.id.index = static_cast<std::uint64_t>(info.st_ino);
  out.regular = S_ISREG(info.st_mode);
  out.directory = S_ISDIR(info.st_mode);
  out.links = static_cast<std::uint64_t>(info.st_nlink);
  return out;
}

}  // namespace

bool NamesNoEntry(int error) {
  return error == ENOENT || error == ENOTDIR || error == ENAMETOOLONG;
}

namespace {

// Opens `name` under `directory` for reading. O_NOFOLLOW: a link is not
// followed (ELOOP, told as missing); O_NONBLOCK: a FIFO is not waited for;
// O_NOCTTY: a terminal does not become the tool's own.
PathResult OpenEntryForReading(int directory, const char* name, int* fd) {
  *fd = ::openat(directory, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (*fd >= 0) return PathResult::kDone;
  SetLastError(errno);
  return NamesNoEntry(errno) || errno == ELOOP ? PathResult::kMissing : PathResult::kFailed;
}

}  // namespace

PathResult OpenRegularFileNoFollow(const char* path, File* out) {
  *out = File();
  return OpenRegularFileNoFollowAt(AT_FDCWD, path, out);
}

PathResult OpenRegularFileNoFollowAt(int directory, const char* name, File* out) {
  if (FailsByFault(FaultPoint::kFileStat)) return PathResult::kFailed;
  struct stat entry {};
  if (::fstatat(directory, name, &entry, AT_SYMLINK_NOFOLLOW) != 0) {
    SetLastError(errno);
    return NamesNoEntry(errno) ? PathResult::kMissing : PathResult::kFailed;
  }
  if (!S_ISREG(entry.st_mode)) return PathResult::kMissing;
  if (FailsByFault(FaultPoint::kFileOpen)) return PathResult::kFailed;
  // An entry swapped for a link or a FIFO after the look-up is neither
  // followed nor waited for.
  int fd = -1;
  const PathResult opened_entry = OpenEntryForReading(directory, name, &fd);
  if (opened_entry != PathResult::kDone) return opened_entry;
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

PathResult OpenRegularEntryAt(int directory, const char* name, File* out) {
  if (FailsByFault(FaultPoint::kFileOpen)) return PathResult::kFailed;
  int fd = -1;
  const PathResult opened_entry = OpenEntryForReading(directory, name, &fd);
  if (opened_entry != PathResult::kDone) return opened_entry;
  File file = FileHandleAccess::Adopt(fd);
  if (FailsByFault(FaultPoint::kFileStat)) return PathResult::kFailed;
  struct stat opened {};
  if (::fstat(fd, &opened) != 0) {
    SetLastError(errno);
    return PathResult::kFailed;
  }
  // O_NONBLOCK stays: reads of a regular file never wait on it.
  if (!S_ISREG(opened.st_mode)) return PathResult::kMissing;
  *out = std::move(file);
  return PathResult::kDone;
}

PathResult DeleteEntry(const char* path) { return DeleteEntryAt(AT_FDCWD, path); }

PathResult DeleteEntryAt(int directory, const char* name) {
  if (FailsByFault(FaultPoint::kFileRemove)) return PathResult::kFailed;
  if (::unlinkat(directory, name, 0) == 0) return PathResult::kDone;
  SetLastError(errno);
  return NamesNoEntry(errno) ? PathResult::kMissing : PathResult::kFailed;
}

OutputOpen OpenOutputFile(const char* path, const ProtectedFiles& inputs,
                          File* out, bool* created, const char** what,
                          std::string* refusal) {
  *out = File();
  *created = false;
  const char* match = nullptr;
  if (FailsByFault(FaultPoint::kFileOpen)) return OutputOpen::kFailed;
  // Run as root, the links at the end of the path are followed here, each
  // checked (FollowAllowedLinks), and the file they lead to is opened
  // without following another: a link made there since is a change that
  // starts the open over.
  const bool checks_links = ::geteuid() == 0;
  const int no_follow = checks_links ? O_NOFOLLOW : 0;
  std::string reached = path;
  for (int attempt = 0; attempt < kOutputOpenAttempts; ++attempt) {
    if (checks_links) {
      std::string line;
      switch (FollowAllowedLinks(path, &reached, &line)) {
        case LinkFollow::kFollowed:
          break;
        case LinkFollow::kRefused:
          if (refusal != nullptr) *refusal = line;
          return OutputOpen::kRefused;
        case LinkFollow::kFailed:
          return OutputOpen::kFailed;
      }
    }
    const char* at = reached.c_str();
    struct stat target {};
    if (::stat(at, &target) == 0) {
      // Refused before it is opened: closing a descriptor of the store
      // would drop the locks that this process holds on it.
      match = inputs.MatchExisting(at, InfoOf(target));
      if (match != nullptr) break;
      int fd = ::open(at, O_WRONLY | O_NOCTTY | O_CLOEXEC | no_follow);
      if (fd < 0) {
        SetLastError(errno);
        // Deleted meanwhile, or made a link.
        if (errno == ENOENT || (checks_links && errno == ELOOP)) continue;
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
    match = inputs.MatchNewEntry(path);
    if (match != nullptr) break;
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
  if (match == nullptr) return OutputOpen::kFailed;
  if (what != nullptr) *what = match;
  return OutputOpen::kProtected;
}

bool IdentifyPath(const char* path, bool follow_links, FileInfo* out) {
  struct stat info {};
  if ((follow_links ? ::stat(path, &info) : ::lstat(path, &info)) != 0) {
    SetLastError(errno);
    return false;
  }
  *out = InfoOf(info);
  return true;
}

bool IdentifyFile(const File& file, FileInfo* out) {
  struct stat info {};
  if (!file.IsOpen() || ::fstat(Fd(file), &info) != 0) {
    SetLastError(file.IsOpen() ? errno : EBADF);
    return false;
  }
  *out = InfoOf(info);
  return true;
}

bool IdentifyStream(std::FILE* stream, FileInfo* out) {
  int fd = stream == nullptr ? -1 : ::fileno(stream);
  struct stat info {};
  if (fd < 0 || ::fstat(fd, &info) != 0) {
    SetLastError(fd < 0 ? EBADF : errno);
    return false;
  }
  *out = InfoOf(info);
  return true;
}

bool PathOfStream(std::FILE* stream, std::string* out) {
  FileInfo opened;
  if (!IdentifyStream(stream, &opened)) return false;
  // Linux names an open file's path here; a file deleted since, or a pipe,
  // gets a text that names no such file, told by its identity.
  std::string link = kOpenFileLinks + std::to_string(::fileno(stream));
  char target[PATH_MAX];
  ssize_t length = ::readlink(link.c_str(), target, sizeof(target));
  if (length <= 0 || static_cast<std::size_t>(length) >= sizeof(target)) return false;
  std::string path(target, static_cast<std::size_t>(length));
  FileInfo named;
  if (!IdentifyPath(path.c_str(), true, &named) || !(named.id == opened.id)) {
    return false;
  }
  *out = std::move(path);
  return true;
}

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

bool IsWithinDirectory(const char* path, const FileId& directory) {
  std::unique_ptr<char, void (*)(void*)> real(::realpath(path, nullptr), std::free);
  if (real == nullptr) {
    SetLastError(errno);
    return false;
  }
  // The resolved path holds no link: its parents are the directory's own.
  std::string current = real.get();
  for (;;) {
    struct stat info {};
    if (::stat(current.c_str(), &info) == 0 && InfoOf(info).id == directory) return true;
    std::string parent;
    std::string name;
    SplitPath(current, &parent, &name);
    if (parent == current) return false;
    current = std::move(parent);
  }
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
  if (FailsByFault(FaultPoint::kFileSync)) return false;
  if (::fsync(Fd(file)) == 0) return true;
  SetLastError(errno);
  return false;
}

bool SyncDirectoryOf(const char* path) {
  if (FailsByFault(FaultPoint::kFileSync)) return false;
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
  if (FailsByFault(FaultPoint::kFileOpen)) return File();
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
  if (FailsByFault(FaultPoint::kFileStat)) return false;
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
  if (FailsByFault(FaultPoint::kFileWrite)) return false;
  if (::fchown(Fd(file), owner.st_uid, owner.st_gid) == 0) return true;
  SetLastError(errno);
  return false;
}

bool DirectoryBelongsToGroup(const char* directory, const char* group) {
  struct stat info {};
  if (::stat(directory, &info) != 0) {
    SetLastError(errno);
    return false;
  }
  long size = ::sysconf(_SC_GETGR_R_SIZE_MAX);
  std::string buffer(size > 0 ? static_cast<std::size_t>(size) : 16384, '\0');
  struct group entry {};
  struct group* found = nullptr;
  while (::getgrnam_r(group, &entry, buffer.data(), buffer.size(), &found) == ERANGE) {
    buffer.resize(buffer.size() * 2);
  }
  return found != nullptr && found->gr_gid == info.st_gid;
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

bool QueryTrustedOwner(File& file, bool* trusted, std::string* owner_name) {
  struct stat info {};
  if (::fstat(Fd(file), &info) != 0) {
    SetLastError(errno);
    return false;
  }
  *trusted = IsTrustedOwner(info.st_uid, ::geteuid());
  owner_name->clear();
  if (!*trusted) *owner_name = UserName(info.st_uid);
  return true;
}

std::string UserName(uid_t user) {
  std::vector<char> buffer(kUserEntryCapacity);
  struct passwd entry {};
  struct passwd* found = nullptr;
  if (::getpwuid_r(user, &entry, buffer.data(), buffer.size(), &found) == 0 &&
      found != nullptr && found->pw_name != nullptr && found->pw_name[0] != '\0') {
    return found->pw_name;
  }
  return std::to_string(static_cast<unsigned long>(user));
}

}  // namespace qira::platform
