// POSIX implementation of directory_handle.h. The directory is held by an
// O_PATH descriptor (it needs no read permission, as a path needs none to
// delete in it), and its entries are reached with the *at calls relative to
// it, never through a link. Links at the end of a path are followed one by
// one, each looked at by its own descriptor before it is read, so that none
// can be swapped between its check and its use.
#include "platform/directory_handle.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>
#include <vector>

#include "platform/directory_posix.h"
#include "platform/error.h"
#include "platform/fault_injection.h"
#include "platform/file_handle.h"
#include "platform/file_safety_posix.h"

namespace qira::platform {
namespace {

// Links followed at the end of one path before it counts as a loop, as the
// kernel counts them.
constexpr int kMaxLinkHops = 40;

// Owns a descriptor.
class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  Descriptor& operator=(Descriptor&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// True when `name` is one entry's name.
bool IsEntryName(const char* name) {
  return name[0] != '\0' && std::strchr(name, '/') == nullptr;
}

// Splits `path` into its directory part ("." for none, "/" for the root)
// and its last name ("." for the root itself); trailing slashes are
// dropped.
void SplitPath(std::string path, std::string* directory, std::string* name) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  std::string::size_type slash = path.rfind('/');
  // One character, not assign("."): GCC 12 at -O3 warns wrongly on that.
  if (slash == std::string::npos) {
    directory->assign(1, '.');
    *name = path;
  } else if (path == "/") {
    directory->assign(1, '/');
    name->assign(1, '.');
  } else {
    directory->assign(path, 0, slash == 0 ? 1 : slash);
    name->assign(path, slash + 1, std::string::npos);
  }
}

std::string RefusalLine(const std::string& link, uid_t owner) {
  std::string user = UserName(owner);
  std::vector<char> line(sizeof(kLinkOwnerRefusal) + link.size() + user.size());
  std::snprintf(line.data(), line.size(), kLinkOwnerRefusal, link.c_str(),
                user.c_str());
  return line.data();
}

enum class Reach { kReached, kMissing, kRefused, kFailed };

// Opens (O_PATH) what `path` names. Links at its end are followed one at a
// time; when `check_owners`, each must be root's, or kRefused with
// `refusal` naming the first that is not. kReached fills `out`; kMissing
// and kFailed set LastError(). `reached_path` (when not null) receives the
// path of the last entry looked for: on kReached the entry opened, on
// kMissing the one that is not there.
Reach ReachFollowingLinks(const char* path, bool check_owners, Descriptor* out,
                          std::string* refusal, std::string* reached_path = nullptr) {
  std::string directory;
  std::string name;
  SplitPath(path, &directory, &name);
  Descriptor parent(::open(directory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (parent.get() < 0) {
    SetLastError(errno);
    return NamesNoEntry(errno) ? Reach::kMissing : Reach::kFailed;
  }
  std::string shown = path;  // the link's path as the refusal names it
  for (int hop = 0;; ++hop) {
    if (reached_path != nullptr) *reached_path = shown;
    Descriptor entry(::openat(parent.get(), name.c_str(),
                              O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (entry.get() < 0) {
      SetLastError(errno);
      return NamesNoEntry(errno) ? Reach::kMissing : Reach::kFailed;
    }
    struct stat info {};
    if (::fstat(entry.get(), &info) != 0) {
      SetLastError(errno);
      return Reach::kFailed;
    }
    if (!S_ISLNK(info.st_mode)) {
      *out = std::move(entry);
      return Reach::kReached;
    }
    if (check_owners && info.st_uid != 0) {
      *refusal = RefusalLine(shown, info.st_uid);
      return Reach::kRefused;
    }
    if (hop == kMaxLinkHops) {
      SetLastError(ELOOP);
      return Reach::kFailed;
    }
    // The very link just looked at is read: its empty path names it.
    char target[PATH_MAX];
    ssize_t length = ::readlinkat(entry.get(), "", target, sizeof(target));
    if (length < 0 || static_cast<std::size_t>(length) >= sizeof(target)) {
      SetLastError(length < 0 ? errno : ENAMETOOLONG);
      return Reach::kFailed;
    }
    std::string next(target, static_cast<std::size_t>(length));
    std::string next_directory;
    SplitPath(next, &next_directory, &name);
    if (next_directory != ".") {
      // A relative target starts in the directory that holds the link.
      int from = next[0] == '/' ? AT_FDCWD : parent.get();
      Descriptor moved(::openat(from, next_directory.c_str(),
                                O_PATH | O_DIRECTORY | O_CLOEXEC));
      if (moved.get() < 0) {
        SetLastError(errno);
        return NamesNoEntry(errno) ? Reach::kMissing : Reach::kFailed;
      }
      parent = std::move(moved);
    }
    if (next[0] == '/') {
      shown = next;
    } else {
      std::string shown_directory;
      std::string shown_name;
      SplitPath(shown, &shown_directory, &shown_name);
      shown = shown_directory + "/" + next;
    }
  }
}

bool RunsAsAdministrator() { return ::geteuid() == 0; }

}  // namespace

bool MayFollowLink(const char* path, std::string* refusal) {
  if (!RunsAsAdministrator()) return true;
  Descriptor reached;
  return ReachFollowingLinks(path, true, &reached, refusal) != Reach::kRefused;
}

LinkFollow FollowAllowedLinks(const char* path, std::string* out, std::string* refusal) {
  if (!RunsAsAdministrator()) {
    return FollowLinks(path, out) ? LinkFollow::kFollowed : LinkFollow::kFailed;
  }
  Descriptor reached;
  *out = path;
  switch (ReachFollowingLinks(path, true, &reached, refusal, out)) {
    case Reach::kReached:
    case Reach::kMissing:
      return LinkFollow::kFollowed;
    case Reach::kRefused:
      return LinkFollow::kRefused;
    case Reach::kFailed:
      break;
  }
  return LinkFollow::kFailed;
}

void DirectoryHandle::Close() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
  handle_ = -1;
  open_ = false;
}

DirectoryOpen DirectoryHandle::Open(const char* path, DirectoryHandle* out,
                                    std::string* refusal) {
  *out = DirectoryHandle();
  Descriptor reached;
  switch (ReachFollowingLinks(path, RunsAsAdministrator(), &reached, refusal)) {
    case Reach::kReached:
      break;
    case Reach::kMissing:
      return DirectoryOpen::kMissing;
    case Reach::kRefused:
      return DirectoryOpen::kRefused;
    case Reach::kFailed:
      return DirectoryOpen::kFailed;
  }
  struct stat info {};
  if (::fstat(reached.get(), &info) != 0) {
    SetLastError(errno);
    return DirectoryOpen::kFailed;
  }
  if (!S_ISDIR(info.st_mode)) {
    SetLastError(ENOTDIR);
    return DirectoryOpen::kMissing;
  }
  out->handle_ = reached.release();
  out->open_ = true;
  return DirectoryOpen::kOpened;
}

PathResult DirectoryHandle::OpenRegularFile(const char* name, File* out) const {
  *out = File();
  if (!IsEntryName(name)) {
    SetLastError(ENOENT);
    return PathResult::kMissing;
  }
  return OpenRegularEntryAt(static_cast<int>(handle_), name, out);
}

PathResult DirectoryHandle::DeleteEntry(const char* name) const {
  if (!IsEntryName(name)) {
    SetLastError(ENOENT);
    return PathResult::kMissing;
  }
  return DeleteEntryAt(static_cast<int>(handle_), name);
}

ListResult DirectoryHandle::List(
    const std::function<void(const char* name)>& visit) const {
  if (FailsByFault(FaultPoint::kFileRead)) return ListResult::kFailed;
  // A descriptor that may read the directory, opened from the held one:
  // "." is that very directory, whatever its path names now.
  Descriptor readable(::openat(static_cast<int>(handle_), ".",
                               O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (readable.get() < 0) {
    SetLastError(errno);
    return ListResult::kFailed;
  }
  DirectoryStream stream(::fdopendir(readable.get()));
  if (stream.get() == nullptr) {
    SetLastError(errno);
    return ListResult::kFailed;
  }
  readable.release();  // the stream owns it now
  return ListDirectoryStream(stream.get(), visit);
}

}  // namespace qira::platform
