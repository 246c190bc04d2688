// The OS handle inside a File, for the platform layer's own implementation
// files: the services of other headers that work on an open File. Code
// outside src/platform never includes this header.
#ifndef QIRA_PLATFORM_FILE_HANDLE_H_
#define QIRA_PLATFORM_FILE_HANDLE_H_

#include <cstdint>

#include "platform/file.h"

namespace qira::platform {

class FileHandleAccess {
 public:
  // The handle of `file`; -1 when it is not open.
  static std::intptr_t Handle(const File& file) { return file.handle_; }
  // A File that owns `handle` from now on.
  static File Adopt(std::intptr_t handle) { return File(handle); }
};

}  // namespace qira::platform

#endif  // QIRA_PLATFORM_FILE_HANDLE_H_
