// The POSIX walk of an open directory stream, for the platform layer's own
// POSIX files that list a directory, by path or by held descriptor. Code
// outside src/platform never includes this header.
#ifndef QIRA_PLATFORM_DIRECTORY_POSIX_H_
#define QIRA_PLATFORM_DIRECTORY_POSIX_H_

#include <dirent.h>

#include <functional>

#include "platform/directory.h"

namespace qira::platform {

// Owns an open directory stream.
class DirectoryStream {
 public:
  explicit DirectoryStream(DIR* stream) : stream_(stream) {}
  ~DirectoryStream() {
    if (stream_ != nullptr) ::closedir(stream_);
  }
  DirectoryStream(const DirectoryStream&) = delete;
  DirectoryStream& operator=(const DirectoryStream&) = delete;
  DIR* get() const { return stream_; }

 private:
  DIR* stream_;
};

// Calls `visit` with the name of each entry of `stream` but "." and "..".
// Returns kListed when the walk reached the end; kFailed, with LastError()
// set, when a read failed. REQUIRES: stream is open.
ListResult ListDirectoryStream(DIR* stream,
                               const std::function<void(const char* name)>& visit);

}  // namespace qira::platform

#endif  // QIRA_PLATFORM_DIRECTORY_POSIX_H_
