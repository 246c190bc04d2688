// Windows implementation of directory_handle.h. The rule for links is a
// POSIX one (root, and links any account may make), so every link is
// followed here. The handle keeps the directory's path, and its entries are
// reached through it, as the path services of file_safety.h and
// directory.h reach them.
#include "platform/directory_handle.h"

#include <windows.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "platform/error.h"
#include "platform/windows_boundary.h"

namespace qira::platform {
namespace {

// True when `name` is one entry's name.
bool IsEntryName(const char* name) {
  return name[0] != '\0' && std::strpbrk(name, kPathSeparators) == nullptr &&
         std::strchr(name, ':') == nullptr;
}

}  // namespace

bool MayFollowLink(const char*, std::string*) { return true; }

LinkFollow FollowAllowedLinks(const char* path, std::string* out, std::string*) {
  return FollowLinks(path, out) ? LinkFollow::kFollowed : LinkFollow::kFailed;
}

void DirectoryHandle::Close() {
  path_.clear();
  open_ = false;
}

DirectoryOpen DirectoryHandle::Open(const char* path, DirectoryHandle* out,
                                    std::string*) {
  *out = DirectoryHandle();
  std::wstring wide;
  if (!ToWindowsPath(path, &wide)) {
    // A name that is not UTF-8 names nothing on Windows.
    return LastError() == EILSEQ ? DirectoryOpen::kMissing : DirectoryOpen::kFailed;
  }
  if (wide.empty() || IsDevicePath(wide)) {
    SetLastError(ENOENT);
    return DirectoryOpen::kMissing;
  }
  DWORD attributes = ::GetFileAttributesW(wide.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    RecordWindowsError();
    int error = LastError();
    return error == ENOENT || error == ENOTDIR ? DirectoryOpen::kMissing
                                               : DirectoryOpen::kFailed;
  }
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    SetLastError(ENOTDIR);
    return DirectoryOpen::kMissing;
  }
  out->path_ = path;
  if (std::strchr(kPathSeparators, out->path_.back()) == nullptr) {
    out->path_ += kPathSeparator;
  }
  out->open_ = true;
  return DirectoryOpen::kOpened;
}

PathResult DirectoryHandle::OpenRegularFile(const char* name, File* out) const {
  if (!IsEntryName(name)) {
    *out = File();
    SetLastError(ENOENT);
    return PathResult::kMissing;
  }
  return OpenRegularFileNoFollow((path_ + name).c_str(), out);
}

PathResult DirectoryHandle::DeleteEntry(const char* name) const {
  if (!IsEntryName(name)) {
    SetLastError(ENOENT);
    return PathResult::kMissing;
  }
  return platform::DeleteEntry((path_ + name).c_str());
}

ListResult DirectoryHandle::List(
    const std::function<void(const char* name)>& visit) const {
  return ListDirectory(path_.c_str(), visit);
}

}  // namespace qira::platform
