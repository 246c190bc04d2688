// POSIX implementation of the directory services of directory.h.
#include "platform/directory.h"
#include "platform/directory_posix.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>

#include "platform/error.h"
#include "platform/fault_injection.h"

namespace qira::platform {

ListResult ListDirectory(const char* path,
                         const std::function<void(const char* name)>& visit) {
  // An injected read fault fails the listing before the directory is opened, leaving the fault's
  // error as LastError().
  if (int fault = FaultDue(FaultPoint::kFileRead)) {
    SetLastError(fault);
    return ListResult::kFailed;
  }
  DirectoryStream directory(::opendir(path));
  if (directory.get() == nullptr) {
    SetLastError(errno);
    // Only a missing path or a non-directory is kMissing; any other open error, such as no
    // permission, is kFailed.
    return errno == ENOENT || errno == ENOTDIR ? ListResult::kMissing
                                               : ListResult::kFailed;
  }
  return ListDirectoryStream(directory.get(), visit);
}

ListResult ListDirectoryStream(DIR* stream,
                               const std::function<void(const char* name)>& visit) {
  for (;;) {
    // readdir returns null both at the end and on an error, so errno is cleared first and only a
    // nonzero errno afterwards tells them apart.
    errno = 0;
    const dirent* entry = ::readdir(stream);
    if (entry == nullptr) break;
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) {
      continue;
    }
    visit(entry->d_name);
  }
  if (errno != 0) {
    SetLastError(errno);
    return ListResult::kFailed;
  }
  return ListResult::kListed;
}

std::string FileNameKey(const char* name) { return name; }

bool NameIsDistinctBeyondAsciiCase(const char*) { return true; }

}  // namespace qira::platform
